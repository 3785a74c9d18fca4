// chat.html: the chat window.
import './chat.css';
import { html, render } from '../lib/ui.js';
import { startUserGestureBroadcast } from '../lib/gesture.js';
import { ChatWindow } from './chat_window.js';

startUserGestureBroadcast();
render(html`<${ChatWindow} />`, document.getElementById('root'));
