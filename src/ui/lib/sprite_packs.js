// How the pages reach her animation packs: the sprites folder, a persona's
// pack folder (fetched first when it is not there), and frame URLs.
import { convertFileSrc, invoke } from './shell.js';

export function bareId(personaId) {
  const id = String(personaId || '');
  return id.startsWith('human_') ? id.slice('human_'.length) : id;
}

let spriteDir = null; // the promise of the folder, kept once it answered
let resolvedDir = null;

// The sprites folder, or null. A failed answer is not kept, so the next
// caller asks again instead of the page never showing her.
export function getSpriteDir() {
  if (spriteDir) return spriteDir;
  const asked = invoke('sprite_dir').then(
    (dir) => {
      resolvedDir = dir;
      return dir;
    },
    (e) => {
      console.warn('[Registry] 获取 sprite 目录失败：', e);
      if (spriteDir === asked) spriteDir = null;
      return null;
    },
  );
  spriteDir = asked;
  return asked;
}

// The persona's pack folder once it is unpacked, or null.
export async function ensureSpritePack(id) {
  const dir = await getSpriteDir();
  if (!dir) return null;
  const installed = await invoke('sprite_is_installed', { persona: id }).catch(() => false);
  if (installed === true) return `${dir}/${id}`;
  try {
    return await invoke('sprite_download', { persona: id });
  } catch (e) {
    console.warn(`[Registry] 角色 ${id} 动画下载失败，回退立绘：`, e);
    return null;
  }
}

// The URL of a file below the sprites folder.
export function assetUrl(path) {
  return convertFileSrc(path, resolvedDir);
}
