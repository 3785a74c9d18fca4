// How she lives on her stage, in WebKitGTK on the page's fake clock: the
// gestures of the home scene, the rhythm of her moods, reactions from the
// anchor of a behaviour, variations, the length of a behaviour, rest and resume.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { clipMs, clipsDrawn, current, local, makeStage, openStage } from './stage_support.mjs';

const inner = (page) => page.evaluate(() => document.querySelector('.sp-inner').className);
const approach = (page) => page.evaluate(() => document.querySelector('.sp-approach').style.transform);
const style = (page, selector, property) =>
  page.evaluate(([s, p]) => document.querySelector(s).style[p], [selector, property]);
const rhythm = (page, which) => page.evaluate((w) => window.stage.debugRhythm()[w], which);

test('home scene: say, nudge and poke play their gestures for 3000, 700 and 450 ms and lean her in; the clip goes on', async () => {
  const page = await openStage({ time: local(2026, 1, 5, 12) });
  await makeStage(page, 'dazi_xiaoman');
  assert.equal(await approach(page), 'translateY(0px) scale(0.94)');
  for (const [act, cls, ms] of [['say', 'sp-act-say', 3000], ['nudge', 'sp-act-nudge', 700], ['poke', 'sp-act-poke', 450]]) {
    const before = await current(page);
    await page.evaluate((a) => (a === 'say' ? window.stage.say(3000) : window.stage[a]()), act);
    assert.equal(await inner(page), `sp-inner ${cls}`, act);
    await page.clock.runFor(ms - 10);
    assert.equal(await inner(page), `sp-inner ${cls}`, act);
    await page.clock.runFor(20);
    assert.equal(await inner(page), 'sp-inner', act);
    const after = await current(page);
    assert.equal(after.clip, 'sofa_idle', act);
    assert.notEqual(after.frame, before.frame, `${act}: the clip runs on`);
    if (act === 'say') {
      // Closer for 4 to 8 s beyond the 3 s of talking.
      assert.equal(await approach(page), 'translateY(-6px) scale(1.1)');
      await page.clock.runFor(7000 - 3010 - 20);
      assert.equal(await approach(page), 'translateY(-6px) scale(1.1)');
      await page.clock.runFor(4100);
      assert.equal(await approach(page), 'translateY(0px) scale(0.94)');
    }
  }
  // The pointer over her brings her a little closer.
  await page.clock.runFor(9000);
  await page.evaluate(() => window.stage.setGaze(0.5, -0.2));
  assert.equal(await approach(page), 'translateY(-4px) scale(1.04)');
  await page.evaluate(() => window.stage.setGaze(0, 0));
  assert.equal(await approach(page), 'translateY(0px) scale(0.94)');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('home scene moods show in her rhythm; a mood that calls for a clip restarts her activity, one that does not only retunes', async () => {
  const page = await openStage({ time: local(2026, 1, 5, 12) });
  await makeStage(page, 'dazi_xiaoman');
  await page.clock.runFor(500);
  const restarted = async () => {
    await page.evaluate(() => { window.__frames.length = 0; });
    await page.clock.runFor(60);
    const drawn = await page.evaluate(() => window.__frames);
    return drawn.length > 0 && drawn[0][1] === 0;
  };
  await page.evaluate(() => window.stage.setMood('happy', 2));
  assert.equal(await rhythm(page, 'breath'), '4.32s');
  assert.equal(await rhythm(page, 'sway'), '12.7s');
  assert.ok(await restarted());
  await page.clock.runFor(500);
  await page.evaluate(() => window.stage.setMood('happy', 2)); // it still calls for a clip: again
  assert.ok(await restarted());
  await page.clock.runFor(500);
  await page.evaluate(() => window.stage.setMood('happy', 1)); // rhythm only
  assert.equal(await rhythm(page, 'breath'), '4.51s');
  assert.equal(await restarted(), false);

  const tempo = [
    ['sad', 3, 'sway', '17.78s'],
    ['sad', 3, '.sp-inner', 'translateY(3px)'],
    ['angry', 3, 'breath', '2.44s'],
    ['sleepy', 3, 'sway', '16.51s'],
    ['thinking', 3, 'breath', '4.7s'],
    ['idle', 1, 'breath', '4.7s'],
    ['idle', 1, 'sway', '12.7s'],
    ['idle', 1, '.sp-inner', ''],
  ];
  for (const [mood, intensity, what, value] of tempo) {
    await page.evaluate(([m, i]) => window.stage.setMood(m, i), [mood, intensity]);
    const seen = what.startsWith('.') ? await style(page, what, 'transform') : await rhythm(page, what);
    assert.equal(seen, value, `${mood} ${intensity} ${what}`);
  }
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('lying (in bed, or on the rug where lying wins over sitting) no mood clip plays: only the rhythm changes', async () => {
  for (const [bare, at, activity] of [['dazi_xiaoman', 23, null], ['dazi_anran', 12, 'idle_lie']]) {
    const page = await openStage({ time: local(2026, 1, 5, at, 30) });
    await makeStage(page, bare);
    if (activity) {
      await page.evaluate((a) => window.stage.setActivity(a, false), activity);
      await page.clock.runFor(await clipMs(page, 'putdown_book') + 500); // the book goes down first
    }
    await page.clock.runFor(400);
    const before = await current(page);
    assert.ok(before.clip === 'bed_sleep' || before.clip === 'idle_lie', before.clip);
    await page.evaluate(() => window.stage.setMood('angry', 3));
    await page.clock.runFor(100);
    const after = await current(page);
    assert.equal(after.clip, before.clip);
    assert.ok(after.frame !== before.frame, `${before.frame} -> ${after.frame}: the clip runs on`);
    assert.equal(await rhythm(page, 'breath'), '2.44s');
    assert.deepEqual(page.errors, []);
    await page.close();
  }
});

test('a rug behaviour: a nudge queues one reaction for the book, from the anchor; a second nudge meanwhile adds none; then the anchor holds 5 frames', async () => {
  const page = await openStage({ time: local(2026, 1, 5, 12) });
  await makeStage(page, 'dazi_anran');
  assert.equal((await current(page)).clip, 'idle_book');
  await page.clock.runFor(300);
  await page.evaluate(() => {
    window.stage.nudge();
    window.stage.nudge();
  });
  await page.clock.runFor(20);
  const reaction = (await current(page)).clip;
  assert.ok(['reaction_nod_book', 'reaction_shy_book', 'reaction_talk_book'].includes(reaction), reaction);
  await page.clock.runFor(await clipMs(page, reaction) + 20);
  const back = await page.evaluate(() => ({ clip: window.stage.debugFrame().clip, seq: window.stage.idleSeq.slice(0, 6) }));
  const anchor = await page.evaluate(() => window.__t.manifestFor('dazi_anran').loopFrom.idle_book);
  assert.equal(back.clip, 'idle_book');
  assert.deepEqual(back.seq.slice(0, 5), [anchor, anchor, anchor, anchor, anchor]);
  await page.clock.runFor(60_000);
  assert.equal((await clipsDrawn(page)).filter((c) => c.startsWith('reaction_')).length, 1);
  assert.deepEqual(page.errors, []);
  await page.close();
});

// The variations of each run of the behaviour, in order, and each run's
// start time and first frame.
async function runsOf(page) {
  return page.evaluate(() => {
    const runs = [];
    let run = null;
    let played = false;
    for (const [clip, at] of window.__frames) {
      if (clip === '#run') {
        run = { at, picks: [], first: null };
        runs.push(run);
      } else if (clip === '#seg') {
        played = true;
      } else if (run && run.first === null && clip === 'idle_book') {
        run.first = at;
      } else if (run && played && /^idle_(blink|smile|page)_book$/.test(clip)) {
        run.picks.push(clip);
        played = false;
      }
    }
    return runs;
  });
}

test('variations never repeat the last two, none smiles while she is angry; a behaviour ends after 2 to 5 minutes and starts again from its entry', async () => {
  const page = await openStage({ time: local(2026, 1, 5, 12) });
  await makeStage(page, 'dazi_anran');
  await page.evaluate(() => {
    const stage = window.stage;
    const enter = stage.enterBehavior.bind(stage);
    stage.enterBehavior = (key) => {
      window.__frames.push(['#run', performance.now()]);
      enter(key);
    };
    // A variation that follows at once would not show as its own run of frames.
    const once = stage.playSegmentOnce.bind(stage);
    stage.playSegmentOnce = (name) => {
      window.__frames.push(['#seg', 0]);
      return once(name);
    };
    stage.exitBehavior();
  });
  await page.clock.runFor(11 * 60_000);
  const runs = await runsOf(page);
  assert.ok(runs.length >= 3, `${runs.length} runs`);
  for (let i = 1; i < runs.length - 1; i++) {
    const seconds = (runs[i + 1].at - runs[i].at) / 1000;
    assert.ok(seconds >= 120 && seconds <= 300 + 40, `run ${i} lasted ${seconds} s`);
    assert.equal(runs[i].first, 0, `run ${i} starts with its entry part`);
  }
  const picks = runs.flatMap((r) => r.picks.map((p, j) => [p, r.picks.slice(Math.max(0, j - 2), j)]));
  assert.ok(picks.length >= 6, `${picks.length} variations`);
  for (const [pick, before] of picks) assert.ok(!before.includes(pick), `${pick} after ${before}`);

  await page.evaluate(() => {
    window.stage.setMood('angry', 2);
    window.__frames.length = 0;
    window.__frames.push(['#run', performance.now()]);
  });
  await page.clock.runFor(6 * 60_000);
  const angry = (await runsOf(page)).flatMap((r) => r.picks);
  assert.ok(angry.length >= 3, angry.join());
  assert.ok(!angry.includes('idle_smile_book'), angry.join());
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('rest and resume: she rests in her daze loop and comes back to her behaviour without its entry; resume with nothing pending, or an unknown name, does nothing', async () => {
  const page = await openStage({ time: local(2026, 1, 5, 12) });
  await makeStage(page, 'dazi_anran');
  await page.clock.runFor(300);
  const before = await current(page);
  await page.evaluate(() => {
    window.stage.playBehavior('resume');
    window.stage.playBehavior('dance');
  });
  await page.clock.runFor(100);
  const same = await current(page);
  assert.equal(same.clip, before.clip);
  assert.ok(same.frame >= before.frame);

  await page.evaluate(() => window.stage.playBehavior('rest'));
  await page.clock.runFor(60_000);
  assert.equal((await current(page)).clip, 'idle_daze');
  await page.evaluate(() => window.stage.playBehavior('resume'));
  await page.clock.runFor(20);
  const back = await page.evaluate(() => ({ clip: window.stage.debugFrame().clip, seq: window.stage.idleSeq.slice(0, 3) }));
  const anchor = await page.evaluate(() => window.__t.manifestFor('dazi_anran').loopFrom.idle_book);
  assert.equal(back.clip, 'idle_book');
  assert.deepEqual(back.seq, [anchor, anchor, anchor]);

  // Without a resting clip she looks down instead.
  await makeStage(page, 'dazi_xiaoman');
  await page.evaluate(() => window.stage.playBehavior('rest'));
  assert.match(await style(page, '.sp-root', 'transform'), /^rotateX\(-1\.2deg\)/);
  assert.equal((await current(page)).clip, 'sofa_idle');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('while she idles nothing on the page animates by itself and her frames are not filtered; her breath and sway move on with the frame loop', async () => {
  const page = await openStage({ time: local(2026, 1, 5, 12) });
  await makeStage(page, 'dazi_xiaoman');
  await page.clock.runFor(500);
  const idle = await page.evaluate(() => ({
    animations: document.getAnimations().length,
    filters: [...document.querySelectorAll('.sp-img, .sp-under')].map((el) => getComputedStyle(el).filter),
  }));
  assert.deepEqual(idle, { animations: 0, filters: ['none', 'none'] });
  const seen = new Set();
  for (let i = 0; i < 20; i++) {
    await page.clock.runFor(235);
    seen.add(await page.evaluate(() =>
      `${document.querySelector('.sp-breath').style.transform} ${document.querySelector('.sp-sway').style.transform}`));
  }
  assert.ok(seen.size > 10, [...seen].join('\n'));
  // Within the bounds of one breath (1.3 %, 2 px) and one sway (1.9 px).
  for (const t of seen) {
    const [scale, lift, shift] = t.match(/^scale\((.+)\) translateY\((.+)px\) translateX\((.+)px\)$/).slice(1).map(Number);
    assert.ok(scale >= 1 && scale <= 1.013 && lift >= -2 && lift <= 0 && Math.abs(shift) <= 1.9, t);
  }
  assert.deepEqual(page.errors, []);
  await page.close();
});
