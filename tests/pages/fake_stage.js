// Stands in for her stage in the companion page tests: draws a frame (or the
// pending card) of a known size and records every call the page makes.
//   window.__stages              one record per createStage: {personaId, calls, destroyed}
//   window.__stageOptions        {pending: true} draws the card; {hold: true}
//                                keeps each build waiting for __stages[i].release()
export { isEmoteKey, moodEmote, setFoleyPlayer } from '../../src/ui/lib/stage/index.js';

export function createStage(container, personaId, { onSwapNeeded }) {
  const options = window.__stageOptions || {};
  const record = { personaId, calls: [], destroyed: false };
  window.__stages = window.__stages || [];
  const index = window.__stages.push(record) - 1;
  window.__swap = onSwapNeeded;
  const draw = options.pending
    ? '<div class="sp-pending"><div class="sp-pending-card" style="position:absolute;left:30px;top:330px;width:218px;height:120px"></div></div>'
    : '<img class="sp-img" style="position:absolute;left:60px;top:200px;bottom:auto;width:180px;height:300px;transform:none">';
  const root = document.createElement('div');
  root.className = 'fake-stage';
  root.innerHTML = draw;
  const op = (name) => (...args) => {
    window.__stages[index].calls.push([name, ...args]);
  };
  const stage = {
    rootEl: root,
    setMood: op('setMood'),
    say: op('say'),
    nudge: op('nudge'),
    setGaze: op('setGaze'),
    poke: op('poke'),
    playEmphasis: op('playEmphasis'),
    playBehavior: op('playBehavior'),
    setActivity: op('setActivity'),
    enterMessage: op('enterMessage'),
    exitMessage: op('exitMessage'),
    destroy() {
      record.destroyed = true;
      root.remove();
    },
  };
  if (!options.hold) return Promise.resolve(stage);
  return new Promise((resolve) => {
    record.release = () => resolve(stage);
  });
}
