// The companion window's music and activity sounds: their settings, fades,
// the voice-message duck, the gesture retry, and the built files themselves.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fire, newPage, pageUrl, settle } from './harness.mjs';
import { openCompanion } from './companion_support.mjs';

const music = (page) => page.evaluate(() => {
  const a = window.__audios[0];
  return { src: a.src.replace(/^.*\/bgm\//, '/bgm/'), volume: Math.round(a.volume * 1000) / 1000, paused: a.paused };
});
const master = (page) => page.evaluate(() => Math.round(window.__masterGain().gain.value * 1000) / 1000);
// The master gain is the one node connected to the context's output.
const trackMaster = () => {
  const create = window.AudioContext.prototype.createGain;
  window.AudioContext.prototype.createGain = function () {
    const node = create.call(this);
    const connect = node.connect;
    node.connect = (to) => {
      if (to === this.destination) window.__masterGain = () => node;
      return connect(to);
    };
    return node;
  };
};
const running = () => { window.__contextState = 'running'; };

test('music: fades in to 0.2, ducks to 0.08, lets go of a duck after 60 s, fades out over 900 ms when switched off', async () => {
  const page = await openCompanion({ setup: running });
  await page.clock.runFor(1000);
  const first = await music(page);
  assert.ok(['/bgm/chill-lofi.mp3', '/bgm/meditation-impromptu.mp3'].includes(first.src), first.src);
  assert.equal(first.volume, 0.2);
  assert.equal(first.paused, false);

  await fire(page, 'bgm-duck', true);
  await page.clock.runFor(900);
  assert.equal((await music(page)).volume, 0.08);
  await fire(page, 'bgm-duck', true); // a second word changes nothing
  // Never told the voice message ended: the watchdog lets go at its first tick after 60 s.
  await page.clock.runFor(58000);
  assert.equal((await music(page)).volume, 0.08);
  await page.clock.runFor(11000);
  assert.equal((await music(page)).volume, 0.2);

  // Switched off in the chat window's settings: a 900 ms fade, then a pause where it was.
  await fire(page, 'bgm-config', { enabled: false, volume: 0.2 });
  await page.clock.runFor(450);
  const half = await music(page);
  assert.ok(half.volume > 0.05 && half.volume < 0.15, `halfway ${half.volume}`);
  assert.equal(half.paused, false);
  await page.clock.runFor(500);
  assert.deepEqual(await music(page), { ...first, volume: 0, paused: true });
  await page.clock.runFor(30000); // neither the pause nor the watchdog starts it again
  assert.equal((await music(page)).paused, true);
  // Switched on with a new volume: the same track goes on, rising from 0.
  await fire(page, 'bgm-config', { enabled: true, volume: 0.5 });
  await settle(page);
  const back = await music(page);
  assert.equal(back.src, first.src);
  assert.equal(back.paused, false);
  assert.ok(back.volume < 0.1);
  await page.clock.runFor(900);
  assert.equal((await music(page)).volume, 0.5);

  // She goes out: held; back home: playing again.
  await fire(page, 'companion-away', { away: true });
  await page.clock.runFor(1000);
  assert.equal((await music(page)).paused, true);
  await fire(page, 'companion-away', { away: false });
  await page.clock.runFor(1000);
  assert.equal((await music(page)).paused, false);
  await page.close();
});

test('her window hidden: her music is held and her sounds\' context suspended; shown again, both go on', async () => {
  const page = await openCompanion({
    setup: () => {
      window.__contextState = 'running';
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => !!window.__hidden });
    },
  });
  await page.clock.runFor(1000);
  assert.equal((await music(page)).paused, false);
  const shown = (on) => page.evaluate((hide) => {
    window.__hidden = hide;
    document.dispatchEvent(new Event('visibilitychange'));
  }, !on);
  await shown(false);
  await page.clock.runFor(1000);
  assert.equal((await music(page)).paused, true);
  assert.equal(await page.evaluate(() => window.__context.state), 'suspended');
  // Nothing resumes the context behind the hidden window's back.
  await fire(page, 'user-gesture', true);
  await settle(page);
  assert.equal(await page.evaluate(() => window.__context.state), 'suspended');
  await shown(true);
  await page.clock.runFor(1000);
  assert.equal((await music(page)).paused, false);
  assert.equal(await page.evaluate(() => window.__context.state), 'running');
  await page.close();
});

test('music: a track the web view fails to open is opened again at once, then less and less often; none is played before it opened', async () => {
  const page = await openCompanion({ setup: [running, () => { window.__failOpens = 3; }] });
  const opens = () => page.evaluate(() => window.__audios[0].opens);
  await page.clock.runFor(1500);
  assert.equal(await opens(), 4);
  assert.equal((await music(page)).paused, false);
  assert.equal(await page.evaluate(() => window.__audios[0].error), null);
  assert.equal(await page.evaluate(() => window.__audios[0].playsBeforeOpen), 0);
  // One that never opens is still tried, but once per 20 s after the first minute.
  await page.evaluate(() => {
    window.__failOpens = Infinity;
    window.__audios[0].dispatchEvent(new Event('ended'));
  });
  await page.clock.runFor(60000);
  const after = await opens();
  await page.clock.runFor(60000);
  assert.equal(await opens() - after, 3);
  await page.close();
});

test('music: the two tracks take turns, and a new order is drawn after both', async () => {
  const page = await openCompanion({ setup: running });
  await settle(page);
  const next = async () => {
    await page.evaluate(() => window.__audios[0].dispatchEvent(new Event('ended')));
    await settle(page);
    return (await music(page)).src;
  };
  const first = [(await music(page)).src, await next()];
  assert.deepEqual([...first].sort(), ['/bgm/chill-lofi.mp3', '/bgm/meditation-impromptu.mp3']);
  // The draw at the wrap decides the next pass: 0 swaps the two, 0.99 keeps them.
  for (const [draw, pass] of [[0, ['/bgm/meditation-impromptu.mp3', '/bgm/chill-lofi.mp3']],
    [0.99, ['/bgm/chill-lofi.mp3', '/bgm/meditation-impromptu.mp3']]]) {
    await page.evaluate((r) => { Math.random = () => r; }, draw);
    assert.deepEqual([await next(), await next()], pass, `draw ${draw}`);
  }
  await page.close();
});

test('stored settings: another window\'s values, and defaults for what cannot be read', async () => {
  const cases = [
    // stored music, stored sounds, music volume (none: never started), sounds gain
    [{ enabled: true, volume: 0.5 }, { enabled: true, volume: 0.3 }, 0.5, 0.3],
    ['not json', '[1,2]', 0.2, 0.13],
    [{ enabled: 'no', volume: 7 }, { volume: -1 }, 1, 0],
    [{ enabled: false }, { enabled: false, volume: 0.4 }, null, 0.4],
  ];
  for (const [bgm, foley, volume, gain] of cases) {
    const text = (v) => JSON.stringify(typeof v === 'string' ? v : JSON.stringify(v));
    const store = `() => {
      localStorage.setItem('bgm-config', ${text(bgm)});
      localStorage.setItem('foley-config', ${text(foley)});
    }`;
    const page = await openCompanion({ setup: [running, trackMaster, store] });
    await page.clock.runFor(1000);
    const m = await music(page);
    assert.equal(m.paused, volume === null, JSON.stringify(bgm));
    if (volume !== null) assert.equal(m.volume, volume, JSON.stringify(bgm));
    assert.equal(await master(page), gain, JSON.stringify(foley));
    await page.close();
  }
});

test('the saved settings reach local storage and the other windows', async () => {
  const page = await openCompanion({ setup: running });
  await page.evaluate(() => {
    window.__audio.music.saveBgmConfig({ enabled: false, volume: 0.35 });
    window.__audio.foley.saveFoleyConfig({ enabled: true, volume: 0.05 });
  });
  const sent = await page.evaluate(() => window.__calls.filter((m) => m.kind === 'emit' && /config/.test(m.event)).map((m) => [m.event, m.payload]));
  assert.deepEqual(sent, [['bgm-config', { enabled: false, volume: 0.35 }], ['foley-config', { enabled: true, volume: 0.05 }]]);
  assert.deepEqual(await page.evaluate(() => [window.__audio.music.loadBgmConfig(), window.__audio.foley.loadFoleyConfig()]),
    [{ enabled: false, volume: 0.35 }, { enabled: true, volume: 0.05 }]);
  await page.close();
});

test('activity sounds: a loop per activity, cross-faded; accents now and then; quiet on the duck', async () => {
  const page = await openCompanion({ setup: [running, trackMaster, () => { Math.random = () => 0; }] });
  const sources = () => page.evaluate(() => window.__context.sources.map((s) => ({
    file: s.buffer && s.buffer.url.replace(/^.*\/sfx\//, ''), loop: s.loop, started: s.started, stoppedAt: s.stoppedAt,
    gain: s.to && s.to.gain ? s.to.gain.value : null, toMaster: s.to === window.__masterGain(),
  })));
  const activity = async (key) => {
    await page.evaluate((k) => window.__audio.foley.setFoleyActivity(k), key);
    await page.waitForFunction(() => true);
    await settle(page);
  };
  assert.equal(await master(page), 0.13);
  await activity('desk_draw');
  await page.waitForFunction(() => window.__context.sources.length === 1);
  assert.deepEqual(await sources(page), [{ file: 'sfx_write.mp3', loop: true, started: true, stoppedAt: null, gain: 1, toMaster: false }]);
  await activity('kitchen_cook');
  await page.waitForFunction(() => window.__context.sources.length === 2);
  const [old, cook] = await sources(page);
  assert.deepEqual([old.gain, old.stoppedAt], [0, 0.5], 'the old loop fades and stops 0.5 s on');
  assert.deepEqual([cook.file, cook.loop, cook.gain], ['sfx_cook.mp3', true, 1]);

  await activity('dining_eat'); // eating is silent
  assert.equal((await sources(page))[1].stoppedAt, 0.5);
  await activity('idle_study'); // the first page flip after 25 s (the draw is 0)
  await page.clock.runFor(24900);
  assert.equal((await sources(page)).length, 2);
  await page.clock.runFor(100);
  await page.waitForFunction(() => window.__context.sources.length === 3);
  assert.deepEqual((await sources(page))[2], { file: 'sfx_read.mp3', loop: false, started: true, stoppedAt: null, gain: 0.13, toMaster: true });
  await page.clock.runFor(25000);
  await page.waitForFunction(() => window.__context.sources.length === 4);

  await fire(page, 'bgm-duck', true);
  await settle(page);
  assert.equal(await master(page), 0.052);
  await page.clock.runFor(60000);
  assert.equal(await master(page), 0.13, 'let go after 60 s');

  // The stage goes: everything stops at once; switched off, not even the phone.
  await activity('sofa_tv');
  await page.waitForFunction(() => window.__context.sources.filter((s) => s.loop).length === 3);
  await page.evaluate(() => window.__audio.foley.stopFoley());
  assert.equal((await sources(page)).filter((s) => s.loop).at(-1).stoppedAt, 'now');
  const count = (await sources(page)).length;
  await page.clock.runFor(120000);
  assert.equal((await sources(page)).length, count, 'no accents after the stop');
  await fire(page, 'foley-config', { enabled: false, volume: 0.13 });
  await settle(page);
  await page.evaluate(() => window.__audio.foley.playFoleyClose());
  await activity('bed_sleep');
  await settle(page);
  assert.equal((await sources(page)).length, count);
  await fire(page, 'foley-config', { enabled: true, volume: 0.13 });
  await page.evaluate(() => window.__audio.foley.playFoleyClose());
  await page.waitForFunction((n) => window.__context.sources.length === n + 2, count);
  assert.deepEqual((await sources(page)).slice(count).map((s) => s.file).sort(), ['sfx_close.mp3', 'sfx_night.mp3']);
  await page.close();
});

test('without a gesture there is silence; a press in any window starts both', async () => {
  const page = await openCompanion({ setup: () => { window.__refusePlay = true; } });
  await page.evaluate(() => window.__audio.foley.setFoleyActivity('desk_work'));
  await page.clock.runFor(10000);
  assert.equal((await music(page)).paused, true);
  assert.equal(await page.evaluate(() => [window.__context.state, window.__context.sources.length].join()), 'suspended,0');
  // The first press in the chat window comes as "user-gesture".
  await page.evaluate(() => { window.__refusePlay = false; });
  await fire(page, 'user-gesture', true);
  await settle(page);
  await page.waitForFunction(() => window.__context.sources.length === 1);
  assert.equal((await music(page)).paused, false);
  assert.equal(await page.evaluate(() => window.__context.state), 'running');
  await page.close();
});

test('every page window says "user-gesture" on its first press and when it shows again', async () => {
  const page = await openCompanion({ hash: '#/sticky?text=hi', ready: '.sn-card' });
  const gestures = () => page.evaluate(() => window.__calls.filter((m) => m.kind === 'emit' && m.event === 'user-gesture').map((m) => m.payload));
  const becomes = (state) => page.evaluate((s) => {
    Object.defineProperty(document, 'visibilityState', { get: () => s, configurable: true });
    document.dispatchEvent(new Event('visibilitychange'));
  }, state);
  assert.deepEqual(await gestures(), []);
  // Told once more that it is visible, as the web view does when a window first shows: no return.
  await becomes('visible');
  assert.deepEqual(await gestures(), []);
  await page.locator('.sn-body').click();
  await page.keyboard.press('a');
  await page.locator('.sn-body').click();
  assert.deepEqual(await gestures(), [true]);
  await becomes('hidden');
  await becomes('visible');
  assert.deepEqual(await gestures(), [true, true]);
  await page.close();
});

test('the built music and sounds decode in the engine at their lengths and channels', async () => {
  const page = await newPage();
  await page.goto(await pageUrl('/favicon.svg'));
  const files = {
    '/bgm/chill-lofi.mp3': [123, 2], '/bgm/meditation-impromptu.mp3': [249, 2],
    '/sfx/sfx_night.mp3': [10.7, 1], '/sfx/sfx_cook.mp3': [9.4, 1], '/sfx/sfx_write.mp3': [12.0, 1],
    '/sfx/sfx_work.mp3': [20.0, 1], '/sfx/sfx_tv.mp3': [8.9, 1], '/sfx/sfx_read.mp3': [1.25, 1],
    '/sfx/sfx_tidy.mp3': [1.2, 1], '/sfx/sfx_close.mp3': [0.47, 1],
  };
  const decoded = await page.evaluate(async (names) => {
    const ctx = new OfflineAudioContext(1, 44100, 44100);
    const out = {};
    for (const name of names) {
      const bytes = await (await fetch(name)).arrayBuffer();
      const b = await ctx.decodeAudioData(bytes);
      out[name] = [b.duration, b.numberOfChannels];
    }
    return out;
  }, Object.keys(files));
  for (const [name, [length, channels]] of Object.entries(files)) {
    const [duration, got] = decoded[name];
    assert.ok(Math.abs(duration - length) < 0.1, `${name}: ${duration} s`);
    assert.equal(got, channels, name);
  }
  await page.close();
});
