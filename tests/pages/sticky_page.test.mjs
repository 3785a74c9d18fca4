// The sticky-note page in headless Chromium: the note from the address, its
// colour and footer, closing by its button and moving the window by the card.
//   ORVANE_PAGES_DIR=build/generated/pages node --test tests/pages/
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { open as openPage, windowOps } from './harness.mjs';

// The address as the native side builds it: each value percent-encoded.
const encode = (s) => encodeURIComponent(s).replace(/[!'()*]/g, (c) => '%' + c.charCodeAt(0).toString(16).toUpperCase());
const address = (query) =>
  '#/sticky?' + Object.entries(query).map(([k, v]) => `${k}=${encode(v)}`).join('&');

async function open(hash, { answers = {}, time = new Date(2026, 2, 5, 9, 30) } = {}) {
  const page = await openPage(`/index.html${hash}`, { answers, time, ready: '.sn-card', viewport: { width: 300, height: 280 } });
  await page.clock.runFor(50);
  return page;
}

const style = (page, selector, property) =>
  page.evaluate(([s, p]) => getComputedStyle(document.querySelector(s))[p], [selector, property]);

test('the note from the address: its text as written, its colour, its author and the day it is shown', async () => {
  const text = '记得吃早饭\n  两个  空格 & a=b 100%';
  const page = await open(address({ text, bg: '#CFE8FA', author: '小满' }));
  assert.equal(await page.locator('.sn-body').evaluate((e) => e.textContent), text);
  assert.equal(await style(page, '.sn-body', 'whiteSpace'), 'pre-wrap');
  assert.equal(await style(page, '.sn-card', 'backgroundColor'), 'rgb(207, 232, 250)');
  assert.equal(await page.locator('.sn-footer').innerText(), '— 小满 · 3/5');
  // The entry transition runs in real time, not on the page's clock.
  await page.locator('.sn-card').evaluate((el) => Promise.all(el.getAnimations().map((a) => a.finished)));
  assert.equal(await style(page, '.sn-card', 'opacity'), '1');
  assert.equal(await page.locator('.sn-close').getAttribute('title'), '关闭');
  // The hand-writing face is the one the note is drawn in.
  const faces = await page.evaluate(async () => {
    await document.fonts.ready;
    return [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family.replace(/"/g, ''));
  });
  assert.ok(faces.includes('Caveat'), `loaded faces: ${faces}`);
  assert.match(await style(page, '.sn-body', 'fontFamily'), /^"?Caveat"?,/);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('without a colour the card is pale yellow, without an author there is no footer', async () => {
  for (const hash of ['#/sticky?text=hi', '#/sticky?text=hi&bg=&author=']) {
    const page = await open(hash);
    assert.equal(await style(page, '.sn-card', 'backgroundColor'), 'rgb(255, 247, 209)', hash);
    assert.equal(await page.locator('.sn-footer').count(), 0, hash);
    await page.close();
  }
});

test('a long note scrolls inside the body while the header and footer stay', async () => {
  const page = await open(address({ text: '很长的一段话。\n'.repeat(80), author: '小满' }));
  const box = await page.evaluate(() => {
    const body = document.querySelector('.sn-body');
    return { scrolls: body.scrollHeight > body.clientHeight, overflow: getComputedStyle(body).overflowY };
  });
  assert.deepEqual(box, { scrolls: true, overflow: 'auto' });
  assert.ok(await page.locator('.sn-footer').isVisible());
  assert.ok(await page.locator('.sn-close').isVisible());
  await page.close();
});

test('the close button fades the card and closes the window 160 ms later, without starting a drag', async () => {
  const page = await open(address({ text: '晚安', author: '小满' }));
  // The page's clock stands still between steps (only runFor moves it), so a
  // loaded machine cannot run the 160 ms out early.
  await page.locator('.sn-close').click();
  assert.match(await page.locator('.sn-card').getAttribute('class'), /leaving/);
  await page.clock.runFor(150);
  assert.equal((await windowOps(page, 'close')).length, 0);
  await page.clock.runFor(20);
  assert.equal((await windowOps(page, 'close')).length, 1);
  assert.equal((await windowOps(page, 'outer_position')).length, 0);
  assert.equal((await windowOps(page, 'set_position')).length, 0);
  await page.close();
});

test('pressing the card and moving moves the window with the pointer until release', async () => {
  const page = await open(address({ text: '晚安' }), { answers: { 'window:outer_position': { value: { x: 100, y: 200 } }, 'window:scale_factor': { value: 2 } } });
  await page.mouse.move(150, 150);
  await page.mouse.down();
  await page.clock.runFor(10);
  await page.mouse.move(160, 155);
  await page.mouse.up();
  await page.mouse.move(190, 190);
  const moves = (await windowOps(page, 'set_position')).map((m) => m.args);
  assert.deepEqual(moves, [{ x: 120, y: 210 }]);
  await page.close();
});
