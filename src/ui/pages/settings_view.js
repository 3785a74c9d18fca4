// The settings: launch at login, music and activity sounds, the wipe of all
// shared history, and the about page with automatic updates.
import './settings.css';
import { html, useEffect, useRef, useState } from '../lib/ui.js';
import { appVersion, invoke } from '../lib/shell.js';
import { loadBgmConfig, loadFoleyConfig, saveBgmConfig, saveFoleyConfig } from '../lib/sound_config.js';

const WIPE_ARMED_MS = 3000;
const UPDATE_POLL_MS = 2000;
const UNAVAILABLE = 'unavailable';
// Addresses and raw transport texts (ours come from curl) never reach the user.
const TRANSPORT_WORDS = ['error sending request', 'connection', 'timed out', 'os error', 'dns', 'curl'];

export function friendlyError(error, fallback) {
  const text = typeof error === 'string' ? error.trim() : '';
  const lower = text.toLowerCase();
  if (!text || /https?:\/\//.test(lower) || TRANSPORT_WORDS.some((w) => lower.includes(w))) return fallback;
  return text;
}

const PHASES = new Set(['checking', 'downloading', 'ready', 'error']);
const phaseOf = (status) => (status && PHASES.has(status.phase) ? status.phase : 'idle');

export function updateStatusLine(status) {
  if (!status) return '读取中…';
  // A build with no update address: its checks could only fail.
  if (status.self_update === false) return '这个版本不会自己更新';
  if (!status.enabled) return '自动更新已关闭';
  const phase = phaseOf(status);
  if (phase === 'checking') return '正在检查更新…';
  if (phase === 'downloading') {
    const progress = Number(status.progress);
    return `正在下载新版本${status.version ? ` v${status.version}` : ''}…${progress ? ` ${progress}%` : ''}`;
  }
  if (phase === 'ready') return `新版本 v${status.version || ''} 已就绪，重启后生效`;
  if (phase === 'error') return '上次检查失败（网络），会自动重试';
  return status.last_check_at > 0 ? '已是最新版本' : '已开启，稍后自动检查';
}

function Switch({ on, label, disabled, onToggle }) {
  return html`<button class=${'st-switch' + (on ? ' on' : '')} role="switch" aria-checked=${on ? 'true' : 'false'}
    aria-label=${label} disabled=${disabled} onClick=${onToggle}><span class="st-switch-dot"></span></button>`;
}

function Cell({ label, hint, control, last, children, cls }) {
  return html`<div class=${['st-cell', last && 'last', cls].filter(Boolean).join(' ')}>
    <div class="st-bgm-row"><div class="st-cell-label">${label}</div>${control}</div>
    ${children}
    ${hint && html`<div class="st-hint">${hint}</div>`}
  </div>`;
}

function SoundCell({ label, name, hint, config, save, last }) {
  const change = (patch) => save({ ...config, ...patch });
  return html`<${Cell} label=${label} hint=${hint} last=${last}
    control=${html`<${Switch} on=${config.enabled} label=${name + '开关'} onToggle=${() => change({ enabled: !config.enabled })} />`}>
    ${config.enabled && html`<input class="st-bgm-vol" type="range" min="0" max="1" step="0.01" aria-label=${name + '音量'}
      value=${config.volume} onInput=${(e) => change({ volume: Number(e.target.value) })} />`}
  </${Cell}>`;
}

function useGeneral() {
  const [autostart, setAutostart] = useState(UNAVAILABLE);
  const [bgm, setBgm] = useState(loadBgmConfig);
  const [foley, setFoley] = useState(loadFoleyConfig);
  const [armed, setArmed] = useState(false);
  const [wipeError, setWipeError] = useState(null);
  const armTimer = useRef(null);
  const live = useRef(true);

  useEffect(() => {
    invoke('autostart_get')
      .then((on) => { if (live.current && typeof on === 'boolean') setAutostart(on); })
      .catch(() => { if (live.current) setAutostart(UNAVAILABLE); });
    return () => {
      live.current = false;
      clearTimeout(armTimer.current);
    };
  }, []);

  const toggleAutostart = () => {
    if (autostart === UNAVAILABLE) return;
    const old = autostart;
    const wanted = !old;
    setAutostart(wanted);
    invoke('autostart_set', { enabled: wanted })
      .then(() => invoke('autostart_get').then((on) => {
        if (live.current && typeof on === 'boolean') setAutostart(on);
      }, () => {}))
      .catch(() => { if (live.current) setAutostart((now) => (now === wanted ? old : now)); });
  };
  const saveSound = (set, store) => (config) => {
    set(config);
    store(config);
  };
  const wipe = () => {
    clearTimeout(armTimer.current);
    if (!armed) {
      setArmed(true);
      setWipeError(null);
      armTimer.current = setTimeout(() => setArmed(false), WIPE_ARMED_MS);
      return;
    }
    setArmed(false);
    // On success the program restarts and this window goes with it.
    invoke('factory_reset').catch((e) => {
      if (live.current) setWipeError(friendlyError(e, '清除失败，稍后再试'));
    });
  };

  return { autostart, bgm, foley, armed, wipeError, toggleAutostart, wipe,
    saveBgm: saveSound(setBgm, saveBgmConfig), saveFoley: saveSound(setFoley, saveFoleyConfig) };
}

function GeneralPage({ g }) {
  const { autostart, bgm, foley, armed, wipeError, toggleAutostart, wipe } = g;
  const unavailable = autostart === UNAVAILABLE;
  return html`
    <div class="st-group-title">启动</div>
    <div class="st-card">
      <${Cell} label="开机自启动" last
        hint=${unavailable ? '暂不可用 · 这项能力还在准备中，晚些再来看看' : '打开电脑她就来 · 默认开启，也可在系统设置的登录项里管理'}
        control=${html`<${Switch} on=${autostart === true} label="开机自启动开关" disabled=${unavailable} onToggle=${toggleAutostart} />`} />
    </div>
    <div class="st-group-title">氛围</div>
    <div class="st-card">
      <${SoundCell} label="背景音乐" name="背景音乐" config=${bgm} save=${g.saveBgm}
        hint="治愈系 lofi 轮播 · 她发语音时会自动让路，她不在家（旅行）时音乐会停" />
      <${SoundCell} label="场景音效" name="场景音效" config=${foley} save=${g.saveFoley} last
        hint="她写字、炖汤、打字时你能听见 · 跟着她在做的事变 · 默认耳语级音量" />
    </div>
    <div class="st-group-title st-danger-group">数据</div>
    <div class="st-card">
      <${Cell} label="数据只存在这台电脑"
        hint="你们的聊天记录与记忆加密保存在本机，解锁用的钥匙也只绑在这台电脑上——换电脑或重装系统后旧记忆读不出来，暂不支持迁移" />
      <${Cell} label="清除所有数据" last cls="st-danger-cell"
        hint="删除全部聊天记录、记忆、朋友圈与日程（保留设置与角色选择），并重启应用——相当于清空相处经历重来。本机钥匙会一并销毁，清除后无法恢复"
        control=${html`<button class=${'st-wipe' + (armed ? ' armed' : '')} onClick=${wipe}>${armed ? '再点一次确认' : '清除并重启'}</button>`}>
        ${wipeError && html`<div class="st-error">${wipeError}</div>`}
      </${Cell}>
    </div>`;
}

function useUpdates() {
  const [status, setStatus] = useState(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const busyRef = useRef(false);
  const live = useRef(true);
  const known = status !== null;

  useEffect(() => {
    invoke('update_state_get').then((s) => { if (live.current && s) setStatus(s); }).catch(() => {});
    return () => { live.current = false; };
  }, []);
  useEffect(() => {
    if (!known) return undefined;
    const timer = setInterval(() => {
      invoke('update_state_get').then((s) => { if (live.current && s) setStatus(s); }).catch(() => {});
    }, UPDATE_POLL_MS);
    return () => clearInterval(timer);
  }, [known]);

  // One update action at a time; `keepBusy` holds the buttons through a restart.
  const act = (cmd, args, fallback, keepBusy) => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    setError(null);
    invoke(cmd, args)
      .then((answer) => {
        if (!live.current) return;
        if (answer && typeof answer === 'object') setStatus(answer);
        if (!keepBusy) {
          busyRef.current = false;
          setBusy(false);
        }
      })
      .catch((e) => {
        if (!live.current) return;
        setError(friendlyError(e, fallback));
        busyRef.current = false;
        setBusy(false);
      });
  };
  return { status, busy, error, act };
}

function AboutPage({ version, u }) {
  const { status, busy, error, act } = u;
  const phase = phaseOf(status);
  const enabled = !!(status && status.enabled);
  const updatable = !(status && status.self_update === false);
  return html`<div class="st-about">
    <img class="st-about-icon" src="/favicon.svg" alt="" draggable="false" />
    <div class="st-about-name">Orvane</div>
    <div class="st-about-en">Orvane</div>
    <div class="st-about-ver">版本 ${version}</div>
    <div class="st-card st-about-group">
      <${Cell} label="自动更新" hint="开启后自动检查并静默下载，下次启动自动应用新版本。"
        control=${html`<${Switch} on=${enabled && updatable} label="自动更新开关" disabled=${busy || !updatable}
          onToggle=${() => act('update_enabled_set', { on: !(status ? status.enabled : false) }, '设置失败，稍后再试')} />`} />
      <div class="st-cell last">
        <div class="st-cell-label">更新状态${phase === 'ready' && html`<span class="st-badge">待重启</span>`}</div>
        <div class="st-hint st-update-line">${updateStatusLine(status)}</div>
        <div class="st-btn-row">
          <button class="st-wx-btn" disabled=${busy || !enabled || !updatable}
            onClick=${() => act('update_check_now', undefined, '检查更新失败，请检查网络后重试')}>
            ${phase === 'checking' ? '检查中…' : '立即检查'}</button>
          ${phase === 'ready' && html`<button class="st-wx-btn" disabled=${busy}
            onClick=${() => act('update_install_now', undefined, '应用更新失败，稍后再试', true)}>立即重启应用</button>`}
        </div>
        ${error && html`<div class="st-error">${error}</div>`}
      </div>
    </div>
    <div class="st-about-slogan">无论多忙，也无论多晚，都有人陪你。</div>
  </div>`;
}

const PAGES = { general: '通用', about: '关于Orvane' };

export function SettingsView({ onClose }) {
  const [page, setPage] = useState('general');
  const [version, setVersion] = useState('0.1.0');
  const general = useGeneral();
  const updates = useUpdates();
  useEffect(() => {
    let live = true;
    appVersion().then((v) => { if (live && typeof v === 'string' && v) setVersion(v); }).catch(() => {});
    return () => { live = false; };
  }, []);
  return html`<div class="st-app">
    <div class="st-nav">
      <button class="st-back" title="返回" onClick=${onClose}>‹</button>
      ${Object.entries(PAGES).map(([key, name]) => html`<button class=${'st-nav-item' + (page === key ? ' on' : '')}
        onClick=${() => setPage(key)}>${name}</button>`)}
    </div>
    <div class="st-main">
      <div class="st-main-header">${PAGES[page]}</div>
      <div class="st-body">${page === 'general' ? html`<${GeneralPage} g=${general} />` : html`<${AboutPage} version=${version} u=${updates} />`}</div>
    </div>
  </div>`;
}
