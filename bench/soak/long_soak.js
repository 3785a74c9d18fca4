// Run once in the chat page through ORVANE_DEBUG_PAGE_SCRIPT, as the body of
// an async function, after page_helpers.js: hours of her ordinary life with
// a message every five minutes. MESSAGES is the number of messages, so 24
// make two hours; the driver samples memory throughout.
const IDLE_MS = @IDLE_MS@;
const MESSAGES = @MESSAGES@;
const EVERY_MS = 5 * 60 * 1000;
const REPLY_WAIT_MS = 60000;

const theirs = () => $$('.wx-msg.other').length;
await sleep(IDLE_MS);
const started = Date.now();
let unanswered = 0;
for (let i = 1; i <= MESSAGES; i += 1) {
  await sleep(EVERY_MS);
  const before = theirs();
  await send(`第${i}条消息，今天过得怎么样？`);
  if (!(await until(() => theirs() > before, REPLY_WAIT_MS))) unanswered += 1;
}
return { seconds: Math.round((Date.now() - started) / 1000), sent: MESSAGES, unanswered,
  bubbles: $$('.wx-msg').length, elements: document.getElementsByTagName('*').length };
