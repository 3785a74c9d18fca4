// The music and activity-sound settings: kept in the pages' local storage,
// which every window of the origin shares, and pushed to the companion
// window as an event of the same name when the settings view changes them.
import { emit } from './shell.js';

export const clamp01 = (v) => Math.min(1, Math.max(0, v));

// A stored value or an event's payload as a record; anything unreadable
// falls back field by field to the defaults.
export function volumeConfig(value, defaults) {
  if (!value || typeof value !== 'object' || Array.isArray(value)) return { ...defaults };
  const volume = 'volume' in value ? Number(value.volume) : defaults.volume;
  return { enabled: value.enabled !== false, volume: Number.isFinite(volume) ? clamp01(volume) : defaults.volume };
}

export function loadVolumeConfig(key, defaults) {
  try {
    return volumeConfig(JSON.parse(localStorage.getItem(key)), defaults);
  } catch {
    return { ...defaults };
  }
}

export function saveVolumeConfig(key, config) {
  try {
    localStorage.setItem(key, JSON.stringify(config));
  } catch {
    // storage full or refused: the event below still reaches the live window
  }
  emit(key, config).catch(() => {});
}

// Runs `then` once, on this window's first pointer or key press.
export function onFirstPress(then) {
  const fire = () => {
    window.removeEventListener('pointerdown', fire, true);
    window.removeEventListener('keydown', fire, true);
    then();
  };
  window.addEventListener('pointerdown', fire, true);
  window.addEventListener('keydown', fire, true);
}
