// The card that stands in for her while her pack is fetched, and the choice
// between it and her drawn stage, in WebKitGTK with the mock shell.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { answer, calls, fire, settle } from './harness.mjs';
import { FRAME, local, openStage } from './stage_support.mjs';

const names = { value: [{ id: 'dazi_xiaoman', label: '小满' }, { id: 'dazi_anran', label: '安然' }] };
const text = (page, selector) => page.evaluate((s) => document.querySelector(s).textContent, selector);
const card = async (page) => ({
  title: await text(page, '.sp-pending-title'),
  sub: await text(page, '.sp-pending-sub'),
  bar: await page.evaluate(() => document.querySelector('.sp-pending-bar').style.width),
  button: await page.locator('.sp-pending-btn').isVisible(),
});
// createStage for a persona into the page; the stage is window.built.
const create = (page, personaId) => page.evaluate(async (id) => {
  window.swaps = window.swaps || 0;
  if (window.built) window.built.destroy();
  window.built = await window.__t.createStage(document.getElementById('root'), id, { onSwapNeeded: () => window.swaps++ });
  if (window.built.rootEl.parentNode !== document.getElementById('root')) document.getElementById('root').append(window.built.rootEl);
  return window.built instanceof window.__t.PendingStage ? 'pending' : 'sprite';
}, personaId);

test('the card follows the download: percentage and sizes when the size is known, organising once unpacking starts; other packs and other phases change nothing', async () => {
  const page = await openStage({
    time: local(2026, 1, 5, 12),
    answers: { sprite_is_installed: { value: false }, sprite_download: 'hang', list_builtin_personas: names },
  });
  assert.equal(await create(page, 'dazi_xiaoman'), 'pending');
  await settle(page);
  assert.deepEqual((await calls(page, 'sprite_download')).map((c) => c.args), [{ persona: 'dazi_xiaoman' }]);
  assert.deepEqual(await card(page), { title: '正在准备小满的动画…', sub: '动画资源加载完成后，才能看到 TA', bar: '', button: false });
  const MB = 1024 * 1024;
  const steps = [
    [{ persona: 'dazi_xiaoman', phase: 'download', downloaded: 3 * MB, total: 10 * MB }, '正在准备小满的动画… 30%（3/10MB）', '30%'],
    [{ persona: 'dazi_anran', phase: 'download', downloaded: 9 * MB, total: 10 * MB }, '正在准备小满的动画… 30%（3/10MB）', '30%'],
    [null, '正在准备小满的动画… 30%（3/10MB）', '30%'],
    [{ persona: 'dazi_xiaoman', phase: 'done' }, '正在准备小满的动画… 30%（3/10MB）', '30%'],
    [{ persona: 'dazi_xiaoman', phase: 'download', downloaded: 12 * MB, total: 10 * MB }, '正在准备小满的动画… 100%（12/10MB）', '100%'],
    [{ persona: 'dazi_xiaoman', phase: 'download', downloaded: 5 * MB, total: 0 }, '正在准备小满的动画…', '100%'],
    [{ persona: 'dazi_xiaoman', phase: 'extract' }, '正在整理小满的动画…', '100%'],
  ];
  for (const [payload, title, bar] of steps) {
    await fire(page, 'sprite-download-progress', payload);
    await settle(page);
    const now = await card(page);
    assert.deepEqual([now.title, now.bar, now.button], [title, bar, false], JSON.stringify(payload));
  }
  // The card alone takes the pointer.
  const pointer = await page.evaluate(() => [getComputedStyle(document.querySelector('.sp-pending')).pointerEvents,
    getComputedStyle(document.querySelector('.sp-pending-card')).pointerEvents]);
  assert.deepEqual(pointer, ['none', 'auto']);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('failed downloads retry after 5, 15 and 30 s, then wait for the button, which tries at once with three retries again; a destroyed card makes no more attempts', async () => {
  const page = await openStage({
    time: local(2026, 1, 5, 12),
    answers: { sprite_is_installed: { value: false }, sprite_download: { error: '下载失败' }, list_builtin_personas: names },
  });
  await create(page, 'dazi_xiaoman');
  await settle(page);
  const attempts = async () => (await calls(page, 'sprite_download')).length;
  const failed = { title: '动画资源加载失败', bar: '', button: true };
  const waits = [5, 15, 30];
  for (let i = 0; i < 3; i++) {
    assert.equal(await attempts(), i + 1);
    assert.deepEqual(await card(page), { ...failed, sub: `加载失败，${waits[i]} 秒后自动重试` });
    await page.clock.runFor(waits[i] * 1000 - 1000);
    assert.equal(await attempts(), i + 1, `no attempt before ${waits[i]} s`);
    await page.clock.runFor(1000);
    await settle(page);
  }
  assert.equal(await attempts(), 4);
  assert.deepEqual(await card(page), { ...failed, sub: '网络似乎不太顺，点「重试」再试一次' });
  await page.clock.runFor(120_000);
  assert.equal(await attempts(), 4);

  await answer(page, 'sprite_download', 'hang');
  await page.locator('.sp-pending-btn').click();
  await settle(page);
  assert.equal(await attempts(), 5);
  assert.deepEqual(await card(page), { title: '正在准备小满的动画…', sub: '动画资源加载完成后，才能看到 TA', bar: '', button: false });

  // A failure, then the card goes during its wait: the retry never comes.
  await page.evaluate(() => window.built.destroy());
  await page.evaluate(() => {
    window.late = new window.__t.PendingStage('dazi_xiaoman', () => window.swaps++);
    window.late.start();
  });
  await answer(page, 'sprite_download', { error: 'x' });
  await page.evaluate(() => window.late.start()); // a second start does nothing
  await settle(page);
  await page.evaluate(() => window.late.destroy());
  await page.clock.runFor(60_000);
  assert.equal(await attempts(), 6);
  assert.equal(await page.evaluate(() => document.querySelector('.sp-pending')), null);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a destroyed card ignores a late answer; without persona names the card names her by her bare id', async () => {
  const page = await openStage({
    time: local(2026, 1, 5, 12),
    answers: { sprite_download: { value: '/s/dazi_xiaoman' }, list_builtin_personas: { error: 'no' } },
  });
  await page.evaluate(() => {
    window.swaps = [];
    const gone = new window.__t.PendingStage('dazi_xiaoman', () => window.swaps.push('gone'));
    gone.start();
    gone.destroy();
    const kept = new window.__t.PendingStage('dazi_xiaoman', () => window.swaps.push('kept'));
    document.getElementById('root').append(kept.rootEl);
    kept.start();
  });
  await settle(page);
  assert.deepEqual(await page.evaluate(() => window.swaps), ['kept']);
  assert.equal(await text(page, '.sp-pending-title'), '正在准备dazi_xiaoman的动画…');
  assert.equal((await calls(page, 'list_builtin_personas')).length, 1);
  await page.close();
});

test('an installed pack gives her drawn stage without a download, for any persona from the default manifest; assets that fail give a failed card that fetches on its button and is built afresh', async () => {
  const page = await openStage({
    time: local(2026, 1, 5, 12),
    answers: {
      sprite_dir: [{ error: 'no home' }, { value: '/home/u/sprites' }],
      sprite_is_installed: { value: true },
      sprite_download: { value: '/home/u/sprites/dazi_xiaoman' },
      list_builtin_personas: names,
    },
    files: (path) => (path.startsWith('/sprites/dazi_xiaoman/') && path.endsWith('.webp') ? FRAME : undefined),
  });
  assert.equal(await create(page, 'dazi_xiaoman'), 'pending');
  await settle(page);
  assert.deepEqual(await card(page), { title: '动画资源加载失败', sub: '动画资源加载失败', bar: '', button: true });
  assert.equal((await calls(page, 'sprite_download')).length, 0);
  await page.locator('.sp-pending-btn').click();
  await settle(page);
  assert.deepEqual((await calls(page, 'sprite_download')).map((c) => c.args), [{ persona: 'dazi_xiaoman' }]);
  assert.equal(await page.evaluate(() => window.swaps), 1);

  assert.equal(await create(page, 'dazi_xiaoman'), 'sprite');
  await page.clock.runFor(50);
  assert.equal(await page.evaluate(() => window.built.debugFrame().clip), 'sofa_idle');
  // Her first frame is decoded before the stage is handed over.
  assert.match(await page.evaluate(() => document.querySelector('.sp-img').getAttribute('src')),
    /\/sprites\/dazi_xiaoman\/sofa_idle\/frame_\d{4}\.webp$/);
  // Another persona: her own pack is asked about, the default manifest draws her.
  assert.equal(await create(page, 'human_dazi_anran'), 'sprite');
  assert.ok((await calls(page, 'sprite_is_installed')).some((c) => c.args.persona === 'dazi_anran'));
  assert.equal(await page.evaluate(() => window.built.isReady('sofa_idle')), true);
  assert.equal((await calls(page, 'sprite_download')).length, 1);
  assert.equal((await calls(page, 'sprite_dir')).length, 2);
  assert.deepEqual(page.errors, []);
  await page.close();
});
