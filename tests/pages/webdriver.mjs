// Pages in WebKitGTK through WebKitWebDriver, over plain WebDriver HTTP calls.
// The page, locator, keyboard and mouse objects follow the shape of
// Playwright's (the part the page tests use), so a test reads the same; what
// they do is WebDriver's: scripts run in the page, input goes through the
// engine's own event path (real mouse and key events, not dispatched ones).
import { spawn } from 'node:child_process';
import { createServer } from 'node:net';

const timeoutMs = Number(process.env.ORVANE_PAGE_TIMEOUT || 15000);
// The time limits, all from that one. A page's own waits (an element, a
// function) take timeoutMs; the driver's script and page-load timeouts are 4
// times that; every request to the driver ends by 6 times, as a page busy in
// a loop never reaches its script timeout; the display, the driver and its
// browser session must each be up within 2 times.
const scriptLimitMs = 4 * timeoutMs;
const requestLimitMs = 6 * timeoutMs;
const startLimitMs = 2 * timeoutMs;
// Another driver program stands in for WebKitWebDriver in the harness's own tests.
const driverProgram = process.env.ORVANE_WEBDRIVER || 'WebKitWebDriver';
const trace = Boolean(process.env.ORVANE_PAGE_TRACE);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const seconds = (ms) => `${ms / 1000} s`;

// `promise`, or a rejection saying what did not happen once `ms` have passed.
function within(promise, ms, what) {
  let timer;
  const limit = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} within ${seconds(ms)}`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// Lets go of a child's output pipes once it has exited. What it started
// inherits them (the browser, the engine's web and network processes under
// the driver): one that outlives it would hold them open, and with them this
// process, which then never exits once its tests are done.
function releaseOnExit(child) {
  child.once('exit', () => {
    for (const stream of child.stdio) if (stream) stream.destroy();
  });
  return child;
}

// Ends a child process: SIGTERM, and SIGKILL when it is still there 5 s later.
async function stop(child) {
  if (child.pid === undefined || child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((resolve) => child.once('exit', resolve));
  child.kill();
  const kill = setTimeout(() => child.kill('SIGKILL'), 5000);
  await exited;
  clearTimeout(kill);
}

async function freePort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// A virtual display of the driver's own. Test files run side by side; on one
// shared display their windows would cover each other, and a covered window
// under a compositing window manager gets its frames late or never, and with
// them scroll events and smooth scrolling.
async function ownDisplay() {
  const server = releaseOnExit(spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] }));
  try {
    const display = await within(new Promise((resolve, reject) => {
      let out = '';
      server.stdio[3].on('data', (chunk) => {
        out += chunk;
        if (out.includes('\n')) resolve(`:${out.trim()}`);
      });
      server.on('exit', (code) => reject(new Error(`Xvfb exited (${code})`)));
      server.on('error', reject);
    }), startLimitMs, 'Xvfb gave no display number');
    return { display, server };
  } catch (e) {
    await stop(server);
    throw e;
  }
}

// What a request that got no answer in time throws; the session is taken as
// lost after one (the driver serves one command at a time and is still
// waiting on it), and every later command fails at once with its reason.
class NoAnswer extends Error {}

// One WebKitWebDriver and the browser session it drives.
export class Driver {
  static async start({ browser, args = [], display = null }) {
    let lastError;
    const screen = display ? null : await ownDisplay();
    const env = { ...process.env, DISPLAY: display || screen.display };
    // A port taken between the probe and the driver's bind (the driver exits): try another.
    for (let attempt = 0; attempt < 3; attempt++) {
      const driver = new Driver(await freePort(), env, screen && screen.server);
      try {
        await driver.#startSession(browser, args);
        return driver;
      } catch (e) {
        lastError = e;
        const exited = driver.#exited();
        await driver.quit();
        if (!exited) break;
      }
    }
    if (screen) await stop(screen.server);
    throw lastError;
  }

  #base;
  #process;
  #log = '';
  #session = null;
  #lost = null;
  #current = null;
  #queue = Promise.resolve();
  #free = [];
  #screen = null;

  constructor(port, env, screen) {
    this.#base = `http://127.0.0.1:${port}`;
    this.#screen = screen;
    this.#process = releaseOnExit(spawn(driverProgram, [`--port=${port}`], { env, stdio: ['ignore', 'pipe', 'pipe'] }));
    const keep = (chunk) => { this.#log = (this.#log + chunk).slice(-4000); };
    this.#process.stdout.on('data', keep);
    this.#process.stderr.on('data', keep);
    this.#process.on('error', (e) => keep(`${driverProgram}: ${e.message}\n`));
  }

  #exited() {
    return this.#process.pid === undefined || this.#process.exitCode !== null || this.#process.signalCode !== null;
  }

  // One request, answered within `limitMs`; an error names the request and
  // what went wrong with it.
  async #http(method, path, body, limitMs = requestLimitMs) {
    const what = `${method} ${path}`;
    let reply;
    try {
      const response = await fetch(this.#base + path, {
        method,
        headers: { 'Content-Type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
        signal: AbortSignal.timeout(limitMs),
      });
      reply = await response.json();
    } catch (e) {
      if (e.name === 'TimeoutError') throw new NoAnswer(`${driverProgram} gave no answer to ${what} within ${seconds(limitMs)}`);
      const cause = e.cause ? e.cause.code || e.cause.message : e.message;
      throw new Error(`${driverProgram} could not be reached for ${what}: ${cause}`);
    }
    if (reply.value && reply.value.error) {
      const error = new Error(`${what}: ${reply.value.error}: ${reply.value.message}`);
      error.webdriver = reply.value.error;
      throw error;
    }
    return reply.value;
  }

  async #startSession(browser, args) {
    const deadline = Date.now() + startLimitMs;
    for (;;) {
      try {
        await this.#http('GET', '/status', undefined, Math.min(2000, startLimitMs));
        break;
      } catch (e) {
        if (this.#exited()) throw new Error(`${driverProgram} exited before it answered GET /status\n${this.#log}`);
        if (Date.now() > deadline) throw new Error(`${driverProgram} did not start: no answer to GET /status within ${seconds(startLimitMs)} (${e.message})\n${this.#log}`);
        await sleep(50);
      }
    }
    try {
      const session = await this.#http('POST', '/session', {
        capabilities: { alwaysMatch: {
          'webkitgtk:browserOptions': { binary: browser, args: ['--automation', ...args] },
          timeouts: { script: scriptLimitMs, pageLoad: scriptLimitMs, implicit: 0 },
        } },
      }, startLimitMs);
      this.#session = session.sessionId;
      this.#current = await this.#http('GET', `/session/${this.#session}/window`, undefined, startLimitMs);
    } catch (e) {
      throw new Error(`the browser session did not start: ${e.message}\n${this.#log}`);
    }
    this.#free.push(this.#current);
  }

  // Runs one command in `handle`'s window; commands of different pages never interleave.
  command(handle, method, path, body) {
    const run = async () => {
      if (this.#lost) throw new Error(`the browser session is lost: ${this.#lost}`);
      const started = Date.now();
      try {
        if (handle && handle !== this.#current) {
          await this.#http('POST', `/session/${this.#session}/window`, { handle });
          this.#current = handle;
        }
        return await this.#http(method, `/session/${this.#session}${path}`, body);
      } catch (e) {
        if (e instanceof NoAnswer) this.#lost = e.message;
        throw e;
      } finally {
        if (trace) console.error(`[webdriver] ${method} ${path} ${Date.now() - started} ms ${JSON.stringify(body ?? "").slice(0, 300)}`);
      }
    };
    const result = this.#queue.then(run);
    this.#queue = result.catch(() => {});
    return result;
  }

  // A window for a page: one a closed page left, or a new one. The session's
  // first window is among them; it is never closed, as that would end the session.
  async window() {
    if (this.#free.length) return this.#free.pop();
    const { handle } = await this.command(null, 'POST', '/window/new', { type: 'window' });
    return handle;
  }
  release(handle) {
    this.#free.push(handle);
  }

  async quit() {
    if (this.#session && !this.#lost) {
      await this.#http('DELETE', `/session/${this.#session}`, undefined, startLimitMs).catch(() => {});
    }
    this.#session = null;
    await stop(this.#process);
  }

  // Ends the session and the display it ran on.
  async end() {
    await this.quit();
    if (this.#screen) await stop(this.#screen);
  }
}

// Finds the elements of a locator's steps: CSS selectors (each within the
// elements of the one before), text filters and picks by index.
function resolveSteps(steps) {
  const textOf = (el) => (el.textContent || '').replace(/\s+/g, ' ').trim();
  const matches = (el, want) =>
    typeof want === 'string'
      ? textOf(el).toLowerCase().includes(want.replace(/\s+/g, ' ').trim().toLowerCase())
      : new RegExp(want.source, want.flags).test(textOf(el));
  let found = [document];
  for (const step of steps) {
    if (step.nth !== undefined) {
      const i = step.nth < 0 ? found.length + step.nth : step.nth;
      found = i >= 0 && i < found.length ? [found[i]] : [];
      continue;
    }
    const next = [];
    for (const root of found) {
      for (const el of root.querySelectorAll(step.css)) if (!next.includes(el)) next.push(el);
    }
    found = next.filter((el) => (step.hasText === undefined || matches(el, step.hasText)) &&
      (step.hasNotText === undefined || !matches(el, step.hasNotText)));
  }
  return found;
}

// The state of one element as an action needs it.
function elementState(el) {
  const r = el.getBoundingClientRect();
  const style = getComputedStyle(el);
  return {
    visible: r.width > 0 && r.height > 0 && style.visibility !== 'hidden',
    enabled: !(el.disabled === true || el.closest('fieldset[disabled]') || el.closest('[aria-disabled="true"]')),
    box: { x: r.left, y: r.top, width: r.width, height: r.height },
  };
}

const textFilter = (t) => (t instanceof RegExp ? { source: t.source, flags: t.flags } : t);

export class Locator {
  constructor(page, steps) {
    this.page = page;
    this.steps = steps;
  }

  locator(css, { hasText, hasNotText } = {}) {
    return new Locator(this.page, [...this.steps, { css, hasText: textFilter(hasText), hasNotText: textFilter(hasNotText) }]);
  }
  first() { return this.nth(0); }
  last() { return this.nth(-1); }
  nth(i) { return new Locator(this.page, [...this.steps, { nth: i }]); }

  // Runs fn(elements, arg) in the page.
  #all(fn, arg) {
    return this.page.run(`(steps, arg) => (${fn})((${resolveSteps})(steps), arg)`, this.steps, arg);
  }

  // Waits for exactly one element, then runs fn(element, arg) in the page.
  async #one(fn, arg) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const reply = await this.#all(`async (els, arg) => {
        if (els.length !== 1) return { count: els.length };
        return { value: await (${fn})(els[0], arg) };
      }`, arg);
      if (reply.count === undefined) return reply.value;
      if (reply.count > 1) throw new Error(`${this} matches ${reply.count} elements`);
      if (Date.now() > deadline) throw new Error(`${this}: no such element after ${timeoutMs} ms`);
      await sleep(20);
    }
  }

  toString() {
    return `locator(${this.steps.map((s) => (s.nth !== undefined ? `nth=${s.nth}` : s.css + (s.hasText ? ` hasText=${s.hasText}` : ''))).join(' >> ')})`;
  }

  count() { return this.#all((els) => els.length); }
  allInnerTexts() { return this.#all((els) => els.map((el) => el.innerText)); }
  allTextContents() { return this.#all((els) => els.map((el) => el.textContent)); }
  evaluateAll(fn, arg) { return this.#all(fn, arg); }
  evaluate(fn, arg) { return this.#one(fn, arg); }
  innerText() { return this.#one((el) => el.innerText); }
  textContent() { return this.#one((el) => el.textContent); }
  getAttribute(name) { return this.#one((el, n) => el.getAttribute(n), name); }
  inputValue() { return this.#one((el) => el.value); }
  isDisabled() { return this.#one((el) => el.disabled === true); }
  isChecked() { return this.#one((el) => el.checked === true); }
  async isVisible() {
    const states = await this.#all(`(els) => els.map(${elementState})`);
    if (states.length > 1) throw new Error(`${this} matches ${states.length} elements`);
    return states.length === 1 && states[0].visible;
  }
  async boundingBox() {
    const states = await this.#all(`(els) => els.map(${elementState})`);
    if (states.length > 1) throw new Error(`${this} matches ${states.length} elements`);
    return states.length === 1 && states[0].visible ? states[0].box : null;
  }
  async waitFor({ state = 'visible' } = {}) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const states = await this.#all(`(els) => els.map(${elementState})`);
      const visible = states.some((s) => s.visible);
      const done = { attached: states.length > 0, detached: states.length === 0, visible, hidden: !visible }[state];
      if (done) return;
      if (Date.now() > deadline) throw new Error(`${this}: not ${state} after ${timeoutMs} ms`);
      await sleep(20);
    }
  }

  // Waits until the element is visible, enabled and still, brings it into
  // view and gives the point an action aims at (its centre, or `position`
  // from its top left corner), checked to hit the element itself.
  async #target({ position, force = false } = {}) {
    const deadline = Date.now() + timeoutMs;
    let last = null;
    let why = '';
    for (;;) {
      const state = await this.#one(`(el, [position, force]) => {
        const state = (${elementState})(el);
        if (!force && (!state.visible || !state.enabled)) return { why: state.visible ? 'disabled' : 'not visible', box: state.box };
        const r = el.getBoundingClientRect();
        if (r.top < 0 || r.left < 0 || r.bottom > innerHeight || r.right > innerWidth) el.scrollIntoView({ block: 'nearest', inline: 'nearest' });
        const box = el.getBoundingClientRect();
        const x = Math.min(Math.max(Math.round(box.left + (position ? position.x : box.width / 2)), 0), innerWidth - 1);
        const y = Math.min(Math.max(Math.round(box.top + (position ? position.y : box.height / 2)), 0), innerHeight - 1);
        const hit = document.elementFromPoint(x, y);
        if (!force && !(hit && (hit === el || el.contains(hit)))) return { why: 'covered by ' + (hit ? hit.outerHTML.slice(0, 80) : 'nothing'), box: state.box };
        return { x, y, box: state.box };
      }`, [position, force]);
      const still = last && ['x', 'y', 'width', 'height'].every((k) => last[k] === state.box[k]);
      if (state.why === undefined && (still || force)) return state;
      why = state.why || 'moving';
      last = state.box;
      if (Date.now() > deadline) throw new Error(`${this}: ${why} after ${timeoutMs} ms`);
      await sleep(20);
    }
  }

  async click({ button = 'left', position, force, clickCount = 1 } = {}) {
    const { x, y } = await this.#target({ position, force });
    await this.page.mouse.click(x, y, { button, clickCount });
  }
  async dblclick(options = {}) { await this.click({ ...options, clickCount: 2 }); }
  async hover(options = {}) {
    const { x, y } = await this.#target(options);
    await this.page.mouse.move(x, y);
  }
  async focus() { await this.#one((el) => el.focus()); }
  // As a user's paste or an input method's commit: the field's text replaced
  // through the editing path, so input events fire as they do for typing.
  async fill(value) {
    await this.#target();
    await this.#one((el, v) => {
      el.focus();
      if (el.select) el.select();
      else getSelection().selectAllChildren(el);
      if (!document.execCommand(v === '' ? 'delete' : 'insertText', false, v)) throw new Error('the element takes no text');
    }, value);
  }
  async press(keys) {
    await this.focus();
    await this.page.keyboard.press(keys);
  }
  async type(text) {
    await this.focus();
    await this.page.keyboard.type(text);
  }
}

// WebDriver's key values for Playwright's key names.
const keyValues = {
  Enter: '\uE007', Escape: '\uE00C', Tab: '\uE004', Backspace: '\uE003', Delete: '\uE017', Space: ' ',
  ArrowLeft: '\uE012', ArrowUp: '\uE013', ArrowRight: '\uE014', ArrowDown: '\uE015',
  Home: '\uE011', End: '\uE010', PageUp: '\uE00E', PageDown: '\uE00F', Insert: '\uE016',
  Shift: '\uE008', Control: '\uE009', Alt: '\uE00A', Meta: '\uE03D',
};
const keyValue = (name) => {
  if (keyValues[name]) return keyValues[name];
  if ([...name].length === 1) return name;
  throw new Error(`no key named ${name}`);
};
const buttons = { left: 0, middle: 1, right: 2 };

export class Page {
  #driver;
  #handle;
  #mouse = { x: 0, y: 0 };
  errors = [];

  constructor(driver, handle) {
    this.#driver = driver;
    this.#handle = handle;
    const actions = (list) => driver.command(handle, 'POST', '/actions', { actions: list });
    const keys = (list) => actions([{ type: 'key', id: 'keyboard', actions: list }]);
    const pointer = (list) => actions([{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: list }]);
    this.keyboard = {
      press: (combo) => {
        const parts = combo === '+' ? ['+'] : combo.split('+').map(keyValue);
        return keys([...parts.map((value) => ({ type: 'keyDown', value })), ...parts.reverse().map((value) => ({ type: 'keyUp', value }))]);
      },
      down: (name) => keys([{ type: 'keyDown', value: keyValue(name) }]),
      up: (name) => keys([{ type: 'keyUp', value: keyValue(name) }]),
      type: (text) => keys([...text].flatMap((c) => {
        const value = c === '\n' ? keyValues.Enter : c;
        return [{ type: 'keyDown', value }, { type: 'keyUp', value }];
      })),
      insertText: (text) => this.evaluate((t) => document.execCommand('insertText', false, t), text),
    };
    const move = (x, y) => {
      this.#mouse = { x: Math.round(x), y: Math.round(y) };
      return { type: 'pointerMove', origin: 'viewport', duration: 0, ...this.#mouse };
    };
    // WebKitWebDriver (2.50) reports every button's release as the left
    // one's, with a click after it: a right or middle press and release are
    // dispatched in the page instead, at the point the real pointer moved to.
    const otherButton = (button, phases) => this.evaluate(([x, y, button, phases]) => {
      const target = document.elementFromPoint(x, y) || document.body;
      const mask = button === 2 ? 2 : 4;
      const base = { bubbles: true, cancelable: true, composed: true, view: window, clientX: x, clientY: y, button };
      const fire = (Type, type, buttons) => target.dispatchEvent(new Type(type, { ...base, buttons, pointerId: 1, pointerType: 'mouse', isPrimary: true }));
      for (const phase of phases) {
        if (phase === 'down') {
          fire(PointerEvent, 'pointerdown', mask);
          fire(MouseEvent, 'mousedown', mask);
          if (button === 2) fire(MouseEvent, 'contextmenu', mask);
        } else {
          fire(PointerEvent, 'pointerup', 0);
          fire(MouseEvent, 'mouseup', 0);
          if (phases.length > 1) fire(PointerEvent, 'auxclick', 0);
        }
      }
    }, [this.#mouse.x, this.#mouse.y, buttons[button], phases]);
    this.mouse = {
      move: (x, y) => pointer([move(x, y)]),
      down: ({ button = 'left' } = {}) =>
        button === 'left' ? pointer([{ type: 'pointerDown', button: 0 }]) : otherButton(button, ['down']),
      up: ({ button = 'left' } = {}) =>
        button === 'left' ? pointer([{ type: 'pointerUp', button: 0 }]) : otherButton(button, ['up']),
      click: async (x, y, { button = 'left', clickCount = 1 } = {}) => {
        if (button !== 'left') {
          await pointer([move(x, y)]);
          for (let i = 0; i < clickCount; i++) await otherButton(button, ['down', 'up']);
          return;
        }
        await pointer([move(x, y), ...Array.from({ length: clickCount }, () => [
          { type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 }]).flat()]);
      },
    };
    // In steps, so that no one script runs into the driver's script timeout.
    this.clock = {
      runFor: async (ms) => {
        for (let left = ms; left > 0; left -= 10000) await this.evaluate((t) => window.__clock.runFor(t), Math.min(left, 10000));
      },
    };
  }

  // Runs `source` (a function's text) with `args` in the page, awaiting what
  // it returns; collects the page's uncaught errors on the way back.
  async run(source, ...args) {
    const script = `const args = arguments; return (async () => {
      const value = await (${source})(...args);
      return { value: value === undefined ? null : value, errors: (window.__pageErrors || []).splice(0) };
    })();`;
    const reply = await this.#driver.command(this.#handle, 'POST', '/execute/sync', { script, args });
    this.errors.push(...reply.errors);
    return reply.value;
  }

  evaluate(fn, arg) { return this.run(String(fn), arg); }
  locator(css, options) { return new Locator(this, []).locator(css, options); }

  async goto(url) {
    await this.#driver.command(this.#handle, 'POST', '/url', { url });
  }
  async reload() {
    await this.#driver.command(this.#handle, 'POST', '/refresh', {});
  }
  url() { return this.#driver.command(this.#handle, 'GET', '/url'); }

  async waitForFunction(fn, arg) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const value = await this.evaluate(fn, arg);
      if (value) return value;
      if (Date.now() > deadline) throw new Error(`waitForFunction: still false after ${timeoutMs} ms`);
      await sleep(20);
    }
  }
  waitForSelector(css, options) { return this.locator(css).waitFor(options); }

  // The size of the page's viewport: the window holds nothing else.
  async setViewportSize({ width, height }) {
    let want = { width, height };
    for (let i = 0; i < 3; i++) {
      await this.#driver.command(this.#handle, 'POST', '/window/rect', want);
      const got = await this.evaluate(() => ({ width: innerWidth, height: innerHeight }));
      if (got.width === width && got.height === height) return;
      want = { width: want.width + width - got.width, height: want.height + height - got.height };
    }
    throw new Error(`the viewport did not become ${width}x${height}`);
  }
  viewportSize() { return this.evaluate(() => ({ width: innerWidth, height: innerHeight })); }

  // A PNG of the viewport.
  async screenshot() {
    return Buffer.from(await this.#driver.command(this.#handle, 'GET', '/screenshot'), 'base64');
  }

  // The window goes back to the driver for the next page, and what this page
  // stored goes with it. The page stays until the next one replaces it: a
  // navigation to about:blank would start another web process.
  async close() {
    if (!this.#handle) return;
    const handle = this.#handle;
    this.#handle = null;
    await this.#driver.command(handle, 'DELETE', '/actions');
    await this.#driver.command(handle, 'POST', '/execute/sync', {
      script: 'try { localStorage.clear(); sessionStorage.clear(); } catch (e) {}', args: [] });
    this.#driver.release(handle);
  }
}
