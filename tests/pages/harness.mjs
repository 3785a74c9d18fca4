// The built pages in WebKitGTK, the engine the program shows them in, driven
// by WebKitWebDriver (webdriver.mjs) in build/orvane-page-view. Each open()
// serves the pages from its own 127.0.0.1 port (so nothing one page stores
// reaches the next), with the program's content security policy and, before
// the page's own scripts, the fake clock (fake_clock.js), the mock shell below
// and the real bridge script.
//
//   open(path, { answers, time, ready, viewport, files, init }) -> page
//     path "/index.html#/memory-recovery", "/chat.html"; answers as below;
//     time the clock's start (ms since the epoch; the clock stays paused);
//     ready a selector to wait for (default "#root > *"); viewport
//     { width, height } (default 1280x720); files, when given, serves paths
//     the built pages lack: files(path) gives a body (string or Buffer, typed
//     by the path's extension; an .html body gets the mock shell too), null
//     for a 404, or undefined to fall through to the built pages; init a
//     script run after the mock shell and before the bridge and the pages'
//     own scripts.
//   page.locator(css, { hasText }) .first() .nth(i) .last() .locator(css)
//     click({ button, position, force }) fill(text) press(keys) type(text)
//     innerText() allInnerTexts() count() getAttribute(name) inputValue()
//     isDisabled() isVisible() boundingBox() evaluate(fn, arg)
//     evaluateAll(fn, arg) waitFor({ state })
//   page.evaluate(fn, arg)     fn runs in the page; its result comes back as JSON
//   page.keyboard.press('Control+Enter') .type(text) .insertText(text)
//   page.mouse.move(x, y) .down({ button }) .up() .click(x, y, { button })
//   page.clock.runFor(ms)      fires the page's timers and frames due by then
//   page.setViewportSize({ width, height }), page.reload(), page.screenshot()
//   page.waitForSelector(css), page.waitForFunction(fn, arg)
//   page.errors                the page's uncaught errors, as of the last call
//   page.close()
//   calls, windowOps, answer, fire, setFocus, scrollTo, settle: below.
//
// Each test file's browser runs on a virtual display of its own, unless
// ORVANE_PAGE_DISPLAY names one (":0", to watch the pages).
// Run one file: ORVANE_PAGES_DIR=build/generated/pages tests/support/in-test-session node --test tests/pages/notes_view.test.mjs
import { after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { readFileSync, existsSync } from 'node:fs';
import { extname, join, normalize, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Driver, Page } from './webdriver.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, '..', '..');
const pagesDir = resolve(process.env.ORVANE_PAGES_DIR || join(root, 'build', 'generated', 'pages'));
const browser = process.env.ORVANE_PAGE_VIEW || join(pagesDir, '..', '..', 'orvane-page-view');
const bridgeSource = readFileSync(join(root, 'src', 'ui', 'bridge', 'bridge.js'), 'utf8');
const clockSource = readFileSync(join(here, 'fake_clock.js'), 'utf8');
const types = {
  '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.png': 'image/png',
  '.json': 'application/json', '.gif': 'image/gif', '.jpg': 'image/jpeg', '.jpeg': 'image/jpeg', '.webp': 'image/webp',
  '.woff2': 'font/woff2', '.mp3': 'audio/mpeg', '.wav': 'audio/wav', '.ogg': 'audio/ogg',
};
// The very policy the program serves its pages with.
const policy = (() => {
  const header = readFileSync(join(root, 'src', 'platform', 'linux', 'gtk', 'page_server.h'), 'utf8');
  const declaration = header.slice(header.indexOf('kContentSecurityPolicy ='));
  const literals = declaration.slice(0, declaration.indexOf(';\n')).match(/"([^"]*)"/g);
  return literals.map((l) => l.slice(1, -1)).join('');
})();

// Stands in for the native handler: records every message ({kind, cmd, args}
// or {kind: 'window', op}) and answers window.__answers[cmd] (a window
// operation: window.__answers['window:' + op]): {value}, {error}, 'hang', a
// list of those taken one per call (the last one stays), or a function of the
// call's arguments giving one (set from the page, as a native side in small).
function testChannel() {
  window.__calls = [];
  window.__answers = {};
  window.__beeps = 0;
  window.__pageErrors = [];
  window.addEventListener('error', (e) => window.__pageErrors.push(e.message || String(e.error)));
  window.addEventListener('unhandledrejection', (e) => window.__pageErrors.push(String((e.reason && e.reason.message) || e.reason)));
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
          if (typeof answer === 'function') answer = answer(message.args);
          if (answer === 'hang') return new Promise(() => {});
          if (answer && answer.error) return Promise.resolve(JSON.stringify({ ok: false, error: answer.error }));
          const value = answer && 'value' in answer ? answer.value : null;
          return Promise.resolve(JSON.stringify({ ok: true, value }));
        },
      },
    },
  };
  // A file's text or bytes come in real time, not on the page's clock: the
  // reads under way are kept for settle() to wait for.
  window.__reads = new Set();
  for (const name of ['text', 'arrayBuffer']) {
    const read = Blob.prototype[name];
    Blob.prototype[name] = function () {
      const reading = read.call(this);
      window.__reads.add(reading);
      const done = () => window.__reads.delete(reading);
      reading.then(done, done);
      return reading;
    };
  }
  // Each beep starts one oscillator.
  const start = OscillatorNode.prototype.start;
  OscillatorNode.prototype.start = function (...args) {
    window.__beeps += 1;
    return start.apply(this, args);
  };
}

const servers = new Set();

// Serves the built pages on a port of its own; `init`, when given, is the
// script every page shell loads first. Kept in `servers` from the start, so
// that the end of the file closes it however the test that opened it ended:
// a server left listening keeps the test process from ever exiting.
async function servePages(init, files) {
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname));
    if (init && path === '/__test/init.js') {
      res.writeHead(200, { 'Content-Type': 'text/javascript', 'Cache-Control': 'no-store' }).end(init);
      return;
    }
    const extra = files ? files(path) : undefined;
    if (extra === null) {
      res.writeHead(404).end();
      return;
    }
    const file = join(pagesDir, path === '/' ? 'index.html' : path);
    if (extra === undefined && (!file.startsWith(pagesDir) || !existsSync(file))) {
      res.writeHead(404).end();
      return;
    }
    let body = extra === undefined ? readFileSync(file) : Buffer.from(extra);
    if (init && extname(file) === '.html') {
      body = body.toString('utf8').replace(/<head>/i, '<head><script src="/__test/init.js"></script>');
    }
    res.writeHead(200, { 'Content-Type': types[extname(file)] || 'application/octet-stream', 'Content-Security-Policy': policy });
    res.end(body);
  });
  server.keepAliveTimeout = 500;
  servers.add(server);
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  return { server, origin: `http://127.0.0.1:${server.address().port}` };
}

let driver;
let plain;

async function start() {
  if (!driver) {
    assert.ok(existsSync(join(pagesDir, 'index.html')), `no built pages in ${pagesDir}`);
    assert.ok(existsSync(browser), `no ${browser}: build the tree first`);
    driver = Driver.start({ browser, display: process.env.ORVANE_PAGE_DISPLAY || null });
  }
  return driver;
}

after(async () => {
  try {
    // A driver that never started has nothing to end; its error failed the tests already.
    if (driver) await (await driver.catch(() => null))?.end();
  } finally {
    for (const server of servers) server.closeAllConnections();
    await Promise.all([...servers].map((server) => new Promise((done) => server.close(done))));
  }
});

const defaultViewport = { width: 1280, height: 720 };

async function newWindowPage(viewport) {
  const d = await start();
  const page = new Page(d, await d.window());
  await page.setViewportSize(viewport || defaultViewport);
  return page;
}

// A blank page without the mock shell; pageUrl(path) addresses the pages for it.
export const newPage = (options = {}) => newWindowPage(options.viewport);
export async function pageUrl(path) {
  if (!plain) {
    plain = servePages(null);
  }
  return `${(await plain).origin}${path}`;
}

// Opens `path` ("/index.html#/memory-recovery", "/chat.html") with the mock shell.
export async function open(path, { answers = {}, time, ready = '#root > *', viewport, files, init: extra = '' } = {}) {
  const init = [
    clockSource,
    `installFakeClock(${time === undefined ? 'undefined' : JSON.stringify(time)});`,
    `(${testChannel})();`,
    extra,
    bridgeSource,
    `window.__answers = ${JSON.stringify(answers)};`,
  ].join('\n');
  const [{ server, origin }, page] = await Promise.all([servePages(init, files), newWindowPage(viewport)]);
  const close = page.close.bind(page);
  page.close = async () => {
    await close();
    server.closeAllConnections();
    await new Promise((done) => server.close(done));
    servers.delete(server);
  };
  await page.goto(`${origin}${path}`);
  await page.waitForSelector(ready);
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
// Scrolls the element to `top` and waits for its scroll event: the engine
// delivers it with its next rendering update, in real time.
export const scrollTo = (locator, top) =>
  locator.evaluate((el, t) => new Promise((done) => {
    const from = el.scrollTop;
    el.scrollTop = t;
    if (el.scrollTop === from) done();
    else el.addEventListener('scroll', () => done(), { once: true });
  }), top);
// Lets promises settle (and the page's file reads end) and animation frames
// run on the fake clock.
export async function settle(page, ms = 50) {
  for (let i = 0; i < 3; i++) {
    await page.evaluate(() => Promise.allSettled([...(window.__reads || [])]).then(() => new Promise((r) => queueMicrotask(r))));
    await page.clock.runFor(ms / 3);
  }
}
