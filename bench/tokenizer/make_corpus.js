#!/usr/bin/env node
// Writes the benchmark texts into DIR: code.txt, english.txt, russian.txt and
// adversarial.txt, about 1 to 2 MB each, from files every machine set up by
// scripts/setup has (so all counters read the same bytes):
//   code         C++ headers of libstdc++ 12 and the JavaScript of the pinned npm peers
//   english      the licence texts in /usr/share/common-licenses and the peers' Markdown
//   russian      the Russian message catalogues of the GNU tools and git
//   adversarial  generated: long white-space runs, long one-letter words, long digit
//                runs, rare characters of many scripts
//
//   node bench/tokenizer/make_corpus.js DIR
'use strict';
const fs = require('fs');
const path = require('path');
const os = require('os');

const dir = process.argv[2];
if (!dir) {
  process.stderr.write('usage: make_corpus.js DIR\n');
  process.exit(2);
}
fs.mkdirSync(dir, { recursive: true });
const peers = process.env.NAVRI_PEERS_DIR || path.join(os.homedir(), '.cache', 'navri-peers');
const limit = 2 * 1000 * 1000;

function walk(root, keep, out = []) {
  let entries;
  try {
    entries = fs.readdirSync(root, { withFileTypes: true });
  } catch {
    return out;
  }
  for (const e of entries.sort((a, b) => (a.name < b.name ? -1 : 1))) {
    const p = path.join(root, e.name);
    if (e.isDirectory()) walk(p, keep, out);
    else if (e.isFile() && keep(p)) out.push(p);
  }
  return out;
}

// Concatenates texts until the byte budget is spent; only valid UTF-8 files.
function gather(files, budget, filter = (t) => t) {
  let out = '';
  for (const f of files) {
    const buf = fs.readFileSync(f);
    const text = buf.toString('utf8');
    if (!Buffer.from(text, 'utf8').equals(buf)) continue;
    out += filter(text) + '\n';
    if (Buffer.byteLength(out) >= budget) break;
  }
  return out;
}

// The translated strings of a GNU .mo catalogue.
function moStrings(file) {
  const b = fs.readFileSync(file);
  const magic = b.readUInt32LE(0);
  const rd = magic === 0x950412de ? (o) => b.readUInt32LE(o) : (o) => b.readUInt32BE(o);
  const n = rd(8);
  const table = rd(16);
  const out = [];
  for (let i = 1; i < n; ++i) {
    const len = rd(table + i * 8);
    const off = rd(table + i * 8 + 4);
    out.push(b.toString('utf8', off, off + len).replace(/\0/g, '\n'));
  }
  return out.join('\n');
}

function write(name, text) {
  const buf = Buffer.from(text, 'utf8');
  fs.writeFileSync(path.join(dir, name), buf.subarray(0, limit).toString('utf8').replace(/\uFFFD+$/, ''));
}

// Code: C++ and JavaScript, a megabyte each; minified files are left out.
const cpp = walk('/usr/include/c++/12/bits', (p) => p.endsWith('.h') || p.endsWith('.tcc'));
const js = walk(path.join(peers, 'node_modules'), (p) => p.endsWith('.js') && !p.endsWith('.min.js'));
const notMinified = (t) => (t.split('\n').some((l) => l.length > 400) ? '' : t);
write('code.txt', gather(cpp, limit / 2) + gather(js, limit / 2, notMinified));

// English prose: licences and the peers' documentation.
const licences = walk('/usr/share/common-licenses', () => true);
const markdown = walk(path.join(peers, 'node_modules'), (p) => /\.md$/i.test(p) && !/CHANGELOG/i.test(p));
write('english.txt', gather(licences, limit) + gather(markdown, limit));

// Russian: message catalogues of packages scripts/setup always brings.
const catalogues = ['coreutils', 'bash', 'git', 'binutils', 'bfd', 'ld', 'gas', 'tar', 'make', 'dpkg', 'apt', 'libc',
  'findutils', 'diffutils', 'grep', 'sed', 'wget', 'gprof']
  .map((n) => `/usr/share/locale/ru/LC_MESSAGES/${n}.mo`)
  .filter((f) => fs.existsSync(f));
let russian = catalogues.map(moStrings).join('\n');
if (Buffer.byteLength(russian) < 200 * 1000) {
  process.stderr.write('make_corpus: few Russian catalogues here; the Russian text is small\n');
}
write('russian.txt', russian);

// Adversarial: deterministic, built to defeat caches and quadratic merging.
let seed = 12345;
const rnd = () => {
  seed ^= seed << 13;
  seed >>>= 0;
  seed ^= seed >>> 17;
  seed ^= seed << 5;
  seed >>>= 0;
  return seed / 4294967296;
};
const int = (n) => Math.floor(rnd() * n);
const rare = [[0x10330, 0x10349], [0x12000, 0x1236e], [0x10000, 0x1005d], [0x1d400, 0x1d454], [0x2200, 0x22ff],
  [0x0e01, 0x0e30], [0x10d0, 0x10fa], [0x0531, 0x0556], [0x1f300, 0x1f5ff], [0x4e00, 0x9fa5], [0xac00, 0xd7a3],
  [0x0905, 0x0939], [0x0627, 0x064a], [0x2800, 0x28ff]];
const parts = [
  () => ' '.repeat(1000 + int(9000)) + 'x',
  () => '\t'.repeat(100 + int(2000)) + '\n'.repeat(1 + int(50)),
  () => ' \n'.repeat(200 + int(2000)),
  () => 'a'.repeat(1000 + int(9000)) + ' ',
  () => 'z'.repeat(500 + int(3000)) + 'Z'.repeat(500 + int(3000)) + ' ',
  () => 'я'.repeat(500 + int(4000)) + ' ',
  () => String(int(10)).repeat(1000 + int(5000)) + ' ',
  () => Array.from({ length: 2000 + int(5000) }, () => String(int(10))).join('') + ' ',
  () => '='.repeat(500 + int(5000)) + '\n',
  () => Array.from({ length: 500 + int(3000) }, () => {
    const [lo, hi] = rare[int(rare.length)];
    return String.fromCodePoint(lo + int(hi - lo + 1));
  }).join(''),
];
let adversarial = '';
while (Buffer.byteLength(adversarial) < limit / 4) adversarial += parts[int(parts.length)]();
write('adversarial.txt', adversarial);

for (const f of ['code.txt', 'english.txt', 'russian.txt', 'adversarial.txt']) {
  process.stdout.write(`${f}\t${fs.statSync(path.join(dir, f)).size}\n`);
}
