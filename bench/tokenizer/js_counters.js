#!/usr/bin/env node
// One JavaScript counter on one file, measured like navri_token_count --bench: load
// time, the first pass (cold) and the median of the next 5 passes (warm), memory.
// Special-token texts count as ordinary text.
//
//   node bench/tokenizer/js_counters.js tiktoken|gpt-tokenizer FILE
'use strict';
const fs = require('fs');
const path = require('path');
const os = require('os');

const [which, file] = process.argv.slice(2);
const peers = process.env.NAVRI_PEERS_DIR || path.join(os.homedir(), '.cache', 'navri-peers');
const mod = (name) => path.join(peers, 'node_modules', name);

const text = fs.readFileSync(file, 'utf8');
const bytes = Buffer.byteLength(text);
const now = () => Number(process.hrtime.bigint()) / 1e9;

const t0 = now();
let count;
if (which === 'tiktoken') {
  const { get_encoding } = require(mod('tiktoken'));
  const enc = get_encoding('o200k_base');
  count = (s) => enc.encode_ordinary(s).length;
} else if (which === 'gpt-tokenizer') {
  const { countTokens } = require(path.join(mod('gpt-tokenizer'), 'cjs', 'encoding', 'o200k_base.js'));
  const opts = { disallowedSpecial: new Set() };
  count = (s) => countTokens(s, opts);
} else {
  process.stderr.write('usage: js_counters.js tiktoken|gpt-tokenizer FILE\n');
  process.exit(2);
}
count('warm up the loader');
const load = now() - t0;

const c0 = now();
const tokens = count(text);
const cold = now() - c0;
const warm = [];
for (let i = 0; i < 5; ++i) {
  const w0 = now();
  if (count(text) !== tokens) throw new Error('count changed between passes');
  warm.push(now() - w0);
}
warm.sort((a, b) => a - b);
const mb = bytes / 1e6;
process.stdout.write(JSON.stringify({
  counter: which,
  file,
  bytes,
  tokens,
  cold_mb_s: mb / cold,
  warm_mb_s: mb / warm[2],
  load_ms: load * 1e3,
  rss_mb: process.memoryUsage().rss / 1e6,
}) + '\n');
