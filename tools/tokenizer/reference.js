#!/usr/bin/env node
// Reference o200k_base token ids and counts from the pinned tiktoken npm package
// (special-token texts encoded as ordinary text), for the tokenizer's fixtures.
//
//   node tools/tokenizer/reference.js samples tests/tokenizer/samples.json
//       fills in "ids" for every {"text", "repeat"?, "suffix"?} of the array, in place; the
//       sample is text repeated `repeat` times, then suffix
//   node tools/tokenizer/reference.js corpus tests/tokenizer/corpus
//       writes expected.json beside the *.txt files: their counts, and ids for small files
//   node tools/tokenizer/reference.js jsonl < in.jsonl > out.jsonl
//       adds "count" and "ids" to each {"text": ...} line
//   node tools/tokenizer/reference.js count FILE...
//
// Peers come from $NAVRI_PEERS_DIR (default ~/.cache/navri-peers; scripts/setup installs them).
'use strict';
const fs = require('fs');
const path = require('path');
const os = require('os');
const readline = require('readline');

const peers = process.env.NAVRI_PEERS_DIR || path.join(os.homedir(), '.cache', 'navri-peers');
const { get_encoding } = require(path.join(peers, 'node_modules', 'tiktoken'));
const enc = get_encoding('o200k_base');
const encode = (text) => Array.from(enc.encode_ordinary(text));

// Files larger than this get a count only.
const maxIdsBytes = 4096;

function fail(msg) {
  process.stderr.write(`reference: ${msg}\n`);
  process.exit(1);
}

// Reads a file that must be valid UTF-8 (JavaScript would quietly replace bad bytes).
function readText(file) {
  const buf = fs.readFileSync(file);
  const text = buf.toString('utf8');
  if (!Buffer.from(text, 'utf8').equals(buf)) fail(`${file} is not valid UTF-8`);
  return text;
}

function samples(file) {
  const list = JSON.parse(fs.readFileSync(file, 'utf8'));
  const lines = list.map((s) => {
    if (typeof s.text !== 'string') fail(`sample without text in ${file}`);
    const full = s.text.repeat(s.repeat ?? 1) + (s.suffix ?? '');
    return '  ' + JSON.stringify({ ...s, ids: encode(full) });
  });
  fs.writeFileSync(file, `[\n${lines.join(',\n')}\n]\n`);
  process.stdout.write(`${list.length} samples in ${file}\n`);
}

function corpus(dir) {
  const out = {};
  for (const name of fs.readdirSync(dir).filter((f) => f.endsWith('.txt')).sort()) {
    const file = path.join(dir, name);
    const ids = encode(readText(file));
    out[name] = fs.statSync(file).size <= maxIdsBytes ? { count: ids.length, ids } : { count: ids.length };
  }
  const lines = Object.entries(out).map(([k, v]) => `  ${JSON.stringify(k)}: ${JSON.stringify(v)}`);
  fs.writeFileSync(path.join(dir, 'expected.json'), `{\n${lines.join(',\n')}\n}\n`);
  process.stdout.write(`${lines.length} files in ${path.join(dir, 'expected.json')}\n`);
}

async function jsonl() {
  const rl = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
  for await (const line of rl) {
    if (!line) continue;
    const rec = JSON.parse(line);
    const ids = encode(rec.text);
    process.stdout.write(JSON.stringify({ ...rec, count: ids.length, ids }) + '\n');
  }
}

const [mode, ...args] = process.argv.slice(2);
if (mode === 'samples' && args.length === 1) samples(args[0]);
else if (mode === 'corpus' && args.length === 1) corpus(args[0]);
else if (mode === 'jsonl' && args.length === 0) jsonl();
else if (mode === 'count' && args.length > 0) {
  for (const f of args) process.stdout.write(`${encode(readText(f)).length}\t${f}\n`);
} else {
  fail('usage: reference.js samples FILE.json | corpus DIR | jsonl | count FILE...');
}
