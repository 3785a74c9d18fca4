// The music and activity-sound settings, kept in local storage (one origin for
// every window) and pushed to the companion window on each change.
import { emit } from './shell.js';

const DEFAULTS = {
  'bgm-config': { enabled: true, volume: 0.2 },
  'foley-config': { enabled: true, volume: 0.13 },
};

function load(key) {
  const fallback = DEFAULTS[key];
  let stored = null;
  try {
    stored = JSON.parse(window.localStorage.getItem(key));
  } catch {
    stored = null;
  }
  if (!stored || typeof stored !== 'object' || Array.isArray(stored)) return { ...fallback };
  const volume = stored.volume === undefined ? fallback.volume : Number(stored.volume);
  return {
    enabled: stored.enabled !== false,
    volume: Number.isFinite(volume) ? Math.min(1, Math.max(0, volume)) : fallback.volume,
  };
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
