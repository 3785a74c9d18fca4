// Builds the pages into <out>/pages (hashed script and style names, the two
// page shells) and writes <out>/page_assets.cpp, the table the shell serves.
// Runs offline from node_modules as `npm ci` installed it.
//   node src/ui/build.mjs <out-dir> [<application version>]
import * as esbuild from 'esbuild';
import { copyFileSync, mkdirSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync, renameSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createHash } from 'node:crypto';

const here = dirname(fileURLToPath(import.meta.url));
const out = process.argv[2] && resolve(process.argv[2]);
if (!out) {
  console.error('usage: node build.mjs <out-dir>');
  process.exit(2);
}
const appVersion = process.argv[3] || '';
const pagesDir = join(out, 'pages');
rmSync(pagesDir, { recursive: true, force: true });
mkdirSync(pagesDir, { recursive: true });

// The web fonts come from npm packages; the sheet names them by their role.
const root = join(here, '..', '..');
const fontFiles = {
  'Caveat-Regular.woff2': 'node_modules/@fontsource/caveat/files/caveat-latin-400-normal.woff2',
  'LXGWWenKai-Regular.woff2': 'node_modules/@fontsource/lxgw-wenkai/files/lxgw-wenkai-latin-500-normal.woff2',
};
const fontDir = join(out, 'fonts');
mkdirSync(fontDir, { recursive: true });
for (const [name, from] of Object.entries(fontFiles)) copyFileSync(join(root, from), join(fontDir, name));
const fontsPlugin = {
  name: 'fonts',
  setup(build) {
    build.onResolve({ filter: /^fonts\// }, (args) => ({ path: join(fontDir, args.path.slice('fonts/'.length)) }));
  },
};
// The shared sheet both shells load first, named after the shared chunk.
const shared = await esbuild.build({
  entryPoints: { userGesture: join(here, 'lib/shared.css') },
  bundle: true,
  minify: true,
  outdir: pagesDir,
  entryNames: 'assets/[name]-[hash]',
  assetNames: 'assets/[name]-[hash]',
  loader: { '.woff2': 'file' },
  plugins: [fontsPlugin],
  metafile: true,
  logLevel: 'warning',
});
const sharedStyle = '/' + relative(pagesDir, Object.keys(shared.metafile.outputs).find((f) => f.endsWith('.css')));

const result = await esbuild.build({
  entryPoints: { main: join(here, 'pages/main.js'), chat: join(here, 'pages/chat.js') },
  bundle: true,
  splitting: true,
  format: 'esm',
  target: ['safari15'],
  minify: true,
  outdir: pagesDir,
  entryNames: 'assets/[name]-[hash]',
  chunkNames: 'assets/userGesture-[hash]',
  define: { __ORVANE_VERSION__: JSON.stringify(appVersion) },
  assetNames: 'assets/[name]-[hash]',
  // The emotes are small drawings the stage shows as data URLs.
  loader: { '.svg': 'dataurl' },
  metafile: true,
  logLevel: 'warning',
});

// Entry name -> its script, its style sheet and the chunks it imports.
const entries = {};
for (const [file, info] of Object.entries(result.metafile.outputs)) {
  if (!info.entryPoint) continue;
  const name = info.entryPoint.includes('pages/main') ? 'main' : 'chat';
  entries[name] = {
    script: '/' + relative(pagesDir, file),
    style: info.cssBundle ? '/' + relative(pagesDir, info.cssBundle) : null,
    chunks: info.imports.filter((i) => i.kind === 'import-statement').map((i) => '/' + relative(pagesDir, i.path)),
  };
}

function shell({ title, background, entry, icons }) {
  const e = entries[entry];
  const preloads = e.chunks.map((c) => `    <link rel="modulepreload" crossorigin href="${c}">\n`).join('');
  const styles = [sharedStyle, e.style].filter(Boolean).map((s) => `    <link rel="stylesheet" crossorigin href="${s}">\n`).join('');
  const iconLinks = icons
    ? '    <link rel="icon" type="image/svg+xml" href="/favicon.svg">\n    <link rel="icon" type="image/png" href="/favicon.png">\n'
    : '';
  return `<!doctype html>
<html lang="zh-CN">
  <head>
    <meta charset="UTF-8">
    <meta name="viewport" content="width=device-width, initial-scale=1.0">
    <title>${title}</title>
${iconLinks}    <style>
      * { margin: 0; padding: 0; box-sizing: border-box; }
      html, body, #root { width: 100%; height: 100%; overflow: hidden; background: ${background}; }
    </style>
    <script type="module" crossorigin src="${e.script}"></script>
${preloads}${styles}  </head>
  <body>
    <div id="root"></div>
  </body>
</html>
`;
}

writeFileSync(join(pagesDir, 'index.html'),
  shell({ title: 'Orvane', background: 'transparent', entry: 'main', icons: true }));
writeFileSync(join(pagesDir, 'chat.html'), shell({ title: '聊天', background: '#f5f5f5', entry: 'chat', icons: false }));
// Fixed-name files: the page icons, and the drawn media by folder.
function copyTree(from, to) {
  mkdirSync(to, { recursive: true });
  for (const name of readdirSync(from)) {
    const path = join(from, name);
    if (statSync(path).isDirectory()) copyTree(path, join(to, name));
    else if (!name.endsWith('.py')) copyFileSync(path, join(to, name));
  }
}
copyTree(join(here, 'public'), pagesDir);
for (const folder of ['stickers', 'personas', 'user', 'bgm', 'sfx']) copyTree(join(here, 'media', folder), join(pagesDir, folder));
// The sticker list of the pages is the native side's, entry for entry.
const stickers = JSON.parse(readFileSync(join(root, 'src/tools/data/stickers.json'), 'utf8'));
writeFileSync(join(pagesDir, 'stickers', 'manifest.json'), JSON.stringify(stickers.map(({ id, file, desc, mood }) => ({ id, file, desc, mood }))));

// The C++ table: every file below pages/ by its absolute path, and the bridge script.
function walk(dir) {
  return readdirSync(dir).sort().flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? walk(path) : [path];
  });
}
// The files go in by the assembler's .incbin: megabytes of fonts as array
// literals would cost the compiler minutes and gigabytes.
const bytes = (buffer) => Array.from(buffer, (b) => b.toString()).join(',');
const quoted = (path) => JSON.stringify(path).slice(1, -1).replace(/\\"/g, '\\\\"');
let body = '';
let table = '';
walk(pagesDir).forEach((file, i) => {
  const data = readFileSync(file);
  const size = data.length;
  // The digest puts each file's content into this source, so that a compiler
  // cache never hands back an object built from older files.
  const digest = createHash('sha256').update(data).digest('hex').slice(0, 16);
  body += `// ${digest}\nextern "C" const unsigned char orvane_page_asset_${i}[];\n` +
    `__asm__(".section .rodata\\n.balign 8\\n.globl orvane_page_asset_${i}\\n.hidden orvane_page_asset_${i}\\n` +
    `orvane_page_asset_${i}:\\n.incbin \\"${quoted(file)}\\"\\n.byte 0\\n.previous\\n");\n`;
  table += `    {"/${relative(pagesDir, file)}", {reinterpret_cast<const char*>(orvane_page_asset_${i}), ${size}}},\n`;
});
const bridge = readFileSync(join(here, 'bridge/bridge.js'));
const soundPolicy = readFileSync(join(here, 'bridge/sound_policy.js'));
const cpp = `// Generated by src/ui/build.mjs; do not edit.
#include "platform/linux/gtk/page_assets.h"
${body}namespace orvane::platform::linux_gtk {
namespace {
alignas(8) const unsigned char bridge_source[] = {${bytes(bridge)},0};
alignas(8) const unsigned char sound_policy_source[] = {${bytes(soundPolicy)},0};
struct Entry { std::string_view path; std::string_view data; };
const Entry entries[] = {
${table}};
}  // namespace
std::optional<std::string_view> page_asset(std::string_view path) {
    for (const auto& entry : entries) {
        if (entry.path == path) return entry.data;
    }
    return std::nullopt;
}
std::vector<std::string_view> page_asset_paths() {
    std::vector<std::string_view> paths;
    for (const auto& entry : entries) paths.push_back(entry.path);
    return paths;
}
std::string_view bridge_script() { return {reinterpret_cast<const char*>(bridge_source), ${bridge.length}}; }
std::string_view sound_policy_script() {
    return {reinterpret_cast<const char*>(sound_policy_source), ${soundPolicy.length}};
}
}  // namespace orvane::platform::linux_gtk
`;
const target = join(out, 'page_assets.cpp');
writeFileSync(target + '.tmp', cpp);
renameSync(target + '.tmp', target);
