// Run once in the chat page through ORVANE_DEBUG_PAGE_SCRIPT, as the body of
// an async function, after page_helpers.js. The soak driver replaces the
// @NAME@ placeholders.
const IDLE_MS = @IDLE_MS@;
const MESSAGES = @MESSAGES@;
const IMAGES = @IMAGES@;
const REPLY_WAIT_MS = 4000;  // she may answer several at once: the next one goes after a short wait

const theirs = () => $$('.wx-msg.other').length;
// A photo-sized picture of its own colours, so no two are alike. One canvas
// draws them all: twenty of the script's own would weigh on the figures until
// collected.
const canvas = document.createElement('canvas');
canvas.width = 1200;
canvas.height = 900;
async function picture(n) {
  const g = canvas.getContext('2d');
  g.clearRect(0, 0, canvas.width, canvas.height);
  for (let i = 0; i < 60; i += 1) {
    g.fillStyle = `hsl(${(n * 37 + i * 11) % 360} 70% ${30 + (i % 5) * 10}%)`;
    g.fillRect((i * 97 + n * 13) % 1100, (i * 61 + n * 7) % 800, 100 + (i % 7) * 20, 80 + (i % 3) * 30);
  }
  return new Promise((done) => canvas.toBlob((blob) => done(new File([blob], `p${n}.png`, { type: 'image/png' })), 'image/png'));
}
async function sendPicture(n) {
  const input = $('.wx-input input[type="file"]');
  const files = new DataTransfer();
  files.items.add(await picture(n));
  input.files = files.files;
  input.dispatchEvent(new Event('change', { bubbles: true }));
  await until(() => $('.wx-image-draft'), 3000);
  await send(`第${n}张`);
}
async function scrollHistory() {
  const list = $('.wx-messages');
  for (let i = 0; i < 12; i += 1) {
    list.scrollTop = 0;
    list.dispatchEvent(new Event('scroll'));
    await sleep(300);
  }
  for (let y = 0; y <= list.scrollHeight; y += 400) {
    list.scrollTop = y;
    await frame();
  }
  list.scrollTop = list.scrollHeight;
}

await sleep(IDLE_MS);
const started = Date.now();
// The second of the session at which each stretch ended, to read beside the
// driver's PSS samples.
const ended = {};
const mark = (name) => { ended[name] = Math.round((Date.now() - started) / 1000); };
let unanswered = 0;
for (let i = 1; i <= MESSAGES; i += 1) {
  const before = theirs();
  await send(`第${i}条消息，今天过得怎么样？`);
  if (!(await until(() => theirs() > before, REPLY_WAIT_MS))) unanswered += 1;
  if (i % 50 === 0) {
    await tab('纸条');
    await tab('朋友圈');
    await tab('聊天');
    await until(() => $('.wx-messages'), 5000);
    await scrollHistory();
  }
}
mark('messages');
for (let n = 1; n <= IMAGES; n += 1) {
  await sendPicture(n);
  await until(() => $$('.wx-chatimg').length >= n, 10000);
}
mark('pictures');
// Every picture opened in the viewer and closed again.
const shown = $$('.wx-chatimg');
for (const img of shown) {
  img.scrollIntoView({ block: 'center' });
  img.click();
  await until(() => $('.img-lightbox'), 3000);
  await sleep(200);
  const box = $('.img-lightbox');
  if (box) box.click();
  await until(() => !$('.img-lightbox'), 3000);
}
mark('viewer');
await tab('朋友圈');
await tab('纸条');
await tab('聊天');
await until(() => $('.wx-messages'), 5000);
await scrollHistory();
return { ended, elements: document.getElementsByTagName('*').length, seconds: Math.round((Date.now() - started) / 1000), sent: MESSAGES, unanswered, images: shown.length,
  bubbles: $$('.wx-msg').length };
