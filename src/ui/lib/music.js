// The companion window's background music: two calm tracks in a shuffled
// order, faded in and out, held while she is away, lowered while a voice
// message plays, and nursed back whenever the web view pauses or stalls it.
import { listen } from './shell.js';
import { onFirstPress } from './first_press.js';
import { clamp01, loadBgmConfig, soundConfig } from './sound_config.js';

export const BGM_PLAYLIST = ['/bgm/chill-lofi.mp3', '/bgm/meditation-impromptu.mp3'];
const KEY = 'bgm-config';
const DUCK_FACTOR = 0.4;
const DUCK_LONGEST_MS = 60000;
const RAMP_MS = 900;
const RAMP_STEP_MS = 50;
const WATCHDOG_MS = 10000;
const STALL_MS = 20000;
const RELOAD_GAP_MS = 5000;
const RESUME_AFTER_PAUSE_MS = 1500;
// A track the web view failed to open is opened again at once, then less and
// less often.
const FAILED_RETRY_MS = 100;
// After the press, how soon a track that does not move is loaded afresh: the
// web view may hold on to an element it stopped before.
const START_CHECK_MS = 600;
const DRIFT = 0.02;

// The settings view keeps them; the page reads and writes them the same way.
export { loadBgmConfig, saveBgmConfig } from './sound_config.js';

export function shuffledIndices(n, random = Math.random) {
  const order = Array.from({ length: n }, (_, i) => i);
  for (let i = n - 1; i > 0; i--) {
    const j = Math.floor(random() * (i + 1));
    [order[i], order[j]] = [order[j], order[i]];
  }
  return order;
}

let player = null;

const target = (p) => clamp01(p.config.volume * (p.ducked ? DUCK_FACTOR : 1));
const wanted = (p) => p.config.enabled && !p.suspended;
// The track is played once the web view has opened it. Asked to play a blob
// before that, WebKitGTK opens it for seeking: it reads from the blob's end,
// fails the track, and at times locks up every page of the program as it
// drops the track. Opened first, it reads the blob once from the start.
// Settles as the track opens or fails, or as a later load replaces it.
const OPEN_ENDS = ['loadedmetadata', 'error', 'emptied', 'abort'];
function opened(el) {
  if (el.readyState >= 1) return Promise.resolve();
  return new Promise((resolve, reject) => {
    const settle = (e) => {
      for (const name of OPEN_ENDS) el.removeEventListener(name, settle);
      if (e.type === 'loadedmetadata') resolve();
      else reject(new DOMException(`the track did not open (${e.type})`, 'AbortError'));
    };
    for (const name of OPEN_ENDS) el.addEventListener(name, settle);
  });
}

// An engine whose play() returns nothing counts as having started.
const play = (p) => opened(p.el).then(() => p.el.play());

function ramp(p, value, done) {
  clearInterval(p.rampTimer);
  p.rampTimer = null;
  const start = p.el.volume;
  if (Math.abs(value - start) < 0.01) {
    p.el.volume = value;
    p.ramping = false;
    if (done) done();
    return;
  }
  p.ramping = true;
  const began = Date.now();
  p.rampTimer = setInterval(() => {
    const f = Math.min(1, (Date.now() - began) / RAMP_MS);
    p.el.volume = start + (value - start) * f;
    if (f < 1) return;
    clearInterval(p.rampTimer);
    p.rampTimer = null;
    p.ramping = false;
    if (done) done();
  }, RAMP_STEP_MS);
}

// The web view's media player streams only from http(s), file and blob
// addresses: from the program's own scheme it fails with a format error. There
// the track's bytes are fetched and handed over as a blob, one track at a time.
const streams = () => /^(https?|file):$/.test(window.location.protocol);

function sourceOf(p, track) {
  if (streams()) return Promise.resolve(track);
  if (p.blob && p.blob.track === track) return Promise.resolve(p.blob.url);
  return fetch(track)
    .then((r) => {
      if (!r.ok) throw new Error(`HTTP ${r.status}`);
      return r.arrayBuffer();
    })
    .then((bytes) => URL.createObjectURL(new Blob([bytes], { type: 'audio/mpeg' })));
}

const kept = (p, url) => !url.startsWith('blob:') || (p.blob && p.blob.url === url);

// A play the web view refused for want of a press waits for the next press;
// any other failure loads the track afresh.
const refused = (e) => !!e && e.name === 'NotAllowedError';
const afterRefusal = (p, e) => (refused(e) ? armUnlock(p) : loadCurrent(p));

function loadCurrent(p) {
  p.lastLoad = Date.now();
  clearTimeout(p.retryTimer);
  p.retryTimer = null;
  clearInterval(p.rampTimer);
  p.rampTimer = null;
  p.ramping = false;
  p.el.volume = 0;
  p.lastPosition = 0;
  p.lastMove = Date.now();
  const track = BGM_PLAYLIST[p.order[p.position]];
  const loading = (p.loading = sourceOf(p, track));
  loading
    .then((url) => {
      if (p.loading !== loading) {
        // a later load took over meanwhile
        if (!kept(p, url)) URL.revokeObjectURL(url);
        return undefined;
      }
      if (!kept(p, url)) {
        if (p.blob) URL.revokeObjectURL(p.blob.url);
        p.blob = { track, url };
      }
      p.el.src = url;
      if (!wanted(p)) return undefined;
      return play(p).then(
        () => ramp(p, target(p)),
        (e) => refused(e) && armUnlock(p),
      );
    })
    .catch((e) => console.warn(`[Bgm] 加载失败 ${track}:`, e))
    .finally(() => {
      if (p.loading === loading) p.loading = null;
    });
}

function nextTrack(p) {
  if (!wanted(p)) return;
  p.position = (p.position + 1) % BGM_PLAYLIST.length;
  if (p.position === 0) p.order = shuffledIndices(BGM_PLAYLIST.length);
  loadCurrent(p);
}

// The watchdog runs only while she plays: a held player costs no timer.
function watch(p) {
  if (wanted(p) && !p.watchTimer) p.watchTimer = setInterval(() => watchdog(p), WATCHDOG_MS);
  else if (!wanted(p) && p.watchTimer) {
    clearInterval(p.watchTimer);
    p.watchTimer = null;
  }
}

function apply(p) {
  watch(p);
  if (!wanted(p)) {
    if (!p.el.paused) ramp(p, 0, () => p.el.pause());
    return;
  }
  if (p.el.error) {
    if (!p.loading && !p.retryTimer) loadCurrent(p);
  } else if (!p.el.paused) ramp(p, target(p));
  else if (p.el.getAttribute('src')) {
    play(p).then(
      () => ramp(p, target(p)),
      (e) => afterRefusal(p, e),
    );
  } else if (!p.loading) loadCurrent(p);
  // else: the track on its way plays once it is there
}

function retryFailed(p) {
  if (p.retryTimer) return;
  const wait = Math.min(STALL_MS, FAILED_RETRY_MS * 2 ** p.failures);
  p.failures += 1;
  p.retryTimer = setTimeout(() => {
    p.retryTimer = null;
    if (wanted(p)) loadCurrent(p);
  }, wait);
}

function recover(p) {
  if (Date.now() - p.lastLoad < RELOAD_GAP_MS) return;
  loadCurrent(p);
}

function resume(p) {
  if (!wanted(p)) return;
  if (p.el.paused) {
    play(p).then(
      () => ramp(p, target(p)),
      (e) => (refused(e) ? armUnlock(p) : recover(p)),
    );
  } else if (Date.now() - p.lastMove > STALL_MS) recover(p);
}

function watchdog(p) {
  if (p.ducked && Date.now() - p.duckedAt > DUCK_LONGEST_MS) {
    // the chat window may have closed mid-message and never said it ended
    p.ducked = false;
    p.duckedAt = null;
    if (!p.el.paused) ramp(p, target(p));
  }
  if (!wanted(p)) return;
  if (p.el.paused) {
    resume(p);
    return;
  }
  if (p.el.currentTime !== p.lastPosition) {
    p.lastPosition = p.el.currentTime;
    p.lastMove = Date.now();
  } else if (Date.now() - p.lastMove > STALL_MS) {
    recover(p);
    return;
  }
  if (!p.ramping && Math.abs(p.el.volume - target(p)) > DRIFT) ramp(p, target(p));
}

function duck(p, on) {
  if (on === p.ducked) return;
  p.ducked = on;
  p.duckedAt = on ? Date.now() : null;
  if (!p.el.paused) ramp(p, target(p));
}

function armUnlock(p) {
  if (p.armed) return;
  p.armed = true;
  onFirstPress(() => {
    p.armed = false;
    // Asked within the press itself, not a moment later: the web view then
    // lets this element play from now on, also once a track still on its
    // way arrives, or once she is back. Asked also when it counts as playing:
    // the web view may have let it start without sound and holds it there.
    const hasTrack = !!p.el.getAttribute('src');
    const playing = Promise.resolve(p.el.play());
    if (!wanted(p)) {
      p.el.pause();
      playing.catch(() => {});
      return;
    }
    playing.then(() => ramp(p, target(p)), () => {});
    if (!hasTrack && !p.loading) loadCurrent(p);
    const from = p.el.currentTime;
    clearTimeout(p.startCheck);
    p.startCheck = setTimeout(() => {
      const stuck = p.el.paused || p.el.currentTime === from;
      if (wanted(p) && p.el.getAttribute('src') && !p.loading && stuck) loadCurrent(p);
    }, START_CHECK_MS);
  });
}

export function initBgm() {
  if (player) return;
  const p = {
    config: loadBgmConfig(),
    order: shuffledIndices(BGM_PLAYLIST.length),
    position: 0,
    suspended: false,
    ducked: false,
    duckedAt: null,
    rampTimer: null,
    watchTimer: null,
    ramping: false,
    armed: false,
    lastLoad: -Infinity,
    lastPosition: 0,
    lastMove: Date.now(),
    loading: null,
    blob: null,
    startCheck: null,
    retryTimer: null,
    failures: 0,
  };
  player = p;
  p.el = new Audio();
  // Not 'auto': see opened().
  p.el.preload = 'metadata';
  p.el.addEventListener('ended', () => nextTrack(p));
  p.el.addEventListener('pause', () => setTimeout(() => resume(p), RESUME_AFTER_PAUSE_MS));
  p.el.addEventListener('stalled', () => recover(p));
  p.el.addEventListener('error', () => retryFailed(p));
  p.el.addEventListener('playing', () => {
    p.failures = 0;
  });
  p.el.addEventListener('webkitendinterrupt', () => resume(p));
  listen(KEY, (e) => {
    p.config = soundConfig(KEY, e.payload);
    apply(p);
  });
  listen('bgm-duck', (e) => duck(p, e.payload === true));
  listen('user-gesture', () => apply(p));
  apply(p);
  if (p.el.paused) armUnlock(p);
}

// Held while she is away or her window is hidden.
export function setBgmSuspended(held) {
  if (!player || player.suspended === !!held) return;
  player.suspended = !!held;
  apply(player);
}
