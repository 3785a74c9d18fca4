// The companion window: she stands on her stage at the bottom of a
// transparent window, says things in a bubble, takes dropped text files as
// notes and reports where she is drawn so that clicks pass everywhere else.
import './companion.css';
import { html, useEffect, useLayoutEffect, useRef, useState } from '../lib/ui.js';
import { currentWindow, invoke, subscribe } from '../lib/shell.js';
import { DEFAULT_PERSONA_ID } from '../lib/widgets.js';
import { readNoteFile, sendNoteFile } from '../lib/note_file.js';
import { initBgm, setBgmSuspended } from '../lib/music.js';
import { initFoley, playFoleyClose, setFoleyActivity, setFoleyHeld, stopFoley } from '../lib/foley.js';
import { createStage, isEmoteKey, moodEmote, setFoleyPlayer } from '../lib/stage/index.js';

const FIRST_MEET_KEY = 'onboarding_first_meet_done';
const AMBIENT_BUBBLE_MS = 5000;
const BUBBLE_MS = 14000;
const FEEDBACK_MS = 5000;
const REPORT_SETTLE_MS = 400;
const REPORT_AGAIN_MS = 1500;
const DRAG_PX = 4;

export const sayMs = (text) => Math.min(13000, Math.max(1500, 200 * String(text).length));

export const isForCurrentPersona = (payload, personaId) =>
  !payload || !payload.persona_id || payload.persona_id === personaId;

const clampIntensity = (v) => {
  const n = Number(v);
  return Number.isFinite(n) ? Math.min(3, Math.max(1, n)) : 1;
};

const sendRegion = (x, y, width, height) => invoke('set_interactive_region', { x, y, width, height }).catch(() => {});

// The union of what of her is drawn: her frame, the card standing in for
// her, and her bubble. With nothing drawn the rectangle is empty, so the
// invisible window swallows no click over nothing.
export function reportInteractiveRegion(wrap, stageHost) {
  const parts = [];
  if (stageHost) parts.push(stageHost.querySelector('.sp-img') || stageHost.querySelector('img'));
  parts.push(document.querySelector('.sp-pending-card'));
  if (wrap) parts.push(wrap.querySelector('.say-bubble'));
  const boxes = parts.filter(Boolean).map((el) => el.getBoundingClientRect());
  if (!boxes.length) {
    sendRegion(0, 0, 0, 0);
    return;
  }
  const left = Math.min(...boxes.map((b) => b.left));
  const top = Math.min(...boxes.map((b) => b.top));
  const right = Math.max(...boxes.map((b) => b.right));
  const bottom = Math.max(...boxes.map((b) => b.bottom));
  sendRegion(left, top, right - left, bottom - top);
}

// A bubble as narrow as its lines allow: the narrowest width that keeps its
// number of lines, so that a short text wraps into even lines (or none) and
// never leaves one character alone below. Its right edge stays where it is.
export function fitBubble(el) {
  if (!el) return;
  el.style.width = '';
  const height = el.offsetHeight;
  let fits = el.offsetWidth + 1;
  let narrow = 0;
  while (fits - narrow > 1) {
    const mid = Math.floor((fits + narrow) / 2);
    el.style.width = `${mid}px`;
    if (el.offsetHeight > height) narrow = mid;
    else fits = mid;
  }
  el.style.width = `${fits}px`;
}

function firstMeeting() {
  let done = null;
  try {
    done = localStorage.getItem(FIRST_MEET_KEY);
  } catch {
    done = null;
  }
  if (done === '1') return;
  try {
    localStorage.setItem(FIRST_MEET_KEY, '1');
  } catch {
    // unwritable storage: the meeting is reported again next time
  }
  invoke('onboarding_first_meet_complete').catch(() => {});
}

const call = (stage, op, ...args) => {
  if (stage && typeof stage[op] === 'function') stage[op](...args);
};

function Character() {
  const [personaId, setPersonaId] = useState(DEFAULT_PERSONA_ID);
  const [swapCount, setSwapCount] = useState(0);
  const [mood, setMood] = useState({ mood: 'idle', intensity: 1 });
  const [bubble, setBubble] = useState(null);
  const [feedback, setFeedback] = useState(null);
  const [hint, setHint] = useState(false);
  const wrap = useRef(null);
  const host = useRef(null);
  const bubbleEl = useRef(null);
  const feedbackEl = useRef(null);
  const stage = useRef(null);
  const live = useRef(true);
  const now = useRef({ personaId, swapCount, mood });
  now.current = { personaId, swapCount, mood };
  const timers = useRef({ bubble: null, feedback: null, settle: null });
  const pointer = useRef({ press: null, dragged: false });

  const report = () => {
    if (live.current) reportInteractiveRegion(wrap.current, host.current);
  };
  const settleReport = () => {
    clearTimeout(timers.current.settle);
    timers.current.settle = setTimeout(report, REPORT_SETTLE_MS);
  };

  useEffect(() => {
    live.current = true;
    firstMeeting();
    invoke('get_persona').then(
      (p) => live.current && setPersonaId((p && p.id) || DEFAULT_PERSONA_ID),
      () => {},
    );
    report();
    settleReport();
    window.addEventListener('resize', report);
    const t = timers.current;
    return () => {
      live.current = false;
      window.removeEventListener('resize', report);
      clearTimeout(t.bubble);
      clearTimeout(t.feedback);
      clearTimeout(t.settle);
      if (stage.current) stage.current.destroy();
      stage.current = null;
    };
  }, []);

  // A build for the persona and swap count of this moment; only the newest
  // build's stage is ever shown.
  useEffect(() => {
    const asked = { personaId, swapCount };
    const onSwapNeeded = () => live.current && setSwapCount((n) => n + 1);
    createStage(document.createElement('div'), personaId, { onSwapNeeded }).then(
      (built) => {
        const current = now.current;
        if (!live.current || current.personaId !== asked.personaId || current.swapCount !== asked.swapCount) {
          built.destroy();
          return;
        }
        const previous = stage.current;
        stage.current = built;
        if (host.current) host.current.appendChild(built.rootEl);
        if (previous) {
          previous.destroy();
          if (previous.rootEl && previous.rootEl.parentNode) previous.rootEl.remove();
        }
        built.setMood(current.mood.mood, current.mood.intensity);
        invoke('get_state').then(
          (s) => {
            if (stage.current !== built || !s) return;
            if (s.mood) {
              const next = { mood: s.mood, intensity: clampIntensity(s.mood_intensity ?? 1) };
              now.current.mood = next;
              setMood(next);
              built.setMood(next.mood, next.intensity);
            }
            if (s.activity_clip || s.activity_semantic === true) {
              call(built, 'setActivity', s.activity_clip || '', s.activity_semantic === true);
            }
          },
          () => {},
        );
        setTimeout(report, 0);
        setTimeout(report, REPORT_AGAIN_MS);
        settleReport();
      },
      (e) => console.error('[Character] 形象加载失败', e),
    );
  }, [personaId, swapCount]);

  useEffect(() => {
    if (stage.current) stage.current.setMood(mood.mood, mood.intensity);
  }, [mood]);

  useEffect(() => {
    const ours = (handler) => (p) => {
      if (isForCurrentPersona(p, now.current.personaId)) handler(p || {});
    };
    const offs = [
      subscribe('companion-mood', ours((p) => {
        const next = { mood: p.mood, intensity: clampIntensity(p.intensity ?? 1) };
        const emote = moodEmote(next.mood, next.intensity);
        if (emote && isEmoteKey(emote)) call(stage.current, 'playEmphasis', emote);
        setMood(next);
      })),
      subscribe('companion-activity', ours((p) => call(stage.current, 'setActivity', p.clip || '', p.semantic === true))),
      subscribe('companion-message', ours((p) => {
        if (p.phase === 'begin') call(stage.current, 'enterMessage');
        else if (p.phase === 'end') call(stage.current, 'exitMessage');
      })),
      subscribe('companion-behavior', ours((p) => {
        if (p.behavior != null) call(stage.current, 'playBehavior', p.behavior);
        if (p.emphasis != null && isEmoteKey(p.emphasis)) call(stage.current, 'playEmphasis', p.emphasis);
      })),
      subscribe('companion-say', ours((p) => {
        const kind = p.kind || 'say';
        const text = p.text || '';
        if (!text || kind === 'message') return;
        setBubble({ kind, text, at: Date.now() });
        if (kind === 'say') call(stage.current, 'say', sayMs(text));
        clearTimeout(timers.current.bubble);
        timers.current.bubble = setTimeout(() => setBubble(null), kind === 'ambient' ? AMBIENT_BUBBLE_MS : BUBBLE_MS);
      })),
    ];
    return () => offs.forEach((off) => off());
  }, []);

  useLayoutEffect(() => fitBubble(bubbleEl.current), [bubble]);
  useLayoutEffect(() => fitBubble(feedbackEl.current), [feedback]);

  // Each appearance and departure of her bubble moves the rectangle.
  const firstBubble = useRef(true);
  useEffect(() => {
    if (firstBubble.current) {
      firstBubble.current = false;
      return;
    }
    report();
  }, [bubble]);

  const showFeedback = (text) => {
    setFeedback({ text, at: Date.now() });
    clearTimeout(timers.current.feedback);
    timers.current.feedback = setTimeout(() => setFeedback(null), FEEDBACK_MS);
  };

  const onMouseMove = (e) => {
    const box = host.current && host.current.getBoundingClientRect();
    if (box && stage.current && box.width && box.height) {
      const x = ((e.clientX - box.left) / box.width - 0.5) * 2;
      const y = ((e.clientY - box.top) / box.height - 0.5) * 2;
      stage.current.setGaze(x, y);
    }
    const press = pointer.current.press;
    if (!press) return;
    const dx = e.screenX - press.x;
    const dy = e.screenY - press.y;
    if (Math.abs(dx) > DRAG_PX || Math.abs(dy) > DRAG_PX) {
      pointer.current = { press: null, dragged: true };
      currentWindow.startDragging().catch(() => {});
    }
  };
  const onMouseDown = (e) => {
    pointer.current = { press: { x: e.screenX, y: e.screenY }, dragged: false };
  };
  const onMouseUp = () => {
    pointer.current.press = null;
  };
  const onMouseLeave = () => {
    if (stage.current) stage.current.setGaze(0, 0);
  };
  const onClick = () => {
    if (pointer.current.dragged) {
      pointer.current.dragged = false;
      return;
    }
    invoke('nudge').catch(() => {});
    if (stage.current) stage.current.nudge();
  };
  const onDoubleClick = () => call(stage.current, 'poke');

  const carriesFiles = (e) => !!e.dataTransfer && Array.from(e.dataTransfer.types || []).includes('Files');
  const onDragOver = (e) => {
    if (!carriesFiles(e)) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = 'copy';
    setHint(true);
  };
  const onDragLeave = (e) => {
    if (!wrap.current || !wrap.current.contains(e.relatedTarget)) setHint(false);
  };
  const onDrop = async (e) => {
    e.preventDefault();
    setHint(false);
    const file = e.dataTransfer && e.dataTransfer.files[0];
    if (!file) return;
    console.log('[note] 拖入文件:', file.name, file.size, file.type);
    const read = await readNoteFile(file);
    if (!read.ok) {
      console.warn('[note] 解析失败:', read.reason);
      showFeedback(read.reason);
      return;
    }
    console.log('[note] 解析成功:', read.fileName, '内容', read.content.length, '字');
    const sent = await sendNoteFile(now.current.personaId, read.fileName, read.content);
    if (typeof sent === 'string') {
      console.warn('[note] send_note 失败:', sent);
      showFeedback(`纸条没塞进去：${sent}`);
      return;
    }
    console.log('[note] send_note 成功, 消息 id:', sent && sent.id);
    showFeedback('📄 纸条塞给她啦');
  };

  // A click on a bubble only puts it away.
  const dismiss = (hide) => (e) => {
    e.stopPropagation();
    hide(null);
  };
  const keep = (e) => e.stopPropagation();

  return html`
    <div
      class="companion-wrap"
      ref=${wrap}
      onMouseMove=${onMouseMove}
      onMouseDown=${onMouseDown}
      onMouseUp=${onMouseUp}
      onMouseLeave=${onMouseLeave}
      onClick=${onClick}
      onDblClick=${onDoubleClick}
      onDragOver=${onDragOver}
      onDragLeave=${onDragLeave}
      onDrop=${onDrop}
    >
      <div class="companion-stage" ref=${host}></div>
      ${bubble &&
      html`<div
        key=${bubble.at}
        ref=${bubbleEl}
        class=${bubble.kind === 'mutter' || bubble.kind === 'ambient' ? 'say-bubble mutter' : 'say-bubble'}
        onClick=${dismiss(setBubble)}
        onDblClick=${keep}
        onAnimationEnd=${report}
      >
        ${bubble.text}
      </div>`}
      ${feedback &&
      html`<div key=${feedback.at} ref=${feedbackEl} class="say-bubble note-feedback" onClick=${dismiss(setFeedback)} onDblClick=${keep}>
        ${feedback.text}
      </div>`}
      ${hint && html`<div class="companion-drop-hint">📄 松开，把纸条塞给她</div>`}
    </div>
  `;
}

export function Companion() {
  const [ready, setReady] = useState(false);
  const [away, setAway] = useState(false);
  useEffect(() => {
    initBgm();
    initFoley();
    setFoleyPlayer({ setFoleyActivity, stopFoley, playFoleyClose });
    // Away or with her window hidden, she is not heard either.
    let isAway = false;
    const hold = () => {
      const held = isAway || document.hidden;
      setBgmSuspended(held);
      setFoleyHeld(held);
    };
    const beAway = (a) => {
      isAway = a;
      setAway(a);
      hold();
    };
    const off = subscribe('companion-away', (p) => beAway(!!(p && p.away)));
    document.addEventListener('visibilitychange', hold);
    hold();
    invoke('get_state')
      .then(
        (s) => beAway(!!(s && s.away)),
        () => {},
      )
      .then(() => setReady(true));
    return () => {
      off();
      document.removeEventListener('visibilitychange', hold);
    };
  }, []);
  // Nothing of her is drawn: the whole window lets clicks through.
  useEffect(() => {
    if (!ready || away) sendRegion(0, 0, 0, 0);
  }, [ready, away]);
  return html`<div class="app">${ready && !away ? html`<${Character} />` : null}</div>`;
}
