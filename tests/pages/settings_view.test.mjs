// The chat window's settings: launch at login, the sound settings pushed to
// the companion window, the two-press wipe, and the update rows.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { answer, calls, open, settle } from './harness.mjs';

const NOW = new Date('2026-06-10T12:00:00').getTime();
const status = (extra = {}) => ({ enabled: true, phase: 'idle', version: null, progress: 0, last_check_at: 0, ...extra });

async function openSettings(answers = {}) {
  const page = await open('/chat.html', {
    time: NOW,
    ready: '.wx-app',
    answers: { get_persona: { value: { id: 'dazi_xiaoman', name: '小满' } }, autostart_get: { value: true }, ...answers },
  });
  await page.locator('button[title="设置"]').click();
  await settle(page);
  return page;
}
const switchOn = (page, name) => page.locator(`[aria-label="${name}"]`).getAttribute('aria-checked').then((v) => v === 'true');
const emits = (page, event) => page.evaluate((e) => window.__calls.filter((m) => m.kind === 'emit' && m.event === e).map((m) => m.payload), event);
const about = async (page) => {
  await page.locator('.st-nav-item', { hasText: '关于Orvane' }).click();
  await settle(page);
};

test('launch at login: a refused switch goes back, an accepted one shows what the system then reports', async () => {
  let page = await openSettings({ autostart_set: { error: '开启开机自启动失败: 写不进去' } });
  const name = '开机自启动开关';
  assert.equal(await switchOn(page, name), true);
  await page.locator(`[aria-label="${name}"]`).click();
  await settle(page);
  assert.equal(await switchOn(page, name), true, 'back where it was');
  assert.deepEqual((await calls(page, 'autostart_set')).map((m) => m.args), [{ enabled: false }]);
  await page.close();

  // Asked to turn off, the system still reports on.
  page = await openSettings({ autostart_set: { value: null }, autostart_get: [{ value: true }, { value: true }] });
  await page.locator(`[aria-label="${name}"]`).click();
  await settle(page);
  assert.equal(await switchOn(page, name), true);
  assert.equal((await calls(page, 'autostart_get')).length, 2);
  await page.close();

  page = await openSettings({ autostart_get: { error: '读取开机自启动状态失败: 没有' } });
  assert.ok(await page.locator(`[aria-label="${name}"]`).isDisabled());
  assert.match(await page.locator('.st-card').first().innerText(), /暂不可用 · 这项能力还在准备中，晚些再来看看/);
  await page.close();
});

test('the music and sound switches and sliders store and push their whole record', async () => {
  const page = await openSettings();
  await page.locator('[aria-label="背景音乐开关"]').click();
  await settle(page);
  assert.equal(await page.locator('[aria-label="背景音乐音量"]').count(), 0, 'the slider hides while off');
  await page.locator('[aria-label="背景音乐开关"]').click();
  await page.locator('[aria-label="场景音效音量"]').evaluate((el) => {
    el.value = '0.5';
    el.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await settle(page);
  assert.deepEqual(await emits(page, 'bgm-config'), [{ enabled: false, volume: 0.2 }, { enabled: true, volume: 0.2 }]);
  assert.deepEqual(await emits(page, 'foley-config'), [{ enabled: true, volume: 0.5 }]);
  assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('foley-config'))), { enabled: true, volume: 0.5 });

  // What is stored is read back, clamped, the next time the settings open.
  await page.evaluate(() => localStorage.setItem('bgm-config', '{"enabled":"no","volume":7}'));
  await page.locator('.st-back').click();
  await page.locator('button[title="设置"]').click();
  await settle(page);
  assert.equal(await switchOn(page, '背景音乐开关'), true, 'only false turns it off');
  assert.equal(await page.locator('[aria-label="背景音乐音量"]').inputValue(), '1');
  assert.equal(await page.locator('[aria-label="场景音效音量"]').inputValue(), '0.5');
  await page.close();
});

test('the wipe needs a second press within three seconds; a failure says why', async () => {
  const page = await openSettings({ factory_reset: [{ error: '没有可用的钥匙串' }, { error: 'curl: (7) Failed to connect' }] });
  const wipe = page.locator('.st-wipe');
  await wipe.click();
  await settle(page);
  assert.equal(await wipe.innerText(), '再点一次确认');
  await page.clock.runFor(3100);
  assert.equal(await wipe.innerText(), '清除并重启', 'disarmed by itself');
  await wipe.click();
  await settle(page);
  assert.equal((await calls(page, 'factory_reset')).length, 0, 'a press after 3.1 s only arms again');
  assert.equal(await wipe.innerText(), '再点一次确认');
  await page.clock.runFor(2800);
  await wipe.click();
  await settle(page);
  assert.equal((await calls(page, 'factory_reset')).length, 1, 'a press 2.9 s after the first wipes');
  assert.deepEqual((await calls(page, 'factory_reset'))[0].args, {});
  assert.equal(await page.locator('.st-danger-cell .st-error').innerText(), '没有可用的钥匙串');

  await wipe.click();
  await wipe.click();
  await settle(page);
  assert.equal(await page.locator('.st-danger-cell .st-error').innerText(), '清除失败，稍后再试');
  await page.close();
});

test('the about page: the version, the status line as it polls every two seconds', async () => {
  const version = /project\(Orvane VERSION ([\d.]+)/.exec(readFileSync(new URL('../../CMakeLists.txt', import.meta.url), 'utf8'))[1];
  const lines = [
    [status({ enabled: false, phase: 'checking' }), '自动更新已关闭'],
    [status({ phase: 'checking' }), '正在检查更新…'],
    [status({ phase: 'downloading', version: '0.3.0', progress: 0 }), '正在下载新版本 v0.3.0…'],
    [status({ phase: 'downloading', version: '0.3.0', progress: 42 }), '正在下载新版本 v0.3.0… 42%'],
    [status({ phase: 'downloading' }), '正在下载新版本…'],
    [status({ phase: 'ready', version: '0.3.0' }), '新版本 v0.3.0 已就绪，重启后生效'],
    [status({ phase: 'error' }), '上次检查失败（网络），会自动重试'],
    [status({ phase: 'paused', last_check_at: 1 }), '已是最新版本'],
    [status({ phase: 'paused' }), '已开启，稍后自动检查'],
    [status({ phase: 'error', self_update: false }), '这个版本不会自己更新'],
  ];
  const page = await openSettings({ update_state_get: lines.map(([s]) => ({ value: s })) });
  await about(page);
  assert.equal(await page.locator('.st-about-ver').innerText(), `版本 ${version}`);
  const line = page.locator('.st-update-line');
  const check = page.locator('.st-wx-btn', { hasText: /立即检查|检查中…/ });
  for (const [s, text] of lines) {
    assert.equal(await line.innerText(), text, JSON.stringify(s));
    assert.equal(await check.isDisabled(), !s.enabled || s.self_update === false,
      'checking needs automatic updates on, in a build that updates itself');
    assert.equal(await page.locator('.st-badge').count(), s.phase === 'ready' ? 1 : 0);
    await page.clock.runFor(2000);
    await settle(page);
  }
  await page.close();

  // No status at the start: nothing polls.
  const quiet = await openSettings({ update_state_get: { error: 'state updater not managed for command update_state_get' } });
  await about(quiet);
  await quiet.clock.runFor(6000);
  assert.equal(await quiet.locator('.st-update-line').innerText(), '读取中…');
  assert.equal((await calls(quiet, 'update_state_get')).length, 1);
  await quiet.close();
});

test('update actions show their failure through friendlyError, masking addresses and transport texts', async () => {
  const stale = '服务端已不再提供该版本（404）；已放弃这份过期的更新包，请重新点「检查更新」';
  const cases = [
    ['还没有已下载的更新', '还没有已下载的更新'],
    [stale, stale],
    ['下载失败 HTTPS://updates.example/x.tar', '应用更新失败，稍后再试'],
    ['error sending request for url', '应用更新失败，稍后再试'],
    ['Connection refused (os error 111)', '应用更新失败，稍后再试'],
    ['curl: (6) Could not resolve host', '应用更新失败，稍后再试'],
    ['   ', '应用更新失败，稍后再试'],
  ];
  const page = await openSettings({
    update_state_get: { value: status({ phase: 'ready', version: '0.3.0' }) },
    update_install_now: cases.map(([error]) => ({ error })),
    update_enabled_set: { error: 'dns lookup timed out' },
  });
  await about(page);
  const restart = page.locator('.st-wx-btn', { hasText: '立即重启应用' });
  for (const [, shown] of cases) {
    await restart.click();
    await settle(page);
    assert.equal(await page.locator('.st-about .st-error').innerText(), shown);
    assert.ok(!(await restart.isDisabled()), 'usable again');
  }
  await page.locator('[aria-label="自动更新开关"]').click();
  await settle(page);
  assert.deepEqual((await calls(page, 'update_enabled_set')).map((m) => m.args), [{ on: false }]);
  assert.equal(await page.locator('.st-about .st-error').innerText(), '设置失败，稍后再试');
  assert.equal(await switchOn(page, '自动更新开关'), true, 'the switch keeps the status');

  // A successful install keeps the buttons busy until the restart.
  await answer(page, 'update_install_now', { value: null });
  await restart.click();
  await settle(page);
  assert.ok(await restart.isDisabled());
  await restart.click({ force: true });
  assert.equal((await calls(page, 'update_install_now')).length, cases.length + 1, 'one install at a time');
  await page.close();
});
