// A note she left on the desktop: a coloured card in its own small window,
// which the user can read, select, move by the card and close.
import { html, useEffect, useRef, useState } from '../lib/ui.js';
import { currentWindow } from '../lib/shell.js';
import { readHashParams } from '../lib/hash_params.js';

const DEFAULT_BG = '#FFF7D1';
const CLOSE_MS = 160;

export function stickyParams(hash) {
  const params = readHashParams(hash);
  return { text: params.get('text') || '', bg: params.get('bg') || DEFAULT_BG, author: params.get('author') || '' };
}

function dayLabel(date) {
  return `${date.getMonth() + 1}/${date.getDate()}`;
}

const bridgeWindow = () => window.__ORVANE__ && window.__ORVANE__.window;

export function StickyNote({ text, bg, author }) {
  const [entered, setEntered] = useState(false);
  const [leaving, setLeaving] = useState(false);
  const [day] = useState(() => dayLabel(new Date()));
  const drag = useRef(null);

  useEffect(() => {
    const frame = requestAnimationFrame(() => setEntered(true));
    const move = (e) => {
      const d = drag.current;
      if (!d || !d.window) return;
      const w = bridgeWindow();
      if (!w) return;
      w.setPosition(d.window.x + (e.screenX - d.x) * d.scale, d.window.y + (e.screenY - d.y) * d.scale).catch(() => {});
    };
    const release = () => {
      drag.current = null;
    };
    window.addEventListener('mousemove', move);
    window.addEventListener('mouseup', release);
    return () => {
      cancelAnimationFrame(frame);
      window.removeEventListener('mousemove', move);
      window.removeEventListener('mouseup', release);
    };
  }, []);

  const press = (e) => {
    if (e.button !== 0 || e.target.closest('[data-no-drag]')) return;
    const d = { x: e.screenX, y: e.screenY, window: null, scale: 1 };
    drag.current = d;
    const w = bridgeWindow();
    if (!w) return;
    Promise.all([w.outerPosition(), w.scaleFactor()]).then(
      ([position, scale]) => {
        if (drag.current !== d) return;
        d.window = position;
        d.scale = typeof scale === 'number' && scale > 0 ? scale : 1;
      },
      () => {},
    );
  };

  const close = () => {
    if (leaving) return;
    setLeaving(true);
    setTimeout(() => {
      Promise.resolve()
        .then(() => currentWindow.close())
        .catch(() => window.close());
    }, CLOSE_MS);
  };

  const state = leaving ? 'sn-card leaving' : entered ? 'sn-card entered' : 'sn-card';
  return html`
    <div class="sn-root">
      <div class=${state} style=${{ background: bg }} onMouseDown=${press}>
        <div class="sn-header" data-drag-region>
          <button class="sn-close" title="关闭" data-no-drag onClick=${close}>×</button>
        </div>
        <div class="sn-body">${text}</div>
        ${author ? html`<div class="sn-footer">— ${author} · ${day}</div>` : null}
      </div>
    </div>
  `;
}
