// The emoji of her messages are drawn in colour by the fonts the program
// ships with, not as empty boxes: a screenshot of the chat window's bubble.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { open, settle } from './harness.mjs';
import { decodePng } from './png.mjs';

const NOW = new Date('2026-06-10T12:00:00').getTime() / 1000;

test('the mood emoji, the note, the clip and the red packet are inked in colour', async () => {
  const page = await open('/chat.html', {
    time: NOW * 1000,
    ready: '.wx-app',
    answers: {
      get_persona: { value: { id: 'dazi_xiaoman', name: '小满' } },
      get_history: {
        value: {
          items: [{ id: 1, role: 'assistant', content: '😊📝📎🧧', has_image: false, ts: NOW - 60, kind: 'text', extra: null }],
          has_more: false,
        },
      },
    },
  });
  await settle(page);
  await page.evaluate(() => document.fonts.ready.then(() => true));
  const scale = (await decodePng(await page.screenshot())).width / (await page.viewportSize()).width;
  const colouredNow = async () => {
    const box = await page.locator('.wx-msg .wx-bubble').boundingBox();
    const shot = decodePng(await page.screenshot());
    let n = 0;
    for (let y = Math.floor(box.y * scale); y < (box.y + box.height) * scale; y++) {
      for (let x = Math.floor(box.x * scale); x < (box.x + box.width) * scale; x++) {
        const [r, g, b] = shot.pixel(x, y);
        if (Math.max(r, g, b) - Math.min(r, g, b) > 80) n++;
      }
    }
    return n;
  };
  // A loaded machine may paint the bubble (and settle the list's scroll) a
  // moment after it is laid out.
  let coloured = await colouredNow();
  for (const until = Date.now() + 10000; coloured <= 200 && Date.now() < until;) {
    await new Promise((r) => setTimeout(r, 200));
    coloured = await colouredNow();
  }
  // Four glyphs of a colour font ink hundreds of saturated pixels; empty
  // boxes and grey text none.
  assert.ok(coloured > 200, `only ${coloured} coloured pixels in the bubble`);
  await page.close();
});
