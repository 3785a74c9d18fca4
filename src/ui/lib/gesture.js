// Every page window tells the others when the user touched it: the web view
// starts audible audio only after a gesture in the window that plays it.
import { emit } from './shell.js';

let started = false;

export function startUserGestureBroadcast() {
  if (started) return;
  started = true;
  const send = () => emit('user-gesture', null).catch(() => {});
  const first = () => {
    send();
    window.removeEventListener('pointerdown', first, true);
    window.removeEventListener('keydown', first, true);
  };
  window.addEventListener('pointerdown', first, true);
  window.addEventListener('keydown', first, true);
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') send();
  });
}
