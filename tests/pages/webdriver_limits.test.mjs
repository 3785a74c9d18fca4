// The harness's own time limits (webdriver.mjs): a page test whose driver or
// browser no longer answers fails in seconds and says what it waited for,
// rather than holding its run until the run's own time-out. A stand-in driver
// (fake_webdriver.mjs) plays each fault; the limits are scaled down with
// ORVANE_PAGE_TIMEOUT=1000: 2 s to start, 6 s for a request.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));

// Starts a session, then runs two scripts in its first window, in a node
// process of its own; gives each step's error and time, and the whole run's.
function session(environment) {
  const script = `
    import { Driver, Page } from ${JSON.stringify(pathToFileURL(join(here, 'webdriver.mjs')).href)};
    const steps = [];
    const step = async (name, action) => {
      const started = Date.now();
      try {
        await action();
        steps.push({ name, ms: Date.now() - started });
        return true;
      } catch (e) {
        steps.push({ name, ms: Date.now() - started, error: e.message });
        return false;
      }
    };
    let driver;
    if (await step('start', async () => { driver = await Driver.start({ browser: '/bin/false', display: ':0' }); })) {
      const page = new Page(driver, await driver.window());
      await step('first script', () => page.evaluate(() => 1));
      await step('second script', () => page.evaluate(() => 2));
      await step('end', () => driver.end());
    }
    console.log(JSON.stringify(steps));
  `;
  return new Promise((resolve) => {
    const started = Date.now();
    const child = spawn(process.execPath, ['--input-type=module', '-e', script], {
      env: { ...process.env, ORVANE_PAGE_TIMEOUT: '1000', ...environment },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let output = '';
    child.stdout.on('data', (chunk) => { output += chunk; });
    child.stderr.on('data', (chunk) => { output += chunk; });
    // Far past every limit: only a harness without them gets here.
    const kill = setTimeout(() => child.kill('SIGKILL'), 60000);
    child.on('exit', () => {
      clearTimeout(kill);
      const last = output.trim().split('\n').pop();
      let steps = null;
      try { steps = JSON.parse(last); } catch { /* killed before it said */ }
      resolve({ ms: Date.now() - started, steps, output });
    });
  });
}

const fake = (mode) => ({ ORVANE_WEBDRIVER: join(here, 'fake_webdriver.mjs'), ORVANE_FAKE_DRIVER: mode });

test('a driver that cannot be reached or never starts its browser fails the start in seconds, naming the wait', async (t) => {
  const cases = [
    { name: 'a driver that answers nothing', environment: fake('silent'),
      reason: /fake_webdriver\.mjs did not start: no answer to GET \/status within 2 s/ },
    { name: 'a browser that never comes up and outlives its driver', environment: fake('no-browser'),
      reason: /the browser session did not start: .*gave no answer to POST \/session within 2 s/ },
    { name: 'no driver program', environment: { ORVANE_WEBDRIVER: join(here, 'no-such-driver') },
      reason: /no-such-driver exited before it answered GET \/status\n.*ENOENT/ },
  ];
  for (const { name, environment, reason } of cases) {
    await t.test(name, async () => {
      const run = await session(environment);
      assert.ok(run.steps, `the session's process was killed after ${run.ms} ms:\n${run.output}`);
      assert.equal(run.steps.length, 1, run.output);
      assert.match(run.steps[0].error, reason);
      assert.ok(run.ms < 20000, `${run.ms} ms: ${run.steps[0].error}`);
    });
  }
});

test('a page that no longer answers fails its script by the request limit, and every later command at once', async () => {
  const run = await session(fake('stuck-page'));
  assert.ok(run.steps, `the session's process was killed after ${run.ms} ms:\n${run.output}`);
  const [, first, second, end] = run.steps;
  assert.match(first.error, /gave no answer to POST \/session\/fake\/execute\/sync within 6 s/);
  assert.ok(first.ms < 20000, `${first.ms} ms`);
  assert.match(second.error, /the browser session is lost: .*execute\/sync within 6 s/);
  assert.ok(second.ms < 5000, `${second.ms} ms`);
  assert.equal(end.error, undefined);
  assert.ok(run.ms < 30000, `${run.ms} ms`);
});
