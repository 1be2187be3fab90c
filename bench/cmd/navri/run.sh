#!/usr/bin/env bash
# `navri run` against a model server that answers at once (answer_server.py):
# start to exit, wall and CPU (user + system), median of N runs (default 20);
# then how long after the answer reached standard output the program exited,
# to show the answer is not held back until exit.
# Usage: bench/cmd/navri/run.sh [runs]   (NAVRI_BUILD_DIR picks the build, default build/release)
set -euo pipefail
cd "$(dirname "$0")/../../.."
build=${NAVRI_BUILD_DIR:-build/release}
bin=$(realpath "$build/navri" 2>/dev/null || true)
runs=${1:-20}
if [[ ! -x $bin ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" --target navri >/dev/null
  bin=$(realpath "$build/navri")
fi

work=$(mktemp -d)
server_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
python3 bench/cmd/navri/answer_server.py >"$work/port" &
server_pid=$!
for _ in $(seq 50); do [[ -s $work/port ]] && break; sleep 0.1; done
url="http://127.0.0.1:$(head -1 "$work/port")/v1"
mkdir -p "$work/home" "$work/project"
cd "$work/project"
run() { HOME=$work/home "$bin" run --llm-base-url "$url" "what is the answer" </dev/null; }

run >/dev/null 2>&1  # warm the page cache
TIMEFORMAT='%3R %3U %3S'
for ((i = 0; i < runs; i++)); do
  { time run >/dev/null 2>&1; } 2>>"$work/times"
done
median() { sort -n | awk '{a[NR]=$1} END {m = (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2; printf "%.1f", m * 1000}'; }
echo "navri run, one-turn answer: wall median $(awk '{print $1}' "$work/times" | median) ms," \
  "cpu median $(awk '{print $2 + $3}' "$work/times" | median) ms over $runs runs"

# The answer's arrival on stdout against the program's exit, seen from outside.
HOME=$work/home python3 - "$bin" "$url" "$runs" <<'PY'
import os, statistics, subprocess, sys, time
binary, url, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
gaps = []
for _ in range(runs):
    p = subprocess.Popen([binary, "run", "--llm-base-url", url, "what is the answer"],
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    os.read(p.stdout.fileno(), 1)
    answered = time.monotonic()
    p.stdout.read()
    p.wait()
    gaps.append((time.monotonic() - answered) * 1000)
print(f"answer on stdout to exit: median {statistics.median(gaps):.1f} ms over {runs} runs")
PY
