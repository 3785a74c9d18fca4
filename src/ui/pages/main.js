// index.html: the companion window, or the memory-recovery window by the hash.
import './main.css';
import { html, render } from '../lib/ui.js';
import { Companion } from './companion.js';
import { MemoryRecovery, recoveryMessage } from './memory_recovery.js';

function route(hash) {
  if (hash.startsWith('#/memory-recovery')) {
    return html`<${MemoryRecovery} msg=${recoveryMessage(hash)} />`;
  }
  return html`<${Companion} />`;
}

render(route(window.location.hash), document.getElementById('root'));
