// The chat window's moments tab against a small native side in the page: the
// feed paged by ten, the poll, likes, comments, the compose dialog.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, fire, open, settle } from './harness.mjs';

const NOW = new Date('2026-06-10T12:00:00').getTime() / 1000;
const PERSONA = { id: 'dazi_xiaoman', name: '小满' };
const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=';
const PNG_URL = `data:image/png;base64,${PNG}`;
const PNG_URL_2 = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';

const moment = (id, extra = {}) => ({
  id, persona_id: PERSONA.id, author: PERSONA.name, content: `动态${id}`, source_intent: '', created_at: NOW - 600 + id,
  likes: 0, likers: [], comments: [], has_image: false, image_count: 0, visibility: 'public', visible_to: '', ...extra,
});

// The native side in small: get_moments pages window.__feed (newest first) as
// the store does; the rest answers from window.__answers as usual.
function installFeed(feed) {
  window.__feed = feed;
  window.__answers.get_moments = (args) => {
    let list = window.__feed.filter((m) => !args.author || m.persona_id === args.author);
    if (args.beforeId !== null && args.beforeId !== undefined) list = list.filter((m) => m.id < args.beforeId);
    return { value: list.slice(0, args.limit) };
  };
}

// `setup` [fn, arg]: more of the native side, put in place before the tab opens.
async function openMoments(feed, answers = {}, setup = null) {
  const page = await open('/chat.html', {
    time: NOW * 1000,
    ready: '.wx-app',
    answers: { get_persona: { value: PERSONA }, get_history: { value: { items: [], has_more: false } }, ...answers },
  });
  await page.evaluate(installFeed, feed);
  if (setup) await page.evaluate(...setup);
  await page.locator('button[title="朋友圈"]').click();
  await settle(page);
  return page;
}
const ids = (page) => page.locator('.mo-item .mo-content').allInnerTexts();
const pageCalls = async (page) => (await calls(page, 'get_moments')).map((m) => m.args).filter((a) => a.limit === 10);
const descending = (from, to) => Array.from({ length: from - to + 1 }, (_, i) => moment(from - i));

test('the feed pages by ten behind "加载更多"; the poll puts newer moments in front; an update collapses to page one', async () => {
  const page = await openMoments(descending(20, 11));
  assert.equal((await ids(page)).length, 10);
  assert.deepEqual((await pageCalls(page))[0], { limit: 10, beforeId: null, author: null });
  const more = page.locator('.mo-more');
  assert.equal(await more.innerText(), '加载更多');

  // A full page, then an empty one: the button goes and the cursor stays.
  await more.click();
  await settle(page);
  assert.deepEqual((await pageCalls(page))[1], { limit: 10, beforeId: 11, author: null });
  assert.equal(await page.locator('.mo-more').count(), 0);

  await page.evaluate(installFeed, descending(20, 1));
  await fire(page, 'moments-updated', null);
  await settle(page);
  await page.locator('.mo-more').click();
  await settle(page);
  assert.equal((await ids(page)).length, 20, 'two pages shown');

  // Her new moment during the poll goes in front without a reload.
  await page.evaluate(() => window.__feed.unshift({ ...window.__feed[0], id: 21, content: '动态21', created_at: window.__feed[0].created_at + 1 }));
  const before = (await pageCalls(page)).length;
  await page.clock.runFor(15000);
  await settle(page);
  assert.deepEqual((await ids(page)).slice(0, 2), ['动态21', '动态20']);
  assert.equal((await ids(page)).length, 21);
  assert.equal((await pageCalls(page)).length, before, 'no page reload');
  assert.ok((await calls(page, 'get_moments')).some((m) => JSON.stringify(m.args) === '{"limit":5}'));

  await fire(page, 'moments-updated', null);
  await settle(page);
  assert.equal((await ids(page)).length, 10, 'back to the first page');
  assert.equal((await ids(page))[0], '动态21');

  // An update that names another persona is not ours; one that names her is.
  const count = (await pageCalls(page)).length;
  await fire(page, 'moments-updated', { persona_id: 'dazi_other' });
  await settle(page);
  assert.equal((await pageCalls(page)).length, count);
  await fire(page, 'moments-updated', { persona_id: PERSONA.id });
  await settle(page);
  assert.equal((await pageCalls(page)).length, count + 1);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('liking then unliking restores the likers; a failed like changes nothing', async () => {
  const friend = { pid: 'dazi_anran', name: '安然' };
  const page = await openMoments([
    moment(2, { likes: 1, likers: [friend] }),
    moment(1, { likes: 0, likers: [{ pid: 'user', name: '我' }] }),
  ]);
  const first = page.locator('.mo-item').nth(0);
  await first.hover();
  await first.locator('.mo-like').click();
  await settle(page);
  assert.equal(await first.locator('.mo-like').innerText(), '已赞');
  assert.equal(await first.locator('.mo-likes').innerText(), '❤ 安然、我');
  await first.locator('.mo-like').click();
  await settle(page);
  assert.equal(await first.locator('.mo-like').innerText(), '赞');
  assert.equal(await first.locator('.mo-likes').innerText(), '❤ 安然');
  assert.deepEqual((await page.evaluate(() => window.__calls.filter((m) => /like_moment/.test(m.cmd)))).map((m) => [m.cmd, m.args.id]),
    [['like_moment', 2], ['unlike_moment', 2]]);

  const second = page.locator('.mo-item').nth(1);
  await second.hover();
  await second.locator('.mo-like').click();
  await settle(page);
  assert.equal(await second.locator('.mo-panel').count(), 0, 'no likers left');
  await page.evaluate(() => { window.__answers.like_moment = { error: '点赞未保存' }; });
  await second.locator('.mo-like').click();
  await settle(page);
  assert.equal(await second.locator('.mo-like').innerText(), '赞', 'a failed like changes nothing');
  await page.close();
});

test('the reply target: a friend\'s comment sends her id, the post an empty id, the bare box null', async () => {
  const comments = [
    { author: '安然', author_pid: 'dazi_anran', content: '好看', created_at: NOW - 60, reply_to: '', reply_to_pid: '' },
    { author: 'user', author_pid: 'user', content: '谢谢', created_at: NOW - 30, reply_to: '安然', reply_to_pid: 'dazi_anran' },
    { author: '小满', author_pid: 'companion', content: '嘿', created_at: NOW - 10, reply_to: '我', reply_to_pid: 'user' },
  ];
  const answered = [...comments, { author: 'user', author_pid: 'user', content: '新', created_at: NOW, reply_to: '', reply_to_pid: '' }];
  const page = await openMoments([moment(5, { comments }), moment(4)], { comment_on_moment: { value: answered } });
  const post = page.locator('.mo-item').nth(0);
  assert.deepEqual((await post.locator('.mo-cmt').allInnerTexts()).map((t) => t.trim()),
    ['安然：好看', '我回复安然：谢谢', '小满回复我：嘿']);

  const input = post.locator('.mo-input');
  const sendWith = async (text) => {
    await input.fill(text);
    await input.press('Enter');
    await settle(page);
    return (await calls(page, 'comment_on_moment')).at(-1).args;
  };
  await post.locator('.mo-cmt').nth(0).hover();
  await post.locator('.mo-cmt').nth(0).locator('.mo-cmt-reply').click();
  await settle(page);
  assert.match(await post.locator('.mo-replying').innerText(), /^回复 安然\s*×$/);
  assert.equal(await input.getAttribute('placeholder'), '回复 安然…');
  assert.ok(await input.evaluate((el) => document.activeElement === el), 'the box has the focus');
  assert.deepEqual(await sendWith('  你也来  '), { id: 5, text: '你也来', replyTo: 'dazi_anran' });
  assert.equal(await post.locator('.mo-cmt').count(), 4, 'the answered list replaces the comments');
  assert.equal(await input.inputValue(), '');
  assert.equal(await post.locator('.mo-replying').count(), 0);

  await post.hover();
  await post.locator('.mo-comment').click();
  await settle(page);
  assert.equal(await input.getAttribute('placeholder'), '回复 小满…');
  assert.deepEqual(await sendWith('评一下'), { id: 5, text: '评一下', replyTo: '' });

  await post.hover();
  assert.deepEqual(await sendWith('随口一句'), { id: 5, text: '随口一句', replyTo: null });
  // Blank text sends nothing.
  const sent = (await calls(page, 'comment_on_moment')).length;
  await input.fill('   ');
  await input.press('Enter');
  await settle(page);
  assert.equal((await calls(page, 'comment_on_moment')).length, sent);

  // The current character's name ("companion") opens no feed; a friend's name opens hers.
  await post.locator('.mo-cmt').nth(2).locator('.mo-who').first().click();
  await settle(page);
  assert.equal(await page.locator('.mo-cover-back').count(), 0);
  await post.locator('.mo-cmt').nth(0).locator('.mo-who').click();
  await settle(page);
  assert.equal(await page.locator('.mo-cover-sub').innerText(), '安然 的朋友圈');
  assert.deepEqual((await pageCalls(page)).at(-1), { limit: 10, beforeId: null, author: 'dazi_anran' });
  assert.match(await page.locator('.mo-empty').innerText(), /TA 还没有动态[\s\S]*安然 刚住进来，正在安顿，待会儿发第一条动态。/);
  await page.close();
});

test('picture grids follow the count, and relative labels turn at a minute, an hour and a day', async () => {
  const ages = [59, 60, 86399, 86400];
  const feed = [1, 2, 3, 4, 5].map((n) => moment(10 + n, { has_image: true, image_count: n, created_at: NOW - 30 }))
    .concat(ages.map((age, i) => moment(5 - i, { created_at: NOW - age })));
  const page = await openMoments(feed, {}, [(url) => {
    window.__answers.moment_images = (args) => ({ value: Array(args.id - 10).fill(url) });
  }, PNG_URL]);
  await page.waitForFunction(() => document.querySelectorAll('.mo-grid').length === 5);
  const grids = await page.locator('.mo-grid').evaluateAll((els) => els.map((el) => ({
    cls: [...el.classList].find((c) => c !== 'mo-grid'),
    columns: getComputedStyle(el).gridTemplateColumns.split(' ').length,
    cells: el.querySelectorAll('img').length,
    square: (() => { const r = el.querySelector('.mo-cell').getBoundingClientRect(); return Math.abs(r.width - r.height) < 1; })(),
  })));
  assert.deepEqual(grids, [
    { cls: 'mo-grid-1', columns: 1, cells: 1, square: false },
    { cls: 'mo-grid-2', columns: 2, cells: 2, square: true },
    { cls: 'mo-grid-3', columns: 3, cells: 3, square: true },
    { cls: 'mo-grid-4', columns: 2, cells: 4, square: true },
    { cls: 'mo-grid-many', columns: 3, cells: 5, square: true },
  ]);
  const times = await page.locator('.mo-time').allInnerTexts();
  assert.deepEqual(times.slice(5), ['刚刚', '1 分钟前', '23 小时前', '1 天前']);
  assert.deepEqual(await page.locator('.mo-day').allInnerTexts(), ['今天', '昨天']);
  await page.close();
});

// Puts `count` PNG files on the file input, as a pick in the file dialog does.
const pickFiles = (page, selector, count) => page.evaluate(([sel, n, png]) => {
  const bytes = Uint8Array.from(atob(png), (c) => c.charCodeAt(0));
  const dt = new DataTransfer();
  for (let i = 0; i < n; i++) dt.items.add(new File([bytes], `p${i}.png`, { type: 'image/png' }));
  const input = document.querySelector(sel);
  input.files = dt.files;
  input.dispatchEvent(new Event('change', { bubbles: true }));
}, [selector, count, PNG]);

test('the compose dialog: nine pictures at most, "selected" needs a tick, a picture-only refusal is shown', async () => {
  const people = [{ id: 'dazi_anran', label: '安然', tag: '画师' }, { id: 'dazi_xiazhi', label: '夏至', tag: '学生' },
    { id: 'dazi_yining', label: '伊宁', tag: '医生' }];
  const page = await openMoments([], {
    list_builtin_personas: { value: people },
    post_user_moment: [{ error: '内容不能为空' }, { value: 31 }],
  });
  assert.match(await page.locator('.mo-empty').innerText(), /还没有动态[\s\S]*小满 刚住进来，正在安顿，待会儿发第一条动态。你也可以先发一条。/);
  await page.locator('.mo-cover-post').click();
  await settle(page);
  const dialog = page.locator('.mo-compose');
  const file = '.mo-compose input[type=file]';
  const postButton = dialog.locator('.mo-compose-post');
  assert.ok(await postButton.isDisabled(), 'nothing to post yet');

  await pickFiles(page, file, 12);
  await page.waitForFunction(() => document.querySelectorAll('.mo-compose-pic').length === 9);
  assert.equal(await dialog.locator('.mo-compose-add').count(), 0, 'no "+" at nine');
  for (let i = 0; i < 2; i++) await dialog.locator('.mo-compose-pic-del').first().click();
  await settle(page);
  assert.equal(await dialog.locator('.mo-compose-pic').count(), 7);
  await pickFiles(page, file, 5);
  await page.waitForFunction(() => document.querySelectorAll('.mo-compose-pic').length === 9);
  await settle(page, 200);
  assert.equal(await dialog.locator('.mo-compose-pic').count(), 9, 'of five picked, two are taken');

  // Pictures alone: the native side refuses, and the dialog says why.
  await postButton.click();
  await settle(page);
  assert.equal((await calls(page, 'post_user_moment'))[0].args.images.length, 9);
  assert.equal(await dialog.locator('.mo-compose-error').innerText(), '内容不能为空');
  assert.equal(await page.locator('.mo-compose').count(), 1, 'the dialog stays');

  await dialog.locator('.mo-vis', { hasText: '指定人可见' }).click();
  await settle(page);
  assert.equal(await dialog.locator('.mo-viewers-hint').innerText(), '勾选 TA 们可以看到这条动态');
  await dialog.locator('textarea').fill('  周末去看海  ');
  assert.ok(await postButton.isDisabled(), 'selected with none ticked');
  await dialog.locator('.mo-viewer', { hasText: '伊宁' }).locator('input').click();
  await dialog.locator('.mo-viewer', { hasText: '安然' }).locator('input').click();
  await settle(page);
  assert.ok(!(await postButton.isDisabled()));
  const loads = (await pageCalls(page)).length;
  await postButton.click();
  await settle(page);
  const sent = (await calls(page, 'post_user_moment'))[1].args;
  assert.equal(sent.content, '周末去看海');
  assert.equal(sent.visibility, 'selected');
  assert.deepEqual(sent.visibleTo, ['dazi_yining', 'dazi_anran']);
  assert.deepEqual(sent.images[0], [...Buffer.from(PNG, 'base64')]);
  assert.equal(await page.locator('.mo-compose').count(), 0, 'closed on success');
  assert.equal((await pageCalls(page)).length, loads + 1, 'the first page reloaded');
  await page.close();
});

test('user text renders as text, and a friend\'s avatar refreshes everywhere on persona-avatar-changed', async () => {
  const page = await openMoments([
    moment(3, { persona_id: 'dazi_anran', author: '安然', content: '<img src=x onerror="window.__owned=1">第一条' }),
    moment(2, { persona_id: 'dazi_anran', author: '安然', likers: [{ pid: 'dazi_anran', name: '<b>安然</b>' }], likes: 1 }),
    moment(1, { persona_id: 'user', author: '我' }),
  ], { get_persona_avatar: { value: PNG_URL } });
  assert.equal(await page.locator('.mo-content').first().innerText(), '<img src=x onerror="window.__owned=1">第一条');
  assert.equal(await page.evaluate(() => window.__owned), null);
  assert.match(await page.locator('.mo-likes').innerText(), /<b>安然<\/b>/);
  const hers = page.locator('.mo-item img.mo-ava');
  assert.deepEqual(await hers.evaluateAll((els) => els.map((e) => e.getAttribute('src'))), [PNG_URL, PNG_URL]);
  await fire(page, 'persona-avatar-changed', { persona_id: 'dazi_xiazhi' });
  await settle(page);
  assert.equal((await calls(page, 'get_persona_avatar')).filter((m) => m.args.personaId === 'dazi_anran').length, 2);
  await page.evaluate((url) => { window.__answers.get_persona_avatar = { value: url }; }, PNG_URL_2);
  await fire(page, 'persona-avatar-changed', { persona_id: 'dazi_anran' });
  await settle(page);
  assert.deepEqual(await hers.evaluateAll((els) => els.map((e) => e.getAttribute('src'))), [PNG_URL_2, PNG_URL_2]);
  // Only the user's own post can be deleted.
  assert.equal(await page.locator('.mo-del').count(), 1);
  await page.locator('.mo-item').nth(2).hover();
  await page.locator('.mo-del').click();
  await settle(page);
  assert.deepEqual((await calls(page, 'delete_moment')).map((m) => m.args), [{ id: 1 }]);
  assert.equal(await page.locator('.mo-item').count(), 2);
  await page.close();
});

test('a post and a comment are cut as they are typed at the lengths the native side takes', async () => {
  const page = await openMoments([moment(5)]);
  await page.locator('.mo-item').nth(0).hover();
  const comment = page.locator('.mo-item').nth(0).locator('.mo-input');
  await comment.fill('评'.repeat(1001));
  assert.equal((await comment.inputValue()).length, 1000);
  await page.locator('.mo-cover-post').click();
  await settle(page);
  const text = page.locator('.mo-compose-text');
  await text.fill('动'.repeat(2001));
  assert.equal((await text.inputValue()).length, 2000);
  await page.close();
});
