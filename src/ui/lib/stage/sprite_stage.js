// Her stage: plays the frame clips of her animation pack on the display's
// frames, keeps her at the activity the native side names, and carries her
// phone through a reply. Moods, behaviours, reactions and gaze live in
// life.js and share this class's state.
import './stage.css';
import { EmoteOverlay } from './emotes.js';
import { foleyPlayer, FOLEY_KEEP_IN_MESSAGE } from './foley.js';
import { installLife, isSelfish } from './life.js';
import { stageRandom } from './random.js';

export const SWITCH_FADE = 12;
// How late a rhythm step may come to ride on the clip's next frame.
const RHYTHM_CARRY_MS = 1000 / 12;
export const LANDING_FADE = 9;
// Her breath's origin down the stage, as .sp-breath has it in stage.css.
const BREATH_ORIGIN = 0.88;
export const FOLEY_ACTIVITIES = new Set([
  'bed_sleep', 'kitchen_cook', 'desk_draw', 'desk_work', 'sofa_tv', 'dining_eat', 'idle_study', 'tidy',
]);
const DEFAULT_CONTINUOUS = ['idle_draw', 'idle_drink', 'idle_daze'];
const OWN_PHONE_CHAINS = { desk_draw: 'desk_draw_phone', idle_study: 'desk_read_phone', desk_nap: 'desk_nap_phone' };


const range = (n) => Array.from({ length: n }, (_, i) => i);
const log = (...args) => console.log('[SpriteStage]', ...args);

// A frame's bytes as a SHA-256 hex string: only the digests are kept, not
// the hundreds of frames' bytes.
async function digestOf(bytes) {
  const hash = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
  return Array.from(hash, (b) => b.toString(16).padStart(2, '0')).join('');
}

export class SpriteStage {
  static create(container, options) {
    return new SpriteStage(container, options);
  }

  constructor(container, options = {}) {
    this.container = container;
    this.continuous = options.continuous && options.continuous.length ? options.continuous : DEFAULT_CONTINUOUS;
    this.behaviors = options.behaviors || {};
    this.reactions = options.reactions || {};
    this.present = options.present || '';
    this.transitions = options.transitions || [];
    this.onFrame = options.onFrame || null;
    const frac = typeof options.displayFrac === 'number' ? options.displayFrac : 0.9;

    const layer = (tag, className) => {
      const el = document.createElement(tag);
      el.className = className;
      return el;
    };
    this.rootEl = layer('div', 'sp-root');
    this.approachEl = layer('div', 'sp-approach');
    this.innerEl = layer('div', 'sp-inner');
    this.shadowEl = layer('div', 'sp-shadow');
    this.swayEl = layer('div', 'sp-sway');
    this.breathEl = layer('div', 'sp-breath');
    this.frameEl = layer('div', 'sp-frame');
    this.underEl = layer('img', 'sp-under');
    this.imgEl = layer('img', 'sp-img');
    this.frac = Math.round(frac * 100) / 100;
    this.cropped = undefined;
    for (const img of [this.underEl, this.imgEl]) {
      img.alt = '';
      img.draggable = false;
    }
    this.applyCrop(null);
    this.emoteEl = layer('div', 'sp-emotes');
    this.frameEl.append(this.underEl, this.imgEl);
    this.breathEl.append(this.frameEl);
    this.swayEl.append(this.breathEl);
    this.innerEl.append(this.shadowEl, this.swayEl, this.emoteEl);
    this.approachEl.append(this.innerEl);
    this.rootEl.append(this.approachEl);
    if (container) container.appendChild(this.rootEl);
    this.emotes = new EmoteOverlay(this.emoteEl);

    // Every frame becomes a picture now, so the whole pack loads ahead of use;
    // frames under one URL (a held pose) share theirs.
    this.clipCache = new Map();
    const pictures = new Map();
    for (const [name, clip] of Object.entries(options.clips || {})) {
      const frames = (clip.frames || []).map((url) => {
        let img = pictures.get(url);
        if (!img) {
          img = new Image();
          img.decoding = 'async';
          pictures.set(url, img);
        }
        return img;
      });
      this.clipCache.set(name, {
        name,
        frames,
        fps: clip.fps || 12,
        loop: clip.loop !== undefined ? !!clip.loop : true,
        loopFrom: typeof clip.loopFrom === 'number' ? clip.loopFrom : -1,
        holdTo: typeof clip.holdTo === 'number' ? clip.holdTo : -1,
        enterTo: typeof clip.enterTo === 'number' ? clip.enterTo : -1,
        accentTo: typeof clip.accentTo === 'number' ? clip.accentTo : -1,
        accentEvery: clip.accentEvery || null,
        sitting: !!clip.sitting,
        lying: !!clip.lying,
        seamFade: !!clip.seamFade,
        group: clip.group || '',
        // The rows of her frames that hold any of her, once read.
        rows: undefined,
      });
    }
    // What she shows first loads first: the hour's activity, her present
    // clip and the continuous ones the opening is chosen from, then the rest.
    this.lastContinuous = null;
    const first = [this.scheduleDefaultActivity(), this.present, ...this.continuous];
    const order = [...new Set([...first.filter((n) => this.clipCache.has(n)), ...this.clipCache.keys()])];
    for (const name of order) {
      const urls = options.clips[name].frames;
      this.clipCache.get(name).frames.forEach((img, i) => {
        if (!img.getAttribute('src')) img.src = urls[i];
      });
    }
    log('动画片段已载入', this.clipCache.size, [...this.clipCache.keys()].join(','));
    // Frame URL → the first URL of the same bytes: a clip often holds a
    // drawing for several frames, and showing it again would repaint her.
    this.frameOrder = [...new Set(order.flatMap((name) => this.clipCache.get(name).frames.map((img) => img.src)))];
    this.sameAs = new Map();
    this.basePoses = (options.basePoses || []).filter((n) => this.isReady(n));
    this.hasIdleClips = [...this.clipCache.keys()].some((n) => n.startsWith('idle_'));

    // Playback.
    this.cur = null;
    this.curLoop = true;
    this.currentSitting = null;
    this.curGroup = '';
    this.idleSeq = [];
    this.lastIdx = -1;
    this.lastT = -1;
    this.clipStart = null;
    this.seamlessLoop = false;
    this.anchorFade = 0;
    this.anchorFadeTotal = 0;
    this.landingFade = 0;
    this.tickMs = 16.7;
    this.lastTickAt = null;
    this.chained = false;
    // Scheduling.
    this.mainActivity = null;
    this.lastContinuous = null;
    this.idlePlan = null;
    this.activityClip = undefined;
    this.activitySemantic = undefined;
    this.semanticActivity = false;
    this.stowing = false;
    this.revertTimer = 0;
    this.revertKind = null;
    this.pendingChainDone = null;
    // Phone chain.
    this.msgPhase = 'idle';
    this.msgResumeActivity = null;
    this.msgChainKeys = null;
    this.pendingActivity = null;

    this.started = false;
    this.destroyed = false;
    this.raf = 0;
    this.wakeTimer = 0;
    this.resting = undefined;
    this.onVisibility = () => {
      if (document.hidden) this.sleep();
      else this.wake();
    };
    this.initLife();
    this.applyApproach();
  }

  // --- Stage interface -----------------------------------------------------

  async start() {
    if (this.started || this.destroyed) return;
    this.playMood('idle', 1);
    const opening = this.cur;
    const first = this.scheduleDefaultActivity();
    // The first frame drawn is the hour's activity: it is decoded too, so
    // she never appears as an empty picture.
    const firstFrame = this.isReady(first) ? [this.clip(first).frames[0]] : [];
    const decoding = [...(opening ? opening.frames : []), ...firstFrame];
    await Promise.all(decoding.map((f) => f.decode().catch(() => {})));
    if (this.destroyed) return;
    this.started = true;
    this.mainActivity = first;
    this.lastContinuous = first;
    document.addEventListener('visibilitychange', this.onVisibility);
    this.loopActivity(first);
    this.applyFoley();
    this.wake();
    this.findRepeatedFrames().catch(() => {});
  }

  // Reads each frame's bytes once, in the background; an unreadable frame
  // stays its own.
  async findRepeatedFrames() {
    const firstOf = new Map();
    for (const url of this.frameOrder) {
      if (this.destroyed) return;
      let key;
      try {
        key = await digestOf(await (await fetch(url)).arrayBuffer());
      } catch {
        continue;
      }
      const same = firstOf.get(key);
      if (same) this.sameAs.set(url, same);
      else firstOf.set(key, url);
    }
    this.frameOrder = [];
  }

  // The rows of the clip's frames that hold any of her, read once per clip:
  // the frame box is clipped to them, so a new frame repaints her and not
  // the clear rows above her head.
  async findDrawnRows(c) {
    c.rows = 'reading';
    let top = Infinity;
    let bottom = -1;
    let height = 0;
    const canvas = document.createElement('canvas');
    try {
      const ctx = canvas.getContext('2d', { willReadFrequently: true });
      for (const url of new Set(c.frames.map((f) => this.drawnAs(f.src)))) {
        // Decoded apart from her pictures and let go at once: drawing the
        // shown picture into a canvas kept a second decoded copy of it.
        const img = await createImageBitmap(await (await fetch(url)).blob());
        if (this.destroyed) {
          img.close();
          return;
        }
        const w = img.width;
        const h = img.height;
        if (height && h !== height) {
          img.close();
          throw new Error('frames of different sizes');
        }
        height = h;
        canvas.width = w;
        canvas.height = h;
        ctx.clearRect(0, 0, w, h);
        ctx.drawImage(img, 0, 0);
        img.close();
        const alpha = ctx.getImageData(0, 0, w, h).data;
        const rowHas = (y) => {
          for (let i = y * w * 4 + 3, end = (y + 1) * w * 4; i < end; i += 4) if (alpha[i]) return true;
          return false;
        };
        let y = 0;
        while (y < Math.min(top, h) && !rowHas(y)) y++;
        top = Math.min(top, y);
        y = h - 1;
        while (y > Math.max(bottom, top) && !rowHas(y)) y--;
        bottom = Math.max(bottom, y);
      }
    } catch {
      // An unreadable frame leaves the whole frame box drawn.
      c.rows = null;
      return;
    } finally {
      // Its pixels are not kept until the collector comes by.
      canvas.width = 0;
      canvas.height = 0;
    }
    // A few rows to spare keep her soft edges off the clip's rounding.
    c.rows = bottom < top ? null : { top: Math.max(0, top - 3), bottom: Math.min(height, bottom + 4), height };
    if (c === this.cur) this.cropForCurrent();
  }

  // Clips the frame box to rows [top, bottom) of frames `height` rows high;
  // null draws the whole box. Her picture keeps its size and place.
  applyCrop(rows) {
    if (rows === this.cropped) return;
    this.cropped = rows;
    const box = this.swayEl.style;
    const pct = (v) => `${Math.round(v * 1e4) / 100}%`;
    if (!rows) {
      box.height = '';
      box.bottom = '';
      this.frameEl.style.overflow = '';
      this.breathEl.style.transformOrigin = '';
      for (const img of [this.underEl, this.imgEl]) {
        img.style.height = pct(this.frac);
        img.style.bottom = '';
      }
      return;
    }
    const kept = rows.bottom - rows.top;
    const height = (this.frac * kept) / rows.height;
    const bottom = (this.frac * (rows.height - rows.bottom)) / rows.height;
    box.height = pct(height);
    box.bottom = `calc(${pct(bottom)} + var(--sp-floor, 6px))`;
    this.frameEl.style.overflow = 'hidden';
    // She breathes about the same point of the stage as in the whole box.
    this.breathEl.style.transformOrigin = `50% ${pct((bottom + height - (1 - BREATH_ORIGIN)) / height)}`;
    for (const img of [this.underEl, this.imgEl]) {
      img.style.height = pct(rows.height / kept);
      img.style.bottom = pct(-(rows.height - rows.bottom) / kept);
    }
  }

  // The crop of the clip playing, once read; none while two clips cross-fade.
  cropForCurrent() {
    const c = this.cur;
    if (!c || this.anchorFade > 0 || this.underEl.style.opacity === '1') {
      this.applyCrop(null);
      return;
    }
    if (c.rows === undefined) {
      this.applyCrop(null);
      this.findDrawnRows(c).catch(() => {});
      return;
    }
    this.applyCrop(c.rows === 'reading' ? null : c.rows);
  }

  drawnAs(url) {
    return this.sameAs.get(url) || url;
  }

  destroy() {
    if (this.destroyed) return;
    this.destroyed = true;
    this.sleep();
    document.removeEventListener('visibilitychange', this.onVisibility);
    this.cancelRevert();
    this.stopLifeTimers();
    this.emotes.clear();
    foleyPlayer().stopFoley();
    this.rootEl.remove();
  }

  playEmphasis(key) {
    if (this.destroyed) return;
    this.emotes.play(key);
  }

  // --- Clips -----------------------------------------------------------------

  clip(name) {
    return name ? this.clipCache.get(name) || null : null;
  }

  isReady(name) {
    const c = this.clip(name);
    return !!c && c.frames.length > 0;
  }

  clipMs(name) {
    const c = this.clip(name);
    return c ? (c.frames.length / c.fps) * 1000 : 0;
  }

  beginFade(k) {
    if (!this.imgEl.getAttribute('src') || k <= 0) return;
    this.underEl.src = this.imgEl.src;
    this.underEl.style.opacity = '1';
    this.imgEl.style.opacity = '0';
    this.anchorFade = k;
    this.anchorFadeTotal = k;
  }

  play(name, loop, fade) {
    const c = this.clip(name);
    if (!c || !c.frames.length) return false;
    if (this.landingFade) {
      this.beginFade(this.landingFade);
      this.landingFade = 0;
    } else {
      this.beginFade(fade === undefined ? SWITCH_FADE : fade);
    }
    this.cur = c;
    this.cropForCurrent();
    this.curLoop = loop === undefined ? c.loop : !!loop;
    this.currentSitting = c.sitting;
    this.curGroup = c.group;
    this.idleSeq = [];
    this.lastIdx = -1;
    this.clipStart = null;
    this.seamlessLoop = false;
    this.moodTake = false;
    this.wake();
    return true;
  }

  // Plays a clip through once as a sequence; the frame loop moves on after it.
  playSequenceOnce(name) {
    if (!this.play(name, false)) return false;
    this.idleSeq = range(this.cur.frames.length);
    return true;
  }

  windowPlan(c) {
    const n = c.frames.length;
    const L = c.loopFrom >= 0 && c.loopFrom < n - 2 ? c.loopFrom : 0;
    const H = c.holdTo >= L && c.holdTo < n ? c.holdTo : n - 1;
    const dwell = (L > 0 || H < n - 1) && H - L >= 2;
    const cycle = [];
    for (let i = L; i <= H; i++) cycle.push(i);
    if (dwell) for (let i = H - 1; i > L; i--) cycle.push(i);
    return { L, H, dwell, cycle };
  }

  // --- The frame loop --------------------------------------------------------

  // Runs the loop on the next display frame, unless one is asked for already.
  // In a window nobody sees, nothing runs: a hidden view still fires timers.
  wake() {
    if (!this.started || this.destroyed) return;
    if (document.hidden) {
      this.sleep();
      return;
    }
    if (this.resting !== false) {
      this.markResting(false);
      this.scheduleGazeDrift();
    }
    clearTimeout(this.wakeTimer);
    this.wakeTimer = 0;
    if (!this.raf) {
      this.raf = requestAnimationFrame((now) => this.tick(now, true));
    }
  }

  sleep() {
    if (this.raf) cancelAnimationFrame(this.raf);
    clearTimeout(this.wakeTimer);
    clearTimeout(this.gazeTimer);
    this.raf = 0;
    this.wakeTimer = 0;
    this.gazeTimer = 0;
    this.chained = false;
    this.markResting(true);
  }

  // Whether her loop runs, on her root for whoever looks in (the program's tests).
  markResting(resting) {
    if (this.resting === resting) return;
    this.resting = resting;
    this.rootEl.dataset.stage = resting ? 'resting' : 'stepping';
  }

  tick(now, fromFrame) {
    this.raf = 0;
    if (this.destroyed) return;
    if (this.clipStart === null) this.clipStart = now;
    // Only back-to-back display frames measure the display's interval.
    if (this.chained && this.lastTickAt !== null) {
      const dt = now - this.lastTickAt;
      if (dt > 0 && dt < 100) this.tickMs = 0.9 * this.tickMs + 0.1 * dt;
    }
    this.lastTickAt = now;
    const waiting = this.step(now);
    this.applyRhythm(now);
    this.plan(now, waiting, fromFrame);
  }

  // One display frame; true when the frame due could not be drawn yet.
  step(now) {
    const c = this.cur;
    if (!c || !c.frames.length) return false;
    const n = c.frames.length;
    const t = Math.floor((now - this.clipStart) / (1000 / c.fps));
    if (this.idleSeq.length) {
      const b = this.behavior;
      if (this.pendingReaction && b && b.inBase) {
        this.startReaction();
        return false;
      }
      if (b && b.pendingExit && b.inBase) {
        this.exitBehavior();
        return false;
      }
      if (t >= this.idleSeq.length) {
        this.idleSeq = [];
        if (this.moodTake) this.returnFromMoodTake();
        else if (b) this.nextBehaviorSegment();
        else this.nextScheduleStep();
        return false;
      }
    }
    const idx = this.indexAt(t);
    const frame = c.frames[idx];
    const ready = !!frame && frame.complete && frame.naturalWidth > 0;
    // The frames skipped since the last one shown drew the same: the step
    // that counts is the one from the frame before.
    const prev = this.lastIdx >= 0 && t - this.lastT > 1 ? this.indexAt(t - 1) : this.lastIdx;
    const jump = Math.abs(idx - prev);
    if (prev >= 0 && jump > 1 && this.anchorFade === 0 && !this.seamlessLoop && !(ready && this.drawsShown(frame))) {
      const k = jump > n / 2 ? Math.round(220 / this.tickMs) : Math.round(2 + jump / 10);
      this.beginFade(jump > n / 2 ? Math.min(30, Math.max(6, k)) : Math.min(10, Math.max(3, k)));
    }
    if (this.anchorFade > 0) {
      const s = this.anchorFadeTotal - this.anchorFade + 1;
      this.anchorFade -= 1;
      // A fade from a drawing into the same drawing would only repaint her.
      if (s === 1 && ready && this.drawnAs(this.underEl.src) === this.drawnAs(frame.src)) this.anchorFade = 0;
      if (this.anchorFade === 0) {
        this.imgEl.style.opacity = '';
        this.underEl.style.opacity = '0';
        this.cropForCurrent();
      } else {
        this.imgEl.style.opacity = String(Math.round(Math.min(s / this.anchorFadeTotal, 1) * 1000) / 1000);
      }
    }
    if (idx === this.lastIdx) return false;
    if (ready) {
      if (!this.drawsShown(frame)) this.imgEl.src = frame.src;
      this.lastIdx = idx;
      this.lastT = t;
      if (this.onFrame) this.onFrame(c.name, idx);
      return false;
    }
    // Not loaded (yet): the previous frame stays; a broken one is not awaited.
    return !!frame && !frame.complete;
  }

  // The frame of the clip playing at its frame count t; -1 once its sequence has run out.
  indexAt(t) {
    const c = this.cur;
    const n = c.frames.length;
    if (this.idleSeq.length) return t < this.idleSeq.length ? this.idleSeq[t] : -1;
    if (this.curLoop) {
      const L = c.loopFrom >= 0 && c.loopFrom < n - 1 ? c.loopFrom : 0;
      return t < n ? t : L + ((t - n) % (n - L));
    }
    return Math.min(t, n - 1);
  }

  drawsShown(frame) {
    const shown = this.imgEl.getAttribute('src');
    return !!shown && this.drawnAs(shown) === this.drawnAs(frame.src);
  }

  // How many frames after frame count t draw what is shown: they need no
  // tick. A frame still loading, the end of a sequence or a fade ends the run.
  framesAlike(t) {
    const c = this.cur;
    // A frame listener is told of every frame.
    if (this.onFrame || this.anchorFade > 0 || !this.imgEl.getAttribute('src')) return 0;
    const limit = 2 * c.frames.length;
    let k = 0;
    while (k < limit) {
      const idx = this.indexAt(t + k + 1);
      const frame = idx < 0 ? null : c.frames[idx];
      if (!frame || !frame.complete || (frame.naturalWidth > 0 && !this.drawsShown(frame))) break;
      k += 1;
    }
    return k;
  }

  // Asks for the next tick: every display frame while something moves per
  // frame, else a timer wakes the loop just before the clip's next frame or
  // the rhythm's next step, so a still or slow clip costs no display frames
  // in between.
  plan(now, waiting, fromFrame) {
    if (this.destroyed || !this.started || document.hidden || this.raf) return;
    const c = this.cur;
    const perFrame = waiting || this.anchorFade > 0 || this.clipStart === null ||
      (this.behavior && this.behavior.inBase && (this.pendingReaction || this.behavior.pendingExit));
    if (!c || !c.frames.length) return;
    let wait = 0;
    let byFrame = true;
    if (!perFrame) {
      const frameMs = 1000 / c.fps;
      const t = Math.floor((now - this.clipStart) / frameMs);
      const still = !this.idleSeq.length && !this.curLoop && t >= c.frames.length - 1;
      const frameWait = still ? Infinity : this.clipStart + (t + 1 + this.framesAlike(t)) * frameMs - now;
      // A frame due soon after the rhythm's step carries that step: one redraw for both.
      const rhythm = frameWait < RHYTHM_CARRY_MS ? 0 : this.rhythmWait();
      byFrame = frameWait - rhythm < RHYTHM_CARRY_MS;
      wait = byFrame ? frameWait : rhythm;
    }
    // A rhythm step goes by the timer even when close: a display frame
    // asked for keeps the display's frame clock running for a while.
    if (perFrame || (byFrame && wait <= this.tickMs * 1.5)) {
      this.chained = fromFrame;
      this.raf = requestAnimationFrame((at) => this.tick(at, true));
      return;
    }
    this.chained = false;
    if (wait === Infinity) return;
    // The timer ticks the loop itself: asking for a display frame would keep
    // the display's frame clock running for the frames in between.
    this.wakeTimer = setTimeout(() => {
      this.wakeTimer = 0;
      if (!this.raf && !this.destroyed && !document.hidden) this.tick(performance.now(), false);
    }, Math.max(0, wait));
  }

  // --- The schedule ------------------------------------------------------------

  scheduleDefaultActivity() {
    const hour = new Date().getHours();
    const byHour = hour >= 23 || hour < 7 ? 'bed_sleep' : 'sofa_idle';
    if (this.isReady(byHour)) return byHour;
    const first = this.continuous.find((n) => this.isReady(n));
    if (first) return first;
    return this.lastContinuous || byHour;
  }

  setActivity(clip, semantic, force = false) {
    if (this.destroyed) return;
    const name = typeof clip === 'string' ? clip : '';
    const meaning = !!semantic;
    if (!force && name === this.activityClip && meaning === this.activitySemantic) return;
    this.activityClip = name;
    this.activitySemantic = meaning;
    if (this.msgPhase !== 'idle') {
      this.pendingActivity = { clip: name, semantic: meaning };
      log('活动输入待电话结束后生效', name, meaning);
      return;
    }
    const c = this.clip(name);
    const matched = this.isReady(name) && (this.continuous.includes(name) || isSelfish(name) || c.loop) ? name : null;
    if (!matched && meaning) {
      const pose = this.pickBasePose();
      if (pose) {
        this.mainActivity = pose;
        this.semanticActivity = true;
        this.applyFoley();
        log('有含义的活动，取基础姿势', name, '→', pose);
        if (this.endBehaviorForActivity()) return;
        if (pose !== this.idlePlan) this.loopActivity(pose);
        return;
      }
      log('有含义的活动，但没有基础姿势', name);
    }
    this.semanticActivity = false;
    this.mainActivity = matched;
    this.applyFoley();
    log('活动', name || '(空)', '→', matched || '按时段默认');
    if (this.endBehaviorForActivity()) return;
    if (matched) {
      this.lastContinuous = matched;
      if (matched !== this.idlePlan) this.loopActivity(matched);
      return;
    }
    const fallback = this.scheduleDefaultActivity();
    this.mainActivity = fallback;
    this.lastContinuous = fallback;
    log('按时段默认活动', fallback);
    if (fallback === this.idlePlan) this.startActivity(fallback);
    else this.loopActivity(fallback);
    this.applyFoley();
  }

  // A running behaviour gives way: at once from its base stretch, else after
  // the stretch under way. True when the change has to wait for that.
  endBehaviorForActivity() {
    const b = this.behavior;
    if (!b) return false;
    if (b.inBase) {
      this.behavior = null;
      return false;
    }
    b.pendingExit = true;
    return true;
  }

  pickBasePose() {
    const poses = this.basePoses;
    if (!poses.length) return null;
    const reachable = poses.filter((p) => this.groupReachable(p));
    const pool = reachable.length ? reachable : poses;
    return pool[Math.floor(stageRandom() * pool.length)];
  }

  loopActivity(name) {
    if (name === this.idlePlan) {
      this.startActivity(name);
      return;
    }
    this.lastContinuous = name;
    this.switchGroup(name, () => this.startActivity(name));
  }

  startActivity(name) {
    const def = this.behaviors[name];
    if (def && this.continuous.includes(name) && !isSelfish(name) && this.isReady(def.base || name)) {
      this.enterBehavior(name);
      return;
    }
    const c = this.clip(name);
    if (!c || !c.frames.length) return;
    this.idlePlan = name;
    this.play(name, c.loop);
    if (c.loop) this.seamlessLoop = !c.seamFade;
    else this.idleSeq = range(c.frames.length);
  }

  nextScheduleStep() {
    if (this.pendingChainDone) {
      const done = this.pendingChainDone;
      this.pendingChainDone = null;
      done();
      return;
    }
    if (this.msgPhase === 'reply') {
      this.loopActivity(this.mainActivity || this.idlePlan || 'sofa_idle');
      return;
    }
    if (this.mainActivity && this.isReady(this.mainActivity)) {
      this.loopActivity(this.mainActivity);
      return;
    }
    const fallback = this.scheduleDefaultActivity();
    this.mainActivity = fallback;
    this.loopActivity(fallback);
  }

  // --- Places, postures and props ----------------------------------------------

  setRevert(fn, ms, kind) {
    this.cancelRevert();
    this.revertKind = kind;
    this.revertTimer = setTimeout(() => {
      this.revertTimer = 0;
      this.revertKind = null;
      fn();
    }, ms);
  }

  cancelRevert() {
    if (this.revertTimer) clearTimeout(this.revertTimer);
    this.revertTimer = 0;
    // A put-down whose continuation is dropped still counts as ended.
    if (this.revertKind === 'putdown') this.stowing = false;
    this.revertKind = null;
  }

  propOf(name) {
    if (!name || !this.continuous.includes(name)) return null;
    const bare = name.replace(/^idle_/, '');
    if (this.isReady(`putdown_${bare}`)) return bare;
    const shorter = bare.replace(/_[^_]*$/, '');
    if (shorter !== bare && this.isReady(`putdown_${shorter}`)) return shorter;
    return null;
  }

  heldPropOf(name) {
    if (!name) return null;
    const prop = this.propOf(name);
    if (prop) return prop;
    const last = name.split('_').pop();
    return this.isReady(`putdown_${last}`) ? last : null;
  }

  switchGroup(target, then) {
    const held = this.heldPropOf(this.idlePlan);
    if (held && held === this.heldPropOf(target)) {
      this.interruptedKey = target;
      log('道具留在手里', held, '→', target);
    }
    const prop = this.propOf(this.idlePlan);
    const idleMove = target.startsWith('idle_') && !this.continuous.includes(target);
    if (prop && !idleMove && this.heldPropOf(target) !== prop && target !== this.idlePlan && !this.stowing &&
        this.isReady(`putdown_${prop}`)) {
      const putdown = `putdown_${prop}`;
      this.play(putdown, false);
      this.stowing = true;
      log('放下道具', prop);
      this.setRevert(() => {
        this.stowing = false;
        then();
      }, this.clipMs(putdown) + 40, 'putdown');
      return;
    }
    then();
  }

  switchPosture(sitting, then) {
    if (this.currentSitting === null || this.currentSitting === sitting) {
      then();
      return true;
    }
    let bridge = null;
    if (sitting) bridge = this.isReady('sit_down_soft') ? 'sit_down_soft' : this.isReady('sit_down') ? 'sit_down' : null;
    else bridge = this.isReady('stand_up') ? 'stand_up' : null;
    if (!bridge) {
      log('没有换姿势的动画，姿势不变');
      return false;
    }
    this.cancelRevert();
    const land = () => {
      this.landingFade = LANDING_FADE;
      then();
    };
    if (!sitting && this.isReady('transition_stand_prep')) {
      log('起身（准备）');
      this.play('transition_stand_prep', false);
      this.setRevert(() => {
        const next = this.isReady('stand_up_prep') ? 'stand_up_prep' : 'stand_up';
        log('起身', next);
        this.play(next, false);
        this.setRevert(land, this.clipMs(next) + 40, 'posture');
      }, this.clipMs('transition_stand_prep') + 40, 'posture');
      return true;
    }
    log(sitting ? '坐下' : '起身', bridge);
    this.play(bridge, false);
    this.setRevert(land, this.clipMs(bridge) + 40, 'posture');
    return true;
  }

  stateOf(c) {
    return `${c.group}:${c.lying ? 'lie' : c.sitting ? 'sit' : 'stand'}`;
  }

  groupReachable(target) {
    const t = this.clip(target);
    const cur = this.cur;
    if (!cur || !this.curGroup || !t || !t.group) return true;
    if (this.transitions.length) {
      const from = this.stateOf(cur);
      const to = this.stateOf(t);
      if (from === to) return true;
      const seen = new Set([from]);
      const queue = [from];
      while (queue.length) {
        const at = queue.shift();
        for (const tr of this.transitions) {
          if (tr.from !== at || seen.has(tr.to) || !this.isReady(tr.clip)) continue;
          if (tr.to === to) return true;
          seen.add(tr.to);
          queue.push(tr.to);
        }
      }
      return false;
    }
    if (t.group === this.curGroup) return true;
    if (this.isReady(`walkto_${this.curGroup}_${t.group}`)) return true;
    if (cur.lying || t.lying) return false;
    return this.isReady('stand_up') && this.isReady('sit_down');
  }

  // --- The phone chain -----------------------------------------------------------

  groupChain(group) {
    const ready = (n) => (this.isReady(n) ? n : null);
    if (group === 'bed') return { pickup: ready('bed_wake'), reply: ready('bed_phone'), putdown: ready('bed_sleep_back') };
    return {
      pickup: ready(`${group}_phone_pickup`),
      reply: ready(`${group}_phone_reply`),
      putdown: ready(`${group}_phone_putdown`),
    };
  }

  enterMessage() {
    if (this.destroyed || this.msgPhase !== 'idle') return;
    const activity = this.mainActivity || this.lastContinuous;
    const own = OWN_PHONE_CHAINS[activity];
    let chain;
    if (own && this.isReady(`${own}_reply`)) {
      const ready = (n) => (this.isReady(n) ? n : null);
      chain = { pickup: ready(`${own}_pickup`), reply: `${own}_reply`, putdown: ready(`${own}_putdown`) };
    } else {
      const c = this.clip(activity);
      chain = this.groupChain(c ? c.group : this.curGroup);
    }
    if (!chain.reply) {
      log('没有可用来回复的动画');
      return;
    }
    // The chain takes over from whatever she was doing in her activity.
    this.behavior = null;
    this.pendingReaction = null;
    this.msgResumeActivity = activity;
    this.msgChainKeys = chain;
    this.msgPhase = 'pickup';
    this.applyFoley();
    if (chain.pickup) {
      log('拿起手机', chain.pickup);
      this.idlePlan = chain.pickup;
      this.playSequenceOnce(chain.pickup);
      this.pendingChainDone = () => this.enterReply();
    } else {
      this.enterReply();
    }
  }

  enterReply() {
    this.msgPhase = 'reply';
    this.mainActivity = this.msgChainKeys.reply;
    log('回复中', this.mainActivity);
    this.loopActivity(this.mainActivity);
  }

  exitMessage() {
    if (this.destroyed || this.msgPhase === 'idle') return;
    let putdown = this.msgChainKeys.putdown;
    if (!putdown) {
      const c = this.clip(this.mainActivity);
      putdown = this.groupChain(c ? c.group : this.curGroup).putdown;
    }
    const back = this.isReady(this.msgResumeActivity) ? this.msgResumeActivity : this.scheduleDefaultActivity();
    this.msgPhase = 'putdown';
    this.pendingChainDone = null;
    if (putdown) {
      log('放下手机', putdown);
      this.idlePlan = putdown;
      this.playSequenceOnce(putdown);
      this.pendingChainDone = () => this.finishMessage(back);
    } else {
      this.finishMessage(back);
    }
  }

  finishMessage(back) {
    this.msgPhase = 'idle';
    this.msgChainKeys = null;
    this.msgResumeActivity = null;
    this.mainActivity = back;
    this.loopActivity(back);
    this.applyFoley();
    foleyPlayer().playFoleyClose();
    log('电话结束，回到', back);
    const pending = this.pendingActivity;
    this.pendingActivity = null;
    if (pending) this.setActivity(pending.clip, pending.semantic, true);
  }

  applyFoley() {
    let activity = null;
    if (this.msgPhase === 'idle') {
      activity = FOLEY_ACTIVITIES.has(this.mainActivity) ? this.mainActivity : null;
    } else {
      const back = this.msgResumeActivity || this.lastContinuous;
      activity = FOLEY_ACTIVITIES.has(back) && FOLEY_KEEP_IN_MESSAGE.has(back) ? back : null;
    }
    foleyPlayer().setFoleyActivity(activity);
  }

  // --- Development hooks -----------------------------------------------------------

  debugPauseGaze(paused) {
    this.gazePaused = !!paused;
    if (paused) clearTimeout(this.gazeTimer);
    else this.scheduleGazeDrift();
  }

  debugFrame() {
    return { clip: this.cur ? this.cur.name : null, frame: this.lastIdx };
  }

  debugClip() {
    const c = this.cur;
    return c ? { name: c.name, frames: c.frames.length, fps: c.fps } : null;
  }
}

installLife(SpriteStage);
