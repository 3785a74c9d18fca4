// Her stage's engine in WebKitGTK on the page's fake clock: the activity of
// the hour, the phone chains and their sounds, activity inputs during a
// chain, frames that are missing, the jump fade, and the emotes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { clipMs, clipsDrawn, current, frameCount, local, makeStage, openStage } from './stage_support.mjs';

test('the activity of the hour: bed_sleep from 23:00 to 06:59, else sofa_idle; a rug pack starts at idle_book', async () => {
  const page = await openStage({ time: local(2026, 1, 5, 6, 59) });
  const cases = [
    [0, 'dazi_xiaoman', 'bed_sleep'],
    [60_000, 'dazi_xiaoman', 'sofa_idle'], // 07:00
    [16 * 3600_000 - 60_000, 'dazi_xiaoman', 'sofa_idle'], // 22:59
    [60_000, 'dazi_xiaoman', 'bed_sleep'], // 23:00
    [0, 'dazi_anran', 'idle_book'], // neither clip: the first continuous one
  ];
  for (const [later, bare, clip] of cases) {
    await page.evaluate(() => window.stage && window.stage.destroy());
    await page.clock.runFor(later);
    await makeStage(page, bare);
    const hour = await page.evaluate(() => new Date().toTimeString().slice(0, 5));
    assert.equal((await current(page)).clip, clip, `${bare} at ${hour}`);
  }
  assert.deepEqual(page.errors, []);
  await page.close();
});

// The frames drawn of one clip since `from` in the log, as index runs.
const framesOf = (page, clip, from = 0) =>
  page.evaluate(([c, f]) => window.__frames.slice(f).filter(([n]) => n === c).map(([, i]) => i), [clip, from]);

test('the kitchen chain: pick up, the reply lead-in then its loop, put down, back to cooking with its sound kept', async () => {
  const page = await openStage({ time: local(2026, 1, 5, 12) });
  await makeStage(page, 'dazi_xiaoman');
  await page.evaluate(() => window.stage.setActivity('kitchen_cook', false));
  await page.clock.runFor(500);
  await page.evaluate(() => {
    window.__foley = [];
    window.stage.enterMessage();
  });
  await page.clock.runFor(await clipMs(page, 'kitchen_phone_pickup') + 100);
  assert.equal((await current(page)).clip, 'kitchen_phone_reply');
  const n = await frameCount(page, 'dazi_xiaoman', 'kitchen_phone_reply');
  const from = await page.evaluate(() => window.__t.manifestFor('dazi_xiaoman').loopFrom.kitchen_phone_reply);
  // A 4.75 s lead-in bringing the phone up, then 10 frames over and over.
  assert.deepEqual([n, from], [124, 114]);
  await page.clock.runFor(await clipMs(page, 'kitchen_phone_reply') * 2.5);
  const reply = await framesOf(page, 'kitchen_phone_reply');
  // The whole clip once, then only its loop stretch, over and over.
  const loop = Array.from({ length: n - from }, (_, i) => from + i);
  const want = Array.from({ length: reply.length }, (_, i) => (i < n ? i : loop[(i - n) % loop.length]));
  assert.ok(reply.length > n + 2 * loop.length, `${reply.length} frames drawn`);
  assert.deepEqual(reply, want);
  await page.evaluate(() => window.stage.exitMessage());
  await page.clock.runFor(await clipMs(page, 'kitchen_phone_putdown') + 200);
  assert.deepEqual((await clipsDrawn(page)).slice(-4),
    ['kitchen_phone_pickup', 'kitchen_phone_reply', 'kitchen_phone_putdown', 'kitchen_cook']);
  assert.deepEqual(await page.evaluate(() => window.__foley),
    [['activity', 'kitchen_cook'], ['activity', 'kitchen_cook'], ['close']]);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the desk chain stops the typing; inputs during a chain land after it, the last one winning; "end" during the pick-up skips the reply, "begin" during the put-down is ignored', async () => {
  const page = await openStage({ time: local(2026, 1, 5, 12) });
  await makeStage(page, 'dazi_xiaoman');
  await page.evaluate(() => window.stage.setActivity('desk_work', false));
  await page.clock.runFor(300);
  await page.evaluate(() => {
    window.__foley = [];
    window.stage.exitMessage(); // no chain: nothing
    window.stage.enterMessage();
    window.stage.setActivity('sofa_tv', false);
    window.stage.setActivity('dining_eat', false);
  });
  assert.equal((await current(page)).clip, 'desk_phone_pickup');
  await page.clock.runFor(await clipMs(page, 'desk_phone_pickup') / 2);
  await page.evaluate(() => window.stage.exitMessage());
  assert.equal((await current(page)).clip, 'desk_phone_putdown');
  await page.evaluate(() => window.stage.enterMessage());
  await page.clock.runFor(await clipMs(page, 'desk_phone_putdown') + 200);
  const clips = await clipsDrawn(page);
  assert.deepEqual(clips.slice(clips.indexOf('desk_phone_pickup')), ['desk_phone_pickup', 'desk_phone_putdown', 'dining_eat']);
  assert.deepEqual(await page.evaluate(() => window.__foley),
    [['activity', null], ['activity', 'desk_work'], ['close'], ['activity', 'dining_eat']]);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('each place has its own chain; a reply whose loop start is its last frame loops whole', async () => {
  const page = await openStage({ time: local(2026, 1, 5, 12) });
  const chains = [
    ['bed_sleep', ['bed_wake', 'bed_phone', 'bed_sleep_back']],
    ['idle_study', ['desk_read_phone_pickup', 'desk_read_phone_reply', 'desk_read_phone_putdown']],
    ['desk_nap', ['desk_nap_phone_pickup', 'desk_nap_phone_reply', 'desk_nap_phone_putdown']],
  ];
  for (const [activity, chain] of chains) {
    await makeStage(page, 'dazi_xiaoman');
    await page.evaluate((a) => window.stage.setActivity(a, false), activity);
    await page.clock.runFor(300);
    await page.evaluate(() => window.stage.enterMessage());
    await page.clock.runFor(await clipMs(page, chain[0]) + await clipMs(page, chain[1]) + 300);
    if (activity === 'desk_nap') {
      const n = await frameCount(page, 'dazi_xiaoman', chain[1]);
      const reply = await framesOf(page, chain[1]);
      assert.deepEqual(reply.slice(n - 2, n + 2), [n - 2, n - 1, 0, 1]);
    }
    await page.evaluate(() => window.stage.exitMessage());
    await page.clock.runFor(await clipMs(page, chain[2]) + 300);
    const clips = await clipsDrawn(page);
    assert.deepEqual(clips.slice(clips.indexOf(chain[0])), [...chain, activity], activity);
  }
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a missing frame keeps the previous picture for its time, and the clip stays in time', async () => {
  const page = await openStage({ time: local(2026, 1, 5, 12) });
  await makeStage(page, 'dazi_xiaoman', { missing: { sofa_idle: 5 } });
  await page.evaluate(() => window.__frames.length = 0);
  const frameMs = 1000 / 24;
  await page.clock.runFor(frameMs * 5.5);
  assert.deepEqual(await current(page), { clip: 'sofa_idle', frame: 4 });
  const shown = await page.evaluate(() => document.querySelector('.sp-img').getAttribute('src'));
  assert.match(shown, /frame\.webp$/);
  await page.clock.runFor(frameMs);
  assert.deepEqual(await current(page), { clip: 'sofa_idle', frame: 6 });
  assert.deepEqual(await framesOf(page, 'sofa_idle'), [1, 2, 3, 4, 6]);
  await page.close();
});

test('a drawing held over several frames is drawn once: her picture changes only where the bytes do', async () => {
  const page = await openStage({ time: local(2026, 1, 5, 12) });
  await makeStage(page, 'dazi_xiaoman', { other: { sofa_idle: [4, 5] } });
  await page.waitForFunction(() => window.stage.frameOrder.length === 0);
  await page.evaluate(() => {
    window.__srcs = [];
    const img = document.querySelector('.sp-img');
    new MutationObserver(() => window.__srcs.push(img.getAttribute('src').replace(/^.*\/__test\//, '')))
      .observe(img, { attributeFilter: ['src'] });
    window.__frames.length = 0;
    window.stage.setActivity('', false); // sofa_idle again from its first frame
  });
  const n = await frameCount(page, 'dazi_xiaoman', 'sofa_idle');
  await page.clock.runFor((n - 0.5) * (1000 / 24));
  assert.deepEqual(await framesOf(page, 'sofa_idle'), Array.from({ length: n }, (_, i) => i));
  const srcs = await page.evaluate(() => window.__srcs);
  assert.deepEqual(srcs.filter((s) => !s.startsWith('same/0')), ['other/4.webp', 'same/6.webp'], srcs.join(' '));
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('with no frame listener the loop wakes only where her drawing or her rhythm steps, no step skipped; a switch into the same drawing does not cross-fade', async () => {
  const page = await openStage({ time: local(2026, 1, 5, 12) });
  await makeStage(page, 'dazi_xiaoman', { other: { sofa_idle: [4, 5] }, listen: false });
  await page.waitForFunction(() => window.stage.frameOrder.length === 0);
  const watch = () => page.evaluate(() => {
    const s = window.stage;
    window.__ticks = [];
    window.__looks = [];
    window.__opacity = [];
    const tick = s.tick.bind(s);
    s.tick = (now, fromFrame) => {
      tick(now, fromFrame);
      window.__ticks.push(s.lastIdx);
    };
    const breath = document.querySelector('.sp-breath');
    const sway = document.querySelector('.sp-sway');
    const img = document.querySelector('.sp-img');
    new MutationObserver(() => window.__looks.push(`${breath.style.transform} ${sway.style.transform}`))
      .observe(breath, { attributeFilter: ['style'] });
    new MutationObserver(() => window.__looks.push(`${breath.style.transform} ${sway.style.transform}`))
      .observe(sway, { attributeFilter: ['style'] });
    new MutationObserver(() => window.__opacity.push(img.style.opacity)).observe(img, { attributeFilter: ['style'] });
  });
  await watch();
  await page.evaluate(() => {
    window.stage.rhythmOn = false;
    window.stage.setActivity('', false); // sofa_idle again, from the drawing shown
  });
  const n = await frameCount(page, 'dazi_xiaoman', 'sofa_idle');
  await page.clock.runFor((n - 0.5) * (1000 / 24));
  const still = await page.evaluate(() => ({ ticks: window.__ticks, opacity: window.__opacity, fade: window.stage.anchorFade }));
  assert.deepEqual([...new Set(still.ticks)], [0, 4, 6], still.ticks.join(' '));
  assert.ok(still.ticks.length <= 4, still.ticks.join(' '));
  assert.ok(still.opacity.every((o) => o === '0' || o === ''), still.opacity.join(' '));
  assert.equal(still.fade, 0);

  // One drawing throughout: only her breath and sway wake the loop, each
  // wake one step on, and every step of the curve is still taken.
  await makeStage(page, 'dazi_xiaoman', { listen: false });
  await page.clock.runFor(500);
  await watch();
  await page.clock.runFor(4700);
  const { ticks, looks } = await page.evaluate(() => ({ ticks: window.__ticks.length, looks: window.__looks }));
  const changes = looks.filter((l, i) => i === 0 || looks[i - 1] !== l);
  assert.ok(ticks <= changes.length + 2, `${ticks} wakes for ${changes.length} steps`);
  const parts = (l) => l.match(/^scale\((.+)\) translateY\((.+)px\) translateX\((.+)px\)$/).slice(1).map(Number);
  for (let i = 1; i < changes.length; i++) {
    const [a, b] = [parts(changes[i - 1]), parts(changes[i])];
    assert.ok(Math.abs(a[0] - b[0]) <= 0.0021 && Math.abs(a[1] - b[1]) <= 0.51 && Math.abs(a[2] - b[2]) <= 0.51,
      `${changes[i - 1]} → ${changes[i]}`);
  }
  const scales = changes.map((l) => parts(l)[0]);
  assert.ok(Math.min(...scales) === 1 && Math.max(...scales) >= 1.012, scales.join(' '));
  // Steps of different parts due close together share a redraw.
  let steps = 0;
  for (let i = 1; i < changes.length; i++) {
    const [a, b] = [parts(changes[i - 1]), parts(changes[i])];
    steps += a.filter((v, j) => v !== b[j]).length;
  }
  assert.ok(changes.length - 1 < steps, `${changes.length - 1} redraws for ${steps} steps`);
  assert.deepEqual(page.errors, []);
  await page.close();
});

// A 4×8 lossless WebP whose top four rows are clear.
const HALF_CLEAR = Buffer.from('UklGRh4AAABXRUJQVlA4TBIAAAAvA8ABEA8Q8x/zH4x5iOh/wAM=', 'base64');

test('her frame box is clipped to the rows her frames draw, her picture keeping its size and place; an unreadable frame leaves it whole', async () => {
  const page = await openStage({
    time: local(2026, 1, 5, 12),
    files: (path) => (path === '/__test/half.webp' ? HALF_CLEAR : undefined),
  });
  const boxes = () => page.evaluate(() => {
    const box = (sel) => {
      const r = document.querySelector(sel).getBoundingClientRect();
      return { top: r.top, bottom: r.bottom, height: r.height };
    };
    // Where her breath scales about, down the page: the sway box, which her
    // breath fills, moves only sideways; the origin is in the breath box's
    // own (unscaled) pixels.
    const breath = document.querySelector('.sp-breath');
    const origin = Number(getComputedStyle(breath).transformOrigin.split(' ')[1].replace('px', ''));
    const sway = box('.sp-sway');
    return {
      frame: box('.sp-frame'), img: box('.sp-img'), sway,
      clip: getComputedStyle(document.querySelector('.sp-frame')).overflow,
      origin: sway.top + (origin / breath.offsetHeight) * sway.height,
    };
  });
  const settled = async (want, tries = 100) => {
    for (let i = 0; i < tries && (await boxes()).clip !== want; i++) await new Promise((r) => setTimeout(r, 50));
    return boxes();
  };
  await makeStage(page, 'dazi_xiaoman', { frame: '/__test/half.webp' });
  const cut = await settled('hidden');
  assert.equal(cut.clip, 'hidden');
  // Rows 1..7 of 8 kept (three clear rows to spare), on her floor.
  assert.ok(Math.abs(cut.frame.height / cut.img.height - 7 / 8) < 0.01, JSON.stringify(cut));
  assert.ok(Math.abs(cut.frame.bottom - cut.img.bottom) < 1, JSON.stringify(cut));
  // The box her breath and sway move is her rows' box: a step repaints that.
  assert.ok(Math.abs(cut.sway.height - cut.frame.height) < 1 && Math.abs(cut.sway.top - cut.frame.top) < 1,
    JSON.stringify(cut));

  await makeStage(page, 'dazi_xiaoman', { frame: '/__test/half.webp', missing: { sofa_idle: 2 } });
  await page.clock.runFor(200);
  const whole = await settled('hidden', 20);
  assert.equal(whole.clip, 'visible');
  assert.ok(Math.abs(whole.frame.height / whole.img.height - 1 / 0.92) < 0.03, JSON.stringify(whole));
  // Her picture the same size and place either way, but for her breathing.
  assert.ok(Math.abs(cut.img.height / whole.img.height - 1) < 0.02, JSON.stringify([cut, whole]));
  assert.ok(Math.abs(cut.img.bottom - whole.img.bottom) < 3, JSON.stringify([cut, whole]));
  // She breathes about the same point either way.
  assert.ok(Math.abs(cut.origin - whole.origin) < 3, JSON.stringify([cut, whole]));
  assert.deepEqual(page.errors.filter((e) => !/missing/.test(e)), []);
  await page.close();
});

test('a loop listed for a seam fade cross-fades at its jump back for about 220 ms; a seamless one just jumps', async () => {
  const page = await openStage({ time: local(2026, 1, 5, 12) });
  for (const [activity, fades] of [['desk_draw', true], ['desk_work', false]]) {
    // The frame jumped back to draws unlike the last: a fade between two alike would show nothing.
    const from = await page.evaluate((a) =>
      Math.max(0, window.__t.clipsFromManifest(window.__t.manifestFor('dazi_xiaoman'), '/s').clips[a].loopFrom ?? 0), activity);
    await makeStage(page, 'dazi_xiaoman', { other: { [activity]: [from] } });
    await page.evaluate((a) => window.stage.setActivity(a, false), activity);
    await page.clock.runFor(await clipMs(page, activity) - 60); // just before the jump back
    await page.evaluate(() => {
      window.__fade = [];
      const img = document.querySelector('.sp-img');
      new MutationObserver(() => window.__fade.push(img.style.opacity)).observe(img, { attributeFilter: ['style'] });
    });
    await page.clock.runFor(600);
    const opacities = await page.evaluate(() => window.__fade.filter((o, i, all) => i === 0 || all[i - 1] !== o));
    if (!fades) {
      assert.deepEqual(opacities, [], activity);
      continue;
    }
    // Up in even steps of 1/k, one a display frame, and cleared at the k-th.
    const k = Math.round(1 / Number(opacities[0]));
    assert.ok(k >= 13 && k <= 14, `${k} display frames: ${opacities.join(' ')}`);
    assert.equal(opacities.length, k);
    assert.equal(opacities.at(-1), '');
    assert.equal(opacities.at(-2), String(Math.round((k - 1) / k * 1000) / 1000));
  }
  await page.close();
});

test('emotes: twelve drawings; one key at most once in 20 s, others meanwhile; gone after their time; moods that pop one', async () => {
  const page = await openStage({ time: local(2026, 1, 5, 12) });
  await makeStage(page, 'dazi_xiaoman');
  const sizes = await page.evaluate(() => Promise.all(Object.keys(window.__t.EMOTES).map(async (key) => {
    const img = new Image();
    img.src = window.__t.urlOf(key);
    await img.decode();
    return [key, img.naturalWidth, img.src.startsWith('data:image/svg+xml')];
  })));
  assert.equal(sizes.length, 12);
  for (const [key, width, svg] of sizes) assert.ok(width > 0 && svg, key);

  const shown = () => page.evaluate(() => [...document.querySelectorAll('.sp-inner .sp-emote')].map((e) => e.className));
  await page.evaluate(() => {
    window.stage.playEmphasis('heart');
    window.stage.playEmphasis('heart');
    window.stage.playEmphasis('star');
    window.stage.playEmphasis('nonsense');
  });
  assert.deepEqual(await shown(), ['sp-emote float', 'sp-emote float']);
  await page.clock.runFor(2200 + 400);
  assert.deepEqual(await shown(), []);
  await page.clock.runFor(20_000 - 2600 - 100);
  await page.evaluate(() => window.stage.playEmphasis('heart'));
  assert.deepEqual(await shown(), []);
  await page.clock.runFor(200);
  await page.evaluate(() => window.stage.playEmphasis('heart'));
  assert.deepEqual(await shown(), ['sp-emote float']);

  const moods = await page.evaluate(() => [['happy', 1], ['happy', 2], ['lonely', 2], ['idle', 3], ['angry', 3], ['bored', 2]]
    .map(([m, i]) => window.__t.moodEmote(m, i)));
  assert.deepEqual(moods, [null, 'heart', 'tear', null, 'anger', 'dotdot']);
  assert.deepEqual(page.errors, []);
  await page.close();
});
