// chat.html: the chat window's shell. The conversation views come later; the
// page says so plainly instead of pretending.
import './chat.css';
import { html, render } from '../lib/ui.js';

function ChatPlaceholder() {
  return html`
    <div class="wx-empty">
      <div class="wx-empty-title">聊天还没做好</div>
      <div class="wx-empty-text">这里以后是你们的对话、纸条和朋友圈。现在这一页还是空的。</div>
    </div>
  `;
}

render(html`<${ChatPlaceholder} />`, document.getElementById('root'));
