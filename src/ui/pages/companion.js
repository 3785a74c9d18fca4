// The companion window until the character's stage exists: a small card at
// the bottom that says so, reported as the window's interactive rectangle so
// clicks pass everywhere else.
import { html, useLayoutEffect, useRef } from '../lib/ui.js';
import { currentWindow, invoke } from '../lib/shell.js';

export function Companion() {
  const card = useRef(null);
  useLayoutEffect(() => {
    const report = () => {
      if (!card.current) return;
      const r = card.current.getBoundingClientRect();
      invoke('set_interactive_region', { x: r.left, y: r.top, width: r.width, height: r.height }).catch(() => {});
    };
    report();
    // The style sheet may arrive after the first layout; moves alone fire no resize.
    const observer = new ResizeObserver(report);
    observer.observe(card.current);
    window.addEventListener('resize', report);
    window.addEventListener('load', report);
    return () => {
      observer.disconnect();
      window.removeEventListener('resize', report);
      window.removeEventListener('load', report);
    };
  }, []);
  const drag = (e) => {
    if (e.button === 0) currentWindow.startDragging().catch(() => {});
  };
  return html`
    <div class="app">
      <div class="sp-card" ref=${card} onMouseDown=${drag}>
        <div class="sp-card-title">Orvane</div>
        <div class="sp-card-text">她的形象还没做好，先在这里陪你。</div>
      </div>
    </div>
  `;
}
