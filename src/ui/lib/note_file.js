// A text file handed over as a note: which files can be read, how RTF turns
// into plain text with its code page, and the hand-over to the native side.
import { invoke } from './shell.js';

// prettier-ignore
export const NOTE_FILE_EXTENSIONS = new Set([
  'txt', 'text', 'md', 'markdown', 'mdx', 'rst', 'rtf', 'tex', 'json', 'json5', 'jsonl', 'ndjson', 'csv', 'tsv',
  'xml', 'log', 'yml', 'yaml', 'toml', 'ini', 'cfg', 'conf', 'properties', 'env', 'editorconfig', 'html', 'htm',
  'css', 'scss', 'less', 'js', 'jsx', 'ts', 'tsx', 'vue', 'svelte', 'py', 'sh', 'bash', 'zsh', 'fish', 'java',
  'go', 'rs', 'c', 'h', 'cpp', 'cc', 'cxx', 'hpp', 'hxx', 'rb', 'php', 'lua', 'swift', 'kt', 'kts', 'scala', 'r',
  'pl', 'pm', 'ps1', 'bat', 'cmd', 'sql', 'srt', 'vtt', 'diff', 'patch',
]);

// prettier-ignore
export const RTF_SKIP_GROUPS = new Set([
  'fonttbl', 'colortbl', 'stylesheet', 'info', 'listtable', 'listoverridetable', 'revtbl', 'rsidtbl',
  'latentstyles', 'generator', 'themedata', 'colorschememapping', 'datastore', 'xmlnstbl', 'wgrffmtfilter',
  'pgptbl', 'formshade', 'pict', 'object', 'field', 'header', 'footer', 'footnote', 'comment', 'annotation',
  'bkmkstart', 'bkmkend',
]);

export const NOTE_REFUSED_TYPE = '这个类型的文件她看不了，塞个文本文件（.txt / .md / .json / .rtf…）吧';
export const NOTE_REFUSED_SIZE = '纸条太大了（200KB 以内），拆小一点再塞给她';
export const NOTE_REFUSED_EMPTY = '这个文件是空的，写点内容再塞给她吧';
const MAX_NOTE_FILE_BYTES = 200 * 1024;

const CODE_PAGES = {
  65001: 'utf-8', 1252: 'windows-1252', 936: 'gbk', 950: 'big5', 1251: 'windows-1251', 1250: 'windows-1250',
  1253: 'windows-1253', 1254: 'windows-1254', 1256: 'windows-1256', 10000: 'macintosh',
};

export function rtfEncoding(text) {
  const ansi = /\\ansicpg(-?\d+)/.exec(text);
  if (ansi) return CODE_PAGES[Number(ansi[1])] || 'windows-1252';
  const cpg = /\\cpg(-?\d+)/.exec(text);
  if (cpg) return Number(cpg[1]) === 10000 ? 'macintosh' : 'windows-1252';
  if (/\\mac(?![A-Za-z])/.test(text)) return 'macintosh';
  return 'utf-8';
}

const isLetter = (c) => (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
const isHex = (c) => /^[0-9a-fA-F]$/.test(c || '');
const WORD_TEXT = {
  emdash: '—', endash: '–', bullet: '•', ldots: '…', lquote: '‘', rquote: '’', ldblquote: '“', rdblquote: '”',
};

// The control word at `i` (just after the backslash): letters, an optional signed
// number, within `limit` characters; then one optional blank. Returns its parts and end.
function controlWord(text, i, limit) {
  const m = new RegExp(`^([A-Za-z]{1,${limit}})(-?\\d{1,${limit}})?( )?`).exec(text.slice(i, i + limit + 1));
  if (!m) return null;
  return { word: m[1], num: m[2], end: i + m[0].length };
}

export function rtfToText(text) {
  let decoder;
  try {
    decoder = new TextDecoder(rtfEncoding(text));
  } catch {
    decoder = new TextDecoder('windows-1252');
  }
  const out = [];
  let bytes = [];
  let depth = 0;
  let skip = null;
  let fallback = 1;
  const flush = () => {
    if (bytes.length) {
      out.push(decoder.decode(new Uint8Array(bytes)));
      bytes = [];
    }
  };
  const n = text.length;
  let i = 0;
  while (i < n) {
    const c = text[i];
    if (c === '{') {
      if (skip === null) {
        const ahead = text.slice(i + 1, i + 64);
        if (ahead[0] === '\\') {
          const word = /^[A-Za-z]+/.exec(ahead.slice(1));
          if (ahead[1] === '*' || (word && RTF_SKIP_GROUPS.has(word[0].toLowerCase()))) skip = depth + 1;
        }
      }
      depth += 1;
      i += 1;
      continue;
    }
    if (c === '}') {
      if (depth === skip) skip = null;
      depth = Math.max(0, depth - 1);
      i += 1;
      continue;
    }
    if (c !== '\\') {
      if (skip === null) {
        flush();
        out.push(c);
      }
      i += 1;
      continue;
    }
    if (i + 1 >= n) break;
    const next = text[i + 1];
    if (skip !== null) {
      const cw = isLetter(next) ? controlWord(text, i + 1, 24) : null;
      if (cw) i = cw.end;
      else if (next === "'" && isHex(text[i + 2]) && isHex(text[i + 3])) i += 4;
      else i += 2;
      continue;
    }
    if (next === '\\' || next === '{' || next === '}') {
      flush();
      out.push(next);
      i += 2;
    } else if (next === '~') {
      flush();
      out.push(' ');
      i += 2;
    } else if (next === '_') {
      flush();
      out.push('-');
      i += 2;
    } else if (next === '-') {
      i += 2;
    } else if (next === '\n' || next === '\r') {
      flush();
      out.push('\n');
      i += 2;
    } else if (next === "'") {
      if (isHex(text[i + 2]) && isHex(text[i + 3])) {
        bytes.push(parseInt(text.slice(i + 2, i + 4), 16));
        i += 4;
      } else {
        i += 2;
      }
    } else if (next === 'u' && /^uc\d/.test(text.slice(i + 1, i + 4))) {
      const m = /^uc(\d{1,5}) ?/.exec(text.slice(i + 1, i + 9));
      fallback = m ? Number(m[1]) : fallback;
      i += 1 + (m ? m[0].length : 1);
    } else if (next === 'u' && /^u-?\d/.test(text.slice(i + 1, i + 4))) {
      const m = /^u(-?\d{1,6}) ?/.exec(text.slice(i + 1, i + 13));
      let code = Number(m[1]);
      if (code < 0) code += 65536;
      flush();
      out.push(String.fromCharCode(code));
      i += 1 + m[0].length;
      // The fallback that readers without Unicode would show instead.
      for (let left = fallback; left > 0 && i < n; left -= 1) {
        const f = text[i];
        if (f === '{' || f === '}') break;
        if (f === '\\') {
          if (text[i + 1] === "'" && isHex(text[i + 2]) && isHex(text[i + 3])) {
            i += 4;
            continue;
          }
          break;
        }
        i += 1;
      }
    } else if (isLetter(next)) {
      // A "u" that starts no Unicode escape begins some other word (\ul, \up): dropped as one.
      const cw = controlWord(text, i + 1, 24);
      const word = cw.word.toLowerCase();
      i = cw.end;
      if (['par', 'line', 'page', 'sect', 'row'].includes(word)) {
        flush();
        out.push('\n');
      } else if (['tab', 'cell', 'nestcell'].includes(word)) {
        flush();
        out.push('\t');
      } else if (WORD_TEXT[word]) {
        flush();
        out.push(WORD_TEXT[word]);
      }
    } else {
      i += 2;
    }
  }
  flush();
  // Surrogate halves written as two escapes were pushed apart; joining restores them.
  return out.join('').replace(/\n{3,}/g, '\n\n').trim();
}

export async function readNoteFile(file) {
  const name = file.name || '';
  const dot = name.lastIndexOf('.');
  const ext = dot >= 0 ? name.slice(dot + 1).toLowerCase() : '';
  const type = (file.type || '').toLowerCase();
  const textual = (ext && NOTE_FILE_EXTENSIONS.has(ext)) || type.startsWith('text/') || type === 'application/json' ||
    type.endsWith('+json') || type.endsWith('+xml');
  if (!textual) return { ok: false, reason: NOTE_REFUSED_TYPE };
  if (file.size > MAX_NOTE_FILE_BYTES) return { ok: false, reason: NOTE_REFUSED_SIZE };
  let text = await file.text();
  if (/^[\s\uFEFF]*\{?\\rtf/.test(text)) text = rtfToText(text);
  text = text.trim();
  if (!text) return { ok: false, reason: NOTE_REFUSED_EMPTY };
  return { ok: true, fileName: name, content: text };
}

// The answer {id, file_name}, or the failure as text.
export function sendNoteFile(personaId, fileName, content) {
  return invoke('send_note', { personaId, fileName, content }).catch((e) => String(e));
}
