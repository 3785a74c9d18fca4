// Her stage as the companion page uses it.
export { createStage, loadStageAssets, spriteStageAssets, STAGE_FACTORIES } from './factory.js';
export { PendingStage, RETRY_DELAYS_MS, loadPersonaNames, personaLabel } from './pending_stage.js';
export { SpriteStage } from './sprite_stage.js';
export { EMOTES, MOOD_EMOTES, isEmoteKey, moodEmote, urlOf } from './emotes.js';
export { setFoleyPlayer } from './foley.js';
