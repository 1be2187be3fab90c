#!/usr/bin/env node
// Prints the side-by-side table from the JSON lines side_by_side.sh collected:
// medians over runs of each counter's cold and warm MB/s per text kind.
'use strict';
const fs = require('fs');

const rows = fs.readFileSync(process.argv[2], 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};
const kinds = ['code', 'english', 'russian', 'adversarial'];
const counters = ['navri', 'tiktoken', 'gpt-tokenizer'];
const pick = (kind, counter, key) => median(rows.filter((r) => r.kind === kind && r.counter === counter).map((r) => r[key]));
const f = (x) => (x >= 100 ? x.toFixed(0) : x >= 10 ? x.toFixed(1) : x.toFixed(2));

const head = ['text', 'MB', 'tokens', ...counters.flatMap((c) => [`${c} cold`, `${c} warm`]), 'navri / fastest JS, cold', 'warm'];
console.log(`| ${head.join(' | ')} |`);
console.log(`|${head.map(() => '---').join('|')}|`);
let mismatch = false;
for (const kind of kinds) {
  const mine = rows.find((r) => r.kind === kind && r.counter === 'navri');
  for (const c of counters.slice(1)) {
    const other = rows.find((r) => r.kind === kind && r.counter === c);
    if (other.tokens !== mine.tokens) {
      mismatch = true;
      console.error(`note: ${c} counts ${other.tokens} tokens in ${kind}, navri ${mine.tokens}`);
    }
  }
  const cells = [kind, (mine.bytes / 1e6).toFixed(2), mine.tokens];
  for (const c of counters) cells.push(f(pick(kind, c, 'cold_mb_s')), f(pick(kind, c, 'warm_mb_s')));
  const bestCold = Math.max(...counters.slice(1).map((c) => pick(kind, c, 'cold_mb_s')));
  const bestWarm = Math.max(...counters.slice(1).map((c) => pick(kind, c, 'warm_mb_s')));
  cells.push(`${(pick(kind, 'navri', 'cold_mb_s') / bestCold).toFixed(1)}x`, `${(pick(kind, 'navri', 'warm_mb_s') / bestWarm).toFixed(1)}x`);
  console.log(`| ${cells.join(' | ')} |`);
}
const mine = rows.filter((r) => r.counter === 'navri');
console.log();
console.log(`navri: New() ${f(median(mine.map((r) => r.new_us)))} us in a fresh process, tables ${f(mine[0].table_mb)} MB ` +
  `(read-only data of the executable), peak RSS ${f(median(mine.map((r) => r.rss_mb)))} MB`);
for (const c of counters.slice(1)) {
  const rs = rows.filter((r) => r.counter === c);
  console.log(`${c}: load ${f(median(rs.map((r) => r.load_ms)))} ms, RSS ${f(median(rs.map((r) => r.rss_mb)))} MB`);
}
if (mismatch) console.log('(token counts differ from tiktoken where noted: tiktoken is the reference)');
