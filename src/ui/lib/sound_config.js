// The music and activity-sound settings, kept in local storage (one origin for
// every window) and pushed to the companion window on each change.
import { emit } from './shell.js';

const DEFAULTS = {
  'bgm-config': { enabled: true, volume: 0.2 },
  'foley-config': { enabled: true, volume: 0.13 },
};

export const clamp01 = (v) => Math.min(1, Math.max(0, v));

// A stored record or an event's payload under `key`; what cannot be read
// falls back field by field to the defaults.
export function soundConfig(key, value) {
  const fallback = DEFAULTS[key];
  if (!value || typeof value !== 'object' || Array.isArray(value)) return { ...fallback };
  const volume = value.volume === undefined ? fallback.volume : Number(value.volume);
  return { enabled: value.enabled !== false, volume: Number.isFinite(volume) ? clamp01(volume) : fallback.volume };
}

function load(key) {
  try {
    return soundConfig(key, JSON.parse(window.localStorage.getItem(key)));
  } catch {
    return soundConfig(key, null);
  }
}

function save(key, config) {
  try {
    window.localStorage.setItem(key, JSON.stringify(config));
  } catch {
    // Storage refused (full or disabled): the change still reaches the companion now.
  }
  emit(key, config).catch(() => {});
}

export const loadBgmConfig = () => load('bgm-config');
export const saveBgmConfig = (config) => save('bgm-config', config);
export const loadFoleyConfig = () => load('foley-config');
export const saveFoleyConfig = (config) => save('foley-config', config);
