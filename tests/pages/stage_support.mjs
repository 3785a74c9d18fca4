// Her stage in WebKitGTK on its own test page: the stage modules bundled as
// the page build bundles them, tiny frames for every clip of a real manifest,
// and a recording sound player. Used by the stage*.test.mjs files.
//   openStage({ time, answers, files }) -> page, where the page has
//     window.__t       the stage modules and the manifest reader
//     __t.make(bare, { missing })  a started SpriteStage for that persona's
//                      manifest as window.stage; `missing` maps a clip to a
//                      frame index whose file is absent; `other` maps a
//                      clip to the frame indexes drawn unlike the rest, each
//                      frame of that clip under its own URL; `frame` is
//                      the URL of every other frame; `listen` false
//                      starts the stage without a frame listener, as the
//                      companion page does
//     window.__frames  [clip, index] of every frame drawn
//     window.__foley   what the stage told the sound player
import * as esbuild from 'esbuild';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { open } from './harness.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
// A 4×4 lossless WebP.
export const FRAME = Buffer.from('UklGRh4AAABXRUJQVlA4TBEAAAAvA8AAAAdQqCIXr/+BiOh/AAA=', 'base64');
const OTHER_FRAME = Buffer.from('UklGRh4AAABXRUJQVlA4TBEAAAAvA8AAAAdQjyKXp/+BiOh/AAA=', 'base64');

const entry = `
import * as stage from './src/ui/lib/stage/index.js';
import { clipsFromManifest, manifestFor } from './src/ui/pages/sprite_manifests.js';
import { setStageRandom } from './src/ui/lib/stage/random.js';
import { SpriteStage } from './src/ui/lib/stage/sprite_stage.js';
window.__frames = [];
window.__foley = [];
stage.setFoleyPlayer({
  setFoleyActivity: (a) => window.__foley.push(['activity', a]),
  stopFoley: () => window.__foley.push(['stop']),
  playFoleyClose: () => window.__foley.push(['close']),
});
const make = (bare, { missing = {}, other = {}, frame = '/__test/frame.webp', listen = true } = {}) => {
  const set = clipsFromManifest(manifestFor(bare), '/s');
  for (const [name, clip] of Object.entries(set.clips)) {
    clip.frames = clip.frames.map((_, i) => {
      if (missing[name] === i) return '/__test/missing.webp';
      if (!other[name]) return frame;
      return other[name].includes(i) ? \`/__test/other/\${i}.webp\` : \`/__test/same/\${i}.webp\`;
    });
  }
  if (window.stage) window.stage.destroy();
  window.__frames = [];
  window.__foley = [];
  window.stage = SpriteStage.create(document.getElementById('root'), {
    ...set, displayFrac: 0.92, onFrame: listen ? (clip, i) => window.__frames.push([clip, i]) : null,
  });
  return window.stage.start();
};
window.__t = { ...stage, clipsFromManifest, manifestFor, setStageRandom, make };
document.body.dataset.ready = '1';
`;

let bundle = null;
async function build() {
  if (!bundle) {
    bundle = esbuild.build({
      stdin: { contents: entry, resolveDir: root },
      bundle: true, format: 'esm', write: false, outdir: '/stage-test', loader: { '.svg': 'dataurl' },
      logLevel: 'silent',
    }).then((r) => ({
      js: r.outputFiles.find((f) => f.path.endsWith('.js')).text,
      css: r.outputFiles.find((f) => f.path.endsWith('.css')).text,
    }));
  }
  return bundle;
}

const html = `<!doctype html><html><head><meta charset="utf-8">
<link rel="stylesheet" href="/__test/stage.css">
<style>html, body { margin: 0; } #root { position: relative; width: 300px; height: 520px; }</style>
<script type="module" src="/__test/stage.js"></script></head><body><div id="root"></div></body></html>`;

export async function openStage({ time, answers = {}, files } = {}) {
  const { js, css } = await build();
  return open('/__test/stage.html', {
    time, answers, ready: '[data-ready]',
    files: (path) => {
      if (path === '/__test/stage.html') return html;
      if (path === '/__test/stage.js') return js;
      if (path === '/__test/stage.css') return css;
      if (path === '/__test/frame.webp') return FRAME;
      if (path === '/__test/missing.webp') return null;
      if (path.startsWith('/__test/same/')) return FRAME;
      if (path.startsWith('/__test/other/')) return OTHER_FRAME;
      return files ? files(path) : undefined;
    },
  });
}

// Starts a stage in the page (frames decode in real time) and draws its first frame.
export async function makeStage(page, bare, options) {
  await page.evaluate(([b, o]) => window.__t.make(b, o), [bare, options || {}]);
  await page.clock.runFor(20);
}

export const current = (page) => page.evaluate(() => window.stage.debugFrame());
// The clips drawn, each once per run of frames.
export const clipsDrawn = (page) => page.evaluate(() =>
  window.__frames.map(([c]) => c).filter((c, i, all) => i === 0 || all[i - 1] !== c));
// A clip's length in ms and its frame count, as the manifest counts them.
export const clipMs = (page, name) => page.evaluate((n) => window.stage.clipMs(n), name);
export const frameCount = (page, bare, name) =>
  page.evaluate(([b, n]) => window.__t.manifestFor(b).frameCounts[n], [bare, name]);
export const local = (y, mo, d, h, mi = 0) => new Date(y, mo - 1, d, h, mi).getTime();
