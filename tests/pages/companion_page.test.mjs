// The companion window's page: the view by the hash, her stage, bubbles,
// moods, the pointer, dropped notes and the rectangle she takes clicks in.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, fire, settle, windowOps } from './harness.mjs';
import { openCompanion, regions, stageCalls, stages } from './companion_support.mjs';

const bubble = (page) => page.evaluate(() => {
  const el = document.querySelector('.say-bubble:not(.note-feedback)');
  return el ? { text: el.textContent.trim(), mutter: el.classList.contains('mutter') } : null;
});
const feedback = (page) => page.evaluate(() => {
  const el = document.querySelector('.say-bubble.note-feedback');
  return el ? el.textContent.trim() : null;
});
const mouse = (page, type, x, y) => page.evaluate(([t, sx, sy]) => {
  document.querySelector('.companion-wrap').dispatchEvent(
    new MouseEvent(t, { bubbles: true, cancelable: true, screenX: sx, screenY: sy, clientX: sx, clientY: sy, detail: t === 'dblclick' ? 2 : 1 }));
}, [type, x, y]);
const FRAME = { x: 60, y: 200, width: 180, height: 300 };
const CARD = { x: 30, y: 330, width: 218, height: 120 };
const EMPTY = { x: 0, y: 0, width: 0, height: 0 };

test('the hash picks the view; only the companion view asks for her state', async () => {
  for (const [hash, selector] of [['#/sticky?text=hi', '.sn-card'], ['#/memory-recovery?msg=x', '.rc-root'],
    ['', '.companion-wrap'], ['#/', '.companion-wrap'], ['#/whatever', '.companion-wrap']]) {
    const page = await openCompanion({ hash, ready: '#root > *' });
    assert.equal(await page.locator(selector).count(), 1, hash);
    assert.equal((await calls(page, 'get_state')).length > 0, selector === '.companion-wrap', hash);
    assert.deepEqual(page.errors, [], hash);
    await page.close();
  }
});

test('bubbles: how long she talks and how long each kind stays; a newer one restarts the time', async () => {
  const page = await openCompanion();
  const cases = [
    // kind, text, talk ms (none: no talking), stays ms
    ['say', '嗯', 1500, 14000],
    ['say', '好'.repeat(100), 13000, 14000],
    [undefined, '默认是说', 1500, 14000],
    ['ambient', '外面下雨了', null, 5000],
    ['mutter', '有点困…', null, 14000],
  ];
  for (const [kind, text, talk, stays] of cases) {
    const before = (await stageCalls(page, 'say')).length;
    await fire(page, 'companion-say', { kind, text });
    await settle(page, 0);
    assert.deepEqual(await bubble(page), { text, mutter: kind === 'ambient' || kind === 'mutter' }, `${kind} ${text.length}`);
    const said = (await stageCalls(page, 'say')).slice(before);
    assert.deepEqual(said, talk === null ? [] : [[talk]], `${kind} ${text.length}`);
    await page.clock.runFor(stays - 1);
    assert.ok(await bubble(page), `${kind} still shown`);
    await page.clock.runFor(1);
    assert.equal(await bubble(page), null, `${kind} gone after ${stays} ms`);
  }
  // Chat messages and empty texts are not hers to say here.
  await fire(page, 'companion-say', { kind: 'message', text: '在吗' });
  await fire(page, 'companion-say', { kind: 'say', text: '' });
  await settle(page, 0);
  assert.equal(await bubble(page), null);

  await fire(page, 'companion-say', { kind: 'say', text: '第一句' });
  await page.clock.runFor(2000);
  await fire(page, 'companion-say', { kind: 'say', text: '第二句' });
  await page.clock.runFor(13999);
  assert.deepEqual(await bubble(page), { text: '第二句', mutter: false });
  await page.clock.runFor(1);
  assert.equal(await bubble(page), null);

  // A click on the bubble puts it away and is no click on her.
  await fire(page, 'companion-say', { kind: 'say', text: '点我' });
  await settle(page, 0);
  await page.locator('.say-bubble').click();
  await settle(page, 0);
  assert.equal(await bubble(page), null);
  assert.equal((await calls(page, 'nudge')).length, 0);
  assert.deepEqual(await stageCalls(page, 'nudge'), []);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('events for another persona change nothing; those without one are taken', async () => {
  const page = await openCompanion({ answers: { get_persona: { value: { id: 'human_anran' } } } });
  await settle(page);
  for (const persona_id of ['dazi_xiaoman', 'human_other']) {
    await fire(page, 'companion-say', { kind: 'say', text: '不是我', persona_id });
    await fire(page, 'companion-activity', { clip: 'desk_work', persona_id });
    await fire(page, 'companion-message', { phase: 'begin', persona_id });
  }
  await settle(page);
  assert.equal(await bubble(page), null);
  assert.deepEqual(await stageCalls(page, 'setActivity'), []);
  for (const persona_id of [undefined, '', 'human_anran']) {
    await fire(page, 'companion-activity', { clip: 'sofa_tv', semantic: true, persona_id });
  }
  await fire(page, 'companion-activity', {});
  await fire(page, 'companion-message', { phase: 'begin' });
  await fire(page, 'companion-message', { phase: 'middle' });
  await fire(page, 'companion-message', { phase: 'end' });
  await fire(page, 'companion-behavior', { behavior: 'stretch', emphasis: 'sparkle' });
  await fire(page, 'companion-behavior', { emphasis: 'not-an-emote' });
  await settle(page);
  assert.deepEqual(await stageCalls(page, 'setActivity'), [['sofa_tv', true], ['sofa_tv', true], ['sofa_tv', true], ['', false]]);
  assert.deepEqual((await stages(page)).at(-1).calls.filter((c) => /Message|Behavior|Emphasis/.test(c[0])),
    [['enterMessage'], ['exitMessage'], ['playBehavior', 'stretch'], ['playEmphasis', 'sparkle']]);
  await page.close();
});

test('only the newest build is shown: the default persona\'s stage goes when another persona is named', async () => {
  const page = await openCompanion({
    answers: { get_persona: { value: { id: 'human_anran' } } },
    setup: () => { window.__stageOptions = { hold: true }; },
  });
  await settle(page);
  assert.deepEqual((await stages(page)).map((s) => s.personaId), ['dazi_xiaoman', 'human_anran']);
  await page.evaluate(() => window.__stages[0].release());
  await settle(page);
  assert.equal((await stages(page))[0].destroyed, true);
  assert.equal(await page.locator('.companion-stage .fake-stage').count(), 0);
  await page.evaluate(() => window.__stages[1].release());
  await settle(page);
  assert.equal(await page.locator('.companion-stage .fake-stage').count(), 1);
  // A pack that arrives asks for one more build, which replaces this stage.
  await page.evaluate(() => { window.__stageOptions = {}; window.__swap(); });
  await settle(page);
  const all = await stages(page);
  assert.deepEqual(all.map((s) => [s.personaId, s.destroyed]), [['dazi_xiaoman', true], ['human_anran', true], ['human_anran', false]]);
  assert.equal(await page.locator('.companion-stage .fake-stage').count(), 1);
  await page.close();
});

test('moods reach the stage and pop the emote of their intensity', async () => {
  const page = await openCompanion({ answers: { get_state: { value: { away: false, mood: 'sad', mood_intensity: 2, activity_clip: 'desk_draw', activity_semantic: false } } } });
  await settle(page);
  // The state after the build gives her mood and activity.
  assert.deepEqual((await stageCalls(page, 'setMood')).at(-1), ['sad', 2]);
  assert.deepEqual(await stageCalls(page, 'setActivity'), [['desk_draw', false]]);
  const cases = [
    // mood, intensity, emote asked for, mood the stage gets
    ['happy', 1, null, ['happy', 1]],
    ['idle', 3, null, ['idle', 3]],
    ['lonely', 2, 'tear', ['lonely', 2]],
    ['angry', 7, 'anger', ['angry', 3]],
    ['sleepy', undefined, null, ['sleepy', 1]],
    ['happy', 2, 'heart', ['happy', 2]],
    ['happy', 2, 'heart', ['happy', 2]],
  ];
  for (const [mood, intensity, emote, staged] of cases) {
    const before = (await stageCalls(page, 'playEmphasis')).length;
    await fire(page, 'companion-mood', { mood, intensity });
    await settle(page);
    assert.deepEqual((await stageCalls(page, 'playEmphasis')).slice(before), emote ? [[emote]] : [], `${mood} ${intensity}`);
    assert.deepEqual((await stageCalls(page, 'setMood')).at(-1), staged, `${mood} ${intensity}`);
  }
  await page.close();
});

test('the pointer: a drag from 5 px on, no nudge after a drag, a double click is two nudges and a poke', async () => {
  const page = await openCompanion();
  await mouse(page, 'mousedown', 100, 300);
  await mouse(page, 'mousemove', 104, 296);
  await mouse(page, 'mouseup', 104, 296);
  await mouse(page, 'click', 104, 296);
  await settle(page);
  assert.equal((await windowOps(page, 'start_dragging')).length, 0, 'moved by 4 px');
  assert.equal((await calls(page, 'nudge')).length, 1);

  await mouse(page, 'mousedown', 100, 300);
  await mouse(page, 'mousemove', 100, 305);
  await mouse(page, 'mousemove', 100, 320);
  await mouse(page, 'mouseup', 100, 320);
  await mouse(page, 'click', 100, 320);
  await settle(page);
  assert.equal((await windowOps(page, 'start_dragging')).length, 1, 'moved by 5 px');
  assert.equal((await calls(page, 'nudge')).length, 1, 'the click that ends a drag');

  for (const type of ['mousedown', 'mouseup', 'click', 'mousedown', 'mouseup', 'click', 'dblclick']) await mouse(page, type, 150, 350);
  await settle(page);
  assert.equal((await calls(page, 'nudge')).length, 3);
  assert.equal((await stageCalls(page, 'nudge')).length, 3);
  assert.equal((await stageCalls(page, 'poke')).length, 1);

  // Gaze over the stage's box: its centre is 0,0 and its corners ±1; leaving resets it.
  await mouse(page, 'mousemove', 300, 0);
  await mouse(page, 'mouseleave', 300, 0);
  assert.deepEqual((await stageCalls(page, 'setGaze')).slice(-2), [[1, -1], [0, 0]]);
  await page.close();
});

test('a dropped note: the first file only, a refused image, no hint for a text drag', async () => {
  const page = await openCompanion({ answers: { send_note: [{ value: { id: 42 } }, { error: '她睡着了' }] } });
  const drag = (type, files, text) => page.evaluate(([t, f, s]) => {
    const data = new DataTransfer();
    for (const [name, body, mime] of f) data.items.add(new File([body], name, { type: mime }));
    if (s) data.setData('text/plain', s);
    const wrap = document.querySelector('.companion-wrap');
    const e = new DragEvent(t, { bubbles: true, cancelable: true, dataTransfer: data });
    wrap.dispatchEvent(e);
    return JSON.stringify(e.defaultPrevented);
  }, [type, files, text]);
  const hint = () => page.evaluate(() => document.querySelector('.companion-drop-hint')?.textContent ?? null);

  assert.equal(await drag('dragover', [], '一段字'), 'false');
  await settle(page);
  assert.equal(await hint(), null);
  const two = [['a.txt', '第一张纸条', 'text/plain'], ['b.txt', '第二张', 'text/plain']];
  assert.equal(await drag('dragover', two), 'true');
  await settle(page);
  assert.equal(await hint(), '📄 松开，把纸条塞给她');
  await drag('drop', two);
  await settle(page);
  assert.equal(await hint(), null);
  assert.deepEqual((await calls(page, 'send_note')).map((c) => c.args), [{ personaId: 'dazi_xiaoman', fileName: 'a.txt', content: '第一张纸条' }]);
  assert.equal(await feedback(page), '📄 纸条塞给她啦');

  await drag('drop', [['p.png', 'PNG', 'image/png']]);
  await settle(page);
  assert.equal(await feedback(page), '这个类型的文件她看不了，塞个文本文件（.txt / .md / .json / .rtf…）吧');
  assert.equal((await calls(page, 'send_note')).length, 1);

  await drag('drop', [['c.md', '# 第三张', 'text/markdown']]);
  await settle(page);
  assert.equal(await feedback(page), '纸条没塞进去：她睡着了');
  // 5,000 ms from its own arrival, which fell within the settling above.
  await page.clock.runFor(4900);
  assert.ok(await feedback(page));
  await page.clock.runFor(50);
  assert.equal(await feedback(page), null);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the interactive rectangle: empty until drawn, her frame and bubble at their times, empty while away', async () => {
  const page = await openCompanion({ setup: () => { window.__stageOptions = { hold: true }; } });
  await page.clock.runFor(1000);
  assert.ok((await regions(page)).length > 0);
  for (const r of await regions(page)) assert.deepEqual(r, EMPTY, 'nothing drawn yet');

  const since = async (mark) => (await regions(page)).slice(mark);
  let mark = (await regions(page)).length;
  await page.evaluate(() => window.__stages[0].release());
  await settle(page);
  assert.deepEqual(await since(mark), [FRAME], 'in the next turn after the build');
  mark = (await regions(page)).length;
  await page.clock.runFor(400);
  assert.deepEqual(await since(mark), [FRAME], '400 ms after the build');
  await page.clock.runFor(1100);
  assert.deepEqual(await since(mark), [FRAME, FRAME], '1,500 ms after the build');

  mark = (await regions(page)).length;
  await fire(page, 'companion-say', { kind: 'say', text: '你好呀' });
  await settle(page);
  const withBubble = await since(mark);
  assert.ok(withBubble.length >= 1);
  assert.ok(withBubble[0].y < FRAME.y, 'the bubble above her frame counts');
  mark = (await regions(page)).length;
  await page.setViewportSize({ width: 320, height: 520 });
  await page.waitForFunction((m) => window.__calls.filter((c) => c.cmd === 'set_interactive_region').length > m, mark);
  mark = (await regions(page)).length;
  await page.clock.runFor(14000);
  assert.deepEqual((await since(mark)).at(-1), FRAME, 'the bubble went');

  // She goes out: the window empties and takes no clicks; back, no bubble.
  await fire(page, 'companion-say', { kind: 'say', text: '我出门啦' });
  await fire(page, 'companion-away', { away: true });
  await settle(page);
  assert.equal(await page.locator('.companion-wrap').count(), 0);
  assert.deepEqual((await regions(page)).at(-1), EMPTY);
  assert.equal((await stages(page))[0].destroyed, true);
  await fire(page, 'companion-away', { away: false });
  await settle(page);
  assert.equal(await bubble(page), null);
  await page.evaluate(() => window.__stages[1].release());
  await settle(page);
  assert.deepEqual((await regions(page)).at(-1), FRAME);
  await page.close();
});

test('with her pack missing the rectangle is the pending card and her bubble', async () => {
  const page = await openCompanion({ setup: () => { window.__stageOptions = { pending: true }; } });
  await page.clock.runFor(500);
  assert.deepEqual((await regions(page)).at(-1), CARD);
  await fire(page, 'companion-say', { kind: 'mutter', text: '等一下下' });
  await settle(page);
  // It grows in (in real time); once it has, a report covers it whole.
  const box = await page.locator('.say-bubble').evaluate((el) => ({ x: el.offsetLeft, y: el.offsetTop }));
  await page.waitForFunction(([b, card]) => window.__calls.some((c) => c.cmd === 'set_interactive_region' &&
    Math.abs(c.args.y - b.y) < 1 && Math.abs(c.args.x - Math.min(card.x, b.x)) < 1 &&
    Math.abs(c.args.y + c.args.height - (card.y + card.height)) < 1), [box, CARD]);
  await page.close();
});

test('the first meeting is noted before it is reported, once per storage, and only once she is home', async () => {
  const setup = () => {
    const channel = window.webkit.messageHandlers.orvane;
    const post = channel.postMessage.bind(channel);
    channel.postMessage = (raw) => {
      if (raw.includes('onboarding_first_meet_complete')) window.__flagWhenSent = localStorage.getItem('onboarding_first_meet_done');
      return post(raw);
    };
  };
  const page = await openCompanion({
    setup,
    answers: { get_state: { value: { away: true } }, onboarding_first_meet_complete: { error: 'store closed' } },
    until: () => window.__calls.some((c) => c.cmd === 'set_interactive_region'),
  });
  assert.equal((await calls(page, 'onboarding_first_meet_complete')).length, 0, 'away at the start');
  assert.deepEqual((await regions(page)).at(-1), EMPTY);
  await fire(page, 'companion-away', { away: false });
  await settle(page);
  assert.equal((await calls(page, 'onboarding_first_meet_complete')).length, 1);
  assert.equal(await page.evaluate(() => window.__flagWhenSent), '1');
  await page.reload();
  await page.waitForSelector('.app');
  for (let i = 0; i < 100 && !(await calls(page, 'get_state')).length; i++) await settle(page, 10);
  await settle(page);
  await fire(page, 'companion-away', { away: false });
  await settle(page);
  assert.equal(await page.locator('.companion-wrap').count(), 1);
  assert.equal((await calls(page, 'onboarding_first_meet_complete')).length, 0, 'the reloaded page');
  await page.close();
});

test('a short bubble wraps into even lines or none, never one character alone; its right edge stays put', async () => {
  const page = await openCompanion({ viewport: { width: 300, height: 520 } });
  // The characters of each line of the bubble's text, and its box.
  const lines = () => page.evaluate(() => {
    const el = document.querySelector('.say-bubble');
    // Read at rest: while it pops in, its boxes are scaled.
    for (const animation of el.getAnimations()) animation.finish();
    const text = el.firstChild;
    const rows = [];
    let rowTop = -Infinity;
    for (let i = 0; i < text.length; i++) {
      const range = document.createRange();
      range.setStart(text, i);
      range.setEnd(text, i + 1);
      // A character at a line's start also spans the break before it: its own box is the last.
      const boxes = range.getClientRects();
      // Glyphs of the fallback fonts stand a fraction of a pixel apart on one line.
      const top = boxes[boxes.length - 1].top;
      if (top - rowTop > 6) {
        rows.push('');
        rowTop = top;
      }
      rows[rows.length - 1] += text.data[i];
    }
    return { rows: rows.filter((r) => r.trim()), right: el.offsetLeft + el.offsetWidth, width: el.offsetWidth };
  });
  const cases = [
    ['你回来啦，今天也辛苦了', 2],
    ['今天过得怎么样呀？想你！', 2],
    ['嗯，好', 1],
    ['好'.repeat(40), null],
  ];
  let right = null;
  for (const [text, count] of cases) {
    await fire(page, 'companion-say', { kind: 'say', text });
    await settle(page, 0);
    const got = await lines();
    assert.equal(got.rows.join(''), text, text);
    if (count !== null) assert.equal(got.rows.length, count, JSON.stringify(got));
    const sizes = got.rows.map((r) => r.length);
    if (count === 2) assert.ok(Math.abs(sizes[0] - sizes[1]) <= 1, JSON.stringify(got));
    assert.ok(got.width <= 150, JSON.stringify(got));
    right ??= got.right;
    assert.equal(got.right, right, JSON.stringify(got));
  }
  assert.deepEqual(page.errors, []);
  await page.close();
});
