// The memory-recovery page of index.html (the companion page has its own tests).
//   ORVANE_PAGES_DIR=build/generated/pages node --test tests/pages/
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, open as openPage } from './harness.mjs';

const open = (hash, options) => openPage(`/index.html${hash}`, options);
const label = (page) => page.locator('button').innerText();

test('the recovery page shows the error text, or the default explanation without one', async () => {
  const page = await open('#/memory-recovery?msg=' + encodeURIComponent('记忆库打不开了（key-rejected）& 100%'));
  assert.equal(await page.locator('.rc-message').innerText(), '记忆库打不开了（key-rejected）& 100%');
  assert.equal(await label(page), '清空记忆，重新开始');
  assert.equal(await page.locator('.rc-failed').count(), 0);
  const look = await page.evaluate(() => {
    const style = (s) => getComputedStyle(document.querySelector(s));
    return {
      root: style('.rc-root').backgroundColor,
      size: style('.rc-message').fontSize,
      color: style('.rc-message').color,
      button: style('button').backgroundColor,
      radius: style('button').borderRadius,
    };
  });
  assert.deepEqual(look, { root: 'rgb(245, 245, 245)', size: '14px', color: 'rgb(43, 38, 32)', button: 'rgb(43, 38, 32)', radius: '8px' });
  await page.close();

  for (const hash of ['#/memory-recovery', '#/memory-recovery?msg=', '#/memory-recovery?other=1']) {
    const plain = await open(hash);
    assert.equal(await plain.locator('.rc-message').innerText(), '这台设备打不开你的记忆了。可以清空记忆，重新开始。', hash);
    assert.deepEqual(plain.errors, []);
    await plain.close();
  }
});

test('one click only arms the button, and it disarms after three seconds', async () => {
  const page = await open('#/memory-recovery?msg=x');
  await page.locator('button').click();
  assert.equal(await label(page), '再点一次确认');
  assert.deepEqual(await calls(page, 'memory_recovery_erase'), []);
  await page.clock.runFor(2900);
  assert.equal(await label(page), '再点一次确认');
  await page.clock.runFor(200);
  assert.equal(await label(page), '清空记忆，重新开始');
  assert.deepEqual(await calls(page, 'memory_recovery_erase'), []);
  await page.close();
});

test('two clicks within three seconds send exactly one erase; clicks while it runs do nothing', async () => {
  const page = await open('#/memory-recovery?msg=x', { answers: { memory_recovery_erase: 'hang' } });
  const button = page.locator('button');
  await button.click();
  await page.clock.runFor(1000);
  await button.click();
  assert.equal(await label(page), '正在清空…');
  assert.equal(await button.isDisabled(), true);
  assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('button')).backgroundColor), 'rgb(185, 179, 171)');
  await button.click({ force: true });
  await button.click({ force: true });
  const sent = await calls(page, 'memory_recovery_erase');
  assert.equal(sent.length, 1);
  assert.deepEqual(sent[0], { kind: 'invoke', cmd: 'memory_recovery_erase', args: {} });
  await page.close();
});

test('a failed erase shows the failure line and the first label; the next click only arms', async () => {
  const page = await open('#/memory-recovery?msg=x', { answers: { memory_recovery_erase: { error: '只有恢复窗可以请求清空记忆' } } });
  const button = page.locator('button');
  await button.click();
  await button.click();
  await page.waitForSelector('.rc-failed');
  assert.equal(await page.locator('.rc-failed').innerText(), '这一次没能清空，再点一次试试。');
  assert.equal(await label(page), '清空记忆，重新开始');
  assert.equal(await page.locator('body').innerText().then((t) => t.includes('只有恢复窗')), false);
  await button.click();
  assert.equal(await label(page), '再点一次确认');
  assert.equal(await page.locator('.rc-failed').count(), 0);
  assert.equal((await calls(page, 'memory_recovery_erase')).length, 1);
  await page.close();
});

test('the key-store page shows only its text: there is nothing to erase', async () => {
  const text = '钥匙串现在是锁着的。请解锁「登录」钥匙串 & 100%';
  const page = await open('#/keyring-wait?msg=' + encodeURIComponent(text));
  assert.equal(await page.locator('.rc-message').innerText(), text);
  assert.equal(await page.locator('button').count(), 0);
  assert.deepEqual(page.errors, []);
  await page.close();
});
