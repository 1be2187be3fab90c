#!/usr/bin/env bash
# Start-up time of `navri --version`: the median wall time of N runs (default
# 50), next to /bin/true started the same way, so the cost of starting any
# process on this machine shows beside ours.
# Usage: bench/cmd/navri/startup.sh [runs]   (NAVRI_BUILD_DIR picks the build, default build/release)
set -euo pipefail
cd "$(dirname "$0")/../../.."
build=${NAVRI_BUILD_DIR:-build/release}
bin=$build/navri
runs=${1:-50}
if [[ ! -x $bin ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" --target navri >/dev/null
fi

# Median in milliseconds of runs of "$@", timed with bash's clock (no extra process).
median_ms() {
  local times=() i start end
  "$@" >/dev/null 2>&1 || true  # warm the page cache
  for ((i = 0; i < runs; i++)); do
    start=${EPOCHREALTIME/./}
    "$@" >/dev/null 2>&1 || true
    end=${EPOCHREALTIME/./}
    times+=($((end - start)))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {m = (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2; printf "%.2f", m / 1000}'
}

echo "navri --version: median $(median_ms "$bin" --version) ms over $runs runs"
echo "/bin/true:       median $(median_ms /bin/true) ms over $runs runs"
