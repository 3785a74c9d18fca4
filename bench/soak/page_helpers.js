// Put before each soak script by the driver: the page's own waits and inputs.
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
const frame = () => new Promise((done) => requestAnimationFrame(() => done()));
const $ = (selector) => document.querySelector(selector);
const $$ = (selector) => Array.from(document.querySelectorAll(selector));
async function until(test, limit) {
  const end = Date.now() + limit;
  while (Date.now() < end) {
    if (test()) return true;
    await sleep(50);
  }
  return test();
}
const tab = async (title) => {
  const button = $(`.wx-rail-btn[title="${title}"]`);
  if (button) button.click();
  await sleep(400);
};
// A textarea driven as typing does: preact reads the value on input.
function type(text) {
  const area = $('.wx-textarea');
  const setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set;
  setter.call(area, text);
  area.dispatchEvent(new Event('input', { bubbles: true }));
}
async function send(text) {
  type(text);
  await frame();
  const button = $('.wx-send');
  if (button) button.click();
}
