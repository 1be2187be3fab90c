#!/usr/bin/env node
// Writes random texts as {"text": ...} JSON lines: random mixes of words in several
// scripts and cases, contractions, digits, punctuation, white space of every kind,
// CJK, emoji sequences, combining marks, special-token texts, and characters drawn
// from every block of Unicode 16.0 (a random block, then a random assigned code
// point in it, so the newest scripts come up as often as the oldest), often
// followed by a contraction. Deterministic for a seed.
//
//   node bench/tokenizer/random_texts.js COUNT SEED > texts.jsonl
//   node bench/tokenizer/random_texts.js COUNT SEED long > texts.jsonl
//       long unbroken pieces instead (200 to 6,000 bytes without a space: random
//       letters of one script or several, punctuation, runs of one or two characters),
//       where byte-pair merging works on one piece far longer than a word
'use strict';
const fs = require('fs');
const path = require('path');
const os = require('os');

const peers = process.env.NAVRI_PEERS_DIR || path.join(os.homedir(), '.cache', 'navri-peers');
const ucd = path.join(peers, 'node_modules', '@unicode', 'unicode-16.0.0');

const count = Number.parseInt(process.argv[2] || '2000', 10);
const longPieces = process.argv[4] === 'long';
let seed = Number.parseInt(process.argv[3] || '1', 10) >>> 0 || 1;

// xorshift32: small, fast and the same everywhere.
function rnd() {
  seed ^= seed << 13;
  seed >>>= 0;
  seed ^= seed >>> 17;
  seed ^= seed << 5;
  seed >>>= 0;
  return seed / 4294967296;
}
const int = (n) => Math.floor(rnd() * n);
const pick = (a) => a[int(a.length)];
const repeat = (f, n) => Array.from({ length: n }, f).join('');
const fromRange = (lo, hi) => String.fromCodePoint(lo + int(hi - lo + 1));

// Ranges assigned long before Unicode 15, so both sides know them.
const letterRanges = [
  [0x61, 0x7a], [0x41, 0x5a], [0xe0, 0xff], [0xc0, 0xde], [0x100, 0x17f], [0x1c4, 0x1cc],
  [0x391, 0x3a9], [0x3b1, 0x3c9], [0x410, 0x44f], [0x5d0, 0x5ea], [0x627, 0x64a], [0x905, 0x939],
  [0xe01, 0xe30], [0x10d0, 0x10fa], [0x3041, 0x3096], [0x30a1, 0x30fa], [0x4e00, 0x9fa5],
  [0xac00, 0xd7a3], [0x2b0, 0x2c1], [0x10330, 0x10349], [0x1d400, 0x1d454],
];
const markRanges = [[0x300, 0x36f], [0x93e, 0x94c], [0x64b, 0x652], [0x20d0, 0x20dc], [0xfe00, 0xfe0f]];
const numberRanges = [[0x30, 0x39], [0x660, 0x669], [0x966, 0x96f], [0xb2, 0xb3], [0xbc, 0xbe], [0x2160, 0x2188], [0xff10, 0xff19]];
const symbolRanges = [
  [0x21, 0x2f], [0x3a, 0x40], [0x5b, 0x60], [0x7b, 0x7e], [0xa1, 0xbf], [0x2010, 0x2027], [0x2190, 0x21ff],
  [0x2200, 0x22ff], [0x2500, 0x257f], [0x3001, 0x3003], [0xff01, 0xff0f], [0x1f300, 0x1f5ff], [0x1f600, 0x1f64f],
  [0x1f3fb, 0x1f3ff], [0xe000, 0xe0ff], [0x0, 0x8], [0xe, 0x1f], [0x7f, 0x84], [0x86, 0x9f],
];
const spaces = [' ', ' ', ' ', '  ', '\t', '\n', '\r\n', '\r', '\n\n', '\u00a0', '\u0085', '\u3000', '\u2028',
  '\u2029', '\u2003', '\u202f', '\u205f', '\u1680', '\u000b', '\u000c', '\ufeff', '\u180e', '\u200b'];
const words = ['the', 'The', 'THE', 'hello', 'World', 'camelCase', 'snake_case', 'HTTPServer', 'iPhone',
  'привет', 'Мир', 'ПРИВЕТ', 'ёлка', 'naïve', 'café', 'Straße', 'ǅemal', 'ǈ', 'ſtraße', '日本語', '中文',
  '한국어', 'ひらがな', 'カタカナ', 'عربي', 'हिन्दी', 'ελληνικά', 'Ωμέγα', 'ʰʷ', 'x', 'I', 'a'];
const contractions = ["'s", "'t", "'re", "'ve", "'m", "'ll", "'d", "'S", "'T", "'RE", "'Ve", "'M", "'LL", "'D",
  "'ſ", "'x", "'", "''", "’s"];
const specials = ['<|endoftext|>', '<|endofprompt|>', '<|fim_prefix|>', '<|im_start|>'];
const emoji = ['😀', '👍🏽', '👨‍👩‍👧‍👦', '🏳️‍🌈', '❤️', '🇷🇺', '🇺🇸', '#️⃣', '✔️', '🧑🏿‍💻'];

const pieces = [
  () => pick(words),
  () => pick(words) + pick(contractions),
  () => repeat(() => fromRange(...pick(letterRanges)), 1 + int(12)),
  () => fromRange(...pick(letterRanges)) + repeat(() => fromRange(...pick(markRanges)), 1 + int(3)),
  () => repeat(() => fromRange(...pick(markRanges)), 1 + int(3)),
  () => repeat(() => fromRange(...pick(numberRanges)), 1 + int(9)),
  () => repeat(() => String(int(10)), 1 + int(20)),
  () => repeat(() => fromRange(...pick(symbolRanges)), 1 + int(6)),
  () => repeat(() => pick(['/', '\n', '\r', '.', '//', '*/', ';\n']), 1 + int(5)),
  () => repeat(() => pick(spaces), 1 + int(6)),
  () => ' '.repeat(1 + int(40)),
  () => pick(specials),
  () => pick(emoji),
  () => pick(['{', '}', '(', ')', '=>', '::', '->', '!=', '+=', '#include', 'func', 'def', 'return']),
  () => String.fromCodePoint(int(0x3000)),
];

// One character of each kind the splitting rule tells apart: Lu Ll Lt Lm Lo, marks,
// digits and other numbers, the contraction letters, apostrophes, slash, newlines and
// other white space, punctuation, symbols, format characters.
const alphabet = ['A', 'Z', 'a', 'z', 'Ǆ', 'ǅ', 'ǆ', 'ʰ', 'ー', '中', 'א', '\u0301', '\u0903', '\u20dd', '7', '٣', '²',
  'Ⅻ', 's', 'S', 't', 'r', 'e', 'v', 'm', 'l', 'L', 'd', 'ſ', "'", "'", '/', '\n', '\r', ' ', ' ', '\t', '\u00a0',
  '\u0085', '\u2028', '\u3000', '.', '!', '"', '€', '😀', '\ufeff', '\u200b', '\u0000', '\u001f'];

// Assigned code points of each block, as [first, last] ranges (surrogates left out:
// they cannot be written as UTF-8).
async function loadBlocks() {
  const load = async (dir) => (await import(path.join(ucd, dir, 'ranges.mjs'))).default;
  const unassigned = new Set();
  for (const dir of ['General_Category/Unassigned', 'General_Category/Surrogate']) {
    for (const r of await load(dir)) for (let cp = r.begin; cp < r.end; ++cp) unassigned.add(cp);
  }
  const blocks = [];
  for (const name of fs.readdirSync(path.join(ucd, 'Block')).sort()) {
    const ranges = [];
    for (const r of await load(path.join('Block', name))) {
      for (let cp = r.begin; cp < r.end; ++cp) {
        if (unassigned.has(cp)) continue;
        const last = ranges[ranges.length - 1];
        if (last && last[1] === cp - 1) last[1] = cp;
        else ranges.push([cp, cp]);
      }
    }
    if (ranges.length) blocks.push(ranges);
  }
  return blocks;
}

function assignedChar(blocks) {
  const ranges = pick(blocks);
  const total = ranges.reduce((n, [lo, hi]) => n + hi - lo + 1, 0);
  let k = int(total);
  for (const [lo, hi] of ranges) {
    if (k <= hi - lo) return String.fromCodePoint(lo + k);
    k -= hi - lo + 1;
  }
  throw new Error('unreachable');
}

// Alphabets whose random strings the splitting rule keeps in one piece.
const longAlphabets = [
  [[0x61, 0x7a]], [[0x41, 0x5a]], [[0x61, 0x7a], [0x41, 0x5a]], [[0x430, 0x44f]], [[0x3b1, 0x3c9]], [[0x5d0, 0x5ea]],
  [[0x3041, 0x3096]], [[0x4e00, 0x4fff]], [[0x61, 0x7a], [0x430, 0x44f], [0x4e00, 0x4fff], [0x5d0, 0x5ea]],
  [[0x21, 0x2f], [0x3a, 0x40], [0x5b, 0x60], [0x7b, 0x7e]], [[0x3d, 0x3d], [0x2d, 0x2d]], [[0x61, 0x62]],
  [[0x61, 0x61], [0x65, 0x65], [0x73, 0x74]], [[0x10d50, 0x10d65], [0x61, 0x7a]],
];

function longPiece() {
  const bytes = 200 + int(rnd() < 0.75 ? 1800 : 5800);
  const ranges = pick(longAlphabets);
  // Most pieces draw evenly; some favour one character, making long runs.
  const favourite = fromRange(...pick(ranges));
  const bias = pick([0, 0, 0.5, 0.9]);
  let text = '';
  while (Buffer.byteLength(text) < bytes) text += rnd() < bias ? favourite : fromRange(...pick(ranges));
  return text;
}

async function main() {
  if (longPieces) {
    for (let i = 0; i < count; ++i) process.stdout.write(JSON.stringify({ text: longPiece() }) + '\n');
    return;
  }
  const blocks = await loadBlocks();
  pieces.push(
    () => repeat(() => assignedChar(blocks), 1 + int(8)),
    () => repeat(() => assignedChar(blocks), 1 + int(3)) + pick(contractions),
    () => pick(words) + assignedChar(blocks) + pick(contractions),
  );
  for (let i = 0; i < count; ++i) {
    let text = '';
    if (i % 3 === 2) {
      // Short strings over a few of those characters walk the rule's corners.
      const letters = Array.from({ length: 2 + int(5) }, () => pick(alphabet));
      text = repeat(() => pick(letters), 1 + int(12));
      process.stdout.write(JSON.stringify({ text }) + '\n');
      continue;
    }
    const n = i % 50 === 0 ? 100 + int(400) : int(30);
    for (let k = 0; k < n; ++k) {
      text += pick(pieces)();
      if (rnd() < 0.5) text += pick([' ', ' ', '', '\n', ', ', '. ']);
    }
    // Lone surrogates would not survive the trip to UTF-8.
    text = text.replace(/[\ud800-\udfff]/gu, (c) => (c.length === 2 ? c : '?'));
    process.stdout.write(JSON.stringify({ text }) + '\n');
  }
}

main().catch((e) => {
  process.stderr.write(`random_texts: ${e.stack || e}\n`);
  process.exit(1);
});
