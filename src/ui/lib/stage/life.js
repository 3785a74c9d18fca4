// How she lives inside an activity: behaviours (a base loop with variations,
// pauses and reactions from its anchor pose), moods (a short clip where one
// fits, else the rhythm of her breathing and sway), reactions to the user,
// gaze and approach. Installed onto SpriteStage; shares its state.
import { randInt, stageRandom, uniform, weightedPick } from './random.js';

export const ANCHOR_HOLD = 5;
export const ANCHOR_HOLD_BASE = 3;
export const SCALE_DEFAULT = 0.94;
export const SCALE_HOVER = 1.04;
const SWITCH_FADE = 12;

export const MOODS = ['idle', 'happy', 'sad', 'angry', 'sleepy', 'thinking', 'bored', 'lonely'];
export const MOOD_CLIP_FALLBACK = {
  idle: 'idle', happy: 'happy', thinking: 'thinking', sleepy: 'sleepy', bored: 'idle', lonely: 'sad', sad: 'sad',
  angry: 'angry',
};
const SITTING_MOOD_CLIPS = {
  happy: 'present_smile', thinking: 'present_headtilt', sleepy: 'idle_daze', bored: 'idle_daze', angry: 'angry',
  sad: 'sad', lonely: 'sad',
};
const STANDING_MOOD_CLIPS = { angry: 'angry', happy: 'happy', sad: 'sad', sleepy: 'sleepy', thinking: 'thinking', lonely: 'sad' };
// Breath factor, sway factor and bearing of each mood, f = intensity / 3.
const TEMPO = {
  sad: (f) => ({ b: 1 + 0.35 * f, w: 1 + 0.4 * f, inner: `translateY(${(3 * f).toFixed(2)}px)` }),
  sleepy: (f) => ({ b: 1 + 0.45 * f, w: 1 + 0.3 * f, inner: '' }),
  angry: (f) => ({
    b: 1 - 0.48 * f,
    w: 1 - 0.55 * f,
    inner: `translateY(${(-1.6 * f).toFixed(2)}px) rotate(${(0.8 * f).toFixed(2)}deg) scale(${(1 + 0.018 * f).toFixed(4)})`,
  }),
  happy: (f) => ({ b: 1 - 0.12 * f, w: 1, inner: '' }),
  thinking: () => ({ b: 1, w: 1, inner: '' }),
};
TEMPO.lonely = TEMPO.sad;
TEMPO.bored = TEMPO.sad;
const BREATH_S = 4.7;
const SWAY_S = 12.7;
// One breath and one sway as [phase, scale, lift px] and [phase, shift px];
// eased between the keys like CSS ease-in-out, near enough.
const BREATH = [[0, 1, 0], [0.31, 1.009, -1.4], [0.47, 1.013, -2], [0.58, 1.012, -1.8], [0.82, 1.003, -0.6], [1, 1, 0]];
const SWAY = [[0, -1.6], [0.19, 0.4], [0.38, 1.7], [0.55, 0.9], [0.71, -0.8], [0.89, -1.9], [1, -1.6]];
// The rhythm moves in steps too small to see, so a still or slow clip only
// has her redrawn when a step is reached: each redraw repaints all of her.
// The loop is woken for the next step, looked for this finely ahead; a step
// of the breath's other part or of the sway due within a fifth of a second
// is taken with it, one redraw for both: half a pixel that late is not seen,
// and every redraw saved spares both processes a wake, at night most of all.
const RHYTHM_PROBE_MS = 8;
const RHYTHM_GATHER_MS = 200;
const RHYTHM_LONGEST_MS = 1000;
const SCALE_STEP = 0.002;
const PX_STEP = 0.5;
const step = (v, size) => Math.round(v / size) * size;
const ease = (x) => x * x * (3 - 2 * x);
function along(keys, phase) {
  let i = 1;
  while (i < keys.length - 1 && keys[i][0] <= phase) i++;
  const a = keys[i - 1];
  const b = keys[i];
  const k = ease((phase - a[0]) / (b[0] - a[0]));
  return a.map((v, j) => v + (b[j] - v) * k);
}

const log = (...args) => console.log('[SpriteStage]', ...args);
const range = (n) => Array.from({ length: n }, (_, i) => i);

// Absorbed in a screen: never a behaviour, never remembered after an interruption.
export const isSelfish = (name) => /phone|call|text|game/i.test(name || '');

export function clampIntensity(intensity) {
  const i = Math.round(Number(intensity) || 0);
  if (!i) return 1;
  return Math.min(3, Math.max(1, i));
}

export function shouldPlayMoodTake(mood, intensity) {
  if (mood === 'angry' || mood === 'sad') return true;
  return mood !== 'idle' && intensity >= 2;
}

const life = {
  initLife() {
    this.currentMood = 'idle';
    this.moodIntensity = 1;
    this.moodTake = false;
    this.moodTakePlayed = false;
    this.moodTint = false;
    this.resumeKey = null;
    this.interruptedKey = null;
    this.pendingReaction = null;
    this.recentReactions = [];
    this.behavior = null;
    this.hovering = false;
    this.hoverGaze = { x: 0, y: 0 };
    this.autoGaze = { x: 0, y: 0 };
    this.gazeTimer = 0;
    this.gazePaused = false;
    this.eventScale = 0;
    this.approachTimer = 0;
    this.gestureTimer = 0;
    this.breathS = BREATH_S;
    this.swayS = SWAY_S;
    this.breathPhase = 0;
    this.swayPhase = 0;
    this.rhythmAt = null;
    this.rhythmOn = !(window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches);
  },

  stopLifeTimers() {
    clearTimeout(this.gazeTimer);
    clearTimeout(this.approachTimer);
    clearTimeout(this.gestureTimer);
    this.gazeTimer = 0;
    this.approachTimer = 0;
    this.gestureTimer = 0;
  },

  // --- Behaviours ----------------------------------------------------------------

  enterBehavior(key) {
    const def = this.behaviors[key];
    const entryDone = this.interruptedKey === key;
    if (entryDone) this.interruptedKey = null;
    this.behavior = {
      key,
      def,
      inBase: false,
      segCount: 0,
      sinceVar: 0,
      sincePause: 0,
      varNext: randInt(def.variationEvery, [2, 3]),
      pauseNext: randInt(def.pauseEvery, [5, 8]),
      recent: [],
      startedAt: performance.now(),
      pendingExit: false,
      inReaction: false,
      runMs: 120000 + stageRandom() * 180000,
      entryDone,
    };
    this.idlePlan = key;
    log('进入行为', def.base || key, '变化', (def.variations || []).length, '计划', Math.round(this.behavior.runMs / 1000),
      's', entryDone ? '（跳过进入段）' : '');
    this.startBaseSegment();
  },

  startBaseSegment(hold = ANCHOR_HOLD_BASE) {
    const b = this.behavior;
    const base = b.def.base || b.key;
    const c = this.clip(base);
    if (!c || !c.frames.length) {
      log('行为的基础动画不可用', base);
      this.exitBehavior();
      return;
    }
    this.play(base, true, Math.max(hold, SWITCH_FADE));
    const n = c.frames.length;
    const { L, cycle } = this.windowPlan(c);
    const seq = new Array(hold).fill(b.entryDone ? L : 0);
    const length = Math.max(1, Math.round(uniform(b.def.segmentSec || [10, 22]) * c.fps));
    const stretch = [];
    if (!b.entryDone) {
      const to = c.enterTo >= 0 && c.enterTo < n ? c.enterTo : n - 1;
      for (let i = 0; i <= to; i++) stretch.push(i);
    }
    while (stretch.length < length) stretch.push(...cycle);
    stretch.length = length;
    this.idleSeq = seq.concat(stretch);
    b.entryDone = true;
    b.inBase = true;
  },

  playSegmentOnce(name) {
    if (!this.playSequenceOnce(name)) return false;
    if (this.behavior) this.behavior.inBase = false;
    return true;
  },

  nextBehaviorSegment() {
    const b = this.behavior;
    if (b.pendingExit) {
      this.exitBehavior();
      return;
    }
    const age = performance.now() - b.startedAt;
    if (age > b.runMs) {
      log('行为时间到', b.key);
      this.exitBehavior();
      return;
    }
    if (b.inReaction) {
      b.inReaction = false;
      log('回到锚点', b.key);
      this.startBaseSegment(ANCHOR_HOLD);
      return;
    }
    if (this.pendingReaction) {
      this.startReaction();
      return;
    }
    b.segCount += 1;
    b.sinceVar += 1;
    b.sincePause += 1;
    const def = b.def;
    const pauses = (def.pauses || []).filter((p) => this.isReady(p));
    if (pauses.length && b.sincePause >= b.pauseNext) {
      const pause = pauses[Math.floor(stageRandom() * pauses.length)];
      this.playSegmentOnce(pause);
      b.sincePause = 0;
      b.pauseNext = randInt(def.pauseEvery, [5, 8]);
      log('停顿', pause);
      return;
    }
    let variations = (def.variations || []).filter(([n]) => this.isReady(n));
    if (this.currentMood === 'angry' || this.currentMood === 'sad') {
      variations = variations.filter(([n]) => !/smile|lightup/i.test(n));
    }
    const escalated = age > (def.escalateAfterMin ?? 10) * 60000 && b.sinceVar >= 2;
    if (variations.length && (b.sinceVar >= b.varNext || escalated)) {
      const keep = Math.max(0, def.antiRepeat ?? 2);
      let pool = variations.filter(([n]) => !b.recent.includes(n));
      if (!pool.length) {
        pool = variations;
        b.recent = [];
      }
      const pick = weightedPick(pool);
      this.playSegmentOnce(pick);
      b.sinceVar = 0;
      b.varNext = randInt(def.variationEvery, [2, 3]);
      b.recent = keep ? [...b.recent, pick].slice(-keep) : [];
      log('变化', pick, b.sinceVar >= b.varNext || !escalated ? '' : '（加密）');
      return;
    }
    this.startBaseSegment();
  },

  exitBehavior() {
    const b = this.behavior;
    this.behavior = null;
    log('行为结束', b ? b.key : '');
    this.nextScheduleStep();
  },

  queueReaction(name) {
    const b = this.behavior;
    if (!b || b.inReaction || this.pendingReaction) return;
    this.pendingReaction = name;
    log('反应等待锚点', name);
    this.wake();
  },

  startReaction() {
    const name = this.pendingReaction;
    this.pendingReaction = null;
    const b = this.behavior;
    this.eventApproach(1.08);
    log('反应', name);
    b.inReaction = true;
    if (!this.playSegmentOnce(name)) {
      b.inReaction = false;
      this.startBaseSegment();
    }
  },

  // --- Moods ---------------------------------------------------------------------

  setMood(mood, intensity) {
    if (this.destroyed) return;
    const m = MOODS.includes(mood) ? mood : 'idle';
    const i = clampIntensity(intensity);
    if (m === this.currentMood) {
      if (!this.moodTake && !this.moodTakePlayed && shouldPlayMoodTake(m, i)) {
        this.cancelRevert();
        log('补播心情', m, i);
        this.playMood(m, i);
      } else if (i !== this.moodIntensity) {
        this.moodIntensity = i;
        this.applyMoodTempo(m, i);
        log('心情强度只改节奏', m, i);
      }
      return;
    }
    this.moodTakePlayed = false;
    this.cancelRevert();
    this.playMood(m, i);
  },

  sits() {
    const c = this.clip(this.idlePlan) || this.cur;
    return !!c && c.sitting;
  },

  // Only the rhythm and bearing show the mood.
  tintOnly(mood, intensity) {
    this.moodTint = true;
    this.applyMoodTempo(mood, intensity);
  },

  playMood(mood, intensity = 1) {
    this.currentMood = mood;
    this.moodIntensity = intensity;
    if (mood === 'idle') {
      this.moodTint = false;
      this.moodTakePlayed = false;
      this.applyMoodTempo('idle', 1);
    }
    if (!this.started) {
      this.playOpening();
      return;
    }
    const calls = shouldPlayMoodTake(mood, intensity);
    const cur = this.cur;
    if (mood !== 'idle' && cur && cur.sitting && this.hasIdleClips) {
      const take = calls ? this.moodClipFor(mood) : null;
      const takeClip = this.clip(take);
      if (takeClip && takeClip.sitting) {
        log('坐着的心情动画', take);
        this.resumeKey = this.idlePlan;
        this.behavior = null;
        this.idlePlan = null;
        this.moodTint = true;
        this.startMoodTake(take);
        this.applyMoodTempo(mood, intensity);
        return;
      }
      if (!takeClip || cur.lying) {
        log('只用节奏表现心情', mood, intensity);
        this.tintOnly(mood, intensity);
        if (!this.behavior) this.nextScheduleStep();
        return;
      }
      log('起身播放心情动画', take);
    } else {
      if (mood === 'idle' && this.behavior) {
        log('平静，行为继续');
        return;
      }
      if (mood !== 'idle' && !calls) {
        log('只用节奏表现心情', mood, intensity);
        this.tintOnly(mood, intensity);
        return;
      }
    }
    if (mood === 'idle' && this.hasIdleClips) {
      this.resumeKey = this.idlePlan;
      this.interruptedKey = this.idlePlan;
      this.behavior = null;
      this.idlePlan = null;
      log('平静，回到日程');
      this.nextScheduleStep();
      return;
    }
    const named = this.isReady(mood) ? mood : this.isReady(MOOD_CLIP_FALLBACK[mood]) ? MOOD_CLIP_FALLBACK[mood] : 'idle';
    // A missing clip leaves the mood to rhythm and bearing, and her where she is.
    if (!this.isReady(named) || (cur && cur.lying)) {
      log('没有心情动画，只用节奏', mood);
      if (mood !== 'idle') this.tintOnly(mood, intensity);
      return;
    }
    this.resumeKey = this.idlePlan;
    this.interruptedKey = this.idlePlan;
    this.behavior = null;
    this.idlePlan = null;
    log('心情动画', named, named === mood ? '' : '（替代）');
    if (mood !== 'idle') this.moodTint = true;
    const moved = this.switchPosture(this.clip(named).sitting, () => {
      this.startMoodTake(named);
      this.applyMoodTempo(mood, intensity);
    });
    if (!moved) this.applyMoodTempo(mood, intensity);
  },

  // Before the start: something to decode while the schedule is not running.
  playOpening() {
    if (this.present && this.behaviors[this.present] && this.isReady(this.behaviors[this.present].base || this.present)) {
      this.enterBehavior(this.present);
      return;
    }
    const pickFrom = (list) => (list.length ? list[Math.floor(stageRandom() * list.length)] : null);
    const idle = this.continuous.filter((n) => n.startsWith('idle_') && this.isReady(n) && !isSelfish(n));
    const upright = idle.filter((n) => !this.clip(n).lying);
    let name = upright.length ? pickFrom(upright) : idle[0] || null;
    if (!name) name = pickFrom([...this.clipCache.keys()].filter((n) => n.startsWith('idle_') && !isSelfish(n) && this.isReady(n)));
    if (!name) name = [...this.clipCache.keys()].find((n) => this.isReady(n)) || null;
    if (name) {
      this.idlePlan = name;
      this.play(name);
    }
  },

  moodClipFor(mood) {
    const plan = this.clip(this.idlePlan);
    const cur = this.cur;
    if ((plan && plan.lying) || (cur && cur.lying)) return null;
    const sitting = this.sits();
    if (!sitting && this.heldPropOf(this.idlePlan)) return null;
    let name;
    if (sitting) {
      if (this.propOf(this.idlePlan)) return null;
      name = SITTING_MOOD_CLIPS[mood];
    } else {
      name = STANDING_MOOD_CLIPS[mood];
    }
    if (!name || !this.isReady(name)) return null;
    const group = (plan || cur || {}).group;
    const own = this.clip(name).group;
    return !group || !own || group === own ? name : null;
  },

  startMoodTake(name) {
    if (!this.play(name, false)) return false;
    const n = this.cur.frames.length;
    const twice = this.clipMs(name) < 4000;
    this.idleSeq = twice ? range(n).concat(range(n)) : range(n);
    this.moodTake = true;
    this.moodTakePlayed = true;
    return true;
  },

  returnFromMoodTake() {
    this.moodTake = false;
    const key = this.resumeKey;
    this.resumeKey = null;
    this.resumeTo(key);
  },

  // Back to what she did before an interruption.
  resumeTo(key, thenMood) {
    const keep = key && this.continuous.includes(key) && !isSelfish(key);
    if (key && this.behaviors[key] && this.groupReachable(key) && (!thenMood || this.currentMood === 'idle')) {
      log('回到行为', key);
      if (keep) this.lastContinuous = key;
      this.switchGroup(key, () => this.enterBehavior(key));
      return;
    }
    if (keep) this.lastContinuous = key;
    if (thenMood) this.playMood(this.currentMood, this.moodIntensity);
    else this.nextScheduleStep();
  },

  applyMoodTempo(mood, intensity) {
    const tempo = TEMPO[mood];
    const { b, w, inner } = tempo ? tempo(clampIntensity(intensity) / 3) : { b: 1, w: 1, inner: '' };
    this.breathS = Number((BREATH_S * b).toFixed(2));
    this.swayS = Number((SWAY_S * w).toFixed(2));
    this.innerEl.style.transform = inner;
  },

  // Her breathing and sway, moved on by the frame loop: a running CSS
  // animation would have her redrawn on every display frame. The phases go
  // on across a change of period, so a new mood does not make her jump.
  applyRhythm(now) {
    if (!this.rhythmOn) return;
    const dt = this.rhythmAt === null ? 0 : Math.min(now - this.rhythmAt, 1000);
    this.rhythmAt = now;
    this.breathPhase = (this.breathPhase + dt / (this.breathS * 1000)) % 1;
    this.swayPhase = (this.swayPhase + dt / (this.swayS * 1000)) % 1;
    const [scale, lift, shift] = this.rhythmAfter(0);
    const breath = `scale(${scale}) translateY(${lift}px)`;
    const sway = `translateX(${shift}px)`;
    if (breath !== this.breathEl.style.transform) this.breathEl.style.transform = breath;
    if (sway !== this.swayEl.style.transform) this.swayEl.style.transform = sway;
  },

  // Her breath's scale and lift and her sway's shift, as written, `ms`
  // after the last applied.
  rhythmAfter(ms) {
    const [, scale, lift] = along(BREATH, (this.breathPhase + ms / (this.breathS * 1000)) % 1);
    const [, shift] = along(SWAY, (this.swayPhase + ms / (this.swayS * 1000)) % 1);
    return [step(scale, SCALE_STEP).toFixed(3), step(lift, PX_STEP).toFixed(1), step(shift, PX_STEP).toFixed(1)];
  },

  // How long until the rhythm's next step: between steps she looks the
  // same, so the loop need not run. No part moves twice in one wait, so
  // no step is skipped.
  rhythmWait() {
    if (!this.rhythmOn) return Infinity;
    const from = this.rhythmAfter(0);
    let moved = null;
    let taken = null;
    let first = 0;
    let wait = RHYTHM_LONGEST_MS;
    for (let ms = RHYTHM_PROBE_MS; ms < RHYTHM_LONGEST_MS; ms += RHYTHM_PROBE_MS) {
      const at = this.rhythmAfter(ms);
      const now = at.map((v, i) => v !== from[i]);
      if (!moved) {
        if (!now.some(Boolean)) continue;
        first = ms;
      } else if (ms - first > RHYTHM_GATHER_MS || at.some((v, i) => moved[i] && v !== taken[i])) {
        break;
      } else if (!now.some((m, i) => m && !moved[i])) {
        continue;
      }
      moved = now;
      taken = at;
      wait = ms;
    }
    return wait;
  },

  debugRhythm() {
    return { breath: `${this.breathS}s`, sway: `${this.swayS}s` };
  },

  // --- One-shots, talking and gestures -----------------------------------------------

  interrupt() {
    this.resumeKey = this.idlePlan;
    this.interruptedKey = this.idlePlan;
    this.behavior = null;
  },

  playOnce(clip, gesture, ms) {
    this.interrupt();
    if (this.isReady(clip)) {
      this.play(clip, false);
      this.setRevert(() => this.afterOneshot(), this.clipMs(clip) + 60, 'oneshot');
      log('一次性动画', clip);
      return;
    }
    log('没有动画，用动作代替', clip, gesture);
    this.css(gesture, ms);
  },

  playLoopFor(clip, ms, gesture) {
    this.interrupt();
    if (this.isReady(clip)) {
      this.play(clip, true);
      this.setRevert(() => this.afterOneshot(), ms, 'oneshot');
      log('循环动画', clip, ms);
      return;
    }
    log('没有动画，用动作代替', clip, gesture || '');
    if (gesture) this.css(gesture, ms);
  },

  afterOneshot() {
    const key = this.resumeKey;
    this.resumeKey = null;
    this.resumeTo(key, true);
  },

  css(cls, ms) {
    clearTimeout(this.gestureTimer);
    this.innerEl.className = 'sp-inner';
    void this.innerEl.offsetWidth; // restarts the animation
    this.innerEl.classList.add(cls);
    this.gestureTimer = setTimeout(() => {
      this.gestureTimer = 0;
      this.innerEl.className = 'sp-inner';
    }, ms);
  },

  // --- Reactions to the user ------------------------------------------------------------

  seatedReaction(pattern, strict) {
    if (!this.curGroup) return null;
    const key = this.idlePlan;
    const list = (this.behavior && this.behavior.def.reactions) || this.reactions[key] || this.reactions[this.curGroup] || [];
    const candidates = list.filter(([n]) => this.isReady(n));
    if (!candidates.length) {
      if (this.isReady(`nudge_${this.curGroup}`)) return `nudge_${this.curGroup}`;
      if (this.curGroup === 'desk' && this.isReady('idle_look')) return 'idle_look';
      return null;
    }
    const anchor = this.clip(key) || this.cur;
    const keyProp = this.propOf(key);
    const prop = keyProp === 'book' || keyProp === 'sketch' ? keyProp : null;
    const kept = candidates.filter(([n]) => {
      const c = this.clip(n);
      if (c.sitting !== anchor.sitting) return false;
      if (c.group && anchor.group && c.group !== anchor.group) return false;
      const m = n.match(/_(book|sketch)$/);
      return (m ? m[1] : null) === prop;
    });
    if (!kept.length) return null;
    const re = pattern ? new RegExp(pattern) : null;
    const matching = re ? kept.filter(([n]) => re.test(n)) : [];
    const pool = strict || matching.length ? matching : kept;
    if (!pool.length) return null;
    let fresh = pool.filter(([n]) => !this.recentReactions.includes(n));
    if (!fresh.length) {
      fresh = pool;
      this.recentReactions = [];
    }
    const pick = weightedPick(fresh);
    this.recentReactions = [...this.recentReactions, pick].slice(-2);
    return pick;
  },

  reactionBusy() {
    return !!this.behavior && (this.behavior.inReaction || !!this.pendingReaction);
  },

  // Queued for the anchor during a behaviour, else played once.
  react(name, gesture, ms) {
    if (this.behavior) this.queueReaction(name);
    else this.playOnce(name, gesture, ms);
  },

  say(ms) {
    if (this.destroyed) return;
    const time = Number(ms) > 0 ? Number(ms) : 1000;
    this.eventApproach(1.1, time);
    if (this.behavior) {
      const r = this.seatedReaction('talk');
      if (r) this.playLoopFor(r, time);
      else this.css('sp-act-say', time);
      return;
    }
    if (this.sits()) {
      const r = this.seatedReaction('talk');
      if (r) {
        this.playLoopFor(r, time);
        return;
      }
    }
    this.playLoopFor('talk', time, 'sp-act-say');
  },

  nudge() {
    if (this.destroyed) return;
    this.eventApproach(1.1);
    if (this.behavior) {
      if (this.reactionBusy()) return;
      const r = this.seatedReaction();
      if (r) this.queueReaction(r);
      else this.css('sp-act-nudge', 700);
      return;
    }
    if (this.sits()) {
      const r = this.seatedReaction();
      if (r) {
        this.playOnce(r, 'sp-act-nudge', 700);
        return;
      }
    }
    this.playOnce('nudge', 'sp-act-nudge', 700);
  },

  poke() {
    if (this.destroyed) return;
    this.eventApproach(1.08);
    if (this.sits() && !this.reactionBusy()) {
      const r = this.seatedReaction('poke|shy');
      if (r) {
        this.react(r, 'sp-act-poke', 450);
        return;
      }
    }
    this.css('sp-act-poke', 450);
  },

  microPause(pattern) {
    if (this.sits() && !this.reactionBusy()) {
      const r = this.seatedReaction(pattern);
      if (r) {
        this.react(r, 'sp-act-nudge', 700);
        return;
      }
    }
    this.css('sp-act-nudge', 700);
  },

  restClip() {
    if (this.isReady('idle_daze')) return 'idle_daze';
    return [...this.clipCache.keys()].find((n) => n.includes('daze') && this.isReady(n)) || null;
  },

  playBehavior(name) {
    if (this.destroyed) return;
    switch (name) {
      case 'glance': {
        const r = this.sits() && !this.reactionBusy() ? this.seatedReaction('look|glance', true) : null;
        if (r) this.react(r, 'sp-act-nudge', 700);
        else this.lookAtUser(1500 + stageRandom() * 1000);
        return;
      }
      case 'engage': {
        this.eventApproach(1.1, 6000);
        const r = this.sits() ? this.seatedReaction('talk|look') : null;
        if (r) this.playLoopFor(r, 6000);
        else this.lookAtUser(6000);
        return;
      }
      case 'refuse':
        clearTimeout(this.gazeTimer);
        this.hovering = false;
        this.hoverGaze = { x: 0, y: 0 };
        this.autoGaze = { x: -0.5 + stageRandom() * 0.3, y: 0.35 };
        this.applyApproach();
        this.applyGaze();
        this.scheduleGazeDrift(3000 + stageRandom() * 2000);
        return;
      case 'tired':
        this.microPause('daze|tired|look');
        return;
      case 'stretch':
        this.microPause('stretch|daze|look|talk');
        return;
      case 'rest': {
        const c = this.restClip();
        if (c) {
          this.playLoopFor(c, 180000 + stageRandom() * 120000);
          return;
        }
        clearTimeout(this.gazeTimer);
        this.autoGaze = { x: (stageRandom() * 2 - 1) * 0.1, y: 0.4 };
        this.applyGaze();
        this.scheduleGazeDrift(8000 + stageRandom() * 6000);
        return;
      }
      case 'resume':
        if (this.revertTimer && this.revertKind === 'oneshot' && this.resumeKey) {
          this.cancelRevert();
          this.afterOneshot();
        }
        return;
      default:
    }
  },

  // --- Gaze and approach -------------------------------------------------------------------

  applyGaze() {
    const g = this.hovering ? this.hoverGaze : this.autoGaze;
    this.rootEl.style.transform = `rotateX(${(-3 * g.y).toFixed(2)}deg) rotateY(${(4 * g.x).toFixed(2)}deg) ` +
      `translate(${(5 * g.x).toFixed(1)}px, ${(3 * g.y).toFixed(1)}px)`;
  },

  setGaze(x, y) {
    if (this.destroyed) return;
    const gx = Number(x) || 0;
    const gy = Number(y) || 0;
    const hovering = gx !== 0 || gy !== 0;
    this.hoverGaze = { x: gx, y: gy };
    if (hovering !== this.hovering) {
      this.hovering = hovering;
      this.applyApproach();
    }
    this.applyGaze();
  },

  scheduleGazeDrift(delay) {
    clearTimeout(this.gazeTimer);
    this.gazeTimer = 0;
    if (this.gazePaused || this.destroyed || this.resting) return;
    const wait = delay === undefined ? 6000 + stageRandom() * 8000 : delay;
    this.gazeTimer = setTimeout(() => {
      this.gazeTimer = 0;
      if (this.hovering) {
        this.scheduleGazeDrift();
        return;
      }
      if (stageRandom() < 0.28) {
        this.autoGaze = { x: (stageRandom() * 2 - 1) * 0.12, y: -(0.3 + stageRandom() * 0.15) };
        this.applyGaze();
        this.scheduleGazeDrift(2000 + stageRandom() * 2000);
      } else {
        this.autoGaze = { x: (stageRandom() * 2 - 1) * 0.6, y: (stageRandom() * 2 - 1) * 0.45 };
        this.applyGaze();
        this.scheduleGazeDrift();
      }
    }, wait);
  },

  lookAtUser(ms) {
    clearTimeout(this.gazeTimer);
    if (!this.hovering) {
      this.autoGaze = { x: (stageRandom() * 2 - 1) * 0.1, y: -0.35 };
      this.applyGaze();
    }
    this.scheduleGazeDrift(ms);
  },

  applyApproach() {
    const scale = Math.max(SCALE_DEFAULT, this.hovering ? SCALE_HOVER : 0, this.eventScale);
    const lift = Math.round((scale - SCALE_DEFAULT) * 40);
    this.approachEl.style.transform = `translateY(${-lift}px) scale(${scale})`;
  },

  eventApproach(scale, extra = 0) {
    this.eventScale = this.approachTimer ? Math.max(scale, this.eventScale) : scale;
    this.applyApproach();
    clearTimeout(this.approachTimer);
    this.approachTimer = setTimeout(() => {
      this.approachTimer = 0;
      this.eventScale = 0;
      this.applyApproach();
    }, 4000 + stageRandom() * 4000 + extra);
  },
};

export function installLife(Stage) {
  Object.assign(Stage.prototype, life);
}
