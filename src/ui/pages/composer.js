// The chat view's composer: text with emoji, stickers, a picture, red packets
// and the quote; each sent message is listed at once and marked later.
import { html, useEffect, useRef, useState } from '../lib/ui.js';
import { invoke } from '../lib/shell.js';
import { EMOJI_LIST, Picture, stickerUrl } from '../lib/widgets.js';

export const REFUSED = '消息已发出，但被对方拒收了';
const MAX_IMAGE_BYTES = 10 * 1024 * 1024;
// The native side refuses a longer message.
export const MAX_MESSAGE_CHARS = 10000;
const now = () => Date.now() / 1000;
const quoteArg = (q) => (q ? { msg_id: q.msg_id ?? null, content: q.content, role: q.role } : null);

// ops: {append(record) -> k, change(k, patch), notice(text)}.
export function sendText(ops, personaId, k, text, quote) {
  invoke('chat', { message: text, personaId, quote: quoteArg(quote) })
    .then((answer) => {
      if (answer && answer.rejected === true) {
        ops.change(k, { rejected: true });
        ops.notice(REFUSED);
      } else {
        ops.change(k, { failed: false, id: answer ? answer.user_id : null });
      }
    })
    .catch(() => ops.change(k, { failed: true }));
}

export function sendImage(ops, personaId, k, file, caption, quote, preview) {
  file.arrayBuffer()
    .then((buf) => invoke('send_image', {
      personaId, data: Array.from(new Uint8Array(buf)), caption: caption || null, quote: quoteArg(quote),
    }))
    .then((answer) => {
      if (answer && answer.rejected === true) {
        // The refused picture keeps its preview: it stays in the list, marked.
        ops.change(k, { rejected: true });
        ops.notice(REFUSED);
        return;
      }
      ops.change(k, { id: answer.id, imageId: answer.id, kind: 'image', failed: false, localPreview: null, pendingFile: null });
      if (preview) setTimeout(() => URL.revokeObjectURL(preview), 500);
    })
    .catch((e) => {
      ops.change(k, { failed: true });
      const text = String(e);
      if (text.includes('图片太大') || text.includes('只支持')) ops.notice(text);
    });
}

export function resend(ops, personaId, record) {
  ops.change(record.k, { failed: false });
  if (record.pendingFile) {
    let preview = record.localPreview;
    if (!preview) {
      preview = URL.createObjectURL(record.pendingFile);
      ops.change(record.k, { localPreview: preview });
    }
    sendImage(ops, personaId, record.k, record.pendingFile, record.content, null, preview);
  } else {
    sendText(ops, personaId, record.k, record.content, null);
  }
}

// Its fields live in the composer: closing by the mask keeps them.
function RedPacketDialog({ fields, setFields, onClose, onSend }) {
  const { amount, blessing, error } = fields;
  const setAmount = (v) => setFields((f) => ({ ...f, amount: v }));
  const setBlessing = (v) => setFields((f) => ({ ...f, blessing: v }));
  const setError = (v) => setFields((f) => ({ ...f, error: v }));
  const input = useRef(null);
  useEffect(() => { if (input.current) input.current.focus(); }, []);
  const send = () => {
    const text = amount.trim();
    let value = null;
    if (text) {
      value = parseFloat(text);
      if (!Number.isFinite(value) || value <= 0) return setError('金额不对哦，填个大于 0 的数～');
      if (value > 200) return setError('单个红包金额不能超过 200 元');
    }
    setError(null);
    onSend(blessing.trim() || null, value);
  };
  return html`<div class="wx-rp-mask" onClick=${(e) => { e.stopPropagation(); setError(null); onClose(); }}>
    <div class="wx-rp-modal" onClick=${(e) => e.stopPropagation()}>
      <div class="wx-rp-modal-title">发红包</div>
      <div class="wx-rp-amount"><span>¥</span><input ref=${input} inputmode="decimal" placeholder="6.66" value=${amount}
        onInput=${(e) => { const v = e.target.value.replace(/[^\d.]/g, ''); e.target.value = v; setAmount(v); }} /></div>
      <div class=${'wx-rp-hint' + (error ? ' err' : '')}>${error || '单个红包金额不超过 200 元'}</div>
      <input class="wx-rp-blessing" maxlength="60" placeholder="备注，如「请你喝奶茶」（可不填）" value=${blessing}
        onInput=${(e) => setBlessing(e.target.value)} onKeyDown=${(e) => { if (e.key === 'Enter') send(); }} />
      <button class="wx-rp-send" onClick=${send}>塞钱进红包</button>
    </div></div>`;
}

// Typed text per persona, kept while the chat view is away (another tab).
const drafts = new Map();

export function Composer({ personaId, personaName, quote, clearQuote, ops, panel, setPanel, inputRef }) {
  const [text, setTextState] = useState(() => drafts.get(personaId) || '');
  const setText = (value) => {
    setTextState(value);
    if (value) drafts.set(personaId, value);
    else drafts.delete(personaId);
  };
  const [emojiTab, setEmojiTab] = useState('emoji');
  const [dialog, setDialog] = useState(false);
  const [packet, setPacket] = useState({ amount: '', blessing: '', error: null });
  const [attached, setAttached] = useState(null);
  const [stickers, setStickers] = useState([]);
  const picker = useRef(null);
  const attachedRef = useRef(null);
  attachedRef.current = attached;

  useEffect(() => {
    let live = true;
    // A draft kept from the last visit gets its height back.
    if (text) resize();
    fetch('/stickers/manifest.json')
      .then((r) => (r.ok ? r.json() : []))
      .then((list) => { if (live && Array.isArray(list)) setStickers(list); })
      .catch(() => {});
    return () => {
      live = false;
      if (attachedRef.current) URL.revokeObjectURL(attachedRef.current.url);
    };
  }, []);

  const resize = () => {
    const el = inputRef.current;
    if (!el) return;
    el.style.height = 'auto';
    el.style.height = Math.min(96, el.scrollHeight) + 'px';
  };
  const focusNextFrame = () => requestAnimationFrame(() => {
    resize();
    if (inputRef.current) inputRef.current.focus();
  });

  const attach = (file) => {
    if (!file.type || !file.type.startsWith('image/')) return ops.notice('只能粘贴图片文件');
    if (file.size > MAX_IMAGE_BYTES) return ops.notice('图片太大了（上限 10MB）');
    if (attached) URL.revokeObjectURL(attached.url);
    setAttached({ file, url: URL.createObjectURL(file) });
    setPanel(null);
    requestAnimationFrame(() => inputRef.current && inputRef.current.focus());
  };
  const detach = () => {
    if (attached) URL.revokeObjectURL(attached.url);
    setAttached(null);
  };

  const send = () => {
    const body = text.trim();
    const q = quote;
    const extra = q ? { quote: { content: q.content, role: q.role } } : null;
    if (attached) {
      // The bubble shows the draft's own address: a new one would be a
      // second decoded copy of the whole picture.
      const { file, url: preview } = attached;
      setText('');
      clearQuote();
      setAttached(null);
      const k = ops.append({ role: 'user', content: body, kind: 'image', localPreview: preview, pendingFile: file, ts: now(), extra });
      sendImage(ops, personaId, k, file, body, q, preview);
    } else if (body) {
      setText('');
      clearQuote();
      const k = ops.append({ role: 'user', content: body, ts: now(), extra });
      sendText(ops, personaId, k, body, q);
    } else {
      return;
    }
    focusNextFrame();
  };

  const insertEmoji = (emoji) => {
    const el = inputRef.current;
    if (!el) return setText(text + emoji);
    const start = el.selectionStart ?? text.length;
    const end = el.selectionEnd ?? text.length;
    const next = text.slice(0, start) + emoji + text.slice(end);
    setText(next);
    requestAnimationFrame(() => {
      el.focus();
      el.setSelectionRange(start + emoji.length, start + emoji.length);
      resize();
    });
  };

  const sendSticker = (entry) => {
    setPanel(null);
    invoke('send_sticker', { personaId, stickerId: entry.id })
      .then((answer) => {
        if (answer && answer.rejected === true) return ops.notice(REFUSED);
        ops.append({ id: answer.id, role: 'user', content: entry.desc, kind: 'sticker', extra: { ...(answer.sticker || {}) }, ts: now() });
      })
      .catch(() => {});
  };

  const sendPacket = (blessing, amount) => {
    setDialog(false);
    setPacket({ amount: '', blessing: '', error: null });
    setPanel(null);
    invoke('send_redpacket', { personaId, blessing, amount })
      .then((answer) => {
        if (answer && answer.rejected === true) return ops.notice(REFUSED);
        ops.append({
          id: answer.id, role: 'user', content: answer.title, kind: 'redpacket', ts: now(),
          extra: { title: answer.title, blessing: answer.blessing, amount: answer.amount, opened: false, from: 'user' },
        });
      })
      .catch(() => {});
  };

  const onKeyDown = (e) => {
    if (e.key !== 'Enter') return;
    if (e.shiftKey || e.ctrlKey || e.metaKey || e.isComposing || e.keyCode === 229) return;
    e.preventDefault();
    send();
  };
  const onPaste = (e) => {
    const files = Array.from((e.clipboardData && e.clipboardData.files) || []);
    if (!files.length) return;
    e.preventDefault();
    attach(files.find((f) => f.type.startsWith('image/')) || files[0]);
  };
  const stop = (e) => e.stopPropagation();
  const toggle = (which) => (e) => {
    e.stopPropagation();
    setPanel(panel === which ? null : which);
  };
  const placeholder = attached ? '给图片配句话…' : quote ? '回复 TA…' : `发消息给 ${personaName}…`;
  const ready = text.trim() !== '' || !!attached;

  return html`<div class="wx-input">
    ${panel === 'plus' && html`<div class="wx-plus" onClick=${stop}>
      <button class="wx-plus-item" onClick=${() => { setPanel('emoji'); setEmojiTab('sticker'); }}><span class="wx-plus-ic">😺</span>表情包</button>
      <button class="wx-plus-item" onClick=${() => { setPanel(null); setDialog(true); }}><span class="wx-plus-ic">🧧</span>红包</button>
      <button class="wx-plus-item" onClick=${() => { setPanel(null); picker.current && picker.current.click(); }}><span class="wx-plus-ic">🖼️</span>照片</button>
    </div>`}
    ${panel === 'emoji' && html`<div class="wx-emoji" onClick=${stop}>
      <div class="wx-emoji-tabs">
        <button class=${'wx-emoji-tab' + (emojiTab === 'emoji' ? ' active' : '')} onClick=${() => setEmojiTab('emoji')}>常用</button>
        <button class=${'wx-emoji-tab' + (emojiTab === 'sticker' ? ' active' : '')} onClick=${() => setEmojiTab('sticker')}>表情包</button>
      </div>
      ${emojiTab === 'emoji'
        ? html`<div class="wx-emoji-grid">${EMOJI_LIST.map((em) => html`<button title=${em} onClick=${() => insertEmoji(em)}>${em}</button>`)}</div>`
        : html`<div class="wx-sticker-grid">${stickers.map((s) => html`<button title=${s.desc} onClick=${() => sendSticker(s)}>
            <img src=${stickerUrl(s.file)} alt=${s.desc} draggable="false" /></button>`)}</div>`}
    </div>`}
    ${quote && html`<div class="wx-quotebar" title=${quote.content}>
      <span class="wx-quotebar-text">${quote.role === 'user' ? '我' : personaName}：${quote.content}</span>
      <button class="wx-quotebar-close" title="取消引用" onClick=${clearQuote}>✕</button></div>`}
    ${attached && html`<div class="wx-image-draft"><${Picture} src=${attached.url} alt="" />
      <button class="wx-image-draft-close" title="移除图片" onClick=${detach}>✕</button></div>`}
    <div class="wx-toolbar">
      <button class="wx-tool-btn" title="表情" onClick=${toggle('emoji')}>😊</button>
      <span class="wx-toolbar-spacer"></span>
      <button class="wx-tool-btn" title="更多（红包/照片/表情包…）" onClick=${toggle('plus')}>⊕</button>
    </div>
    <textarea ref=${inputRef} class=${'wx-textarea' + (attached ? ' has-image' : '')} rows="2" placeholder=${placeholder}
      maxlength=${MAX_MESSAGE_CHARS} value=${text} onInput=${(e) => { setText(e.target.value); resize(); }} onKeyDown=${onKeyDown} onPaste=${onPaste}></textarea>
    <div class="wx-sendrow"><button class=${'wx-send' + (ready ? ' ready' : '')} disabled=${!ready} onClick=${send}>发送(S)</button></div>
    <input ref=${picker} type="file" accept="image/*" hidden onChange=${(e) => {
      const f = e.target.files && e.target.files[0];
      e.target.value = '';
      if (f) attach(f);
    }} />
    ${dialog && html`<${RedPacketDialog} fields=${packet} setFields=${setPacket} onClose=${() => setDialog(false)} onSend=${sendPacket} />`}
  </div>`;
}
