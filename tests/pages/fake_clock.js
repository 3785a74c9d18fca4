// The page's clock for the tests, installed before any page script runs: Date,
// performance.now, event time stamps, timers and animation frames all read one
// paused clock that only window.__clock.runFor(ms) moves. Timers fire in time
// order; after each one the page gets a task turn (its promises settle and
// Preact renders) before the next. Animation frames fall on 16 ms boundaries.
// What the engine itself runs in real time (CSS transitions, smooth scrolling)
// is not slowed or sped.
//   installFakeClock(startMs)
// eslint-disable-next-line no-unused-vars
function installFakeClock(startMs) {
  const RealDate = Date;
  const realPerformanceNow = performance.now.bind(performance);
  const realFrame = requestAnimationFrame.bind(window);
  const timers = new Map();
  let nextId = 1;
  let ticks = 0;
  let wall = startMs === undefined || startMs === null ? RealDate.now() : startMs;
  let duringTick = false;

  const add = (type, func, delay, args) => {
    let ms = Number(delay) || 0;
    if (!Number.isFinite(ms)) ms = 0;
    if (ms > 0x7fffffff) ms = 1;
    ms = Math.max(0, ms);
    const id = nextId++;
    timers.set(id, { id, type, func, args, delay: ms, callAt: ticks + (ms || (duringTick ? 1 : 0)) });
    return id;
  };
  const remove = (id) => {
    timers.delete(Number(id));
  };
  const firstDue = (limit) => {
    let first = null;
    for (const t of timers.values()) {
      if (t.callAt <= limit && (!first || t.callAt < first.callAt || (t.callAt === first.callAt && t.id < first.id))) first = t;
    }
    return first;
  };
  const advance = (to) => {
    if (to <= ticks) return;
    wall += to - ticks;
    ticks = to;
  };
  // One real task turn, past the microtasks the last callback queued.
  const channel = new MessageChannel();
  const turns = [];
  channel.port1.onmessage = () => turns.shift()();
  const nextTurn = () => new Promise((resolve) => {
    turns.push(resolve);
    channel.port2.postMessage(null);
  });

  async function runFor(ms) {
    if (ms < 0) throw new TypeError('a clock runs forward only');
    const to = Math.ceil(ticks + ms);
    let firstError;
    for (let t = firstDue(to); t; t = firstDue(to)) {
      advance(t.callAt);
      if (t.type === 'interval') t.callAt += t.delay || 1;
      else timers.delete(t.id);
      duringTick = true;
      try {
        const args = t.type === 'frame' ? [ticks] : t.type === 'idle' ? [{ didTimeout: false, timeRemaining: () => 0 }] : t.args;
        t.func(...args);
      } catch (e) {
        firstError = firstError || e;
      }
      try {
        await nextTurn();
      } finally {
        duringTick = false;
      }
    }
    advance(to);
    if (firstError) throw firstError;
  }

  function FakeDate(...args) {
    if (!new.target) return new RealDate(wall).toString();
    return args.length === 0 ? new RealDate(wall) : new RealDate(...args);
  }
  Object.setPrototypeOf(FakeDate, RealDate);
  FakeDate.prototype = RealDate.prototype;
  FakeDate.now = () => wall;
  FakeDate.toString = () => RealDate.toString();
  window.Date = FakeDate;

  performance.now = () => ticks;
  const stamp = Symbol('timeStamp');
  Object.defineProperty(Event.prototype, 'timeStamp', {
    configurable: true,
    get() {
      if (this[stamp] === undefined) this[stamp] = ticks;
      return this[stamp];
    },
  });

  window.setTimeout = (func, delay, ...args) => add('timeout', func, delay, args);
  window.clearTimeout = remove;
  window.setInterval = (func, delay, ...args) => add('interval', func, delay, args);
  window.clearInterval = remove;
  window.requestAnimationFrame = (func) => add('frame', func, 16 - (ticks % 16), []);
  window.cancelAnimationFrame = remove;
  if (window.requestIdleCallback) {
    window.requestIdleCallback = (func, options) => {
      const idle = timers.size > 0 ? 50 : 0;
      return add('idle', func, options && options.timeout ? Math.min(options.timeout, idle) : idle, []);
    };
    window.cancelIdleCallback = remove;
  }
  window.__clock = { runFor, now: () => wall, realNow: realPerformanceNow, realFrame };
}
