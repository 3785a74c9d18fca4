// The chat window of chat.html: its frame's window-wide duties, the chat
// view's list and actions, and the composer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { answer, calls, fire, open, scrollTo, setFocus, settle, windowOps } from './harness.mjs';

const NOW = new Date('2026-06-10T12:00:00').getTime() / 1000;
const PERSONA = { id: 'dazi_xiaoman', name: '小满' };
const item = (id, role, content, extra = {}) => ({ id, role, content, has_image: false, ts: NOW - 3600, kind: 'text', extra: null, ...extra });

async function openChat(answers = {}) {
  const page = await open('/chat.html', {
    time: NOW * 1000,
    ready: '.wx-app',
    answers: {
      get_persona: { value: PERSONA },
      get_history: { value: { items: [item(1, 'assistant', '早呀')], has_more: false } },
      ...answers,
    },
  });
  await settle(page);
  return page;
}
const say = (page, payload) => fire(page, 'companion-say', { kind: 'message', text: '在吗', persona_id: PERSONA.id, ...payload });
const beeps = (page) => page.evaluate(() => window.__beeps);
const unreadDot = (page) => page.locator('.wx-rail-btn[title="聊天"] .wx-rail-dot').count();
const bubbles = (page) => page.locator('.wx-msg .wx-bubble').allInnerTexts();
const notices = (page) => page.locator('.wx-notice').allInnerTexts();

test('new messages: unread count, one beep in three seconds, attention only when unfocused', async () => {
  // Three messages within one second while the window is in the background.
  let page = await openChat();
  await setFocus(page, false);
  for (let i = 0; i < 3; i++) {
    await say(page, { msg_id: 100 + i });
    await page.clock.runFor(300);
  }
  assert.equal(await beeps(page), 1);
  assert.equal((await windowOps(page, 'request_attention')).length, 3);
  assert.equal(await unreadDot(page), 0, 'the chat tab is shown');
  await page.close();

  const cases = [
    { what: 'chat tab, focused', tab: null, beep: 0, unread: false },
    { what: 'notes tab, focused', tab: '纸条', beep: 1, unread: true },
    // The tab is still chat: no count, no beep, though the viewing state is off.
    { what: 'settings over the chat tab', tab: '设置', beep: 0, unread: false },
  ];
  for (const c of cases) {
    page = await openChat();
    if (c.tab) await page.locator(`button[title="${c.tab}"]`).click();
    await settle(page);
    await say(page, { msg_id: 7 });
    await settle(page);
    assert.equal(await beeps(page), c.beep, c.what);
    assert.equal((await windowOps(page, 'request_attention')).length, 0, c.what);
    if (c.tab !== '设置') assert.equal(await unreadDot(page), c.unread ? 1 : 0, c.what);
    if (c.unread) {
      await page.locator('button[title="聊天"]').click();
      assert.equal(await unreadDot(page), 0, 'selecting the chat tab clears the count');
    }
    // A spoken line is no chat message.
    await fire(page, 'companion-say', { kind: 'say', text: '嗯', msg_id: 8 });
    await page.clock.runFor(4000);
    assert.equal(await beeps(page), c.beep, c.what);
    await page.close();
  }
});

test('a tab switch reports set_chat_viewing false once, and true once on coming back', async () => {
  const page = await openChat();
  const viewing = async () => (await calls(page, 'set_chat_viewing')).map((m) => m.args.viewing);
  assert.deepEqual(await viewing(), [true]);
  await page.locator('button[title="纸条"]').click();
  await settle(page);
  assert.deepEqual(await viewing(), [true, false]);
  await page.locator('button[title="朋友圈"]').click();
  await settle(page);
  assert.match(await page.locator('.wx-body').innerText(), /我的朋友圈/);
  await page.locator('button[title="聊天"]').click();
  await settle(page);
  assert.deepEqual(await viewing(), [true, false, true]);
  await setFocus(page, false);
  assert.deepEqual(await viewing(), [true, false, true, false]);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('an empty history shows the greeting, a failed greeting the notice, and the frame is ready once', async () => {
  const cases = [
    { history: { value: { items: [], has_more: true } }, greeting: { value: '今天过得怎么样？' }, bubble: '今天过得怎么样？' },
    { history: { value: { items: [item(3, 'user', '纸条', { kind: 'note' })], has_more: true } }, greeting: { value: '嗨' }, bubble: '嗨' },
    { history: { error: 'db' }, greeting: { error: 'offline' }, notice: '网络不太顺，开场白没发出来，先跟她打个招呼吧～' },
  ];
  for (const c of cases) {
    const page = await openChat({ get_history: c.history, get_greeting: c.greeting });
    assert.deepEqual(await bubbles(page), c.bubble ? [c.bubble] : []);
    assert.deepEqual(await notices(page), c.notice ? [c.notice] : []);
    assert.equal((await calls(page, 'chat_window_ready')).length, 1);
    await page.close();
  }
});

test('a notice with an id stands once, a newer one in its place, until it is cleared; others stay', async () => {
  const page = await openChat();
  await fire(page, 'app-notice', { kind: 'offline', id: 'gateway-unreachable', text: '连不上网关 A' });
  await fire(page, 'app-notice', { kind: 'warn', text: '额度不足了' });
  await fire(page, 'app-notice', { kind: 'offline', id: 'gateway-unreachable', text: '连不上网关 B' });
  await settle(page);
  assert.deepEqual(await notices(page), ['额度不足了', '连不上网关 B']);
  await fire(page, 'app-notice-clear', { id: 'other' });
  await fire(page, 'app-notice-clear', { id: 'gateway-unreachable' });
  await settle(page);
  assert.deepEqual(await notices(page), ['额度不足了']);
  await page.close();
});

test('a notice that comes while the history is on its way stays under it', async () => {
  // The history's answer waits for the test, as a long one on a busy machine keeps the page waiting.
  const holdHistory = `{
    const channel = window.webkit.messageHandlers.orvane;
    const post = channel.postMessage.bind(channel);
    let release;
    const released = new Promise((r) => { release = r; });
    window.__releaseHistory = () => release();
    channel.postMessage = (raw) => (JSON.parse(raw).cmd === 'get_history' ? released.then(() => post(raw)) : post(raw));
  }`;
  const page = await open('/chat.html', {
    time: NOW * 1000,
    ready: '.wx-app',
    init: holdHistory,
    answers: { get_persona: { value: PERSONA }, get_history: { value: { items: [item(1, 'assistant', '早呀')], has_more: false } } },
  });
  await settle(page);
  await fire(page, 'app-notice', { kind: 'offline', id: 'gateway-unreachable', text: '连不上网关 A' });
  await settle(page);
  await page.evaluate(() => window.__releaseHistory());
  await settle(page);
  assert.deepEqual(await bubbles(page), ['早呀']);
  assert.deepEqual(await notices(page), ['连不上网关 A']);
  await page.close();
});

test('an older page goes in front and keeps the message under the eye in place; an empty page ends paging', async () => {
  const page1 = Array.from({ length: 20 }, (_, i) => item(101 + i, i % 2 ? 'user' : 'assistant', `第${101 + i}条`));
  const page0 = Array.from({ length: 20 }, (_, i) => item(81 + i, 'assistant', `第${81 + i}条`));
  const page = await openChat({
    get_history: [{ value: { items: page1, has_more: true } }, { value: { items: page0, has_more: true } }, { value: { items: [], has_more: false } }],
  });
  const list = page.locator('.wx-messages');
  const anchor = page.locator('.wx-bubble', { hasText: '第101条' });
  // A face that arrives late would move every line between the two readings,
  // and a row still sliding in (its entry animation) is drawn 6 px low.
  await page.evaluate(() => document.fonts.ready.then(() => true));
  await page.evaluate(() => document.getAnimations().forEach((a) => a.finish()));
  // Where the anchor will be once the list is scrolled to 60.
  const before = (await anchor.boundingBox()).y + (await list.evaluate((el) => el.scrollTop)) - 60;
  await scrollTo(list, 60);
  await settle(page);
  const sent = await calls(page, 'get_history');
  assert.deepEqual(sent[1].args, { personaId: PERSONA.id, beforeId: 101, limit: 20 });
  assert.equal(await page.locator('.wx-bubble', { hasText: '第81条' }).count(), 1);
  const after = (await anchor.boundingBox()).y;
  // Within a few pixels: line boxes of fractional height round when the page is put back.
  assert.ok(Math.abs(after - before) < 4, `the anchor stayed in place (${before} → ${after})`);
  await scrollTo(list, 0);
  await settle(page);
  await scrollTo(list, 10);
  await settle(page);
  assert.equal((await calls(page, 'get_history')).length, 3, 'no page after an empty one');
  await page.close();
});

test('the context menu offers per kind; recall only for own stored messages within 120 seconds', async () => {
  const items = [
    item(1, 'user', '刚说的', { ts: NOW - 100 }),
    item(2, 'user', '早说的', { ts: NOW - 121 }),
    item(3, 'assistant', '她说的', { ts: NOW - 50 }),
    item(4, 'user', '红包', { ts: NOW - 40, kind: 'redpacket', extra: '{"from":"user","amount":5}' }),
    item(5, 'user', '你拍了拍小满', { ts: NOW - 30, kind: 'pat' }),
    item(6, 'user', '你撤回了一条消息', { ts: NOW - 20, kind: 'recall' }),
  ];
  const page = await openChat({ get_history: { value: { items, has_more: false } }, chat: { error: 'offline' } });
  const menuFor = async (locator) => {
    await locator.click({ button: 'right' });
    // The outside-click listener is attached by an effect, which runs on the page's clock.
    await settle(page);
    const labels = await page.locator('.wx-ctx .wx-ctx-item').allInnerTexts();
    await page.mouse.click(5, 5);
    await settle(page);
    return labels;
  };
  const row = (text) => page.locator('.wx-msg', { hasText: text }).first();
  const cases = [
    [row('刚说的'), ['复制', '引用', '删除', '撤回']],
    [row('早说的'), ['复制', '引用', '删除']],
    [row('她说的'), ['复制', '引用', '删除']],
    [page.locator('.wx-redpacket'), ['引用', '删除', '撤回']],
    [page.locator('.wx-pat', { hasText: '拍了拍' }), ['引用', '删除']],
    [page.locator('.wx-pat', { hasText: '撤回' }), ['引用', '删除']],
  ];
  for (const [locator, want] of cases) assert.deepEqual(await menuFor(locator), want);

  // A failed send is never recalled; a recall replaces the message in place.
  await page.locator('textarea').fill('发不出去');
  await page.keyboard.press('Enter');
  await settle(page);
  assert.equal(await page.locator('.wx-fail[title="发送失败，点击重发"]').count(), 1);
  assert.deepEqual(await menuFor(row('发不出去')), ['复制', '引用', '删除']);
  await row('刚说的').click({ button: 'right' });
  await page.locator('.wx-ctx-item', { hasText: '撤回' }).click();
  await settle(page);
  assert.deepEqual((await calls(page, 'recall_message')).map((m) => m.args), [{ personaId: PERSONA.id, id: 1 }]);
  assert.equal(await page.locator('.wx-pat', { hasText: '你撤回了一条消息' }).count(), 2);
  assert.equal(await row('刚说的').count(), 0);
  // A message listed 121 seconds ago is past the window once the menu is drawn.
  await page.locator('textarea').fill('现在说的');
  await answer(page, 'chat', { value: { user_id: 9, pending: true } });
  await page.keyboard.press('Enter');
  await settle(page);
  assert.ok((await menuFor(row('现在说的'))).includes('撤回'));
  await page.clock.runFor(121000);
  assert.ok(!(await menuFor(row('现在说的'))).includes('撤回'));
  await page.close();
});

test('a send while she blocks the user stays listed, marked, with the notice; a quote goes along once', async () => {
  const page = await openChat({ chat: { value: { rejected: true, reason: '冷战中' } } });
  await page.locator('.wx-msg', { hasText: '早呀' }).click({ button: 'right' });
  await page.locator('.wx-ctx-item', { hasText: '引用' }).click();
  assert.match(await page.locator('.wx-quotebar').innerText(), /小满：早呀/);
  await page.locator('textarea').fill('  理理我  ');
  await page.locator('.wx-send').click();
  await settle(page);
  const [sent] = await calls(page, 'chat');
  assert.deepEqual(sent.args, { message: '理理我', personaId: PERSONA.id, quote: { msg_id: 1, content: '早呀', role: 'assistant' } });
  assert.equal(await page.locator('.wx-quotebar').count(), 0);
  assert.equal(await page.locator('.wx-msg.self .wx-fail').getAttribute('title'), '消息已发出，但被对方拒收了');
  assert.deepEqual(await notices(page), ['消息已发出，但被对方拒收了']);
  assert.match(await page.locator('.wx-msg.self .wx-bubble').innerText(), /小满：早呀\s*理理我/);
  await page.close();
});

test('red packet amounts: 0 and a lone point and 200.01 are refused, 200 and empty are sent', async () => {
  const page = await openChat({ send_redpacket: { value: { id: 50, title: '红包', blessing: '请你喝奶茶', amount: 200 } } });
  const cases = [
    ['0', '金额不对哦，填个大于 0 的数～'],
    ['.', '金额不对哦，填个大于 0 的数～'],
    ['200.01', '单个红包金额不能超过 200 元'],
    ['200', 200],
    ['', null],
  ];
  for (const [amount, want] of cases) {
    await page.locator('button[title="更多（红包/照片/表情包…）"]').click();
    await page.locator('.wx-plus-item', { hasText: '红包' }).click();
    await page.locator('.wx-rp-amount input').fill(amount);
    await page.locator('.wx-rp-send').click();
    await settle(page);
    if (typeof want === 'string') {
      assert.equal(await page.locator('.wx-rp-hint.err').innerText(), want, amount);
      // The mask closes it and keeps what was typed.
      await page.locator('.wx-rp-mask').click({ position: { x: 5, y: 5 } });
    } else {
      assert.equal(await page.locator('.wx-rp-modal').count(), 0, amount);
      assert.equal((await calls(page, 'send_redpacket')).at(-1).args.amount, want, amount);
    }
  }
  assert.equal((await calls(page, 'send_redpacket')).length, 2);
  assert.equal(await page.locator('.wx-redpacket.self .wx-rp-foot').first().innerText(), '已发送');
  await page.close();
});

test('pasted files: a non-image and a picture over 10 MiB give their notices; 10 MiB is attached', async () => {
  const page = await openChat();
  const paste = (name, type, size) => page.locator('textarea').evaluate((el, [n, t, s]) => {
    const data = new DataTransfer();
    if (n) data.items.add(new File([new Uint8Array(s)], n, { type: t }));
    else data.setData('text/plain', 'hello');
    const event = new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true });
    el.dispatchEvent(event);
    return event.defaultPrevented;
  }, [name, type, size]);
  assert.equal(await paste(null), false, 'plain text pastes normally');
  assert.equal(await paste('a.txt', 'text/plain', 5), true);
  assert.equal(await paste('big.png', 'image/png', 10 * 1024 * 1024 + 1), true);
  await settle(page);
  assert.deepEqual(await notices(page), ['只能粘贴图片文件', '图片太大了（上限 10MB）']);
  assert.equal(await page.locator('.wx-image-draft').count(), 0);
  await paste('ok.png', 'image/png', 10 * 1024 * 1024);
  await settle(page);
  assert.equal(await page.locator('.wx-image-draft').count(), 1);
  assert.equal(await page.locator('textarea').getAttribute('placeholder'), '给图片配句话…');
  await page.close();
});

test('a sent picture\'s bubble shows the draft\'s own address until it is stored; the draft lets go of it', async () => {
  const page = await openChat({ send_image: 'hang' });
  await page.locator('textarea').evaluate((el) => {
    const data = new DataTransfer();
    data.items.add(new File([new Uint8Array(64)], 'p.png', { type: 'image/png' }));
    el.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
  });
  await settle(page);
  const draft = await page.evaluate(() => { window.__draft = document.querySelector('.wx-image-draft img'); return window.__draft.getAttribute('src'); });
  assert.match(draft, /^blob:/);
  await page.locator('textarea').press('Enter');
  await settle(page);
  assert.equal((await calls(page, 'send_image')).length, 1);
  assert.equal(await page.locator('.wx-image-draft').count(), 0);
  assert.equal(await page.locator('.wx-chatimg').getAttribute('src'), draft);
  assert.equal(await page.evaluate(() => window.__draft.getAttribute('src')), null);
  await page.close();
});

test('voice bubbles are 60 px plus 8 per second between 68 and 220, labelled in whole seconds', async () => {
  const voices = [[0.4, '1″', 68], [30, '30″', 220], [null, '', 68], [5, '5″', 100]];
  const items = voices.map(([dur], i) => item(10 + i, 'assistant', '', { kind: 'voice', extra: dur === null ? null : JSON.stringify({ dur }) }));
  const page = await openChat({ get_history: { value: { items, has_more: false } } });
  const got = await page.locator('.wx-voice').evaluateAll((els) => els.map((el) => [el.querySelector('.wx-voice-dur').textContent, el.getBoundingClientRect().width]));
  assert.deepEqual(got, voices.map(([, label, width]) => [label, width]));
  await page.close();
});

test('her messages are listed once by msg_id, only for this persona and only of kind "message"', async () => {
  const page = await openChat();
  const events = [
    { msg_id: 20, text: '第一句' },
    { msg_id: 20, text: '第一句' },
    { msg_id: 21, text: '别人', persona_id: 'dazi_anran' },
    { msg_id: 22, text: '说出口', kind: 'say' },
    { msg_id: 23, text: '' },
    { msg_id: 24, text: '没有人设', persona_id: '' },
    { msg_id: 1, text: '早呀' },
  ];
  for (const e of events) await say(page, e);
  await settle(page);
  assert.deepEqual(await bubbles(page), ['早呀', '第一句', '没有人设']);
  await page.close();
});

test('a long talk keeps its newest 120 bubbles while they are in view; scrolled up, the trimmed ones page back and stay until the bottom', async () => {
  const page = await openChat();
  // The native side's history, growing as she speaks.
  await page.evaluate((ts) => {
    const stored = (id) => ({ id, role: 'assistant', content: `第${id}条`, has_image: false, ts, kind: 'text', extra: null });
    window.__history = [stored(1)];
    window.__answers.get_history = (args) => {
      const older = window.__history.filter((i) => args.beforeId === undefined || i.id < args.beforeId);
      return { value: { items: older.slice(-args.limit), has_more: older.length > args.limit } };
    };
    for (let id = 2; id <= 180; id++) {
      window.__history.push(stored(id));
      window.__ORVANE__._dispatch('companion-say', { kind: 'message', text: `第${id}条`, msg_id: id, persona_id: 'dazi_xiaoman' });
    }
  }, NOW - 60);
  await settle(page);
  const shown = async () => page.locator('.wx-msg .wx-bubble').allInnerTexts();
  const idOf = (text) => Number(/第(\d+)条/.exec(text)[1]);
  // Trimmed to 120; the burst's scroll to the end may have paged one page back in.
  let texts = await shown();
  assert.ok([120, 140].includes(texts.length), `${texts.length} bubbles listed`);
  assert.equal(texts.at(-1), '第180条');
  const first = idOf(texts[0]);
  assert.equal(first, 181 - texts.length);

  const list = page.locator('.wx-messages');
  await scrollTo(list, 0);
  await settle(page);
  // (The live bubbles' own look-ups of their stored times ask for one each.)
  assert.equal((await calls(page, 'get_history')).filter((c) => c.args.limit === 20).at(-1).args.beforeId, first);
  texts = await shown();
  assert.deepEqual([texts.length, idOf(texts[0])], [181 - first + 20, first - 20]);
  // Read higher up, the list grows and nothing is trimmed from under the eye.
  await page.evaluate(() => {
    window.__ORVANE__._dispatch('companion-say', { kind: 'message', text: '第181条', msg_id: 181, persona_id: 'dazi_xiaoman' });
  });
  await settle(page);
  texts = await shown();
  assert.deepEqual([texts.length, idOf(texts[0]), texts.at(-1)], [182 - first + 20, first - 20, '第181条']);
  // One page more, then back at the bottom: the pages read drop again.
  await scrollTo(list, 0);
  await settle(page);
  assert.equal((await shown()).length, 182 - first + 40);
  await scrollTo(list, 1e6);
  await settle(page);
  texts = await shown();
  assert.deepEqual([texts.length, texts.at(-1)], [120, '第181条']);
  await page.close();
});

test('a live bubble sits under its stored time, as it does after a reload', async () => {
  const page = await openChat();
  // Stored a second after the user's message of 11:30, delivered at 12:00.
  const stored = NOW - 1800 + 1;
  await page.evaluate((ts) => {
    window.__answers.get_history = (args) => ({
      value: { items: args.beforeId === 31 ? [{ id: 30, role: 'assistant', content: '来啦', has_image: false, ts, kind: 'text', extra: null }] : [], has_more: true },
    });
  }, stored);
  await say(page, { msg_id: 30, text: '来啦' });
  await settle(page);
  assert.deepEqual((await calls(page, 'get_history')).at(-1).args, { personaId: PERSONA.id, beforeId: 31, limit: 1 });
  assert.deepEqual(await page.locator('.wx-time').allInnerTexts(), ['11:00', '11:30']);
  await page.close();
});

test('a stored picture shows narrowed in its bubble, to the window in the viewer, and is saved at full size', async () => {
  const page = await openChat({
    get_history: { value: { items: [item(3, 'assistant', '', { has_image: true, kind: 'image' })], has_more: false } },
    message_image: { value: '/images/a%20b.png' },
  });
  const bubble = page.locator('.wx-chatimg');
  assert.equal(await bubble.getAttribute('src'), '/thumbs/a%20b.png');
  await bubble.click();
  await settle(page);
  const shown = await page.locator('.img-lightbox img').getAttribute('src');
  const box = shown.match(/^\/fitted\/(\d+)x(\d+)\/a%20b\.png$/);
  assert.ok(box, shown);
  // The box holds what the viewer shows of the window (90 % by 88 %) in device pixels.
  const need = await page.evaluate(() => [innerWidth * 0.9 * devicePixelRatio, innerHeight * 0.88 * devicePixelRatio]);
  assert.ok(Number(box[1]) >= need[0] && Number(box[2]) >= need[1], `${shown} for ${need}`);
  await page.evaluate(() => {
    window.__saved = [];
    HTMLAnchorElement.prototype.click = function () { window.__saved.push([this.getAttribute('href'), this.download]); };
  });
  await page.locator('.img-lightbox img').click({ button: 'right' });
  await page.locator('.img-lightbox-menu button', { hasText: '保存图片' }).click();
  const saved = await page.evaluate(() => window.__saved);
  assert.equal(saved.length, 1);
  assert.equal(saved[0][0], '/images/a%20b.png');
  // Closed, the viewer's picture is gone with its address.
  const img = await page.evaluate(() => { window.__viewed = document.querySelector('.img-lightbox img'); return true; });
  assert.ok(img);
  await page.evaluate(() => document.querySelector('.img-lightbox').click());
  await settle(page);
  assert.equal(await page.locator('.img-lightbox').count(), 0);
  assert.equal(await page.evaluate(() => window.__viewed.getAttribute('src')), null);
  await page.close();
});

test('the typed draft survives a tab switch and goes once it is sent', async () => {
  const page = await openChat({ chat: { value: { user_id: 5, pending: true } } });
  await page.locator('textarea').fill('还没写完的话');
  for (const tab of ['纸条', '朋友圈']) {
    await page.locator(`button[title="${tab}"]`).click();
    await settle(page);
    await page.locator('button[title="聊天"]').click();
    await settle(page);
    assert.equal(await page.locator('textarea').inputValue(), '还没写完的话', tab);
  }
  await page.locator('textarea').press('Enter');
  await settle(page);
  await page.locator('button[title="纸条"]').click();
  await page.locator('button[title="聊天"]').click();
  await settle(page);
  assert.equal(await page.locator('textarea').inputValue(), '');
  await page.close();
});

test('a list that shows its newest message keeps it in view when the window shrinks; one scrolled up stays put', async () => {
  const items = Array.from({ length: 30 }, (_, i) => item(1 + i, i % 2 ? 'user' : 'assistant', `第${1 + i}条`));
  const page = await openChat({ get_history: { value: { items, has_more: false } } });
  const list = page.locator('.wx-messages');
  const gap = () => list.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight);
  assert.ok((await gap()) < 2);
  await page.setViewportSize({ width: 1280, height: 420 });
  await page.waitForFunction(() => {
    const el = document.querySelector('.wx-messages');
    return el.clientHeight < 300 && el.scrollHeight - el.scrollTop - el.clientHeight < 2;
  });
  await scrollTo(list, 300);
  await page.setViewportSize({ width: 1280, height: 360 });
  await page.waitForFunction(() => document.querySelector('.wx-messages').clientHeight < 250);
  await settle(page);
  assert.equal(await list.evaluate((el) => el.scrollTop), 300);
  await page.close();
});

test('Enter sends, but not while an input method composes nor with Shift', async () => {
  const page = await openChat({ chat: { value: { user_id: 30, pending: true } } });
  const box = page.locator('textarea');
  await box.fill('你好');
  await box.evaluate((el) => el.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', isComposing: true, bubbles: true, cancelable: true })));
  await page.keyboard.press('Shift+Enter');
  await settle(page);
  assert.equal((await calls(page, 'chat')).length, 0);
  await page.keyboard.press('Enter');
  await settle(page);
  assert.deepEqual((await calls(page, 'chat')).map((m) => m.args.message), ['你好']);
  assert.equal(await box.inputValue(), '');
  await page.close();
});

test('a drag outside the drop areas is refused; the chat view still takes a file, the composer its own drags', async () => {
  const page = await openChat();
  // What the page lets WebKit do with a drag over each place: "kept" means the
  // default went ahead (the browser would load the file or link there).
  const drag = (selector, type, kind) => page.locator(selector).first().evaluate((el, [t, k]) => {
    const data = new DataTransfer();
    if (t === 'file') data.items.add(new File(['记得吃早饭'], 'note.txt', { type: 'text/plain' }));
    else data.setData('text/uri-list', 'http://127.0.0.1:9/x');
    const event = new DragEvent(k, { dataTransfer: data, bubbles: true, cancelable: true });
    el.dispatchEvent(event);
    return event.defaultPrevented ? 'taken' : 'kept';
  }, [type, kind]);
  for (const place of ['.wx-rail', '.wx-header']) {
    assert.equal(await drag(place, 'file', 'dragover'), 'taken', place);
    assert.equal(await drag(place, 'file', 'drop'), 'taken', place);
  }
  assert.equal(await drag('.wx-msg', 'link', 'dragover'), 'taken');
  assert.equal(await drag('.wx-msg', 'link', 'drop'), 'taken');
  assert.equal(await drag('.wx-textarea', 'link', 'dragover'), 'kept');
  assert.equal(await calls(page, 'send_note').then((c) => c.length), 0);
  await drag('.wx-msg', 'file', 'drop');
  await settle(page);
  assert.deepEqual((await calls(page, 'send_note')).map((m) => m.args.content), ['记得吃早饭']);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a message longer than the native side takes is cut at 10000 characters as it is typed', async () => {
  const page = await openChat({ chat: { value: { user_id: 31, pending: true } } });
  const box = page.locator('textarea');
  await box.fill('字'.repeat(10001));
  assert.equal((await box.inputValue()).length, 10000);
  await box.press('Enter');
  await settle(page);
  assert.deepEqual((await calls(page, 'chat')).map((m) => m.args.message.length), [10000]);
  await page.close();
});
