// Run once in the chat page through ORVANE_DEBUG_PAGE_SCRIPT, as the body of
// an async function, after page_helpers.js: the tab visits alone, to tell
// which tab's mounting costs memory. MESSAGES is the number of visits in each stretch; a few messages go
// first so the chat tab has something to mount again. Each stretch is
// followed by a pause longer than the driver's sampling, so its samples fall
// between stretches.
const IDLE_MS = @IDLE_MS@;
const VISITS = @MESSAGES@;
const PAUSE_MS = 45000;

await sleep(IDLE_MS);
const started = Date.now();
const ended = {};
const mark = (name) => { ended[name] = Math.round((Date.now() - started) / 1000); };
for (let i = 1; i <= 20; i += 1) {
  await send(`第${i}条消息`);
  await sleep(300);
}
await sleep(PAUSE_MS);
mark('messages');
// Each stretch goes between two tabs and never the third.
const stretches = [['notes-moments', '纸条', '朋友圈'], ['chat-moments', '聊天', '朋友圈'], ['chat-notes', '聊天', '纸条']];
for (const [name, a, b] of stretches) {
  for (let i = 0; i < VISITS; i += 1) {
    await tab(a);
    await tab(b);
  }
  await tab('聊天');
  mark(name);
  await sleep(PAUSE_MS);
}
return { ended, elements: document.getElementsByTagName('*').length };
