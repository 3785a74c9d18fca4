// The sound of what she is doing on the stage: a loop while she draws,
// cooks, works, watches television or sleeps, a sparse accent while she
// studies or tidies. One audio graph per companion window, its master gain
// following the settings and the voice-message duck.
import { listen } from './shell.js';
import { onFirstPress } from './first_press.js';
import { clamp01, loadFoleyConfig, soundConfig } from './sound_config.js';

export const ACTIVITY_SOUNDS = {
  bed_sleep: { loop: '/sfx/sfx_night.mp3' },
  kitchen_cook: { loop: '/sfx/sfx_cook.mp3' },
  desk_draw: { loop: '/sfx/sfx_write.mp3' },
  desk_work: { loop: '/sfx/sfx_work.mp3' },
  sofa_tv: { loop: '/sfx/sfx_tv.mp3' },
  idle_study: { accent: '/sfx/sfx_read.mp3', every: [25000, 60000] },
  tidy: { accent: '/sfx/sfx_tidy.mp3', every: [8000, 15000] },
};
// The loops that go on while she is on her phone (the pot, the television,
// the night); the stage keeps the set, since it decides what she hears.
export { FOLEY_KEEP_IN_MESSAGE } from './stage/foley.js';
const CLOSE_SOUND = '/sfx/sfx_close.mp3';
const KEY = 'foley-config';
const DUCK_FACTOR = 0.4;
const DUCK_LONGEST_MS = 60000;
const MASTER_TC = 0.12;
const FADE_S = 0.4;
const FADE_STOP_S = 0.5;

// The settings view keeps them; the page reads and writes them the same way.
export { loadFoleyConfig, saveFoleyConfig } from './sound_config.js';

let foley = null;

const target = (f) => clamp01(f.config.volume * (f.ducked ? DUCK_FACTOR : 1));
// Held (she is away, her window hidden), the context is suspended: a
// running one renders silence all the while.
const running = (f) => f.ctx.state === 'running' && !f.held;
const setMaster = (f) => f.master.gain.setTargetAtTime(target(f), f.ctx.currentTime, MASTER_TC);

function decode(ctx, bytes) {
  // the older engines only know the callback form
  return new Promise((resolve, reject) => {
    const r = ctx.decodeAudioData(bytes, resolve, reject);
    if (r && typeof r.then === 'function') r.then(resolve, reject);
  });
}

function loadBuffer(f, file) {
  if (f.buffers.has(file)) return f.buffers.get(file);
  const pending = fetch(file)
    .then((r) => {
      if (!r.ok) throw new Error(`HTTP ${r.status}`);
      return r.arrayBuffer();
    })
    .then((bytes) => {
      if (f.ctx.state === 'closed') throw new Error('ctx gone');
      return decode(f.ctx, bytes);
    })
    .catch((e) => {
      console.warn(`[Foley] 加载失败 ${file}:`, e);
      if (f.buffers.get(file) === pending) f.buffers.delete(file);
      throw e;
    });
  f.buffers.set(file, pending);
  return pending;
}

function playOnce(f, file) {
  if (!running(f)) return;
  loadBuffer(f, file).then(
    (buffer) => {
      const source = f.ctx.createBufferSource();
      source.buffer = buffer;
      source.connect(f.master);
      source.start();
    },
    () => {},
  );
}

function stopLoop(f, fade) {
  f.wantedLoop = null;
  const loop = f.loop;
  if (!loop) return;
  f.loop = null;
  if (fade) {
    loop.gain.gain.setTargetAtTime(0, f.ctx.currentTime, FADE_S / 3);
    loop.source.stop(f.ctx.currentTime + FADE_STOP_S);
  } else loop.source.stop();
}

function startLoop(f, file) {
  f.wantedLoop = file;
  loadBuffer(f, file).then(
    (buffer) => {
      // the activity may have moved on, or stopped, while the file loaded
      if (f.wantedLoop !== file || (f.loop && f.loop.file === file)) return;
      stopLoop(f, true);
      f.wantedLoop = file;
      const source = f.ctx.createBufferSource();
      source.buffer = buffer;
      source.loop = true;
      const gain = f.ctx.createGain();
      gain.gain.value = 0;
      source.connect(gain);
      gain.connect(f.master);
      source.start();
      gain.gain.setTargetAtTime(1, f.ctx.currentTime, FADE_S / 3);
      f.loop = { file, source, gain };
    },
    () => {
      if (f.wantedLoop === file) f.wantedLoop = null;
    },
  );
}

function cancelAccents(f) {
  if (f.accent) clearTimeout(f.accent.timer);
  f.accent = null;
}

function startAccents(f, file, [min, max]) {
  cancelAccents(f);
  const accent = { file, timer: null };
  f.accent = accent;
  const next = () => {
    accent.timer = setTimeout(() => {
      if (f.accent !== accent) return;
      playOnce(f, file);
      next();
    }, min + Math.random() * (max - min));
  };
  next();
}

function apply(f) {
  setMaster(f);
  const row = f.config.enabled && f.activity ? ACTIVITY_SOUNDS[f.activity] : null;
  if (running(f) && row && row.loop) {
    const current = (f.loop && f.loop.file === row.loop) || f.wantedLoop === row.loop;
    if (!current) startLoop(f, row.loop);
  } else stopLoop(f, true);
  if (running(f) && row && row.accent) {
    if (!f.accent || f.accent.file !== row.accent) startAccents(f, row.accent, row.every);
  } else cancelAccents(f);
}

function resumeThenApply(f) {
  if (f.held) return;
  Promise.resolve()
    .then(() => f.ctx.resume())
    .then(
      () => apply(f),
      () => {},
    );
}

function duck(f, on) {
  if (on === f.ducked) return;
  f.ducked = on;
  clearTimeout(f.releaseTimer);
  f.releaseTimer = null;
  if (on) {
    f.releaseTimer = setTimeout(() => {
      if (!f.ducked) return;
      f.ducked = false;
      setMaster(f);
    }, DUCK_LONGEST_MS);
  }
  setMaster(f);
}

function armUnlock(f) {
  if (f.armed) return;
  f.armed = true;
  onFirstPress(() => {
    f.armed = false;
    resumeThenApply(f);
  });
}

export function initFoley() {
  if (foley) return;
  const Context = window.AudioContext || window.webkitAudioContext;
  if (!Context) return;
  let ctx;
  try {
    ctx = new Context();
  } catch (e) {
    // no audio device the engine can open: silence, and the page goes on
    console.warn('[Foley] 无法创建音频环境', e);
    return;
  }
  const f = {
    config: loadFoleyConfig(),
    ducked: false,
    releaseTimer: null,
    armed: false,
    held: false,
    activity: null,
    loop: null,
    wantedLoop: null,
    accent: null,
    buffers: new Map(),
  };
  foley = f;
  f.ctx = ctx;
  f.master = f.ctx.createGain();
  f.master.gain.value = f.config.enabled ? target(f) : 0;
  f.master.connect(f.ctx.destination);
  listen(KEY, (e) => {
    f.config = soundConfig(KEY, e.payload);
    apply(f);
  });
  listen('bgm-duck', (e) => duck(f, e.payload === true));
  listen('user-gesture', () => resumeThenApply(f));
  f.ctx.addEventListener('statechange', () => {
    if (running(f)) {
      apply(f);
      return;
    }
    if (f.held) return;
    // sleep and wake, or headphones in or out, suspend the context
    Promise.resolve()
      .then(() => f.ctx.resume())
      .catch(() => {});
    armUnlock(f);
  });
  apply(f);
  if (!running(f)) armUnlock(f);
}

export function setFoleyActivity(key) {
  if (!foley) return;
  const activity = key || null;
  if (activity === foley.activity) return;
  foley.activity = activity;
  apply(foley);
}

export function stopFoley() {
  if (!foley) return;
  foley.activity = null;
  cancelAccents(foley);
  stopLoop(foley, false);
}

export function playFoleyClose() {
  if (foley && foley.config.enabled) playOnce(foley, CLOSE_SOUND);
}

export function setFoleyHeld(held) {
  if (!foley || foley.held === !!held) return;
  foley.held = !!held;
  if (foley.held) {
    apply(foley);
    Promise.resolve()
      .then(() => foley.ctx.suspend())
      .catch(() => {});
    return;
  }
  resumeThenApply(foley);
  armUnlock(foley);
}
