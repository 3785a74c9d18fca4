// The chat tab: the conversation as a list paged from the history, her
// messages as they arrive, the actions on listed messages, pats, voice
// playback and a dropped text file that becomes a note.
import { html, useEffect, useLayoutEffect, useMemo, useRef, useState } from '../lib/ui.js';
import { emit, invoke, subscribe } from '../lib/shell.js';
import {
  ChatImage, ImageViewer, MessageAvatar, RedPacketCard, RedPacketDetail, VoiceBubble, chatTimeLabel, parseExtra,
  stickerUrl,
} from '../lib/widgets.js';
import { readNoteFile, sendNoteFile } from '../lib/note_file.js';
import { Composer, REFUSED, resend } from './composer.js';

let nextKey = 1;
const now = () => Date.now() / 1000;
const NOTE_KINDS = new Set(['note', 'notereply']);
const NO_GREETING = '网络不太顺，开场白没发出来，先跟她打个招呼吧～';
const RECALL_WINDOW_SECS = 120;
// While the newest messages are in view the list keeps this many of them
// (and trims only once it has grown a slack beyond): a long talk would
// otherwise keep every bubble it ever showed. What is trimmed comes back a
// page at a time when scrolled up to, as the rest of the history does.
export const KEPT_RECORDS = 120;
const TRIM_SLACK = 40;
const stored = (r) => r.id !== null && r.id !== undefined;
// A listed own picture not yet stored holds its preview's address: a record
// that leaves the list lets go of it.
const releasePreviews = (records) => records.forEach((r) => r.localPreview && URL.revokeObjectURL(r.localPreview));

function fromHistory(item) {
  return {
    k: nextKey++,
    id: item.id,
    role: item.role,
    content: item.content,
    ts: item.ts,
    imageId: item.has_image ? item.id : null,
    kind: item.has_image ? 'image' : item.kind || 'text',
    extra: parseExtra(item.extra),
  };
}
const historyRecords = (answer) =>
  (answer && Array.isArray(answer.items) ? answer.items : []).filter((i) => !NOTE_KINDS.has(i.kind)).map(fromHistory);

export function canRecall(r, at) {
  return r.role === 'user' && !r.failed && r.kind !== 'recall' && r.kind !== 'pat' && r.id !== null &&
    r.id !== undefined && !!r.ts && at - r.ts <= RECALL_WINDOW_SECS;
}

function MessageRow({ r, ctx }) {
  const self = r.role === 'user';
  const kind = r.kind || 'text';
  const onMenu = (e) => ctx.openMenu(e, r);
  if (kind === 'pat' || kind === 'recall') return html`<div class="wx-pat" onContextMenu=${onMenu}>${r.content}</div>`;
  if (NOTE_KINDS.has(kind)) return null;
  const avatar = html`<${MessageAvatar} self=${self} personaSrc=${ctx.personaPicture} userSrc=${ctx.userAvatar}
    onSelfPat=${() => ctx.pat(true)} onPat=${() => ctx.pat(false)} />`;
  const side = self ? 'self' : 'other';
  const extra = r.extra || {};
  const quote = extra.quote && typeof extra.quote.content === 'string' && html`<div class="wx-quote">${
    typeof extra.quote.role === 'string' ? (extra.quote.role === 'user' ? '我' : ctx.personaName) + '：' : ''}${extra.quote.content}</div>`;
  const markers = self && (r.failed
    ? html`<button class="wx-fail" title="发送失败，点击重发" onClick=${(e) => { e.stopPropagation(); ctx.resend(r); }}>!</button>`
    : r.rejected ? html`<button class="wx-fail" title=${REFUSED} onClick=${(e) => { e.stopPropagation(); ctx.notice(REFUSED); }}>!</button>` : null);
  let content;
  if (kind === 'sticker') {
    const desc = extra.desc || r.content;
    return html`<div class=${`wx-msg ${side} sticker`} onContextMenu=${onMenu}>${avatar}
      ${typeof extra.file === 'string'
        ? html`<img class="wx-sticker" src=${stickerUrl(extra.file)} alt=${desc} title=${desc} draggable="false" />`
        : html`<div class="wx-bubble">[表情] ${desc}</div>`}</div>`;
  }
  if (kind === 'voice') {
    content = html`<div class="wx-bubble wx-voice-bubble"><${VoiceBubble} record=${r} self=${self}
      playing=${ctx.playing === r.k} played=${ctx.played.has(r.k)} onToggle=${() => ctx.toggleVoice(r)} /></div>`;
  } else if (kind === 'image' || r.imageId) {
    content = html`<div class=${'wx-bubble wx-img-bubble' + (r.content || quote ? ' has-caption' : '')}>${quote}
      <${ChatImage} id=${r.imageId} preview=${r.localPreview} onOpen=${ctx.view} onLoad=${ctx.imageLoaded} />
      ${r.content && html`<div class="wx-img-caption">${r.content}</div>`}</div>${markers}`;
  } else if (kind === 'redpacket') {
    content = html`<${RedPacketCard} record=${r} onOpen=${ctx.openPacket} />`;
  } else {
    content = html`<div class="wx-bubble">${quote}${r.content}</div>${markers}`;
  }
  return html`<div class=${`wx-msg ${side}`} onContextMenu=${onMenu}>${avatar}${content}</div>`;
}

export function ChatView({ personaId, personaPicture, userAvatar, personaName, onMood, onReady, onNoteDropped }) {
  const [records, setRecords] = useState([]);
  const [quote, setQuote] = useState(null);
  const [menu, setMenu] = useState(null);
  const [hasMore, setHasMore] = useState(false);
  const [loadingOlder, setLoadingOlder] = useState(false);
  const [packetK, setPacketK] = useState(null);
  const [playing, setPlaying] = useState(null);
  const [played, setPlayed] = useState(() => new Set());
  const [dropHint, setDropHint] = useState(false);
  const [viewing, setViewing] = useState(null);
  const [panel, setPanel] = useState(null);
  const list = useRef(null);
  const end = useRef(null);
  const menuEl = useRef(null);
  const input = useRef(null);
  const state = useRef({});
  state.current = { records, hasMore, loadingOlder };
  const flags = useRef({ prepending: false, firstScroll: true, ready: false, live: true, restore: null });
  const atBottom = useRef(true);
  const audio = useRef(null);

  const ops = useMemo(() => ({
    append: (record) => {
      const k = nextKey++;
      setRecords((rs) => [...rs, { ...record, k }]);
      return k;
    },
    change: (k, patch) => setRecords((rs) => rs.map((r) => (r.k === k ? { ...r, ...patch } : r))),
    // A notice with an id stands once: a newer one takes its place, and
    // 'app-notice-clear' takes it back.
    notice: (text, id) => setRecords((rs) => [...(id ? rs.filter((r) => r.noticeId !== id) : rs),
      { k: nextKey++, role: 'notice', content: text, noticeId: id, ts: now() }]),
    unnotice: (id) => setRecords((rs) => (rs.some((r) => r.noticeId === id) ? rs.filter((r) => r.noticeId !== id) : rs)),
  }), []);

  // The keys go to the message box whenever the window is brought up for the
  // user (opened, or raised by her notification, the tray or her menu
  // entry), unless the user had put the focus somewhere else in the page.
  // Before the first paint: the window shows once its page has loaded.
  useLayoutEffect(() => {
    const take = () => {
      const at = document.activeElement;
      if (input.current && (!at || at === document.body)) input.current.focus();
    };
    take();
    window.addEventListener('focus', take);
    return () => window.removeEventListener('focus', take);
  }, []);

  // Opening.
  useEffect(() => {
    const f = flags.current;
    invoke('get_history', { personaId, limit: 20 })
      .then((answer) => {
        const got = historyRecords(answer);
        if (!f.live) return null;
        if (got.length) {
          // A notice that came while the history was on its way (the one a
          // newly opened chat is told at once) stands below it.
          setRecords((rs) => [...got, ...rs.filter((r) => r.role === 'notice')]);
          setHasMore(!!answer.has_more);
          return null;
        }
        return Promise.reject(null);
      })
      .catch(() => {
        if (!f.live) return;
        setHasMore(false);
        invoke('get_greeting', { personaId })
          .then((text) => f.live && setRecords((rs) => [...rs, { k: nextKey++, role: 'assistant', content: text, ts: now() }]))
          .catch(() => f.live && ops.notice(NO_GREETING));
      });
    const frame = requestAnimationFrame(() => {
      if (!f.ready) {
        f.ready = true;
        onReady();
      }
    });
    return () => {
      f.live = false;
      releasePreviews(state.current.records);
      cancelAnimationFrame(frame);
      if (audio.current) audio.current.pause();
    };
  }, []);

  // A live bubble sits under the time it was stored with, as it will after a
  // reload: the stored message is the newest one below the next id.
  const storedTime = (id, k) => {
    invoke('get_history', { personaId, beforeId: id + 1, limit: 1 })
      .then((answer) => {
        const item = answer && Array.isArray(answer.items) ? answer.items.find((i) => i.id === id) : null;
        if (flags.current.live && item && item.ts) ops.change(k, { ts: item.ts });
      })
      .catch(() => {});
  };

  // Events while the view exists.
  useEffect(() => {
    const ours = (p) => !p.persona_id || p.persona_id === personaId;
    const listed = (id) => state.current.records.some((r) => r.id !== null && r.id !== undefined && r.id === id);
    const offs = [
      subscribe('companion-say', (p) => {
        if (!p || (p.kind || 'say') !== 'message' || !ours(p)) return;
        const kind = p.msg_kind || 'text';
        const text = p.text || '';
        if ((kind === 'text' && !text) || listed(p.msg_id)) return;
        const k = nextKey++;
        setRecords((rs) => (rs.some((r) => r.id === p.msg_id && p.msg_id !== undefined && p.msg_id !== null) ? rs
          : [...rs, { k, id: p.msg_id, role: 'assistant', content: text, kind, extra: parseExtra(p.extra), ts: now() }]));
        if (Number.isInteger(p.msg_id)) storedTime(p.msg_id, k);
      }),
      subscribe('chat-image', (p) => {
        if (!p || !ours(p) || listed(p.id)) return;
        setRecords((rs) => [...rs, { k: nextKey++, id: p.id, imageId: p.id, role: 'assistant', content: p.content || '', kind: 'image', ts: now() }]);
      }),
      subscribe('redpacket-opened', (p) => {
        if (p) setRecords((rs) => rs.map((r) => (r.id === p.id ? { ...r, extra: p.extra } : r)));
      }),
      subscribe('app-notice', (p) => { if (p && p.text) ops.notice(p.text, typeof p.id === 'string' ? p.id : undefined); }),
      subscribe('app-notice-clear', (p) => { if (p && typeof p.id === 'string') ops.unnotice(p.id); }),
      subscribe('companion-mood', (p) => onMood(typeof p === 'string' ? p : p && p.mood)),
    ];
    return () => offs.forEach((off) => off());
  }, []);

  // Outside clicks close the menu and both panels.
  useEffect(() => {
    if (!menu && !panel) return undefined;
    const close = () => {
      setMenu(null);
      setPanel(null);
    };
    document.addEventListener('click', close);
    return () => document.removeEventListener('click', close);
  }, [menu, panel]);

  // Drops what lies beyond the kept newest records once the reader is at
  // the bottom: the older pages scrolled through, or a long talk's start.
  const trimToKept = () => {
    const rs = state.current.records;
    if (rs.length <= KEPT_RECORDS + TRIM_SLACK) return false;
    const dropped = rs.slice(0, rs.length - KEPT_RECORDS);
    if (dropped.some(stored)) setHasMore(true);
    releasePreviews(dropped);
    setRecords((cur) => cur.slice(Math.max(0, cur.length - KEPT_RECORDS)));
    return true;
  };

  // Scrolling after the records change.
  useLayoutEffect(() => {
    const f = flags.current;
    if (!list.current || records.length === 0) return;
    if (!f.prepending && atBottom.current && trimToKept()) return;
    if (f.prepending) {
      // Put back in the same layout what the older page pushed down: a
      // later frame would let the user's own scrolling in between.
      const restore = f.restore;
      f.restore = null;
      if (restore) list.current.scrollTop = restore.top + (list.current.scrollHeight - restore.height);
      requestAnimationFrame(() => { f.prepending = false; });
      return;
    }
    if (f.firstScroll) {
      f.firstScroll = false;
      list.current.scrollTop = list.current.scrollHeight;
      return;
    }
    if (end.current) end.current.scrollIntoView({ behavior: 'smooth', block: 'end' });
  }, [records]);

  // The menu keeps 8 px from the window's edges.
  useLayoutEffect(() => {
    const el = menuEl.current;
    if (!menu || !el) return;
    const r = el.getBoundingClientRect();
    let x = menu.x;
    let y = menu.y;
    x -= Math.max(0, r.right - (window.innerWidth - 8));
    y -= Math.max(0, r.bottom - (window.innerHeight - 8));
    el.style.left = Math.max(8, x) + 'px';
    el.style.top = Math.max(8, y) + 'px';
  }, [menu]);

  const loadOlder = () => {
    const { records: rs, hasMore: more, loadingOlder: busy } = state.current;
    if (busy || !more) return;
    const oldest = rs.find((r) => r.id !== null && r.id !== undefined);
    if (!oldest) return;
    const el = list.current;
    flags.current.prepending = true;
    // The height before the loading line shows: the older page then puts
    // back what it and the line pushed down, with the user's own scrolling
    // of the meantime kept.
    const height = el.scrollHeight;
    setLoadingOlder(true);
    invoke('get_history', { personaId, beforeId: oldest.id, limit: 20 })
      .then((answer) => {
        const got = historyRecords(answer);
        setLoadingOlder(false);
        if (!got.length) {
          setHasMore(false);
          flags.current.prepending = false;
          return;
        }
        // The older page and the loading line's removal land in one render.
        flags.current.restore = { top: el.scrollTop, height };
        setRecords((cur) => {
          const ids = new Set(cur.map((r) => r.id).filter((id) => id !== null && id !== undefined));
          return [...got.filter((r) => r.id === null || r.id === undefined || !ids.has(r.id)), ...cur];
        });
        setHasMore(!!answer.has_more);
      })
      .catch(() => {
        flags.current.prepending = false;
        setLoadingOlder(false);
      });
  };
  const onScroll = (e) => {
    const el = e.currentTarget;
    atBottom.current = el.scrollHeight - el.scrollTop - el.clientHeight < 2;
    if (atBottom.current && !flags.current.prepending) trimToKept();
    if (el.scrollTop <= 80) loadOlder();
  };
  // A list that showed its newest message keeps showing it when the window
  // shrinks (which moves no scroll position and sends no scroll event).
  useEffect(() => {
    const el = list.current;
    if (!el || typeof ResizeObserver === 'undefined') return undefined;
    const watcher = new ResizeObserver(() => { if (atBottom.current) el.scrollTop = el.scrollHeight; });
    watcher.observe(el);
    return () => watcher.disconnect();
  }, []);
  const imageLoaded = () => {
    const el = list.current;
    if (el && el.scrollHeight - el.scrollTop - el.clientHeight < 80) el.scrollTop = el.scrollHeight;
  };

  const pat = (self) => {
    invoke('pat_persona', self ? { personaId, selfPat: true } : { personaId })
      .then((answer) => {
        if (!answer || answer.cooling === true || answer.id === undefined || answer.id === null) return;
        const text = answer.text || (self ? '你拍了拍自己' : `你拍了拍${personaName}`);
        setRecords((rs) => [...rs, { k: nextKey++, id: answer.id, role: 'user', content: text, kind: 'pat', ts: now() }]);
      })
      .catch(() => {});
  };

  const toggleVoice = (r) => {
    if (r.id === null || r.id === undefined) return;
    if (playing === r.k) {
      if (audio.current) audio.current.pause();
      setPlaying(null);
      return;
    }
    if (audio.current) audio.current.pause();
    setPlaying(r.k);
    invoke('message_audio', { id: r.id })
      .then((url) => {
        if (!url) return setPlaying(null);
        const a = new Audio(url);
        audio.current = a;
        const duck = (on) => emit('bgm-duck', on).catch(() => {});
        a.onplay = () => duck(true);
        a.onpause = () => duck(false);
        a.onended = () => {
          duck(false);
          setPlayed((s) => new Set(s).add(r.k));
          setPlaying(null);
        };
        a.onerror = () => {
          duck(false);
          setPlaying(null);
        };
        return a.play();
      })
      .catch(() => setPlaying(null));
  };

  const openMenu = (e, r) => {
    e.preventDefault();
    e.stopPropagation();
    setPanel(null);
    setMenu({ x: e.clientX, y: e.clientY, k: r.k, at: now() });
  };
  const menuRecord = menu && records.find((r) => r.k === menu.k);
  const choose = (fn) => (e) => {
    e.stopPropagation();
    setMenu(null);
    fn(menuRecord);
  };
  const copy = (r) => navigator.clipboard && navigator.clipboard.writeText(r.content).catch(() => {});
  const quoteIt = (r) => {
    if (r.role === 'notice' || !['text', 'image', undefined].includes(r.kind)) return;
    const text = (r.content || '').trim() || (r.kind === 'image' || r.imageId ? '[图片]' : '');
    if (!text) return;
    setQuote({ msg_id: r.id ?? null, content: text, role: r.role });
    if (input.current) input.current.focus();
  };
  const remove = (r) => {
    setRecords((rs) => rs.filter((x) => x.k !== r.k));
    releasePreviews([r]);
    if (r.id !== null && r.id !== undefined) invoke('delete_message', { id: r.id }).catch(() => {});
  };
  const recall = (r) => {
    invoke('recall_message', { personaId, id: r.id })
      .then(() => setRecords((rs) => rs.map((x) => (x.k === r.k ? { k: nextKey++, role: 'user', content: '你撤回了一条消息', kind: 'recall', ts: now() } : x))))
      .catch(() => {});
  };

  const onDragOver = (e) => {
    if (!e.dataTransfer || !Array.from(e.dataTransfer.types || []).includes('Files')) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = 'copy';
    setDropHint(true);
  };
  const onDragLeave = (e) => {
    if (!e.currentTarget.contains(e.relatedTarget)) setDropHint(false);
  };
  const onDrop = async (e) => {
    e.preventDefault();
    setDropHint(false);
    const file = e.dataTransfer && e.dataTransfer.files && e.dataTransfer.files[0];
    if (!file) return;
    console.log('[note] 聊天窗拖入文件:', file.name, file.size, file.type);
    const read = await readNoteFile(file);
    if (!read.ok) {
      console.log('[note] 解析失败:', read.reason);
      return ops.notice(read.reason);
    }
    console.log('[note] 解析成功:', read.fileName, '内容', read.content.length, '字');
    const answer = await sendNoteFile(personaId, read.fileName, read.content);
    if (typeof answer === 'string') {
      console.log('[note] send_note 失败:', answer);
      return ops.notice('纸条没塞进去：' + answer);
    }
    console.log('[note] send_note 成功, 消息 id:', answer && answer.id);
    onNoteDropped();
  };

  const ctx = {
    personaPicture, userAvatar, personaName, playing, played, openMenu, pat, toggleVoice, imageLoaded,
    view: (src) => setViewing(src), openPacket: (r) => setPacketK(r.k), resend: (r) => resend(ops, personaId, r),
    notice: ops.notice,
  };
  const rows = [];
  let prev = null;
  for (const r of records) {
    if (r.ts && (!prev || !prev.ts || r.ts - prev.ts > 300)) rows.push(html`<div class="wx-time" key=${'t' + r.k}>${chatTimeLabel(r.ts)}</div>`);
    rows.push(r.role === 'notice'
      ? html`<div class="wx-notice" key=${r.k} onContextMenu=${(e) => openMenu(e, r)}>${r.content}</div>`
      : html`<${MessageRow} key=${r.k} r=${r} ctx=${ctx} />`);
    prev = r;
  }
  const packet = packetK !== null && records.find((r) => r.k === packetK);
  const kindOf = (r) => r.kind || 'text';
  return html`<div class="wx-chat" onDragOver=${onDragOver} onDragEnter=${onDragOver} onDragLeave=${onDragLeave} onDrop=${onDrop}>
    <div class="wx-messages" ref=${list} onScroll=${onScroll}>
      ${loadingOlder && html`<div class="wx-history-loading">加载更早的消息…</div>`}
      ${rows}
      <div class="wx-end" ref=${end}></div>
    </div>
    <${Composer} personaId=${personaId} personaName=${personaName} quote=${quote} clearQuote=${() => setQuote(null)}
      ops=${ops} panel=${panel} setPanel=${setPanel} inputRef=${input} />
    ${menuRecord && html`<div class="wx-ctx" ref=${menuEl} style=${{ left: menu.x + 'px', top: menu.y + 'px' }} onClick=${(e) => e.stopPropagation()}>
      ${menuRecord.role !== 'notice' && (menuRecord.content || '').trim() && !['redpacket', 'pat', 'recall'].includes(kindOf(menuRecord)) &&
        html`<button class="wx-ctx-item" onClick=${choose(copy)}>复制</button>`}
      <button class="wx-ctx-item" onClick=${choose(quoteIt)}>引用</button>
      <div class="wx-ctx-sep"></div>
      <button class="wx-ctx-item" onClick=${choose(remove)}>删除</button>
      ${canRecall(menuRecord, menu.at) && html`<button class="wx-ctx-item" onClick=${choose(recall)}>撤回</button>`}
    </div>`}
    ${packet && html`<${RedPacketDetail} record=${packet} onClose=${() => setPacketK(null)}
      onOpened=${(id, answer) => setRecords((rs) => rs.map((r) => (r.id === id ? { ...r, extra: answer } : r)))} />`}
    <${ImageViewer} src=${viewing} onClose=${() => setViewing(null)} />
    ${dropHint && html`<div class="wx-drop-hint">📄 松开，把纸条塞给她</div>`}
  </div>`;
}
