#!/usr/bin/env node
// Prints the side-by-side table from the JSON lines side_by_side.sh collected: per
// text kind, the median over repetitions of each counter's cold and warm MB/s, and
// the median over repetitions of navri's speed divided by the fastest JS counter's
// speed in that same repetition (so a busy moment slows both sides of a ratio).
'use strict';
const fs = require('fs');

const rows = fs.readFileSync(process.argv[2], 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};
const kinds = ['code', 'english', 'russian', 'adversarial'];
const counters = ['navri', 'tiktoken', 'gpt-tokenizer'];
const js = counters.slice(1);
const of = (kind, counter) => rows.filter((r) => r.kind === kind && r.counter === counter);
const pick = (kind, counter, key) => median(of(kind, counter).map((r) => r[key]));
const f = (x) => (x >= 100 ? x.toFixed(0) : x >= 10 ? x.toFixed(1) : x.toFixed(2));
// navri / fastest JS counter, one ratio per repetition, then their median (and range).
const ratio = (kind, key) => {
  const rs = of(kind, 'navri').map((mine) => {
    const best = Math.max(...js.map((c) => of(kind, c).find((r) => r.run === mine.run)[key]));
    return mine[key] / best;
  });
  return `${median(rs).toFixed(1)}x (${Math.min(...rs).toFixed(1)}-${Math.max(...rs).toFixed(1)})`;
};

const head = ['text', 'MB', 'tokens', ...counters.flatMap((c) => [`${c} cold`, `${c} warm`]),
  'navri / fastest JS, cold', 'warm'];
console.log(`| ${head.join(' | ')} |`);
console.log(`|${head.map(() => '---').join('|')}|`);
let mismatch = false;
for (const kind of kinds) {
  const mine = of(kind, 'navri')[0];
  for (const c of js) {
    for (const other of of(kind, c)) {
      if (other.tokens !== mine.tokens) {
        mismatch = true;
        console.error(`note: ${c} counts ${other.tokens} tokens in ${kind}, navri ${mine.tokens}`);
      }
    }
  }
  const cells = [kind, (mine.bytes / 1e6).toFixed(2), mine.tokens];
  for (const c of counters) cells.push(f(pick(kind, c, 'cold_mb_s')), f(pick(kind, c, 'warm_mb_s')));
  cells.push(ratio(kind, 'cold_mb_s'), ratio(kind, 'warm_mb_s'));
  console.log(`| ${cells.join(' | ')} |`);
}
const mine = rows.filter((r) => r.counter === 'navri');
console.log();
console.log(`navri: New() ${f(median(mine.map((r) => r.new_us)))} us in a fresh process, tables ${f(mine[0].table_mb)} MB ` +
  `(read-only data of the executable), peak RSS ${f(median(mine.map((r) => r.rss_mb)))} MB; ` +
  `CPU-time MB/s cold ${kinds.map((k) => f(pick(k, 'navri', 'cold_cpu_mb_s'))).join(' / ')}, ` +
  `warm ${kinds.map((k) => f(pick(k, 'navri', 'warm_cpu_mb_s'))).join(' / ')}`);
for (const c of js) {
  const rs = rows.filter((r) => r.counter === c);
  console.log(`${c}: load ${f(median(rs.map((r) => r.load_ms)))} ms, RSS ${f(median(rs.map((r) => r.rss_mb)))} MB`);
}
if (mismatch) console.log('(token counts differ from tiktoken where noted: tiktoken is the reference)');
