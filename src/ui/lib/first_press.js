// The window's first pointer or key press, the gesture after which the web
// view lets this window's audio be heard.
export function onFirstPress(then) {
  const fire = () => {
    window.removeEventListener('pointerdown', fire, true);
    window.removeEventListener('keydown', fire, true);
    then();
  };
  window.addEventListener('pointerdown', fire, true);
  window.addEventListener('keydown', fire, true);
}
