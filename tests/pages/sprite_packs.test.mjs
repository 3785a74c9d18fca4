// The companion page's pack access and manifest reader, bundled as the page
// build bundles them, over a mock bridge that records each command.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as esbuild from 'esbuild';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
let copies = 0;

// Loads a fresh copy of the modules (their cached folder starts empty) with
// `answers[cmd]`: a value, {error}, or a list taken one per call.
async function load(answers) {
  const built = await esbuild.build({
    stdin: {
      contents: `export * from './src/ui/lib/sprite_packs.js'; export * from './src/ui/pages/sprite_manifests.js';`,
      resolveDir: root,
    },
    bundle: true, format: 'esm', write: false, logLevel: 'silent',
  });
  const calls = [];
  globalThis.window = {
    __ORVANE__: {
      invoke(cmd, args) {
        calls.push({ cmd, args });
        let a = answers[cmd];
        if (Array.isArray(a)) a = a.length > 1 ? a.shift() : a[0];
        return a && a.error ? Promise.reject(a.error) : Promise.resolve(a);
      },
    },
  };
  // A distinct text is a distinct module: the folder cache starts empty.
  const text = `${built.outputFiles[0].text}\n// copy ${++copies}`;
  const url = 'data:text/javascript;base64,' + Buffer.from(text).toString('base64');
  return { m: await import(url), calls };
}

test('bare ids drop only a leading "human_"', async () => {
  const { m } = await load({});
  assert.equal(m.bareId('human_dazi_anran'), 'dazi_anran');
  assert.equal(m.bareId('dazi_anran'), 'dazi_anran');
  assert.equal(m.bareId('x_human_y'), 'x_human_y');
});

test('an installed pack is used without a download, and frames become sprite URLs', async () => {
  const { m, calls } = await load({ sprite_dir: '/home/u/sprites', sprite_is_installed: true });
  assert.equal(await m.ensureSpritePack('dazi_anran'), '/home/u/sprites/dazi_anran');
  assert.deepEqual(calls.map((c) => c.cmd), ['sprite_dir', 'sprite_is_installed']);
  assert.deepEqual(calls[1].args, { persona: 'dazi_anran' });
  assert.equal(m.assetUrl('/home/u/sprites/dazi_anran/idle_book/frame_0001.webp'),
    '/sprites/dazi_anran/idle_book/frame_0001.webp');
  assert.equal(m.assetUrl('/home/u/other/x.webp'), null);
  assert.equal(m.assetUrl('/home/u/sprites/../x.webp'), null);
});

test('a missing pack is downloaded; a failed download gives no folder', async () => {
  const { m, calls } = await load({
    sprite_dir: '/s', sprite_is_installed: [false, { error: 'x' }],
    sprite_download: ['/s/dazi_anran', { error: '下载失败：HTTP 404 Not Found（主机=h）' }],
  });
  assert.equal(await m.ensureSpritePack('dazi_anran'), '/s/dazi_anran');
  assert.equal(await m.ensureSpritePack('dazi_anran'), null);
  assert.deepEqual(calls.map((c) => c.cmd),
    ['sprite_dir', 'sprite_is_installed', 'sprite_download', 'sprite_is_installed', 'sprite_download']);
});

test('a failed sprite_dir is asked again by the next caller; a good one only once', async () => {
  const { m, calls } = await load({ sprite_dir: [{ error: 'no home' }, '/s'] });
  assert.equal(await m.getSpriteDir(), null);
  assert.equal(await m.getSpriteDir(), '/s');
  assert.equal(await m.getSpriteDir(), '/s');
  assert.equal(calls.filter((c) => c.cmd === 'sprite_dir').length, 2);
});

test('a manifest reads into clips with the frame counts, rates, postures and loop rule', async () => {
  const { m } = await load({ sprite_dir: '/s', sprite_is_installed: true });
  const home = await m.loadSpriteClips('dazi_xiaoman');
  const manifest = m.manifestFor('dazi_xiaoman');
  assert.equal(Object.keys(home.clips).length, 39);
  const reply = home.clips.kitchen_phone_reply;
  assert.equal(reply.frames.length, manifest.frameCounts.kitchen_phone_reply);
  assert.equal(reply.frames[0], '/sprites/dazi_xiaoman/kitchen_phone_reply/frame_0001.webp');
  assert.equal(reply.fps, 24); // from its record, not the manifest's 12
  assert.equal(reply.loop, true);
  assert.equal(home.clips.kitchen_phone_pickup.loop, true); // its record says false
  assert.equal(home.clips.bed_sleep.lying, true);
  assert.equal(home.clips.desk_draw.seamFade, true);
  assert.equal(home.clips.sofa_idle.sitting, true);

  // A held pose is one file: its frames share the URL of its first frame.
  const sources = manifest.frameSources.kitchen_phone_reply;
  const held = sources.findIndex((from, i) => from !== i);
  assert.ok(held > 0);
  assert.equal(reply.frames[held], reply.frames[sources[held]]);
  assert.equal(new Set(reply.frames).size, new Set(sources).size);
  const own = m.frameUrls('/s/p', 'c', { frameCounts: { c: 3 }, frameSources: { c: [0, 0, 5] } });
  assert.deepEqual(own,
    ['/sprites/p/c/frame_0001.webp', '/sprites/p/c/frame_0001.webp', '/sprites/p/c/frame_0003.webp']);

  const rug = await m.loadSpriteClips('dazi_anran');
  assert.equal(rug.continuous[0], 'idle_book');
  assert.equal(rug.clips.idle_lie.lying, true); // rug_lie without a lying list
  assert.equal(rug.clips.idle_lie.sitting, true);
  assert.equal(rug.clips.idle_stand.accentEvery, null); // a null entry is not the default
  assert.deepEqual(rug.clips.idle_daze.accentEvery, [35, 80]);
  assert.equal(rug.clips.blink_book, undefined); // grouped but never counted
  for (const name of ['sit_down', 'stand_up', 'walkto_rug_rug_left', 'stand_up_prep', 'nudge']) {
    assert.equal(rug.clips[name].loop, false, name);
  }
  assert.equal(rug.clips.reaction_nod.loop, true);

  assert.deepEqual(m.manifestFor('nobody'), {});
  assert.equal(await m.loadSpriteClips('nobody'), null);
  assert.equal(await m.loadSpriteClips('dazi_baitao_dual'), null); // no frame counts
  assert.equal(m.manifestFor('dazi_baitao').version, 'v2');
});
