// The notes tab of the chat window and the note files it takes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, fire, open, settle } from './harness.mjs';

const NOW = new Date('2026-06-10T12:00:00').getTime() / 1000;
const PERSONA = { id: 'dazi_xiaoman', name: '小满' };
const note = (id, role, content, ts, kind = 'note', extra = null) => ({ id, role, content, ts, kind, extra });

async function openNotes(answers = {}) {
  const page = await open('/chat.html', {
    time: NOW * 1000,
    ready: '.wx-app',
    answers: {
      get_persona: { value: PERSONA },
      get_history: { value: { items: [], has_more: false } },
      get_notes: { value: [] },
      send_note: { value: { id: 90, file_name: '' } },
      ...answers,
    },
  });
  await settle(page);
  await page.locator('button[title="纸条"]').click();
  await settle(page);
  return page;
}
const cards = (page) => page.locator('.wx-note-card-text').allInnerTexts();
const notices = (page) => page.locator('.wx-notice').allInnerTexts();

test('the notes load oldest first and open at the end; tallies count sent and received', async () => {
  const rows = Array.from({ length: 12 }, (_, i) => note(i + 1, i % 3 ? 'assistant' : 'user', `第${i + 1}张\n${'字'.repeat(80)}`, NOW - 7200 + i * 400,
    i % 3 === 1 ? 'notereply' : 'note'));
  rows.push(note(50, 'assistant', '便签', NOW - 10, 'sticky'), note(51, 'assistant', '', NOW - 5, 'notereply'));
  const page = await openNotes({ get_notes: { value: rows } });
  assert.equal((await cards(page)).length, 12);
  assert.equal(await page.locator('.wx-note-info').innerText(), '已塞 4 张 · 收到 8 张');
  // The browser's own smooth scroll runs in real time, not on the page's clock;
  // the list keeps its bottom padding.
  await settle(page, 150);
  const gapOf = () => page.locator('.wx-note-list').evaluate((el) => [el.scrollHeight - el.clientHeight, el.scrollHeight - el.scrollTop - el.clientHeight]);
  let gap = await gapOf();
  for (const until = Date.now() + 15000; Date.now() < until && gap[1] >= 20;) {
    await new Promise((r) => setTimeout(r, 50));
    gap = await gapOf();
  }
  assert.ok(gap[0] > 1000 && gap[1] < 20, `scrolled to the end: ${gap}`);
  assert.equal(await page.locator('.wx-header-name').innerText(), '纸条');
  await page.close();
});

test('a sent note awaits her answer until a reply event for this persona', async () => {
  const page = await openNotes();
  assert.match(await page.locator('.wx-note-empty').innerText(), /还没有纸条往来/);
  await page.locator('.wx-note-textarea').fill('  今天好累  ');
  await page.keyboard.press('Enter');
  await settle(page);
  assert.deepEqual((await calls(page, 'send_note')).map((m) => m.args), [{ personaId: PERSONA.id, fileName: '', content: '今天好累' }]);
  assert.equal(await page.locator('.wx-note-file').innerText(), '📄 你写的纸条');
  const waiting = () => page.locator('.wx-note-pending').count();
  assert.equal(await waiting(), 1);
  await fire(page, 'companion-note-reply', { persona_id: 'dazi_anran', text: '不是给你的' });
  await fire(page, 'companion-note-reply', { persona_id: PERSONA.id, text: '' });
  await settle(page);
  assert.equal(await waiting(), 1);
  await fire(page, 'companion-note-reply', { persona_id: PERSONA.id, text: '抱抱你', kind: 'say' });
  await settle(page);
  assert.equal(await waiting(), 0);
  assert.deepEqual(await cards(page), ['今天好累', '抱抱你']);
  assert.equal(await page.locator('.wx-note-card.say').count(), 1);
  assert.equal(await page.locator('.wx-note-info').innerText(), '已塞 1 张 · 收到 1 张');
  await page.close();
});

test('Enter sends while collapsed; past 40 characters it expands and only Ctrl+Enter sends', async () => {
  const page = await openNotes();
  const box = page.locator('.wx-note-textarea');
  const sent = async () => (await calls(page, 'send_note')).length;
  await box.fill('一'.repeat(40));
  await page.keyboard.press('Enter');
  await settle(page);
  assert.equal(await sent(), 1);
  await box.fill('二'.repeat(41));
  assert.equal(await page.locator('.wx-note-expand').innerText(), '收起输入框');
  await page.keyboard.press('Enter');
  await settle(page);
  assert.equal(await sent(), 1);
  await page.keyboard.press('Control+Enter');
  await settle(page);
  assert.equal(await sent(), 2);
  assert.equal(await page.locator('.wx-note-expand').innerText(), '展开输入');
  await page.close();
});

test('the expanded note box grows with typed lines up to 168 px, then scrolls', async () => {
  const page = await openNotes();
  const box = page.locator('.wx-note-textarea');
  await box.fill('三'.repeat(41));
  await settle(page);
  const size = () => box.evaluate((el) => ({ height: el.getBoundingClientRect().height, scrolls: el.scrollHeight > el.clientHeight }));
  const least = (await size()).height;
  const heights = [];
  for (let line = 1; line <= 10; line++) {
    await page.keyboard.type(`\nline ${line}`);
    await settle(page);
    heights.push((await size()).height);
  }
  assert.ok(heights[5] > least && heights[5] < 168, `six lines: ${heights}`);
  assert.ok(heights.every((h, i) => i === 0 || h >= heights[i - 1]), `never shrinks: ${heights}`);
  assert.deepEqual(await size(), { height: 168, scrolls: true });
  assert.equal((await calls(page, 'send_note')).length, 0, 'Enter makes lines while expanded');
  await page.close();
});

test('the limit counts characters: 6000 emoji go, 6001 do not', async () => {
  const page = await openNotes();
  const box = page.locator('.wx-note-textarea');
  const cases = [[6000, '6000/6000', true], [6001, '6001/6000', false]];
  for (const [n, counter, ready] of cases) {
    await box.fill('😀'.repeat(n));
    await settle(page);
    assert.equal(await page.locator('.wx-note-counter').innerText(), counter);
    assert.equal(await page.locator('.wx-note-send').isDisabled(), !ready, `${n}`);
  }
  await page.keyboard.press('Control+Enter');
  await settle(page);
  assert.equal((await calls(page, 'send_note')).length, 0);
  await box.fill('😀'.repeat(6000));
  await page.keyboard.press('Control+Enter');
  await settle(page);
  assert.equal((await calls(page, 'send_note'))[0].args.content, '😀'.repeat(6000));
  await page.close();
});

test('cards 300 seconds apart share a time line; 301 seconds apart each has one', async () => {
  const t = NOW - 3000;
  const page = await openNotes({
    get_notes: { value: [note(1, 'user', '甲', t), note(2, 'assistant', '乙', t + 300, 'notereply'), note(3, 'user', '丙', t + 601)] },
  });
  assert.deepEqual(await page.locator('.wx-note-time').allInnerTexts(), ['今天 11:10', '今天 11:20']);
  await page.close();
});

// Files dropped on the notes view, as the user drags them from a file manager.
async function drop(page, name, type, bytes) {
  await page.locator('.wx-note-panel').evaluate((el, [n, t, b]) => {
    const data = new DataTransfer();
    data.items.add(new File([typeof b === 'number' ? 'a'.repeat(b) : b], n, { type: t }));
    el.dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
  }, [name, type, bytes]);
  await settle(page);
}

test('note files: size, type and emptiness limits, and RTF with its code page', async () => {
  const page = await openNotes();
  const lastSent = async () => (await calls(page, 'send_note')).at(-1)?.args;
  const cases = [
    { name: 'exact.txt', type: 'text/plain', bytes: 204800, sent: true },
    { name: 'over.txt', type: 'text/plain', bytes: 204801, notice: '纸条太大了（200KB 以内），拆小一点再塞给她' },
    { name: 'README', type: 'text/plain', bytes: 'no extension', sent: 'no extension' },
    { name: 'NOTES.MD', type: '', bytes: '# 标题', sent: '# 标题' },
    { name: 'letter.docx', type: 'application/vnd.openxmlformats-officedocument.wordprocessingml.document', bytes: 'PK',
      notice: '这个类型的文件她看不了，塞个文本文件（.txt / .md / .json / .rtf…）吧' },
    { name: 'blank.txt', type: 'text/plain', bytes: ' \n\t ', notice: '这个文件是空的，写点内容再塞给她吧' },
    // 你好 in code page 936, a font table office suites nest, and \u escapes with their fallbacks.
    { name: 'cn.rtf', type: 'application/rtf',
      bytes: "{\\rtf1\\ansi\\ansicpg936{\\fonttbl{\\f0\\fnil\\fcharset134 \\'cb\\'ce\\'cc\\'e5;}{\\*\\panose 02010600}}" +
        "\\f0 \\'c4\\'e3\\'ba\\'c3\\par\\uc1\\u21834?\\u21834\\'3f \\ul end\\ulnone\\par\\par\\par\\par x}",
      sent: '你好\n啊啊 end\n\nx' },
    { name: 'blank.rtf', type: 'application/rtf', bytes: '{\\rtf1{\\fonttbl{\\f0 Arial;}}\\par }', notice: '这个文件是空的，写点内容再塞给她吧' },
  ];
  let expectedNotices = [];
  for (const c of cases) {
    const before = (await calls(page, 'send_note')).length;
    await drop(page, c.name, c.type, c.bytes);
    const after = (await calls(page, 'send_note')).length;
    if (c.notice) {
      expectedNotices.push(c.notice);
      assert.equal(after, before, c.name);
    } else {
      assert.equal(after, before + 1, c.name);
      const args = await lastSent();
      assert.equal(args.fileName, c.name);
      if (typeof c.sent === 'string') assert.equal(args.content, c.sent, c.name);
      else assert.equal(args.content.length, 204800);
    }
  }
  assert.deepEqual(await notices(page), expectedNotices);
  await page.close();
});

test('a note the native side refuses shows its reason; a dropped file in the chat view goes to the notes tab', async () => {
  const page = await openNotes({ send_note: { error: '纸条太长了（6000 字以内），拆短一点再塞' } });
  await drop(page, 'long.txt', 'text/plain', 7000);
  assert.deepEqual(await notices(page), ['纸条没塞进去：纸条太长了（6000 字以内），拆短一点再塞']);
  await page.close();

  const chat = await openNotes();
  await chat.locator('button[title="聊天"]').click();
  await settle(chat);
  await chat.locator('.wx-chat').evaluate((el) => {
    const data = new DataTransfer();
    data.items.add(new File(['交给你'], 'a.txt', { type: 'text/plain' }));
    el.dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
  });
  await settle(chat);
  assert.equal(await chat.locator('.wx-note-panel').count(), 1);
  await chat.close();
});
