// The companion window: her stage, reported as the window's interactive
// rectangle (her frame, or the card that stands in for her while her pack is
// fetched) so clicks pass everywhere else.
import { html, useEffect, useRef, useState } from '../lib/ui.js';
import { currentWindow, invoke } from '../lib/shell.js';
import { DEFAULT_PERSONA_ID } from '../lib/widgets.js';
import { createStage } from '../lib/stage/index.js';

function reportRegion(container) {
  const parts = [container.querySelector('.sp-img') || container.querySelector('img'),
    container.querySelector('.sp-pending-card')].filter(Boolean);
  const boxes = parts.map((el) => el.getBoundingClientRect()).filter((r) => r.width > 0 && r.height > 0);
  if (!boxes.length) return;
  const left = Math.min(...boxes.map((r) => r.left));
  const top = Math.min(...boxes.map((r) => r.top));
  const right = Math.max(...boxes.map((r) => r.right));
  const bottom = Math.max(...boxes.map((r) => r.bottom));
  invoke('set_interactive_region', { x: left, y: top, width: right - left, height: bottom - top }).catch(() => {});
}

export function Companion() {
  const stageBox = useRef(null);
  const [swapCount, setSwapCount] = useState(0);
  useEffect(() => {
    let live = true;
    let stage = null;
    let later = 0;
    const box = stageBox.current;
    const report = () => reportRegion(box);
    // Her first frame gives the picture its size; the card gets its own.
    const observer = new ResizeObserver(report);
    createStage(document.createElement('div'), DEFAULT_PERSONA_ID, { onSwapNeeded: () => setSwapCount((n) => n + 1) })
      .then((built) => {
        if (!live) {
          built.destroy();
          return;
        }
        stage = built;
        box.appendChild(stage.rootEl);
        stage.setMood('idle', 1);
        invoke('get_state').then((s) => {
          if (!live || !s) return;
          if (s.mood) stage.setMood(s.mood, s.mood_intensity);
          if (stage.setActivity && (s.activity_clip || s.activity_semantic)) {
            stage.setActivity(s.activity_clip || '', s.activity_semantic);
          }
        }).catch(() => {});
        for (const el of box.querySelectorAll('.sp-img, .sp-pending-card')) observer.observe(el);
        setTimeout(report, 0);
        later = setTimeout(report, 1500);
      })
      .catch((e) => console.error('[Character] 形象加载失败', e));
    window.addEventListener('resize', report);
    return () => {
      live = false;
      clearTimeout(later);
      observer.disconnect();
      window.removeEventListener('resize', report);
      if (stage) stage.destroy();
    };
  }, [swapCount]);
  // The card's retry button takes its own clicks; anywhere else a press moves the window.
  const drag = (e) => {
    if (e.button === 0 && !e.target.closest('button')) currentWindow.startDragging().catch(() => {});
  };
  return html`
    <div class="app">
      <div class="companion-stage" ref=${stageBox} onMouseDown=${drag}></div>
    </div>
  `;
}
