// Her sprite manifests, one per pack, and the reading of one into the clip
// set of her stage. The frames themselves come from her pack folder.
import { assetUrl, ensureSpritePack } from '../lib/sprite_packs.js';
import m0 from './manifests/dazi_anran/manifest.json';
import m1 from './manifests/dazi_baitao/manifest.json';
import m2 from './manifests/dazi_baitao_dual/manifest.json';
import m3 from './manifests/dazi_qiaoyi/manifest.json';
import m4 from './manifests/dazi_ruoxing/manifest.json';
import m5 from './manifests/dazi_xiaolu/manifest.json';
import m6 from './manifests/dazi_xiaoman/manifest.json';
import m7 from './manifests/dazi_xiazhi/manifest.json';
import m8 from './manifests/dazi_xuman/manifest.json';
import m9 from './manifests/dazi_yining/manifest.json';
import m10 from './manifests/dazi_zhiqiu/manifest.json';

const MANIFESTS = {
  'dazi_anran': m0,
  'dazi_baitao': m1,
  'dazi_baitao_dual': m2,
  'dazi_qiaoyi': m3,
  'dazi_ruoxing': m4,
  'dazi_xiaolu': m5,
  'dazi_xiaoman': m6,
  'dazi_xiazhi': m7,
  'dazi_xuman': m8,
  'dazi_yining': m9,
  'dazi_zhiqiu': m10,
};

// Clips that play once whatever their record says; every other clip loops.
export const ONE_SHOT_CLIPS = new Set(['talk', 'nudge', 'poke', 'alerted', 'returning', 'sit_down', 'stand_up']);

export function isOneShot(name) {
  return ONE_SHOT_CLIPS.has(name) || name.startsWith('walkto_') || name.startsWith('stand_up_prep');
}

export function manifestFor(id) {
  return Object.prototype.hasOwnProperty.call(MANIFESTS, id) ? MANIFESTS[id] : {};
}

// A frame that draws what an earlier one drew (`frameSources`) takes that
// frame's URL: her held poses load and decode one picture, not one a frame.
export function frameUrls(packDir, clip, manifest) {
  const count = (manifest.frameCounts || {})[clip];
  if (!count) return [];
  const sources = (manifest.frameSources || {})[clip] || [];
  const urls = [];
  for (let i = 0; i < count; i++) {
    const from = Number.isInteger(sources[i]) && sources[i] >= 0 && sources[i] <= i ? sources[i] : i;
    urls.push(assetUrl(`${packDir}/${clip}/frame_${String(from + 1).padStart(4, '0')}.webp`));
  }
  return urls;
}

function clipNames(m) {
  const names = [
    ...Object.keys(m.loopFrom || {}),
    ...(m.sitting || []),
    ...(m.lying || []),
    ...Object.keys(m.groups || {}),
  ];
  return [...new Set(names.filter((n) => n))];
}

export function clipsFromManifest(m, packDir) {
  const names = clipNames(m);
  if (!names.length) return null;
  const has = (table, name) => table && Object.prototype.hasOwnProperty.call(table, name);
  const sitting = new Set(m.sitting || []);
  const lying = m.lying ? new Set(m.lying) : null;
  const seam = new Set(m.seamFade || []);
  const clips = {};
  for (const name of names) {
    const group = (m.groups || {})[name] || '';
    const record = (m.clips || {})[name];
    let frames = [];
    try {
      frames = frameUrls(packDir, name, m);
    } catch (e) {
      console.warn('[Registry] 帧列表失败', name, e);
    }
    if (!frames.length) continue;
    clips[name] = {
      frames,
      fps: (record && record.fps) || m.fps || 12,
      loop: !isOneShot(name),
      loopFrom: has(m.loopFrom, name) ? m.loopFrom[name] : undefined,
      holdTo: has(m.holdTo, name) ? m.holdTo[name] : undefined,
      enterTo: has(m.enterTo, name) ? m.enterTo[name] : undefined,
      accentTo: has(m.accentTo, name) ? m.accentTo[name] : undefined,
      accentEvery: has(m.accentEveryClip, name) ? m.accentEveryClip[name] : m.accentEvery,
      sitting: sitting.has(name),
      lying: lying ? lying.has(name) : group === 'rug_lie',
      seamFade: seam.has(name),
      group,
    };
  }
  if (!Object.keys(clips).length) return null;
  return {
    clips,
    continuous: m.continuous || [],
    behaviors: m.behaviors || {},
    reactions: m.reactions || {},
    present: m.present,
    basePoses: m.basePoses || [],
    transitions: m.transitions || [],
  };
}

// The clip set of a persona by her bare id, or null.
export async function loadSpriteClips(id) {
  const manifest = manifestFor(id);
  if (!clipNames(manifest).length) return null;
  const packDir = await ensureSpritePack(id);
  if (!packDir) return null;
  return clipsFromManifest(manifest, packDir);
}
