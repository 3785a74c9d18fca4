// The notes tab: the letters exchanged with her, a composer for a note of up
// to 6000 characters or a text file, and a waiting line until she answers.
import { html, useEffect, useLayoutEffect, useRef, useState } from '../lib/ui.js';
import { subscribe, invoke } from '../lib/shell.js';
import { dayDistance, parseExtra } from '../lib/widgets.js';
import { readNoteFile, sendNoteFile } from '../lib/note_file.js';

const MAX_NOTE_CHARS = 6000;
// Characters as send_note counts them: an emoji is one, not two UTF-16 units.
const charCount = (s) => Array.from(s).length;
const EXPAND_AFTER_CHARS = 40;
const NOTE_ACCEPT = '.txt,.md,.markdown,.json,.rtf,.log,.csv,.xml,.yaml,.yml,.text,text/*';
let nextKey = 1;
const now = () => Date.now() / 1000;

export function noteTimeLabel(secs, nameToday) {
  const d = new Date(secs * 1000);
  const today = new Date();
  const clock = `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
  const days = dayDistance(secs, today);
  if (!nameToday && days <= 0) return clock;
  if (days === 0) return `今天 ${clock}`;
  if (days === 1) return `昨天 ${clock}`;
  const md = `${d.getMonth() + 1}月${d.getDate()}日 ${clock}`;
  return d.getFullYear() === today.getFullYear() ? md : `${d.getFullYear()}年${md}`;
}

function cardStyle(e) {
  if (e.role === 'user' && e.kind === 'note') return 'mine';
  if (e.role === 'assistant' && e.kind === 'note') return 'her';
  if (e.kind === 'say') return 'say';
  return 'reply';
}

export function NotesView({ personaId }) {
  const [entries, setEntries] = useState([]);
  const [text, setText] = useState('');
  const [dragOver, setDragOver] = useState(false);
  const [sending, setSending] = useState(false);
  const [expanded, setExpanded] = useState(false);
  const [awaiting, setAwaiting] = useState(false);
  const list = useRef(null);
  const endRef = useRef(null);
  const area = useRef(null);
  const stick = useRef(true);
  const live = useRef(true);
  const sendingRef = useRef(false);

  const scrollToEnd = (forced, behavior = 'smooth') => {
    requestAnimationFrame(() => {
      if ((forced || stick.current) && endRef.current) endRef.current.scrollIntoView({ behavior, block: 'end' });
    });
  };
  const append = (entry) => setEntries((es) => [...es, { k: nextKey++, ts: now(), ...entry }]);
  const notice = (content) => append({ role: 'notice', content, kind: 'text', extra: null });

  useEffect(() => {
    invoke('get_notes', { personaId })
      .then((rows) => {
        if (!live.current || !Array.isArray(rows)) return;
        setEntries(rows.filter((r) => r.kind !== 'sticky').map((r) => ({
          k: nextKey++, id: r.id, role: r.role, content: r.content, ts: r.ts, kind: r.kind || 'text', extra: parseExtra(r.extra),
        })));
        // Opened at the end at once, and kept there when a late face
        // makes the notes taller.
        scrollToEnd(true, 'auto');
        document.fonts.ready.then(() => live.current && scrollToEnd(false, 'auto'));
      })
      .catch(() => {});
    const ours = (p) => p && (!p.persona_id || p.persona_id === personaId) && p.text;
    const offs = [
      subscribe('companion-note-reply', (p) => {
        if (!ours(p)) return;
        setAwaiting(false);
        append({ role: 'assistant', content: p.text, kind: p.kind === 'say' ? 'say' : 'notereply', extra: null });
        scrollToEnd(false);
      }),
      subscribe('companion-note-init', (p) => {
        if (!ours(p)) return;
        setAwaiting(false);
        append({ role: 'assistant', content: p.text, kind: 'note', extra: null });
        scrollToEnd(false);
      }),
    ];
    return () => {
      live.current = false;
      offs.forEach((off) => off());
    };
  }, []);

  const send = async (fileName, content) => {
    sendingRef.current = true;
    setSending(true);
    const answer = await sendNoteFile(personaId, fileName, content);
    if (!live.current) return;
    if (typeof answer === 'string') {
      notice('纸条没塞进去：' + answer);
    } else {
      append({
        id: answer && answer.id, role: 'user', content, kind: 'note',
        extra: { file_name: (answer && answer.file_name) || fileName || '你写的纸条' },
      });
      setText('');
      setExpanded(false);
      setAwaiting(true);
      scrollToEnd(true);
      requestAnimationFrame(() => area.current && area.current.focus());
    }
    sendingRef.current = false;
    setSending(false);
  };
  const sendTyped = () => {
    const body = text.trim();
    if (!body || sendingRef.current || charCount(text) > MAX_NOTE_CHARS) return;
    send('', body);
  };
  const sendFile = async (file) => {
    if (!file || sendingRef.current) return;
    const read = await readNoteFile(file);
    if (!read.ok) return notice(read.reason);
    send(read.fileName, read.content);
  };

  // The expanded box follows its text up to 168 px. Sized here, not by CSS
  // field-sizing, which the program's web view does not have.
  useLayoutEffect(() => {
    const el = area.current;
    if (!el) return;
    el.style.height = '';
    if (!expanded) return;
    el.style.height = 'auto';
    el.style.height = Math.min(168, el.scrollHeight + el.offsetHeight - el.clientHeight) + 'px';
  }, [text, expanded]);

  const onInput = (e) => {
    setText(e.target.value);
    if (e.target.value.length > EXPAND_AFTER_CHARS) setExpanded(true);
  };
  const onKeyDown = (e) => {
    if (e.key !== 'Enter') return;
    if (e.metaKey || e.ctrlKey) {
      e.preventDefault();
      return sendTyped();
    }
    if (e.shiftKey || e.isComposing || e.keyCode === 229 || expanded) return;
    e.preventDefault();
    sendTyped();
  };
  const hasFiles = (e) => e.dataTransfer && Array.from(e.dataTransfer.types || []).includes('Files');

  const visible = entries.filter((e) => e.role === 'notice' || (e.kind !== 'sticky' && e.content));
  const sent = visible.filter((e) => e.role === 'user' && e.kind === 'note').length;
  const received = visible.filter((e) => e.role === 'assistant').length;
  const count = charCount(text);
  const over = count > MAX_NOTE_CHARS;
  const ready = text.trim() !== '' && !sending && !over;

  const items = [];
  let prev = null;
  for (const e of visible) {
    if (e.role === 'notice') {
      items.push(html`<div class="wx-notice" key=${e.k}>${e.content}</div>`);
      continue;
    }
    const showTime = e.ts && (!prev || !prev.ts || e.ts - prev.ts > 300);
    const fileName = e.extra && typeof e.extra.file_name === 'string' && e.extra.file_name;
    const style = cardStyle(e);
    items.push(html`<div class=${'wx-note-item-wrap ' + style} key=${e.k}>
      ${showTime && html`<div class="wx-note-time">${noteTimeLabel(e.ts, true)}</div>`}
      <div class=${'wx-note-card ' + style}>
        ${fileName && html`<div class="wx-note-file">📄 ${fileName}</div>`}
        <div class="wx-note-card-text">${e.content}</div>
        ${e.ts && html`<div class="wx-note-card-time">${noteTimeLabel(e.ts, false)}</div>`}
      </div></div>`);
    prev = e;
  }

  return html`<div class=${'wx-note-panel' + (dragOver ? ' drag-over' : '')}
    onDragOver=${(e) => { if (!hasFiles(e)) return; e.preventDefault(); e.dataTransfer.dropEffect = 'copy'; setDragOver(true); }}
    onDragEnter=${(e) => { if (hasFiles(e)) { e.preventDefault(); setDragOver(true); } }}
    onDragLeave=${(e) => { if (!e.currentTarget.contains(e.relatedTarget)) setDragOver(false); }}
    onDrop=${(e) => { e.preventDefault(); setDragOver(false); if (!sendingRef.current) sendFile(e.dataTransfer.files[0]); }}>
    <div class="wx-note-list" ref=${list}
      onScroll=${(e) => { const el = e.currentTarget; stick.current = el.scrollHeight - el.scrollTop - el.clientHeight < 80; }}>
      ${visible.length === 0
        ? html`<div class="wx-note-empty"><div class="wx-note-empty-icon">📝</div>
            <div class="wx-note-empty-title">还没有纸条往来</div>
            <div class="wx-note-empty-text">在下面写一张，或把 .txt / .md / .rtf 文件拖进来。<br />默认她会 1~3 小时看一次；聊天里提醒她，她也可能立刻去读。</div></div>`
        : items}
      ${awaiting && html`<div class="wx-note-pending"><span class="wx-note-pending-dot"></span>她还没看，等她读到纸条…</div>`}
      <div class="wx-note-end" ref=${endRef}></div>
    </div>
    ${dragOver && html`<div class="wx-note-hint">松开，把文本文件作为纸条发给她</div>`}
    <div class="wx-note-compose">
      <div class="wx-note-toolbar">
        <label class="wx-note-tool">📎 拖入文本文件<input type="file" accept=${NOTE_ACCEPT}
          onChange=${(e) => { const f = e.target.files && e.target.files[0]; e.target.value = ''; sendFile(f); }} /></label>
        <span class="wx-note-info">已塞 ${sent} 张 · 收到 ${received} 张</span>
      </div>
      <textarea ref=${area} class=${'wx-note-textarea' + (over ? ' over-limit' : '') + (expanded ? ' expanded' : '')}
        rows=${expanded ? 4 : 2} placeholder="写一张纸条给她… Enter 发送，Shift+Enter 换行"
        value=${text} onInput=${onInput} onKeyDown=${onKeyDown}
        onFocus=${(e) => { if (e.target.value.length > EXPAND_AFTER_CHARS) setExpanded(true); }}></textarea>
      <div class="wx-note-sendrow">
        <button class="wx-note-expand" onClick=${() => { setExpanded((x) => !x); area.current && area.current.focus(); }}>
          ${expanded ? '收起输入框' : '展开输入'}</button>
        <span class=${'wx-note-counter' + (over ? ' over' : '')}>${count}/6000</span>
        <button class=${'wx-note-send' + (ready ? ' ready' : '')} disabled=${!ready} onClick=${sendTyped}>
          ${sending ? '塞过去中…' : '塞纸条'}</button>
      </div>
    </div>
  </div>`;
}
