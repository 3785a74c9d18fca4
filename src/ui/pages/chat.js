// chat.html: the chat window.
import './chat.css';
import { html, render } from '../lib/ui.js';
import { broadcastUserGesture } from '../lib/gesture.js';
import { ChatWindow } from './chat_window.js';

// A file or link let go where no view takes it would make the web view load
// it in place of this page. The views' drop areas and editable fields decide
// first; whatever they leave is refused.
const editable = (el) => el instanceof Element && !!el.closest('input, textarea, [contenteditable=""], [contenteditable="true"]');
document.addEventListener('dragover', (e) => {
  if (e.defaultPrevented || editable(e.target)) return;
  e.preventDefault();
  if (e.dataTransfer) e.dataTransfer.dropEffect = 'none';
});
document.addEventListener('drop', (e) => {
  if (!editable(e.target)) e.preventDefault();
});

broadcastUserGesture();
render(html`<${ChatWindow} />`, document.getElementById('root'));
