// The built pages in headless Chromium, served from 127.0.0.1 with the real
// bridge script over a test channel (a mock shell) that records each call
// and answers it; the page's clock is fake.
import { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { readFileSync, existsSync } from 'node:fs';
import { extname, join, normalize, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const pagesDir = process.env.ORVANE_PAGES_DIR || join(root, 'build', 'generated', 'pages');
const bridgeSource = readFileSync(join(root, 'src', 'ui', 'bridge', 'bridge.js'), 'utf8');
const types = {
  '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.png': 'image/png',
  '.json': 'application/json', '.gif': 'image/gif', '.jpg': 'image/jpeg', '.jpeg': 'image/jpeg', '.webp': 'image/webp',
  '.woff2': 'font/woff2',
};
const policy = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self'";

// Stands in for the native handler: records every message ({kind, cmd, args}
// or {kind: 'window', op}) and answers window.__answers[cmd] (a window
// operation: window.__answers['window:' + op]): {value}, {error}, 'hang', or a
// list of those taken one per call (the last one stays).
function testChannel() {
  window.__calls = [];
  window.__answers = {};
  window.__beeps = 0;
  // The window's focus as the page sees it; tests switch it.
  window.__focused = true;
  document.hasFocus = () => window.__focused;
  window.webkit = {
    messageHandlers: {
      orvane: {
        postMessage(raw) {
          const message = JSON.parse(raw);
          window.__calls.push(message);
          let answer = window.__answers[message.kind === 'window' ? `window:${message.op}` : message.cmd];
          if (Array.isArray(answer)) answer = answer.length > 1 ? answer.shift() : answer[0];
          if (answer === 'hang') return new Promise(() => {});
          if (answer && answer.error) return Promise.resolve(JSON.stringify({ ok: false, error: answer.error }));
          const value = answer && 'value' in answer ? answer.value : null;
          return Promise.resolve(JSON.stringify({ ok: true, value }));
        },
      },
    },
  };
  // Each beep starts one oscillator.
  const start = OscillatorNode.prototype.start;
  OscillatorNode.prototype.start = function (...args) {
    window.__beeps += 1;
    return start.apply(this, args);
  };
}

let server;
let browser;
let origin;

before(async () => {
  assert.ok(existsSync(join(pagesDir, 'index.html')), `no built pages in ${pagesDir}`);
  server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname));
    const file = join(pagesDir, path === '/' ? 'index.html' : path);
    if (!file.startsWith(pagesDir) || !existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': types[extname(file)] || 'application/octet-stream', 'Content-Security-Policy': policy });
    res.end(readFileSync(file));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  origin = `http://127.0.0.1:${server.address().port}`;
  browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', args: ['--no-sandbox'] });
});

after(async () => {
  await browser?.close();
  await new Promise((resolve) => (server ? server.close(resolve) : resolve()));
});

export const newPage = () => browser.newPage();
export const pageUrl = (path) => `${origin}${path}`;

// Opens `path` ("/index.html#/memory-recovery", "/chat.html") with the mock shell.
export async function open(path, { answers = {}, time, ready = '#root > *', viewport } = {}) {
  const page = await browser.newPage(viewport ? { viewport } : {});
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.clock.install(time === undefined ? {} : { time });
  await page.addInitScript(testChannel);
  await page.addInitScript(bridgeSource);
  await page.addInitScript((a) => { window.__answers = a; }, answers);
  await page.goto(`${origin}${path}`);
  await page.waitForSelector(ready);
  page.errors = errors;
  return page;
}

export const calls = (page, cmd) => page.evaluate((c) => window.__calls.filter((m) => m.cmd === c), cmd);
export const windowOps = (page, op) => page.evaluate((o) => window.__calls.filter((m) => m.kind === 'window' && m.op === o), op);
export const answer = (page, cmd, value) => page.evaluate(([c, v]) => { window.__answers[c] = v; }, [cmd, value]);
// Delivers a native event to the page as the shell does.
export const fire = (page, event, payload) =>
  page.evaluate(([e, p]) => window.__ORVANE__._dispatch(e, p), [event, payload]);
// Moves the focus away or back, as the window manager would.
export const setFocus = (page, on) =>
  page.evaluate((f) => { window.__focused = f; window.dispatchEvent(new Event(f ? 'focus' : 'blur')); }, on);
// Lets promises settle and animation frames run on the fake clock.
export async function settle(page, ms = 50) {
  for (let i = 0; i < 3; i++) {
    await page.evaluate(() => new Promise((r) => queueMicrotask(r)));
    await page.clock.runFor(ms / 3);
  }
}
