#!/usr/bin/env node
// Start-up cost: runs each command line many times, alternating, and prints the
// median wall time of each in microseconds.
//
//   node bench/tokenizer/startup.js RUNS 'label=cmd arg...' ...
'use strict';
const { spawnSync } = require('child_process');

const runs = Number.parseInt(process.argv[2], 10);
const cmds = process.argv.slice(3).map((spec) => {
  const [label, line] = spec.split(/=(.*)/s);
  const [file, ...args] = line.split(' ').filter(Boolean);
  return { label, file, args, times: [] };
});
for (let i = 0; i < runs; ++i) {
  for (const c of cmds) {
    const t0 = process.hrtime.bigint();
    const r = spawnSync(c.file, c.args, { stdio: 'ignore' });
    c.times.push(Number(process.hrtime.bigint() - t0) / 1e3);
    if (r.status !== 0) throw new Error(`${c.file} ${c.args.join(' ')} exited with ${r.status}`);
  }
}
for (const c of cmds) {
  c.times.sort((a, b) => a - b);
  process.stdout.write(`${c.label}\t${Math.round(c.times[Math.floor(c.times.length / 2)])}\n`);
}
