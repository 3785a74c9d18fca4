// The stage's one source of chance; tests replace it to pin a choice down.
let source = Math.random;

export function stageRandom() {
  return source();
}

export function setStageRandom(fn) {
  source = typeof fn === 'function' ? fn : Math.random;
}

// A whole number from min to max, both included.
export function randInt(range, fallback) {
  const [min, max] = Array.isArray(range) && range.length === 2 ? range : fallback;
  return Math.floor(min + stageRandom() * (max - min + 1));
}

export function uniform([min, max]) {
  return min + stageRandom() * (max - min);
}

// Entries are [name, weight]; the first entry when rounding leaves none.
export function weightedPick(entries) {
  const total = entries.reduce((sum, [, w]) => sum + (Number(w) || 0), 0);
  let x = stageRandom() * total;
  for (const [name, w] of entries) {
    x -= Number(w) || 0;
    if (x <= 0) return name;
  }
  return entries[0][0];
}
