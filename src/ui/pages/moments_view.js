// The moments tab: her feed and the user's own, newest first, paged by ten,
// with person feeds, likes and comments in place, and the dialog for a post.
import './moments.css';
import { html, useEffect, useRef, useState } from '../lib/ui.js';
import { invoke, subscribe } from '../lib/shell.js';
import { ClickableImage, ImageViewer, UserAvatar, personaPortraitPath } from '../lib/widgets.js';
import { friendlyError } from './settings_view.js';

export const MOMENTS_PAGE_SIZE = 10;
const POLL_MS = 15000;
const MAX_PICTURES = 9;
// The native side refuses longer posts and comments.
export const MAX_MOMENT_CHARS = 2000;
export const MAX_COMMENT_CHARS = 1000;
const nowSecs = () => Date.now() / 1000;

export function relativeTimeLabel(secs) {
  const age = Math.floor(nowSecs() - secs);
  if (age < 60) return '刚刚';
  if (age < 3600) return `${Math.floor(age / 60)} 分钟前`;
  if (age < 86400) return `${Math.floor(age / 3600)} 小时前`;
  return `${Math.floor(age / 86400)} 天前`;
}

const midnight = (d) => new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();

export function momentDayLabel(secs) {
  const then = new Date(secs * 1000);
  const today = new Date();
  const days = Math.round((midnight(today) - midnight(then)) / 86400000);
  if (days <= 0) return '今天';
  if (days === 1) return '昨天';
  const md = `${then.getMonth() + 1}月${then.getDate()}日`;
  return then.getFullYear() === today.getFullYear() ? md : `${then.getFullYear()}年${md}`;
}

export function readAsDataUrl(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(reader.result);
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(file);
  });
}

const fileBytes = (file) => file.arrayBuffer().then((buf) => Array.from(new Uint8Array(buf)));
const isLiked = (m) => Array.isArray(m.likers) && m.likers.some((l) => l.pid === 'user');
const commentAuthor = (c) => (c.author === 'user' ? '我' : c.author);
// Names that lead to no feed of their own.
const opensFeed = (pid) => !!pid && pid !== 'companion';

function Paw({ size, cls }) {
  return html`<span class=${'mo-ava mo-ava-none' + (cls ? ' ' + cls : '')}
    style=${{ width: size + 'px', height: size + 'px', fontSize: Math.round(size / 2) + 'px' }}>🐾</span>`;
}

export function MomentAvatar({ pid, size = 40, cls, userAvatar }) {
  const [fetched, setFetched] = useState(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    setFetched(null);
    if (!pid || pid === 'user') return undefined;
    let live = true;
    const load = () => invoke('get_persona_avatar', { personaId: pid })
      .then((url) => { if (live) setFetched(url || null); })
      .catch(() => {});
    load();
    const off = subscribe('persona-avatar-changed', (p) => { if (p && p.persona_id === pid) load(); });
    return () => {
      live = false;
      off();
    };
  }, [pid]);
  const style = { width: size + 'px', height: size + 'px' };
  if (pid === 'user') {
    return html`<span class=${'mo-ava' + (cls ? ' ' + cls : '')} style=${style}>
      <${UserAvatar} src=${userAvatar} cls="mo-ava-img" fallbackCls="mo-ava-img mo-ava-me" /></span>`;
  }
  if (!pid || failed) return html`<${Paw} size=${size} cls=${cls} />`;
  return html`<img class=${'mo-ava' + (cls ? ' ' + cls : '')} style=${style} src=${fetched || personaPortraitPath(pid)}
    alt="" draggable="false" onError=${() => setFailed(true)} />`;
}

export function gridClass(count) {
  if (count <= 1) return 'mo-grid-1';
  if (count === 2) return 'mo-grid-2';
  if (count === 3) return 'mo-grid-3';
  if (count === 4) return 'mo-grid-4';
  return 'mo-grid-many';
}

export function MomentImages({ id, count, onOpen }) {
  const [urls, setUrls] = useState([]);
  useEffect(() => {
    let live = true;
    invoke('moment_images', { id })
      .then((list) => { if (live && Array.isArray(list)) setUrls(list); })
      .catch(() => {});
    return () => { live = false; };
  }, [id]);
  if (!urls.length) return null;
  return html`<div class=${'mo-grid ' + gridClass(count)}>
    ${urls.map((src, i) => html`<div class="mo-cell" key=${i}><${ClickableImage} src=${src} cls="mo-img" onOpen=${onOpen} /></div>`)}
  </div>`;
}

const VISIBILITY = [['public', '公开'], ['selected', '指定人可见'], ['to_user', '仅自己可见']];

export function MomentComposer({ userAvatar, onClose, onPosted }) {
  const [text, setText] = useState('');
  const [pictures, setPictures] = useState([]);
  const [visibility, setVisibility] = useState('public');
  const [people, setPeople] = useState([]);
  const [ticked, setTicked] = useState([]);
  const [posting, setPosting] = useState(false);
  const [refusal, setRefusal] = useState(null);
  const picker = useRef(null);
  const area = useRef(null);
  const held = useRef(0);
  const live = useRef(true);
  held.current = pictures.length;

  useEffect(() => {
    if (area.current) area.current.focus();
    invoke('list_builtin_personas')
      .then((list) => { if (live.current && Array.isArray(list)) setPeople(list); })
      .catch(() => {});
    return () => { live.current = false; };
  }, []);

  const pick = (e) => {
    const files = Array.from(e.target.files || []).filter((f) => !f.type || f.type.startsWith('image/'));
    e.target.value = '';
    const taken = files.slice(0, Math.max(0, MAX_PICTURES - held.current));
    held.current += taken.length;
    Promise.all(taken.map((file) => Promise.all([fileBytes(file), readAsDataUrl(file)])
      .then(([bytes, url]) => ({ bytes, url }), () => null)))
      .then((read) => {
        if (!live.current) return;
        setPictures((ps) => [...ps, ...read.filter(Boolean)].slice(0, MAX_PICTURES));
      });
  };
  const toggle = (id) => setTicked((ts) => (ts.includes(id) ? ts.filter((t) => t !== id) : [...ts, id]));
  const content = text.trim();
  const blocked = posting || (!content && pictures.length === 0) || (visibility === 'selected' && ticked.length === 0);
  const post = () => {
    if (blocked) return;
    setPosting(true);
    setRefusal(null);
    invoke('post_user_moment', {
      content, visibility, visibleTo: visibility === 'selected' ? ticked : [], images: pictures.map((p) => p.bytes),
    })
      .then(() => {
        if (!live.current) return;
        onClose();
        onPosted();
      })
      .catch((e) => {
        if (!live.current) return;
        setPosting(false);
        // A post of pictures alone is refused for its empty text: say so.
        if (!content) setRefusal(friendlyError(e, '发表失败，稍后再试'));
      });
  };

  return html`<div class="mo-mask" onClick=${onClose}>
    <div class="mo-compose" onClick=${(e) => e.stopPropagation()}>
      <div class="mo-compose-head"><span class="mo-compose-title">发表动态</span>
        <button class="mo-compose-close" title="关闭" onClick=${onClose}>×</button></div>
      <div class="mo-compose-me"><${MomentAvatar} pid="user" size=${32} userAvatar=${userAvatar} /><span>我</span></div>
      <textarea ref=${area} class="mo-compose-text" rows="4" placeholder="分享此刻的想法…"
        maxlength=${MAX_MOMENT_CHARS} value=${text}
        onInput=${(e) => setText(e.target.value)}></textarea>
      ${pictures.length > 0 && html`<div class="mo-compose-pics">
        ${pictures.map((p, i) => html`<div class="mo-compose-pic" key=${p.url + i}><img src=${p.url} alt="" />
          <button class="mo-compose-pic-del" title="移除" onClick=${() => setPictures((ps) => ps.filter((_, j) => j !== i))}>×</button></div>`)}
        ${pictures.length < MAX_PICTURES && html`<button class="mo-compose-add" title="添加图片" onClick=${() => picker.current.click()}>+</button>`}
      </div>`}
      <div class="mo-compose-vis"><span>谁可以看</span>
        ${VISIBILITY.map(([value, label]) => html`<label class=${'mo-vis' + (visibility === value ? ' on' : '')}>
          <input type="radio" name="mo-vis" checked=${visibility === value} onChange=${() => setVisibility(value)} />${label}</label>`)}
      </div>
      ${visibility === 'selected' && html`<div class="mo-viewers">
        ${people.map((p) => html`<label class="mo-viewer" key=${p.id}>
          <input type="checkbox" checked=${ticked.includes(p.id)} onChange=${() => toggle(p.id)} />
          <${MomentAvatar} pid=${p.id} size=${26} />
          <span class="mo-viewer-name">${p.label}</span><span class="mo-viewer-tag">${p.tag}</span></label>`)}
        ${ticked.length === 0 && html`<div class="mo-viewers-hint">勾选 TA 们可以看到这条动态</div>`}
      </div>`}
      ${refusal && html`<div class="mo-compose-error">${refusal}</div>`}
      <div class="mo-compose-actions">
        <button class="mo-compose-pick" onClick=${() => picker.current.click()}>添加图片</button>
        <span class="mo-compose-spacer"></span>
        <button class="mo-compose-cancel" onClick=${onClose}>取消</button>
        <button class="mo-compose-post" disabled=${blocked} onClick=${post}>${posting ? '发表中…' : '发表'}</button>
      </div>
      <input ref=${picker} type="file" accept="image/*" multiple hidden onChange=${pick} />
    </div>
  </div>`;
}

function MomentItem({ m, v }) {
  const liked = isLiked(m);
  const open = v.openId === m.id;
  const target = v.target && v.target.momentId === m.id ? v.target : null;
  const comments = Array.isArray(m.comments) ? m.comments : [];
  const likers = Array.isArray(m.likers) ? m.likers : [];
  const sending = v.sendingId === m.id;
  const who = (pid, name, cls) => html`<span class=${cls} onClick=${() => v.openFeed(pid, name)}>${name}</span>`;
  return html`<div class=${'mo-item' + (open ? ' mo-open' : '')}>
    <button class="mo-ava-btn" title="进 TA 的朋友圈" onClick=${() => v.openFeed(m.persona_id, m.author)}>
      <${MomentAvatar} pid=${m.persona_id} userAvatar=${v.userAvatar} /></button>
    <div class="mo-main">
      ${who(m.persona_id, m.author, 'mo-name')}
      ${m.content && html`<div class="mo-content">${m.content}</div>`}
      ${m.has_image && html`<${MomentImages} id=${m.id} count=${m.image_count} onOpen=${v.view} />`}
      <div class="mo-meta"><span class="mo-time">${relativeTimeLabel(m.created_at)}</span>
        ${m.visibility === 'to_user' && html`<span class="mo-private">仅你可见</span>`}
        ${m.visibility === 'selected' && html`<span class="mo-private">指定人可见</span>`}
        <span class="mo-meta-spacer"></span>
        <span class="mo-ops">
          <button class=${'mo-op mo-like' + (liked ? ' on' : '')} onClick=${() => v.like(m)}>${liked ? '已赞' : '赞'}</button>
          <button class="mo-op mo-comment" onClick=${() => v.reply(m, '', m.author)}>评论</button>
          ${m.persona_id === 'user' && html`<button class="mo-del" onClick=${() => v.remove(m)}>${v.deletingId === m.id ? '…' : '删除'}</button>`}
        </span></div>
      ${(likers.length > 0 || comments.length > 0) && html`<div class="mo-panel">
        ${likers.length > 0 && html`<div class="mo-likes"><span class="mo-heart">❤</span> ${likers.map((l, i) => html`${i > 0 && '、'}${
          who(l.pid, l.pid === 'user' ? '我' : l.name, 'mo-liker')}`)}</div>`}
        ${likers.length > 0 && comments.length > 0 && html`<div class="mo-divider"></div>`}
        ${comments.map((c, i) => html`<div class="mo-cmt" key=${i}>
          ${who(c.author_pid, commentAuthor(c), 'mo-who')}${c.reply_to && html`<span class="mo-arrow">回复</span>${
            who(c.reply_to_pid, c.reply_to, 'mo-who')}`}<span class="mo-cmt-text">：${c.content}</span>
          <button class="mo-cmt-reply" onClick=${() => v.reply(m, c.author_pid, commentAuthor(c))}>回复</button></div>`)}
      </div>`}
      ${target && html`<div class="mo-replying">回复 ${target.targetName}
        <button class="mo-replying-clear" title="取消回复" onClick=${() => v.clearTarget()}>×</button></div>`}
      <div class="mo-inputrow">
        <input class="mo-input" ref=${(el) => v.inputs.set(m.id, el)} value=${v.texts[m.id] || ''}
          maxlength=${MAX_COMMENT_CHARS} placeholder=${target ? `回复 ${target.targetName}…` : '评论…'}
          onInput=${(e) => v.setText(m.id, e.target.value)}
          onKeyDown=${(e) => { if (e.key === 'Enter' && !e.isComposing) { e.preventDefault(); v.send(m); } }} />
        <button class="mo-send" disabled=${sending} onClick=${() => v.send(m)}>${sending ? '…' : '发送'}</button>
      </div>
    </div>
  </div>`;
}

export function MomentsView({ name, userAvatar, personaId }) {
  const [moments, setMoments] = useState([]);
  const [hasMore, setHasMore] = useState(false);
  const [loadingMore, setLoadingMore] = useState(false);
  const [person, setPerson] = useState(null);
  const [cover, setCover] = useState(null);
  const [target, setTarget] = useState(null);
  const [texts, setTexts] = useState({});
  const [sendingId, setSendingId] = useState(null);
  const [deletingId, setDeletingId] = useState(null);
  const [openId, setOpenId] = useState(null);
  const [composing, setComposing] = useState(false);
  const [viewing, setViewing] = useState(null);
  const [focusTurn, setFocusTurn] = useState(0);
  const cursor = useRef(null);
  const feed = useRef(null);
  const coverPicker = useRef(null);
  const inputs = useRef(new Map());
  // Read by timers and events at the time they fire.
  const current = useRef({});
  current.current = { moments, person, loadingMore, hasMore, sendingId, deletingId, texts, target };
  // Each feed change starts a new generation: pages of an older one are dropped.
  const generation = useRef(0);
  const live = useRef(true);

  const loadPage = (append) => {
    const gen = generation.current;
    const author = current.current.person ? current.current.person.pid : null;
    return invoke('get_moments', { limit: MOMENTS_PAGE_SIZE, beforeId: append ? cursor.current : null, author })
      .then((list) => (Array.isArray(list) ? list : []), () => [])
      .then((page) => {
        if (!live.current || gen !== generation.current) return;
        setMoments((ms) => (append ? [...ms, ...page] : page));
        if (page.length) cursor.current = page[page.length - 1].id;
        setHasMore(page.length >= MOMENTS_PAGE_SIZE);
      });
  };

  useEffect(() => {
    invoke('get_user_cover').then((url) => { if (live.current && url) setCover(url); }).catch(() => {});
    const ours = (p) => !p || typeof p !== 'object' || !p.persona_id || !personaId || p.persona_id === personaId;
    const off = subscribe('moments-updated', (p) => {
      if (!ours(p)) return;
      generation.current += 1;
      loadPage(false);
    });
    return () => {
      live.current = false;
      off();
    };
  }, []);

  useEffect(() => {
    generation.current += 1;
    if (person) {
      setMoments([]);
      cursor.current = null;
      setHasMore(false);
      loadPage(false);
      return undefined;
    }
    loadPage(false);
    const timer = setInterval(() => {
      const gen = generation.current;
      invoke('get_moments', { limit: 5 }).then((list) => {
        if (!live.current || gen !== generation.current || !Array.isArray(list) || !list.length) return;
        setMoments((ms) => {
          if (!ms.length) return list;
          const first = ms[0].id;
          const newer = list.filter((m) => m.id > first);
          return newer.length ? [...newer, ...ms] : ms;
        });
      }).catch(() => {});
    }, POLL_MS);
    return () => clearInterval(timer);
  }, [person]);

  useEffect(() => {
    if (openId === null) return;
    const el = inputs.current.get(openId);
    if (el) el.focus();
  }, [openId, focusTurn]);

  const openFeed = (pid, shown) => {
    if (!opensFeed(pid)) return;
    setPerson({ pid, name: pid === 'user' ? '我' : shown });
    setTarget(null);
    setOpenId(null);
    if (feed.current) feed.current.scrollTop = 0;
  };
  const loadMore = () => {
    const { loadingMore: busy, hasMore: more } = current.current;
    if (busy || !more) return;
    setLoadingMore(true);
    loadPage(true).finally(() => { if (live.current) setLoadingMore(false); });
  };
  const changeCover = (e) => {
    const file = e.target.files && e.target.files[0];
    e.target.value = '';
    if (!file) return;
    fileBytes(file)
      .then((data) => invoke('save_user_cover', { data }))
      .then(() => readAsDataUrl(file))
      .then((url) => { if (live.current) setCover(url); })
      .catch(() => {});
  };
  const patch = (id, change) => setMoments((ms) => ms.map((m) => (m.id === id ? { ...m, ...change(m) } : m)));
  const like = (m) => {
    const liked = isLiked(m);
    invoke(liked ? 'unlike_moment' : 'like_moment', { id: m.id })
      .then(() => {
        if (!live.current) return;
        patch(m.id, (cur) => {
          const likers = Array.isArray(cur.likers) ? cur.likers : [];
          const count = Number(cur.likes) || 0;
          return liked
            ? { likes: Math.max(0, count - 1), likers: likers.filter((l) => l.pid !== 'user') }
            : { likes: count + 1, likers: [...likers, { pid: 'user', name: '我' }] };
        });
      })
      .catch(() => {});
  };
  const reply = (m, targetPid, targetName) => {
    setTarget({ momentId: m.id, targetPid: targetPid || '', targetName: targetPid ? targetName : m.author });
    setOpenId(m.id);
    setFocusTurn((n) => n + 1);
  };
  const send = (m) => {
    const { texts: ts, sendingId: busy, target: t } = current.current;
    const text = (ts[m.id] || '').trim();
    if (!text || busy === m.id) return;
    const mine = t && t.momentId === m.id;
    setSendingId(m.id);
    invoke('comment_on_moment', { id: m.id, text, replyTo: mine ? t.targetPid : null })
      .then((comments) => {
        if (!live.current) return;
        patch(m.id, () => ({ comments: Array.isArray(comments) ? comments : [] }));
        setTexts((all) => ({ ...all, [m.id]: '' }));
        setOpenId(null);
        setTarget((cur) => (cur && cur.momentId === m.id ? null : cur));
      })
      .catch(() => {})
      .finally(() => { if (live.current) setSendingId((cur) => (cur === m.id ? null : cur)); });
  };
  const remove = (m) => {
    if (current.current.deletingId === m.id) return;
    setDeletingId(m.id);
    invoke('delete_moment', { id: m.id })
      .then(() => { if (live.current) setMoments((ms) => ms.filter((x) => x.id !== m.id)); })
      .catch(() => {})
      .finally(() => { if (live.current) setDeletingId((cur) => (cur === m.id ? null : cur)); });
  };
  const posted = () => {
    generation.current += 1;
    if (current.current.person) setPerson(null);
    else loadPage(false);
  };

  const v = {
    openId, target, sendingId, deletingId, texts, userAvatar, inputs: inputs.current, openFeed, like, reply, send, remove,
    view: setViewing,
    clearTarget: () => setTarget(null),
    setText: (id, text) => setTexts((all) => ({ ...all, [id]: text })),
  };
  const rows = [];
  let day = null;
  for (const m of moments) {
    const label = momentDayLabel(m.created_at);
    if (label !== day) rows.push(html`<div class="mo-day" key=${'d' + m.id}>${label}</div>`);
    day = label;
    rows.push(html`<${MomentItem} key=${m.id} m=${m} v=${v} />`);
  }
  const coverStyle = cover ? { backgroundImage: `url("${cover}")` } : undefined;
  return html`<div class="mo-page">
    <div class="mo-feed" ref=${feed}>
      <div class=${'mo-cover' + (cover ? ' has-img' : '')} style=${coverStyle}>
        ${person
          ? html`<button class="mo-cover-back" onClick=${() => setPerson(null)}>← 返回</button>
              <div class="mo-cover-id"><${MomentAvatar} pid=${person.pid} size=${56} cls="mo-cover-ava" userAvatar=${userAvatar} />
                <div><div class="mo-cover-name">${person.name}</div><div class="mo-cover-sub">${person.name} 的朋友圈</div></div></div>`
          : html`<button class="mo-cover-edit" onClick=${() => coverPicker.current.click()}>更换封面</button>
              <button class="mo-cover-post" onClick=${() => setComposing(true)}>发表动态</button>
              <input ref=${coverPicker} type="file" accept="image/*" hidden onChange=${changeCover} />
              <div class="mo-cover-id"><${MomentAvatar} pid="user" size=${56} cls="mo-cover-ava" userAvatar=${userAvatar} />
                <div><div class="mo-cover-name">我</div><div class="mo-cover-sub">我的朋友圈</div></div></div>`}
      </div>
      ${moments.length === 0
        ? html`<div class="mo-empty"><div>🌱 ${person ? 'TA 还没有动态' : '还没有动态'}</div>
            <div class="mo-empty-sub">${person ? `${person.name} 刚住进来，正在安顿，待会儿发第一条动态。`
              : `${name} 刚住进来，正在安顿，待会儿发第一条动态。你也可以先发一条。`}</div></div>`
        : rows}
      ${hasMore && html`<button class="mo-more" disabled=${loadingMore} onClick=${loadMore}>${loadingMore ? '加载中…' : '加载更多'}</button>`}
    </div>
    ${composing && html`<${MomentComposer} userAvatar=${userAvatar} onClose=${() => setComposing(false)} onPosted=${posted} />`}
    <${ImageViewer} src=${viewing} onClose=${() => setViewing(null)} />
  </div>`;
}
