// Shown when this device cannot open the encrypted memory: the error and one
// button that erases the memory after a second, confirming click. And on a
// first start whose keyring cannot give the key yet: only the cause, since
// there is no memory to erase.
import { html, useState } from '../lib/ui.js';
import { invoke } from '../lib/shell.js';
import { readHashParams } from '../lib/hash_params.js';

const DEFAULT_MESSAGE = '这台设备打不开你的记忆了。可以清空记忆，重新开始。';
const ARM_MS = 3000;

// The msg value of the query part of the hash (after its first "?").
export function recoveryMessage(hash) {
  return readHashParams(hash).get('msg') || '';
}

export function MemoryRecovery({ msg }) {
  const [armed, setArmed] = useState(false);
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState(false);

  const click = () => {
    if (busy) return;
    if (!armed) {
      setArmed(true);
      setFailed(false);
      setTimeout(() => setArmed(false), ARM_MS);
      return;
    }
    setBusy(true);
    invoke('memory_recovery_erase').then(
      () => {},  // the program ends, and the window with it
      () => {
        setBusy(false);
        setArmed(false);
        setFailed(true);
      },
    );
  };

  const label = busy ? '正在清空…' : armed ? '再点一次确认' : '清空记忆，重新开始';
  return html`
    <div class="rc-root">
      <div class="rc-message">${msg || DEFAULT_MESSAGE}</div>
      <button class=${busy ? 'rc-button busy' : 'rc-button'} disabled=${busy} onClick=${click}>${label}</button>
      ${failed ? html`<div class="rc-failed">这一次没能清空，再点一次试试。</div>` : null}
    </div>
  `;
}

export function KeyStoreWait({ msg }) {
  return html`
    <div class="rc-root">
      <div class="rc-message">${msg}</div>
    </div>
  `;
}
