// The web view's sound policy the pages are written for, injected by the
// shell after the bridge: a window is heard only once the user pressed a
// pointer button or a key in it, or once it heard "user-gesture" (a press in
// another of her windows). WebKitGTK's own rule would let her music be heard
// as her page loads, and it lifts itself for anything begun while the shell
// runs a script in the page, which it does for every event it delivers.
//
// Until then what plays is muted, not stopped: the page goes on as it would
// anywhere, and the press only makes it heard, with nothing left to load or
// start then.
(function () {
  'use strict';
  if (window.__orvaneSoundPolicy) return;
  let allowed = false;
  const heldElements = new Set();
  const heldOutputs = [];
  const allow = (e) => {
    if (allowed || (e && e.isTrusted === false)) return;
    allowed = true;
    for (const el of heldElements) el.muted = false;
    heldElements.clear();
    for (const out of heldOutputs.splice(0)) out.gain.value = 1;
  };
  window.addEventListener('pointerdown', allow, true);
  window.addEventListener('keydown', allow, true);
  if (window.__ORVANE__) window.__ORVANE__.listen('user-gesture', () => allow());

  if (window.HTMLMediaElement) {
    const play = HTMLMediaElement.prototype.play;
    HTMLMediaElement.prototype.play = function () {
      if (!allowed && !this.muted) {
        this.muted = true;
        heldElements.add(this);
      }
      return play.call(this);
    };
  }

  const Native = window.AudioContext || window.webkitAudioContext;
  if (Native) {
    class HeldAudioContext extends Native {
      constructor(...args) {
        super(...args);
        if (allowed) return;
        const out = this.createGain();
        out.gain.value = 0;
        out.connect(super.destination);
        Object.defineProperty(this, 'destination', { value: out, configurable: true });
        heldOutputs.push(out);
      }
    }
    if (window.AudioContext === Native) window.AudioContext = HeldAudioContext;
    if (window.webkitAudioContext === Native) window.webkitAudioContext = HeldAudioContext;
  }

  Object.defineProperty(window, '__orvaneSoundPolicy', { value: true });
})();
