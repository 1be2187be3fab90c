#!/usr/bin/env bash
# GET /health throughput on `navri serve` with wrk (64 connections, 10 s),
# alternating runs without and with a scraper reading /metrics ten times a
# second (Prometheus scrapes every 15 s by default), three rounds.
# NAVRI_BUILD_DIR picks the build (default build/bench).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${NAVRI_BUILD_DIR:-build/bench}
command -v wrk >/dev/null || { echo "wrk is not installed (scripts/setup installs it)" >&2; exit 1; }
port=$((19500 + RANDOM % 400))
home=$(mktemp -d)
HOME=$home "$build/navri" serve --http-addr "127.0.0.1:$port" --llm-base-url http://127.0.0.1:9/v1 >/dev/null &
pid=$!
scraper=
trap 'kill $pid $scraper 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$home"' EXIT
for _ in $(seq 100); do curl -fs "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break; sleep 0.05; done
rps() { wrk -t2 -c64 -d10s "http://127.0.0.1:$port/health" | awk '/Requests\/sec/ {print $2}'; }
for round in 1 2 3; do
  plain=$(rps)
  (while :; do curl -fs "http://127.0.0.1:$port/metrics" >/dev/null; sleep 0.1; done) &
  scraper=$!
  scraped=$(rps)
  kill $scraper; wait $scraper 2>/dev/null || true
  scraper=
  echo "round $round: /health $plain req/s alone, $scraped req/s while /metrics is scraped (ratio $(awk -v a="$scraped" -v b="$plain" 'BEGIN {printf "%.3f", a / b}'))"
done
echo "load: $(uptime)"
