// index.html: the companion window, or the memory-recovery, the key-store or a sticky-note window by the hash.
import './main.css';
import { html, render } from '../lib/ui.js';
import { broadcastUserGesture } from '../lib/gesture.js';
import { Companion } from './companion.js';
import { KeyStoreWait, MemoryRecovery, recoveryMessage } from './memory_recovery.js';
import './sticky.css';
import { StickyNote, stickyParams } from './sticky.js';

function route(hash) {
  if (hash.startsWith('#/sticky')) {
    const note = stickyParams(hash);
    return html`<${StickyNote} text=${note.text} bg=${note.bg} author=${note.author} />`;
  }
  if (hash.startsWith('#/memory-recovery')) {
    return html`<${MemoryRecovery} msg=${recoveryMessage(hash)} />`;
  }
  if (hash.startsWith('#/keyring-wait')) {
    return html`<${KeyStoreWait} msg=${recoveryMessage(hash)} />`;
  }
  setupNotifications();
  return html`<${Companion} />`;
}

// The native side shows her notifications itself; the page only settles
// the web view's permission. Any failure ends the set-up quietly.
function setupNotifications() {
  Promise.resolve()
    .then(async () => {
      const N = window.Notification;
      if (!N) return;
      if (N.permission !== 'granted') await N.requestPermission();
    })
    .catch(() => {});
}

broadcastUserGesture();
render(route(window.location.hash), document.getElementById('root'));
