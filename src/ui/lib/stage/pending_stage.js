// The card that stands where she will stand while her animation pack is
// fetched: progress, automatic retries, and a button once they run out.
import { invoke, subscribe } from '../shell.js';
import { bareId } from '../sprite_packs.js';

export const RETRY_DELAYS_MS = [5000, 15000, 30000];
const DEFAULT_SUB = '动画资源加载完成后，才能看到 TA';

const STYLE = `
.sp-pending { position: absolute; inset: 0; display: flex; align-items: center; justify-content: center; pointer-events: none; }
.sp-pending-card { pointer-events: auto; background: rgba(255,255,255,0.96); color: #3a3a44; border-radius: 18px;
  padding: 18px 22px; width: 218px; text-align: center; box-shadow: 0 8px 28px rgba(0,0,0,0.18); font-family: inherit; }
.sp-pending-spin { width: 22px; height: 22px; margin: 0 auto 10px; border: 3px solid rgba(58,58,68,0.15);
  border-top-color: #3a3a44; border-radius: 50%; animation: sp-pending-turn 0.9s linear infinite; box-sizing: border-box; }
@keyframes sp-pending-turn { to { transform: rotate(360deg); } }
.sp-pending-title { font-size: 13px; font-weight: 600; line-height: 1.4; }
.sp-pending-barwrap { height: 4px; margin: 10px 0 8px; background: rgba(58,58,68,0.12); border-radius: 2px; overflow: hidden; }
.sp-pending-bar { height: 100%; width: 0%; background: #3a3a44; border-radius: 2px; transition: width 0.2s; }
.sp-pending-sub { font-size: 11px; color: #8a8a94; line-height: 1.5; }
.sp-pending-btn { display: none; margin: 10px auto 0; padding: 5px 22px; font-size: 12px; color: #3a3a44; background: #fff;
  border: 1px solid rgba(58,58,68,0.35); border-radius: 999px; cursor: pointer; }
.sp-pending-btn:hover { color: #fff; background: #3a3a44; }
.sp-pending.failed .sp-pending-spin, .sp-pending.failed .sp-pending-barwrap { display: none; }
.sp-pending.failed .sp-pending-btn { display: inline-block; }
`;

// --- Persona labels -----------------------------------------------------------

let namesPromise = null;
const labelsById = new Map();
const labelsByBare = new Map();

export function loadPersonaNames() {
  if (!namesPromise) {
    namesPromise = invoke('list_builtin_personas').then(
      (list) => {
        for (const entry of Array.isArray(list) ? list : []) {
          if (!entry || !entry.id) continue;
          labelsById.set(entry.id, entry.label);
          labelsByBare.set(bareId(entry.id), entry.label);
        }
      },
      (e) => console.warn('[personaNames] 加载角色名失败，回退到 id:', e),
    );
  }
  return namesPromise;
}

export function personaLabel(bare) {
  const label = labelsByBare.get(bare);
  return label || bare;
}

const toMB = (n) => Math.round(n / 1024 / 1024);

export class PendingStage {
  constructor(key, onSwapNeeded, failedAtStart = false) {
    this.key = key;
    this.onSwapNeeded = typeof onSwapNeeded === 'function' ? onSwapNeeded : () => {};
    this.phase = 'download';
    this.downloaded = 0;
    this.total = 0;
    this.failedMsg = null;
    this.attemptsLeft = RETRY_DELAYS_MS.length;
    this.started = false;
    this.destroyed = false;
    this.timer = 0;

    const el = (tag, cls, text) => {
      const node = document.createElement(tag);
      if (cls) node.className = cls;
      if (text) node.textContent = text;
      return node;
    };
    this.rootEl = el('div', 'sp-pending');
    const style = el('style');
    style.textContent = STYLE;
    this.cardEl = el('div', 'sp-pending-card');
    const spin = el('div', 'sp-pending-spin');
    this.titleEl = el('div', 'sp-pending-title');
    const barWrap = el('div', 'sp-pending-barwrap');
    this.barEl = el('div', 'sp-pending-bar');
    barWrap.append(this.barEl);
    this.subEl = el('div', 'sp-pending-sub', DEFAULT_SUB);
    this.btnEl = el('button', 'sp-pending-btn', '重试');
    this.btnEl.type = 'button';
    this.btnEl.addEventListener('click', (e) => {
      e.stopPropagation();
      if (this.destroyed) return;
      this.attemptsLeft = RETRY_DELAYS_MS.length;
      this.failedMsg = null;
      this.kick();
    });
    this.cardEl.append(spin, this.titleEl, barWrap, this.subEl, this.btnEl);
    this.rootEl.append(style, this.cardEl);

    this.unsubscribe = subscribe('sprite-download-progress', (p) => {
      if (this.destroyed || !p || p.persona !== this.key) return;
      if (p.phase === 'extract') {
        this.phase = 'extract';
      } else if (p.phase === 'download') {
        this.phase = 'download';
        this.downloaded = Number(p.downloaded) || 0;
        this.total = Number(p.total) || 0;
      }
      this.renderState();
    });
    loadPersonaNames().then(() => {
      if (!this.destroyed) this.renderState();
    });
    if (failedAtStart) this.failedMsg = '动画资源加载失败';
    this.renderState();
  }

  nameOf() {
    return personaLabel(this.key) || 'TA';
  }

  renderState() {
    if (this.destroyed) return;
    const name = this.nameOf();
    if (this.failedMsg) {
      this.rootEl.classList.add('failed');
      this.titleEl.textContent = '动画资源加载失败';
      this.subEl.textContent = this.failedMsg;
      return;
    }
    this.rootEl.classList.remove('failed');
    this.subEl.textContent = DEFAULT_SUB;
    if (this.phase === 'extract') {
      this.titleEl.textContent = `正在整理${name}的动画…`;
    } else if (this.total > 0) {
      const p = Math.min(100, Math.round((this.downloaded / this.total) * 100));
      this.titleEl.textContent = `正在准备${name}的动画… ${p}%（${toMB(this.downloaded)}/${toMB(this.total)}MB）`;
      this.barEl.style.width = `${p}%`;
    } else {
      this.titleEl.textContent = `正在准备${name}的动画…`;
    }
  }

  kick() {
    if (this.destroyed) return;
    this.failedMsg = null;
    this.phase = 'download';
    this.downloaded = 0;
    this.total = 0;
    this.renderState();
    invoke('sprite_download', { persona: this.key }).then(
      () => {
        if (!this.destroyed) this.onSwapNeeded();
      },
      (e) => {
        if (this.destroyed) return;
        console.warn('[PendingStage] 动画下载失败:', e);
        if (this.attemptsLeft > 0) {
          const wait = RETRY_DELAYS_MS[RETRY_DELAYS_MS.length - this.attemptsLeft];
          this.attemptsLeft -= 1;
          this.failedMsg = `加载失败，${Math.round(wait / 1000)} 秒后自动重试`;
          this.renderState();
          clearTimeout(this.timer);
          this.timer = setTimeout(() => {
            this.timer = 0;
            this.kick();
          }, wait);
        } else {
          this.failedMsg = '网络似乎不太顺，点「重试」再试一次';
          this.renderState();
        }
      },
    );
  }

  start() {
    if (!this.started) {
      this.started = true;
      if (!this.failedMsg) this.kick();
    }
    return Promise.resolve();
  }

  destroy() {
    this.destroyed = true;
    this.unsubscribe();
    clearTimeout(this.timer);
    this.timer = 0;
    this.rootEl.remove();
  }

  setMood() {}

  say() {}

  nudge() {}

  setGaze() {}
}
