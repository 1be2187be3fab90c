#!/usr/bin/env bash
# Token counting side by side: navri against the tiktoken and gpt-tokenizer npm
# packages on the same files, in one run, one thread each; then the tokenizer's
# share of start-up, and a randomised comparison with tiktoken that must report
# zero mismatches. Run by `scripts/bench tokenizer`, or alone.
#
# Environment: NAVRI_BUILD_DIR (default build/bench), NAVRI_PEERS_DIR,
# NAVRI_BENCH_RUNS (default 3), NAVRI_RANDOM_TEXTS (default 5000), NAVRI_RANDOM_SEED.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${NAVRI_BUILD_DIR:-build/bench}
export NAVRI_PEERS_DIR=${NAVRI_PEERS_DIR:-$HOME/.cache/navri-peers}
runs=${NAVRI_BENCH_RUNS:-3}
texts=${NAVRI_RANDOM_TEXTS:-5000}
seed=${NAVRI_RANDOM_SEED:-$(date +%s)}

if [[ ! -f $NAVRI_PEERS_DIR/node_modules/tiktoken/package.json ||
      ! -f $NAVRI_PEERS_DIR/node_modules/gpt-tokenizer/package.json ]]; then
  scripts/setup
fi
if [[ ! -f $build/build.ninja ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNAVRI_BENCH=ON >/dev/null
fi
cmake --build "$build" --target navri_token_count -j 2 >/dev/null
counter=$build/navri_token_count

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
node bench/tokenizer/make_corpus.js "$work/corpus" >/dev/null

echo "Counting throughput, MB/s (MB = 10^6 bytes), median of $runs runs; ratios are taken"
echo "within each run, then their median (lowest-highest);"
echo "cold = first pass of a fresh process, warm = median of the next 5 passes."
results=$work/results.jsonl
for run in $(seq 1 "$runs"); do
  for kind in code english russian adversarial; do
    file=$work/corpus/$kind.txt
    "$counter" --bench "$file" | sed "s/^{/{\"counter\":\"navri\",\"kind\":\"$kind\",\"run\":$run,/" >>"$results"
    for js in tiktoken gpt-tokenizer; do
      node bench/tokenizer/js_counters.js "$js" "$file" | sed "s/^{/{\"kind\":\"$kind\",\"run\":$run,/" >>"$results"
    done
  done
done
node bench/tokenizer/report.js "$results"

echo
echo "Start-up, median of 300 alternating runs (us):"
probes=("without=$counter --startup-none" "with=$counter --startup")
# The program itself, when it builds; it shows what --version costs as wired today.
if cmake --build "$build" --target navri -j 2 >/dev/null 2>&1 && [[ -x $build/navri ]]; then
  probes+=("navri_version=$build/navri --version")
fi
node bench/tokenizer/startup.js 300 "${probes[@]}" | while IFS=$'\t' read -r label us; do
  case $label in
    without) echo "  token counter exiting at once: $us" ;;
    with) echo "  token counter after New() and one count: $us" ;;
    navri_version) echo "  navri --version: $us" ;;
  esac
done

echo
echo "Randomised comparison with tiktoken: $texts texts, seed $seed"
node bench/tokenizer/random_texts.js "$texts" "$seed" | node tools/tokenizer/reference.js jsonl >"$work/random.jsonl"
"$counter" --check "$work/random.jsonl"
