// Chooses her stage: the drawn one when her pack is there and reads, else
// the card that fetches it (or offers a retry).
import { DEFAULT_PERSONA_ID } from '../widgets.js';
import { bareId } from '../sprite_packs.js';
import { invoke } from '../shell.js';
import { loadSpriteClips } from '../../pages/sprite_manifests.js';
import { PendingStage } from './pending_stage.js';
import { SpriteStage } from './sprite_stage.js';

export async function spriteStageAssets(bare, displayFrac) {
  const set = await loadSpriteClips(bare);
  if (!set) throw new Error(`角色 ${bare} 动画素材不可用`);
  return {
    kind: 'sprite',
    clips: set.clips,
    continuous: set.continuous,
    behaviors: set.behaviors,
    reactions: set.reactions,
    props: {},
    present: set.present,
    basePoses: set.basePoses,
    transitions: set.transitions,
    displayFrac,
  };
}

export const STAGE_FACTORIES = {
  [DEFAULT_PERSONA_ID]: () => spriteStageAssets(bareId(DEFAULT_PERSONA_ID), 0.85),
};

const assetCache = new Map();

export function loadStageAssets(personaId) {
  let promise = assetCache.get(personaId);
  if (!promise) {
    const factory = STAGE_FACTORIES[personaId] || STAGE_FACTORIES[DEFAULT_PERSONA_ID];
    promise = factory();
    assetCache.set(personaId, promise);
    // A failure is not kept: the next build for this persona tries afresh.
    promise.catch(() => {
      if (assetCache.get(personaId) === promise) assetCache.delete(personaId);
    });
  }
  return promise;
}

export async function createStage(container, personaId, options = {}) {
  const bare = bareId(personaId);
  const onSwapNeeded = typeof options.onSwapNeeded === 'function' ? options.onSwapNeeded : () => {};
  const installed = await invoke('sprite_is_installed', { persona: bare }).catch(() => true);
  if (!installed) {
    const pending = new PendingStage(bare, onSwapNeeded);
    await pending.start();
    return pending;
  }
  let assets;
  try {
    assets = await loadStageAssets(personaId);
  } catch (e) {
    console.error('[render] 角色素材加载失败，进入失败占位（可重试）:', e);
    const pending = new PendingStage(bare, onSwapNeeded, true);
    await pending.start();
    return pending;
  }
  const stage = SpriteStage.create(container, {
    clips: assets.clips,
    continuous: assets.continuous,
    behaviors: assets.behaviors,
    reactions: assets.reactions,
    props: assets.props,
    present: assets.present,
    basePoses: assets.basePoses,
    transitions: assets.transitions,
    displayFrac: assets.displayFrac,
    onFrame: options.onFrame,
  });
  await stage.start();
  return stage;
}

