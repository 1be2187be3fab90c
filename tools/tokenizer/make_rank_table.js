#!/usr/bin/env node
// Writes data/o200k_base.tiktoken (one "base64-token rank" line per token, rank order)
// from the pinned tiktoken npm package, and checks that the package still uses the
// splitting pattern our hand-written pre-tokenizer implements.
//
//   node tools/tokenizer/make_rank_table.js            # peers from $NAVRI_PEERS_DIR or ~/.cache/navri-peers
'use strict';
const fs = require('fs');
const path = require('path');
const os = require('os');

const peers = process.env.NAVRI_PEERS_DIR || path.join(os.homedir(), '.cache', 'navri-peers');
const source = path.join(peers, 'node_modules', 'tiktoken', 'encoders', 'o200k_base.json');
const target = path.join(__dirname, '..', '..', 'data', 'o200k_base.tiktoken');

// The pattern src/tokenizer/pretokenizer.cpp implements by hand. If the package ever
// changes it, the scanner must change with it.
const expectedPattern = [
  "[^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]*[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?",
  "[^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]+[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?",
  '\\p{N}{1,3}',
  ' ?[^\\s\\p{L}\\p{N}]+[\\r\\n/]*',
  '\\s*[\\r\\n]+',
  '\\s+(?!\\S)',
  '\\s+',
].join('|');

function fail(msg) {
  process.stderr.write(`make_rank_table: ${msg}\n`);
  process.exit(1);
}

let spec;
try {
  spec = JSON.parse(fs.readFileSync(source, 'utf8'));
} catch (e) {
  fail(`cannot read ${source} (run scripts/setup first): ${e.message}`);
}
if (spec.pat_str !== expectedPattern) fail(`the splitting pattern changed:\n${spec.pat_str}`);

// bpe_ranks is "<placeholder> <first rank> <token> <token> ..." with consecutive ranks.
const fields = spec.bpe_ranks.split(/\s+/).filter(Boolean);
const first = Number.parseInt(fields[1], 10);
if (first !== 0) fail(`ranks start at ${fields[1]}, not 0`);
const tokens = fields.slice(2);
const seen = new Set();
const lines = [];
tokens.forEach((tok, rank) => {
  const bytes = Buffer.from(tok, 'base64');
  if (bytes.length === 0 || bytes.toString('base64') !== tok) fail(`bad token ${tok} at rank ${rank}`);
  if (seen.has(tok)) fail(`duplicate token ${tok}`);
  seen.add(tok);
  lines.push(`${tok} ${rank}\n`);
});
fs.writeFileSync(target, lines.join(''));
process.stdout.write(`wrote ${tokens.length} tokens to ${path.relative(process.cwd(), target)}\n`);
