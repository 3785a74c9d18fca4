// The pieces the chat window draws messages with: avatars, pictures and their
// viewer, red packets, voice bubbles, time labels and the reading of a
// message's extra record. They hold display state only; the views decide.
import { html, useEffect, useRef, useState } from './ui.js';
import { invoke } from './shell.js';

// prettier-ignore
export const EMOJI_LIST = [
  '😀', '😄', '😁', '😂', '🤣', '😊', '😇', '🙂', '😉', '😍', '🥰', '😘', '😜', '🤪', '🤗', '🤔', '😏', '😴', '😎', '🥺', '😢',
  '😭', '😤', '😡', '🙄', '😬', '😅', '😆', '😥', '😓', '😱', '😳', '😵', '🥴', '😋', '😛', '🤤', '🤩', '😌', '🤐', '😶', '🤯',
  '👍', '👎', '👏', '🙏', '💪', '🤝', '👌', '✌️', '🤞', '🤙', '✊', '🤘',
  '❤️', '🧡', '💛', '💚', '💙', '💜', '🤍', '🖤', '💔', '💕', '💖', '💗',
  '🎉', '🎊', '🌹', '💐', '🍻', '🥂', '🍵', '☕', '🍰', '🔥', '💯', '⭐',
  '🐶', '🐱', '🐰', '🐻', '🐼', '🐨', '🦁', '🐯', '🦊', '🐸',
];

export const DEFAULT_PERSONA_ID = 'dazi_xiaoman';
export const USER_DEFAULT_AVATAR = '/user/me.png';

export const bareId = (id) => String(id || '').replace(/^human_/, '');
export const personaPortraitPath = (id) => `/personas/${bareId(id)}.webp`;
export const stickerUrl = (file) => `/stickers/${file}`;

export function parseExtra(extra) {
  if (extra === null || extra === undefined || extra === '') return null;
  if (typeof extra === 'object') return extra;
  try {
    const value = JSON.parse(extra);
    return value !== null && typeof value === 'object' ? value : null;
  } catch {
    return null;
  }
}

const two = (n) => String(n).padStart(2, '0');
const clock = (d) => `${two(d.getHours())}:${two(d.getMinutes())}`;
const midnight = (d) => new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();

// Whole days from the local midnight of `then` to today's, rounded down.
export function dayDistance(secs, now = new Date()) {
  const then = new Date(secs * 1000);
  return Math.floor(Math.round((midnight(now) - midnight(then)) / 3600000) / 24);
}

export function chatTimeLabel(secs) {
  const d = new Date(secs * 1000);
  const now = new Date();
  const days = dayDistance(secs, now);
  if (days <= 0) return clock(d);
  if (days === 1) return `昨天 ${clock(d)}`;
  if (days <= 6) return `星期${'日一二三四五六'[d.getDay()]} ${clock(d)}`;
  const md = `${d.getMonth() + 1}月${d.getDate()}日 ${clock(d)}`;
  return d.getFullYear() === now.getFullYear() ? md : `${d.getFullYear()}年${md}`;
}

export function imageExtension(url) {
  const text = String(url || '');
  if (text.startsWith('data:')) {
    const type = text.slice(5, text.indexOf(';') < 0 ? text.length : text.indexOf(';')).toLowerCase();
    if (type.includes('png')) return 'png';
    if (type.includes('webp')) return 'webp';
    if (type.includes('gif')) return 'gif';
    if (type.includes('jpeg') || type.includes('jpg')) return 'jpg';
  }
  const path = text.split(/[?#]/)[0];
  const m = /\.(png|jpe?g|webp|gif)$/i.exec(path);
  if (m) return m[1].toLowerCase() === 'jpeg' ? 'jpg' : m[1].toLowerCase();
  return 'jpg';
}

export function saveImageName(url) {
  const stamp = new Date().toISOString().replace(/[-:]/g, '').slice(0, 14);
  return `Orvane图片_${stamp}.${imageExtension(url)}`;
}

export function downloadUrl(url, name) {
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
}

export function UserAvatar({ src, cls, fallbackCls }) {
  const [failed, setFailed] = useState(false);
  if (failed) return html`<span class=${fallbackCls || cls}>🙂</span>`;
  return html`<img class=${cls} src=${src || USER_DEFAULT_AVATAR} alt="我的头像" draggable="false"
    onError=${() => setFailed(true)} />`;
}

export function PersonaAvatar({ src }) {
  const [failed, setFailed] = useState(false);
  if (!src || failed) return html`<span class="wx-ava">🐾</span>`;
  return html`<img class="wx-ava" src=${src} alt="" draggable="false" onError=${() => setFailed(true)} />`;
}

export function MessageAvatar({ self, personaSrc, userSrc, onSelfPat, onPat }) {
  const dbl = (fn) => (e) => {
    e.stopPropagation();
    fn && fn();
  };
  if (self) {
    return html`<div class="wx-ava-wrap" title="双击拍自己" onDblClick=${dbl(onSelfPat)}>
      <${UserAvatar} src=${userSrc} cls="wx-ava" /></div>`;
  }
  return html`<div class="wx-ava-wrap" title=${onPat ? '双击拍拍 TA' : undefined} onDblClick=${dbl(onPat)}>
    <${PersonaAvatar} src=${personaSrc} /></div>`;
}

// A one-item menu "保存图片" at the pointer that closes 120 ms after the pointer leaves.
function SaveMenu({ at, onSave, onClose, menuCls, maskCls }) {
  const timer = useRef(null);
  useEffect(() => () => clearTimeout(timer.current), []);
  const close = (e) => {
    e.preventDefault();
    e.stopPropagation();
    onClose();
  };
  return html`
    <div class=${maskCls} onClick=${close} onContextMenu=${close}></div>
    <div class=${menuCls} style=${{ left: at.x + 'px', top: at.y + 'px' }}
      onClick=${(e) => e.stopPropagation()}
      onMouseLeave=${() => { timer.current = setTimeout(onClose, 120); }}
      onMouseEnter=${() => clearTimeout(timer.current)}>
      <button onClick=${(e) => { e.stopPropagation(); onSave(); onClose(); }}>保存图片</button>
    </div>`;
}

// A stored picture as the page scheme serves it narrowed for a bubble or a
// grid cell; saving keeps the full size.
const stored = (src) => typeof src === 'string' && src.startsWith('/images/');
export const thumbnailOf = (src) => (stored(src) ? '/thumbs/' + src.slice(8) : src);

// The viewer shows a picture whole within 90 % of the window's width and 88 %
// of its height: a stored one is fetched narrowed to that box in device
// pixels, so the web process decodes no more of it than the screen shows.
// The box goes up in steps, so a slightly resized window asks for the
// picture it already has.
const VIEWER_STEP = 128;
function viewerBox() {
  const scale = window.devicePixelRatio || 1;
  const up = (length) => Math.max(VIEWER_STEP, Math.ceil((length * scale) / VIEWER_STEP) * VIEWER_STEP);
  return `${up(window.innerWidth * 0.9)}x${up(window.innerHeight * 0.88)}`;
}
const fittedOf = (src, box) => (stored(src) ? `/fitted/${box}/${src.slice(8)}` : src);

export function ClickableImage({ src, alt, cls, onOpen, downloadable = true, onLoad }) {
  const [menu, setMenu] = useState(null);
  const name = useRef(null);
  const context = (e) => {
    if (!downloadable) return;
    e.preventDefault();
    e.stopPropagation();
    setMenu({ x: e.clientX, y: e.clientY });
  };
  const save = () => {
    if (!name.current || name.current.src !== src) name.current = { src, name: saveImageName(src) };
    downloadUrl(src, name.current.name);
  };
  return html`<span class="clickable-image-wrap">
    <${Picture} class=${cls} src=${thumbnailOf(src)} alt=${alt || ''} draggable="false" onLoad=${onLoad}
      onDragStart=${(e) => e.preventDefault()}
      onClick=${(e) => { e.stopPropagation(); onOpen && onOpen(src); }} onContextMenu=${context} />
    ${menu && html`<${SaveMenu} at=${menu} onSave=${save} onClose=${() => setMenu(null)}
      menuCls="img-ctx-menu" maskCls="img-ctx-mask" />`}
  </span>`;
}

// An <img> that lets go of its picture as soon as it leaves the page: a
// removed one would hold it, decoded, until the element is collected, and
// pictures weigh nothing on the script's collector.
export function Picture(props) {
  const ref = useRef(null);
  useEffect(() => {
    const img = ref.current;
    return () => img && img.removeAttribute('src');
  }, []);
  return html`<img ref=${ref} ...${props} />`;
}

export function ImageViewer({ src, alt, onClose }) {
  const [menu, setMenu] = useState(null);
  const [box, setBox] = useState(viewerBox);
  useEffect(() => {
    if (!src) return undefined;
    const key = (e) => { if (e.key === 'Escape') onClose(); };
    const resize = () => setBox(viewerBox());
    resize();
    window.addEventListener('keydown', key);
    window.addEventListener('resize', resize);
    return () => {
      window.removeEventListener('keydown', key);
      window.removeEventListener('resize', resize);
    };
  }, [src, onClose]);
  if (!src) return null;
  const context = (e) => {
    e.preventDefault();
    e.stopPropagation();
    setMenu({ x: e.clientX, y: e.clientY });
  };
  return html`<div class="img-lightbox" onClick=${(e) => { e.stopPropagation(); onClose(); }} onContextMenu=${context}>
    <${Picture} src=${fittedOf(src, box)} alt=${alt || ''} onClick=${(e) => e.stopPropagation()} />
    ${menu && html`<${SaveMenu} at=${menu} onSave=${() => downloadUrl(src, saveImageName(src))}
      onClose=${() => setMenu(null)} menuCls="img-lightbox-menu" maskCls="img-lightbox-menu-mask" />`}
  </div>`;
}

export function ChatImage({ id, preview, onOpen, onLoad }) {
  const [src, setSrc] = useState(preview || null);
  useEffect(() => {
    if (preview) {
      setSrc(preview);
      return undefined;
    }
    setSrc(null);
    if (id === null || id === undefined) return undefined;
    let live = true;
    invoke('message_image', { id }).then((url) => { if (live && url) setSrc(url); }).catch(() => {});
    return () => { live = false; };
  }, [id, preview]);
  if (!src) return html`<span class="wx-img-placeholder">📷 …</span>`;
  return html`<${ClickableImage} src=${src} cls="wx-chatimg" onOpen=${onOpen} onLoad=${onLoad} />`;
}

function packetOf(record) {
  const extra = record.extra && typeof record.extra === 'object' ? record.extra : {};
  const amount = extra.amount === undefined || extra.amount === null ? '' : String(extra.amount);
  return {
    opened: !!extra.opened,
    own: extra.from === 'user',
    blessing: extra.blessing || '恭喜发财，大吉大利',
    amount,
  };
}

export function RedPacketCard({ record, onOpen }) {
  const p = packetOf(record);
  const cls = ['wx-redpacket', (p.opened || p.own) && 'opened', p.own && 'self'].filter(Boolean).join(' ');
  const foot = p.opened ? (p.amount ? `已领取 ¥${p.amount}` : '已领取') : p.own ? '已发送' : 'Orvane红包';
  return html`<div class=${cls} title="点开红包" onClick=${(e) => { e.stopPropagation(); onOpen(record); }}>
    <div class="wx-rp-face"><span class="wx-rp-icon">🧧</span><span class="wx-rp-title">${p.blessing}</span>
      ${!p.opened && !p.own && html`<span class="wx-rp-open">开</span>`}</div>
    <div class="wx-rp-foot">${foot}</div>
  </div>`;
}

export function RedPacketDetail({ record, onClose, onOpened }) {
  const p = packetOf(record);
  const [state, setState] = useState(p.opened || p.own ? 'done' : 'idle');
  const [amount, setAmount] = useState(p.amount);
  const timer = useRef(null);
  useEffect(() => () => clearTimeout(timer.current), []);
  const open = (e) => {
    e.stopPropagation();
    if (state !== 'idle' || record.id === null || record.id === undefined) return;
    setState('opening');
    invoke('open_redpacket', { id: record.id })
      .then((answer) => {
        const a = answer && answer.amount !== undefined && answer.amount !== null ? String(answer.amount) : '';
        setAmount(a);
        onOpened(record.id, answer);
        timer.current = setTimeout(() => setState('done'), 1000);
      })
      .catch(() => setState('idle'));
  };
  let amountLine;
  if (p.own) amountLine = p.opened ? (amount ? `¥${amount}` : '已领取') : '已发送';
  else amountLine = amount ? `¥${amount}` : '已领取';
  return html`<div class="wx-rp-detail" onClick=${(e) => { e.stopPropagation(); onClose(); }}>
    <div class=${'wx-rp-seal' + (state === 'opening' ? ' tearing' : '')} onClick=${(e) => e.stopPropagation()}>
      ${state !== 'done'
        ? html`<div class="wx-rp-seal-front">
            <div class="wx-rp-seal-blessing">${p.blessing}</div>
            ${state === 'idle' && !p.own && html`<button class="wx-rp-seal-open" onClick=${open}>开</button>`}
            ${p.own && html`<div class="wx-rp-seal-sent">已发送</div>`}
          </div>`
        : html`<div class="wx-rp-seal-amount">${amountLine}</div>
            <div class="wx-rp-seal-blessing">${p.blessing}</div>`}
    </div>
    <div class="wx-rp-detail-foot">${state === 'idle' ? '点「开」拆红包' : '点空白处关闭'}</div>
  </div>`;
}

export function voiceLook(record) {
  const dur = record.extra && typeof record.extra.dur === 'number' ? record.extra.dur : 0;
  const label = dur > 0 ? `${Math.max(1, Math.round(dur))}″` : '';
  const width = Math.min(220, Math.max(68, 60 + 8 * Math.max(0, Math.round(dur))));
  return { label, width };
}

export function VoiceBubble({ record, self, playing, played, onToggle }) {
  const { label, width } = voiceLook(record);
  const cls = ['wx-voice', self && 'self', playing && 'playing', !played && 'unplayed'].filter(Boolean).join(' ');
  const icon = html`<svg class="wx-voice-ic" viewBox="0 0 24 24" width="20" height="20">
    <path class="b1" d="M5 12h.01" /><path class="b2" d="M9 8.5a5 5 0 0 1 0 7" /><path class="b3" d="M13 5a10 10 0 0 1 0 14" /></svg>`;
  const dot = !played && html`<span class="wx-voice-dot"></span>`;
  const dur = html`<span class="wx-voice-dur">${label}</span>`;
  return html`<div class=${cls} style=${{ width: width + 'px' }} title="播放语音"
    onClick=${(e) => { e.stopPropagation(); onToggle(); }}>
    ${self ? html`${dot}${dur}${icon}` : html`${icon}${dur}${dot}`}
  </div>`;
}
