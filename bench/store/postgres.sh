#!/usr/bin/env bash
# The session store benchmarks with PostgreSQL figures: starts a throwaway
# server (scripts/postgres), runs bench_store against it, stops it.
#   NAVRI_BUILD_DIR=build/bench bench/store/postgres.sh [benchmark flags]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${NAVRI_BUILD_DIR:-build/bench}
dir=$(mktemp -d "${TMPDIR:-/tmp}/navri-pg.XXXXXX")
trap 'scripts/postgres stop "$dir"' EXIT
scripts/postgres start "$dir"
NAVRI_BENCH_POSTGRES_URL=$(cat "$dir/url") "$build/bench/bench_store" --benchmark_filter='postgres:1' "$@"
