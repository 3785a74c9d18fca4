// The frame of the chat window: rail, header, the shown view, and the duties
// that go on whichever tab is open (viewing state, unread count, beep,
// attention, the rail dots, avatars and the status line).
import { html, useCallback, useEffect, useRef, useState } from '../lib/ui.js';
import { currentWindow, invoke, subscribe } from '../lib/shell.js';
import { DEFAULT_PERSONA_ID, UserAvatar, personaPortraitPath } from '../lib/widgets.js';
import { ChatView } from './chat_view.js';
import { NotesView } from './notes_view.js';
import { MomentsView } from './moments_view.js';
import { SettingsView } from './settings_view.js';

export const MOOD_EMOJI = {
  idle: '🙂', happy: '😄', thinking: '🤔', sleepy: '😪', bored: '😑', lonely: '🥺', angry: '😤', sad: '😢',
};

let audio = null;
export function playMessageBeep() {
  try {
    const Ctx = window.AudioContext || window.webkitAudioContext;
    if (!Ctx) return;
    if (!audio) audio = new Ctx();
    if (audio.state === 'suspended') audio.resume().catch(() => {});
    const now = audio.currentTime;
    const osc = audio.createOscillator();
    const gain = audio.createGain();
    osc.type = 'sine';
    osc.frequency.setValueAtTime(880, now);
    osc.frequency.setValueAtTime(1318, now + 0.09);
    gain.gain.setValueAtTime(0.0001, now);
    gain.gain.exponentialRampToValueAtTime(0.12, now + 0.02);
    gain.gain.exponentialRampToValueAtTime(0.0001, now + 0.5);
    osc.connect(gain);
    gain.connect(audio.destination);
    osc.start(now);
    osc.stop(now + 0.55);
  } catch {
    // A missing or refused audio device never reaches the user.
  }
}

const icon = (d) => html`<svg viewBox="0 0 24 24" width="21" height="21" fill="none" stroke="currentColor"
  stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round">${d}</svg>`;
const ICONS = {
  chat: icon(html`<path d="M4 5.5h16v10H9l-4 3.5v-3.5H4z" />`),
  moments: icon(html`<path d="M4 8h3l1.5-2h7L17 8h3v11H4z" /><circle cx="12" cy="13" r="3.5" />`),
  notes: icon(html`<path d="M6 3.5h9l3.5 3.5v13.5H6z" /><path d="M15 3.5V7h3.5M9 11h6M9 15h6" />`),
  settings: icon(html`<circle cx="12" cy="12" r="3" /><path d="M12 2.8v2.4M12 18.8v2.4M2.8 12h2.4M18.8 12h2.4M5.5 5.5l1.7 1.7M16.8 16.8l1.7 1.7M5.5 18.5l1.7-1.7M16.8 7.2l1.7-1.7" />`),
};

const focused = () => document.hasFocus();
const visible = () => document.visibilityState !== 'hidden';

export function ChatWindow() {
  const [mode, setMode] = useState('main');
  const [tab, setTab] = useState('chat');
  const [personaName, setPersonaName] = useState('…');
  const [personaId, setPersonaId] = useState(DEFAULT_PERSONA_ID);
  const [mood, setMood] = useState('idle');
  const [moodTurn, setMoodTurn] = useState(0);
  const [status, setStatus] = useState(null);
  const [infoOpen, setInfoOpen] = useState(false);
  const [generation, setGeneration] = useState(0);
  const [userAvatar, setUserAvatar] = useState(null);
  const [unread, setUnread] = useState(0);
  const [momentsDot, setMomentsDot] = useState(false);
  const [notesDot, setNotesDot] = useState(false);
  const [handKept, setHandKept] = useState(false);
  const [personaAvatar, setPersonaAvatar] = useState(null);
  const [avatarFailed, setAvatarFailed] = useState(false);
  // Read by event handlers at the time an event arrives.
  const now = useRef({});
  now.current = { mode, tab, personaId };
  const viewing = useRef(false);
  const lastBeep = useRef(0);
  const baseline = useRef(null);
  const picker = useRef(null);

  const loadUserAvatar = useCallback(() => {
    invoke('get_user_avatar').then((url) => setUserAvatar(url || null)).catch(() => {});
  }, []);

  useEffect(() => {
    currentWindow.setTitle('').catch(() => {});
    invoke('get_persona').then((p) => {
      if (p && p.id) setPersonaId(p.id);
      if (p && p.name) setPersonaName(p.name);
    }).catch(() => {});
    loadUserAvatar();
    return subscribe('user-avatar-changed', loadUserAvatar);
  }, []);

  // Status line, per persona.
  useEffect(() => {
    let live = true;
    const refresh = () => invoke('get_status', { personaId }).then((s) => { if (live && s) setStatus(s); }).catch(() => {});
    refresh();
    const timer = setInterval(refresh, 30000);
    const offs = ['companion-mood', 'companion-activity', 'companion-away'].map((e) => subscribe(e, refresh));
    return () => {
      live = false;
      clearInterval(timer);
      offs.forEach((off) => off());
    };
  }, [personaId]);

  // Persona avatar, per persona.
  useEffect(() => {
    let live = true;
    setAvatarFailed(false);
    setPersonaAvatar(null);
    invoke('get_persona_avatar', { personaId }).then((url) => { if (live && url) setPersonaAvatar(url); }).catch(() => {});
    const off = subscribe('persona-avatar-changed', (p) => {
      if (!p || p.persona_id !== personaId) return;
      invoke('get_persona_avatar', { personaId }).then((url) => {
        if (live) {
          setAvatarFailed(false);
          setPersonaAvatar(url || null);
        }
      }).catch(() => {});
    });
    return () => {
      live = false;
      off();
    };
  }, [personaId]);

  // Moments poll.
  useEffect(() => {
    let live = true;
    const poll = () => invoke('get_moments', { limit: 5 }).then((list) => {
      if (!live || !Array.isArray(list) || list.length === 0) return;
      const first = list[0].id;
      if (baseline.current === null) baseline.current = first;
      else if (first > baseline.current) {
        baseline.current = first;
        if (now.current.tab !== 'moments') setMomentsDot(true);
      }
    }).catch(() => {});
    poll();
    const timer = setInterval(poll, 15000);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, []);

  // Viewing state.
  const report = (value) => {
    viewing.current = value;
    invoke('set_chat_viewing', { viewing: value }).catch(() => {});
  };
  const evaluate = () => {
    const { mode: m, tab: t } = now.current;
    const value = m === 'main' && t === 'chat' && focused() && visible();
    if (value !== viewing.current) report(value);
  };
  useEffect(() => {
    if (viewing.current) report(false);
    evaluate();
  }, [mode, tab]);
  useEffect(() => {
    const leave = () => { if (viewing.current) report(false); };
    window.addEventListener('focus', evaluate);
    window.addEventListener('blur', evaluate);
    document.addEventListener('visibilitychange', evaluate);
    window.addEventListener('pagehide', leave);
    return () => {
      window.removeEventListener('focus', evaluate);
      window.removeEventListener('blur', evaluate);
      document.removeEventListener('visibilitychange', evaluate);
      window.removeEventListener('pagehide', leave);
      leave();
    };
  }, []);

  // New messages of the character.
  useEffect(() => {
    const onSay = (p) => {
      if ((p && p.kind ? p.kind : 'say') !== 'message') return;
      const { tab: t } = now.current;
      if (t !== 'chat') setUnread((n) => Math.min(99, n + 1));
      if (viewing.current) return;
      if (focused() && visible() && t === 'chat') return;
      const ms = Date.now();
      if (ms - lastBeep.current > 3000) {
        lastBeep.current = ms;
        playMessageBeep();
      }
      if (!focused()) currentWindow.requestUserAttention().catch(() => {});
    };
    const onNote = () => { if (now.current.tab !== 'notes') setNotesDot(true); };
    const offs = [subscribe('companion-say', onSay), subscribe('companion-note-reply', onNote),
      subscribe('companion-note-init', onNote)];
    return () => offs.forEach((off) => off());
  }, []);

  const select = (next) => {
    setTab(next);
    if (next === 'chat') setUnread(0);
    if (next === 'notes') setNotesDot(false);
    if (next === 'moments') {
      setMomentsDot(false);
      invoke('get_moments', { limit: 5 }).then((list) => {
        if (Array.isArray(list) && list.length) baseline.current = list[0].id;
      }).catch(() => {});
    }
  };
  const onMood = useCallback((m) => {
    setMood(m);
    setMoodTurn((n) => n + 1);
  }, []);
  const onReady = useCallback(() => { invoke('chat_window_ready').catch(() => {}); }, []);
  const onNoteDropped = useCallback(() => select('notes'), []);

  const pickAvatar = (e) => {
    const file = e.target.files && e.target.files[0];
    e.target.value = '';
    if (!file) return;
    file.arrayBuffer().then((buf) => invoke('save_user_avatar', { data: Array.from(new Uint8Array(buf)) }))
      .then((answer) => { if (answer && answer.name) loadUserAvatar(); }).catch(() => {});
  };
  const clearChat = () => {
    invoke('reset_chat').catch(() => {});
    setInfoOpen(false);
    setGeneration((g) => g + 1);
  };

  // The notes' hand-writing font is a full CJK font, some 20 MB once
  // decoded. Left unused when the notes close, WebKit drops it and decodes it
  // again at the next visit, and each round leaves the web process larger:
  // once the notes have been open, a line out of sight keeps it in use.
  useEffect(() => { if (tab === 'notes') setHandKept(true); }, [tab]);

  if (mode === 'settings') {
    return html`<${SettingsView} onClose=${() => setMode('main')} />`;
  }
  const personaPicture = personaAvatar || personaPortraitPath(personaId);
  const emoji = MOOD_EMOJI[mood] || '';
  const railBtn = (key, title) => html`<button class=${'wx-rail-btn' + (tab === key ? ' on' : '')} title=${title}
    onClick=${() => select(key)}>${ICONS[key]}
    ${((key === 'chat' && unread > 0) || (key === 'moments' && momentsDot) || (key === 'notes' && notesDot)) &&
      html`<span class="wx-rail-dot"></span>`}</button>`;
  let header = null;
  if (tab === 'chat') {
    header = html`<div class="wx-header">
      <div class="wx-header-title"><div class="wx-header-name">${personaName}</div>
        <div class="wx-header-status"><span class="wx-header-mood" key=${moodTurn} title="TA 现在的心情">${emoji}</span>
          ${status && status.text}</div></div>
      <button class="wx-header-more" title="聊天信息" onClick=${() => setInfoOpen(true)}>⋯</button>
    </div>`;
  } else if (tab === 'notes') {
    header = html`<div class="wx-header"><div class="wx-header-title"><div class="wx-header-name">纸条</div>
      <div class="wx-header-status">留张便签，她看到会回你</div></div></div>`;
  }
  let body;
  if (tab === 'chat') {
    body = html`<${ChatView} key=${personaId + ':' + generation} personaId=${personaId} personaPicture=${personaPicture}
      userAvatar=${userAvatar} personaName=${personaName} onMood=${onMood} onReady=${onReady}
      onNoteDropped=${onNoteDropped} />`;
  } else if (tab === 'notes') {
    body = html`<${NotesView} key=${personaId} personaId=${personaId} />`;
  } else {
    body = html`<${MomentsView} key=${personaId} personaId=${personaId} name=${personaName} userAvatar=${userAvatar} />`;
  }
  return html`<div class="wx-app">
    <div class="wx-rail">
      <div class="wx-rail-avatar" title="我的头像，点击更换" onClick=${() => picker.current && picker.current.click()}>
        <${UserAvatar} src=${userAvatar} cls="wx-rail-img" fallbackCls="wx-rail-me" />
        <span class="wx-rail-avatar-edit" title="更换头像">📷</span>
        <input ref=${picker} type="file" accept="image/*" hidden onChange=${pickAvatar} />
      </div>
      <div class="wx-rail-nav">${railBtn('chat', '聊天')}${railBtn('moments', '朋友圈')}${railBtn('notes', '纸条')}</div>
      <div class="wx-rail-spacer"></div>
      <button class="wx-rail-btn" title="设置" onClick=${() => setMode('settings')}>${ICONS.settings}</button>
    </div>
    <div class="wx-main">${header}<div class="wx-body">${body}</div></div>
    ${handKept && html`<div class="wx-hand-keep" aria-hidden="true">纸</div>`}
    ${infoOpen && html`<div class="wx-info-mask" onClick=${() => setInfoOpen(false)}>
      <div class="wx-info" onClick=${(e) => e.stopPropagation()}>
        <div class="wx-info-head">聊天信息</div>
        ${avatarFailed ? html`<div class="wx-info-avatar">${emoji}</div>`
          : html`<img class="wx-info-avatar" src=${personaPicture} alt="" onError=${() => setAvatarFailed(true)} />`}
        <div class="wx-info-name">${personaName}</div>
        <div class="wx-info-status">${(status && status.text) || '…'}</div>
        <button class="wx-info-clear" onClick=${clearChat}>清空聊天记录</button>
      </div></div>`}
  </div>`;
}
