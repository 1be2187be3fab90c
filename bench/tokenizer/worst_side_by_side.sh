#!/bin/bash
# Worst-case counting and cutting, two builds of bench_tokenizer side by side:
# runs alternate so both see the same machine load; prints the median MB/s of
# CPU time per case and the ratio new / old.
#
#   bench/tokenizer/worst_side_by_side.sh OLD/bench_tokenizer NEW/bench_tokenizer [RUNS]
set -euo pipefail
old=$1 new=$2 runs=${3:-5}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for ((r = 1; r <= runs; ++r)); do
  for v in old new; do
    bin=$old
    [ "$v" = new ] && bin=$new
    "$bin" --benchmark_filter='Worst(Count|Truncate)/' --benchmark_format=csv 2>/dev/null |
      grep '^"BM_Worst' | sed "s/^/$v,/" >>"$out"
  done
done
node -e '
const rows = require("fs").readFileSync(process.argv[1], "utf8").trim().split("\n").map((l) => l.split(","));
const med = (a) => { a.sort((x, y) => x - y); const m = a.length >> 1; return a.length % 2 ? a[m] : (a[m - 1] + a[m]) / 2; };
const by = new Map();
for (const r of rows) {
  const key = r[1].replaceAll("\"", "") + " " + r[8].replaceAll("\"", "");
  if (!by.has(key)) by.set(key, { old: [], new: [] });
  by.get(key)[r[0]].push(Number(r[6]) / 1e6);
}
for (const [k, v] of by) {
  const o = med(v.old), n = med(v.new);
  console.log(`${k.padEnd(36)} old ${o.toFixed(1).padStart(7)}  new ${n.toFixed(1).padStart(7)} MB/s  x${(n / o).toFixed(2)}`);
}' "$out"
