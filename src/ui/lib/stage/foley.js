// The activity-sound player the stage reports to. The companion page plugs
// the real one in; until then the stage's reports go nowhere.
export const FOLEY_KEEP_IN_MESSAGE = new Set(['kitchen_cook', 'sofa_tv', 'bed_sleep']);

const silent = { setFoleyActivity() {}, stopFoley() {}, playFoleyClose() {} };
let player = silent;

export function setFoleyPlayer(p) {
  player = p || silent;
}

export function foleyPlayer() {
  return player;
}
