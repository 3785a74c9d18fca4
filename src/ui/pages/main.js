// index.html: the companion window, or the memory-recovery or a sticky-note window by the hash.
import './main.css';
import { html, render } from '../lib/ui.js';
import { Companion } from './companion.js';
import { MemoryRecovery, recoveryMessage } from './memory_recovery.js';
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
  return html`<${Companion} />`;
}

render(route(window.location.hash), document.getElementById('root'));
