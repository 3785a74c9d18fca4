// The companion page as the page build bundles it, with her stage swapped for
// a recording stand-in (fake_stage.js) and the web view's media element and
// audio graph for recording ones (the engine's own need a sound card and run
// in real time). The bundle is served in place of the built index.html; the
// built music and sounds are served as they are.
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after } from 'node:test';
import * as esbuild from 'esbuild';
import { open, settle } from './harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, '..', '..');
let built = null;
let builtDir = null;
// At the end of the file's tests, not of the test that first built it.
after(() => builtDir && rmSync(builtDir, { recursive: true, force: true }));

async function build() {
  const dir = mkdtempSync(join(tmpdir(), 'companion-pages-'));
  builtDir = dir;
  const swapStage = {
    name: 'fake-stage',
    setup(b) {
      b.onResolve({ filter: /lib\/stage\/index\.js$/ }, (args) =>
        args.importer.endsWith('companion.js') ? { path: join(here, 'fake_stage.js') } : undefined);
    },
  };
  // The page's own entry, plus a handle on the audio modules it shares.
  const entry = `import '${join(root, 'src/ui/pages/main.js')}';
import * as foley from '${join(root, 'src/ui/lib/foley.js')}';
import * as music from '${join(root, 'src/ui/lib/music.js')}';
window.__audio = { foley, music };`;
  await esbuild.build({
    stdin: { contents: entry, resolveDir: root, loader: 'js' },
    bundle: true,
    format: 'esm',
    target: ['safari15'],
    outfile: join(dir, 'assets', 'main.js'),
    loader: { '.svg': 'dataurl' },
    plugins: [swapStage],
    logLevel: 'warning',
  });
  writeFileSync(join(dir, 'index.html'), `<!doctype html>
<html lang="zh-CN"><head><meta charset="UTF-8">
<style>* { margin: 0; padding: 0; box-sizing: border-box; } html, body, #root { width: 100%; height: 100%; overflow: hidden; background: transparent; }</style>
<script type="module" src="/assets/main.js"></script><link rel="stylesheet" href="/assets/main.css">
</head><body><div id="root"></div></body></html>
`);
  // The bundle's files in place of the built ones; the rest from the build.
  return (path) => {
    const file = join(dir, path === '/' ? 'index.html' : path);
    return file.startsWith(dir) && existsSync(file) ? readFileSync(file) : undefined;
  };
}

// Recording media: an audio element that opens a track a moment after its
// source is set (the next window.__failOpens tracks fail to open, with an
// error, as the engine's do), whose play() is refused while
// window.__refusePlay is set and counts a play of a track not yet open (the
// engine's way into reading it for seeking, where it fails), and an audio
// context that starts suspended (window.__contextState) and runs once resumed.
function fakeAudio() {
  window.__audios = [];
  class FakeAudio extends EventTarget {
    constructor() {
      super();
      this.track = '';
      this.error = null;
      this.readyState = 0;
      this.volume = 1;
      this.paused = true;
      this.currentTime = 0;
      this.opens = 0;
      this.playsBeforeOpen = 0;
      window.__audios.push(this);
    }
    get src() {
      return this.track;
    }
    set src(url) {
      this.track = url;
      this.error = null;
      this.readyState = 0;
      this.opens += 1;
      this.dispatchEvent(new Event('emptied'));
      setTimeout(() => {
        if (this.track !== url) return;
        if (window.__failOpens > 0) {
          window.__failOpens -= 1;
          this.error = { code: 4 };
          this.dispatchEvent(new Event('error'));
          return;
        }
        this.readyState = 1;
        this.dispatchEvent(new Event('loadedmetadata'));
      }, 5);
    }
    getAttribute(name) {
      return name === 'src' && this.src ? this.src : null;
    }
    play() {
      if (this.readyState === 0) this.playsBeforeOpen += 1;
      if (window.__refusePlay) return Promise.reject(new DOMException('no gesture', 'NotAllowedError'));
      if (this.error) return Promise.reject(new DOMException('no source', 'NotSupportedError'));
      this.paused = false;
      queueMicrotask(() => this.dispatchEvent(new Event('playing')));
      return Promise.resolve();
    }
    pause() {
      if (this.paused) return;
      this.paused = true;
      this.dispatchEvent(new Event('pause'));
    }
  }
  window.Audio = FakeAudio;
  // Which file a decoded buffer came from.
  const realFetch = window.fetch.bind(window);
  window.fetch = (url, ...rest) =>
    realFetch(url, ...rest).then((r) => {
      const bytes = r.arrayBuffer.bind(r);
      r.arrayBuffer = () => bytes().then((b) => Object.assign(b, { url: String(url) }));
      return r;
    });
  class Param {
    constructor(value) {
      this.value = value;
      this.targets = [];
    }
    setTargetAtTime(value, at, constant) {
      this.targets.push([value, constant]);
      this.value = value;
    }
  }
  class FakeContext extends EventTarget {
    constructor() {
      super();
      this.state = window.__contextState || 'suspended';
      this.currentTime = 0;
      this.destination = { name: 'destination' };
      this.sources = [];
      window.__context = this;
    }
    resume() {
      if (window.__refusePlay) return Promise.reject(new Error('NotAllowedError'));
      if (this.state !== 'running') {
        this.state = 'running';
        this.dispatchEvent(new Event('statechange'));
      }
      return Promise.resolve();
    }
    suspend() {
      if (this.state === 'running') {
        this.state = 'suspended';
        this.dispatchEvent(new Event('statechange'));
      }
      return Promise.resolve();
    }
    createGain() {
      const node = { gain: new Param(1), connect: (to) => { node.to = to; } };
      return node;
    }
    createBufferSource() {
      const source = {
        buffer: null, loop: false, started: false, stoppedAt: null,
        connect: (to) => { source.to = to; },
        start: () => { source.started = true; },
        stop: (at) => { source.stoppedAt = at === undefined ? 'now' : at; },
      };
      this.sources.push(source);
      return source;
    }
    decodeAudioData(bytes) {
      return Promise.resolve({ url: bytes.url });
    }
  }
  window.AudioContext = FakeContext;
  window.webkitAudioContext = undefined;
}

export const NOW = new Date('2026-06-10T12:00:00').getTime();

// Opens the companion window (or `hash`) with the stand-ins; `setup`, a page
// function or a list of them, runs before the page's scripts (local storage,
// __stageOptions, __refusePlay).
// `until`, a page function, is what the page has done before this returns
// (by default: her view asked for its persona); it waits in steps of the
// page's clock, since the answers arrive in real time.
export async function openCompanion({ answers = {}, hash = '', setup = null, ready = '.app', viewport, until } = {}) {
  if (!built) built = build();
  const init = [fakeAudio, ...[].concat(setup || [])].map((f) => `(${f})();`).join('\n');
  const page = await open(`/index.html${hash}`, {
    time: NOW,
    ready,
    viewport: viewport || { width: 300, height: 520 },
    files: await built,
    init,
    answers: { get_state: { value: { away: false } }, get_persona: { value: { id: 'dazi_xiaoman' } }, ...answers },
  });
  const done = until || (hash.startsWith('#/sticky') || hash.startsWith('#/memory-recovery')
    ? () => true
    : () => window.__calls.some((c) => c.cmd === 'get_persona'));
  for (let i = 0; i < 200 && !(await page.evaluate(done)); i++) await settle(page, 10);
  await settle(page);
  return page;
}

export const stages = (page) => page.evaluate(() => window.__stages || []);
export const stageCalls = async (page, name, index = -1) => {
  const all = await stages(page);
  const stage = all.at(index);
  return stage ? stage.calls.filter((c) => c[0] === name).map((c) => c.slice(1)) : [];
};
export const regions = (page) =>
  page.evaluate(() => window.__calls.filter((m) => m.cmd === 'set_interactive_region').map((m) => m.args));
