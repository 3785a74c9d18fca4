// Every page window tells the others when the user touched it: the web view
// starts audible audio only after a gesture in the window that plays it, and
// the companion window, which lets clicks through, rarely gets one itself.
import { emit } from './shell.js';
import { onFirstPress } from './first_press.js';

let started = false;

export function broadcastUserGesture() {
  if (started) return;
  started = true;
  const send = () => emit('user-gesture', true).catch(() => {});
  onFirstPress(send);
  // A return: shown, hidden, shown again. Not the first show, nor the web
  // view saying once more that a page is visible: a window shown at start
  // would otherwise start her music before anyone touched anything.
  let shown = document.visibilityState === 'visible';
  let away = false;
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState !== 'visible') {
      away = shown;
      return;
    }
    if (away) send();
    shown = true;
    away = false;
  });
}
