// Where the companion page takes her stage and emotes from. Until the stage
// lands in the tree every build fails, so the page logs it and stays empty
// (and reports an empty rectangle: clicks pass everywhere).
const EMOTE_KEYS = new Set(['heart', 'star', 'sparkle', 'anger', 'steam', 'sweat', 'tear', 'music', 'question',
  'exclaim', 'zzz', 'dotdot']);
const MOOD_EMOTES = { happy: 'heart', angry: 'anger', sad: 'tear', sleepy: 'zzz', thinking: 'question',
  bored: 'dotdot', lonely: 'tear' };

export function createStage() {
  return Promise.reject(new Error('stage not built yet'));
}

export const moodEmote = (mood, intensity) => (intensity >= 2 && MOOD_EMOTES[mood]) || null;
export const isEmoteKey = (key) => EMOTE_KEYS.has(key);
