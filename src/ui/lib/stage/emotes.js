// The comic symbols that pop up beside her head. They are a channel of their
// own: nothing here touches the clips or the stage's scheduling.
import anger from './emotes/anger.svg';
import dotdot from './emotes/dotdot.svg';
import exclaim from './emotes/exclaim.svg';
import heart from './emotes/heart.svg';
import music from './emotes/music.svg';
import question from './emotes/question.svg';
import sparkle from './emotes/sparkle.svg';
import star from './emotes/star.svg';
import steam from './emotes/steam.svg';
import sweat from './emotes/sweat.svg';
import tear from './emotes/tear.svg';
import zzz from './emotes/zzz.svg';
import { stageRandom } from './random.js';

export const EMOTES = {
  heart: { kind: 'float', ms: 2200, url: heart },
  star: { kind: 'float', ms: 2200, url: star },
  sparkle: { kind: 'float', ms: 2000, url: sparkle },
  anger: { kind: 'pop', ms: 2000, url: anger },
  steam: { kind: 'pop', ms: 2200, url: steam },
  sweat: { kind: 'hang', ms: 2400, url: sweat },
  tear: { kind: 'hang', ms: 2400, url: tear },
  music: { kind: 'float', ms: 2400, url: music },
  question: { kind: 'pop', ms: 1800, url: question },
  exclaim: { kind: 'pop', ms: 1800, url: exclaim },
  zzz: { kind: 'pop', ms: 2600, url: zzz },
  dotdot: { kind: 'pop', ms: 2000, url: dotdot },
};

export const MOOD_EMOTES = {
  happy: 'heart',
  angry: 'anger',
  sad: 'tear',
  sleepy: 'zzz',
  thinking: 'question',
  bored: 'dotdot',
  lonely: 'tear',
};

export const EMOTE_COOLDOWN_MS = 20000;

export function isEmoteKey(key) {
  return typeof key === 'string' && Object.prototype.hasOwnProperty.call(EMOTES, key);
}

export function moodEmote(mood, intensity) {
  if (!(Number(intensity) >= 2)) return null;
  return Object.prototype.hasOwnProperty.call(MOOD_EMOTES, mood) ? MOOD_EMOTES[mood] : null;
}

// The one place that gives a symbol's picture, so drawn art can replace it.
export function urlOf(key) {
  return isEmoteKey(key) ? EMOTES[key].url : null;
}

// Where each kind of movement starts: px beside the middle, % from the top;
// and how far above that it is drawn at most (the rise of its keyframes in
// stage.css, which a pop's overshoot stays within).
const PLACES = {
  float: { dx: 28, top: 14, spread: 8, rise: 44 },
  hang: { dx: 30, top: 26, spread: 6, rise: 0 },
  pop: { dx: 0, top: 8, spread: 6, rise: 12 },
};

// The most the layers around the emotes lift and grow them: her lean-in
// (1.1 from the bottom, lifted 6 px), an angry bearing (1.8 % about the
// middle, raised 1.6 px) and her gaze up (3 px). An emote may come while she
// leans in, or she may lean in while it shows.
const LEAN_SCALE = 1.1;
const LEAN_LIFT = 6 + 3;
const BEARING_SCALE = 1.018;
const BEARING_LIFT = 1.6;

// The highest top (px in a layer `height` high, which fills her window) from
// which an emote rising `rise` px stays at least 1 px inside the window.
export function highestEmoteTop(height, rise) {
  const leaned = height - (height - LEAN_LIFT - 1) / LEAN_SCALE;
  return height / 2 + (leaned + BEARING_LIFT - height / 2) / BEARING_SCALE + rise;
}

// Shows emotes in one layer; `lastShown` keeps a key quiet for the cooldown.
export class EmoteOverlay {
  constructor(layer) {
    this.layer = layer;
    this.lastShown = new Map();
    this.live = new Set();
  }

  play(key) {
    if (!isEmoteKey(key)) return false;
    const now = performance.now();
    const last = this.lastShown.get(key);
    if (last !== undefined && now - last < EMOTE_COOLDOWN_MS) return false;
    this.lastShown.set(key, now);
    const emote = EMOTES[key];
    const img = document.createElement('img');
    img.className = `sp-emote ${emote.kind}`;
    img.src = urlOf(key);
    img.alt = '';
    img.draggable = false;
    img.style.setProperty('--emote-ms', `${emote.ms}ms`);
    const place = PLACES[emote.kind];
    const jitter = -5 + stageRandom() * 10;
    img.style.left = `calc(50% + ${(place.dx + jitter).toFixed(1)}px)`;
    const top = place.top + stageRandom() * place.spread;
    const height = this.layer.offsetHeight;
    img.style.top = height
      ? `${Math.max((top / 100) * height, highestEmoteTop(height, place.rise)).toFixed(1)}px`
      : `${top.toFixed(1)}%`;
    if (key === 'zzz' || key === 'dotdot') {
      img.style.width = '56px';
      img.style.height = '56px';
    }
    const entry = { img, timer: 0 };
    const remove = () => {
      clearTimeout(entry.timer);
      img.remove();
      this.live.delete(entry);
    };
    entry.timer = setTimeout(remove, emote.ms + 400);
    img.addEventListener('animationend', remove, { once: true });
    this.live.add(entry);
    this.layer.appendChild(img);
    return true;
  }

  clear() {
    for (const entry of [...this.live]) {
      clearTimeout(entry.timer);
      entry.img.remove();
    }
    this.live.clear();
  }
}
