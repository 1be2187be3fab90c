#!/usr/bin/env bash
# Requests per second and latency of GET /health on `navri serve`, with wrk:
# 64 connections for 10 seconds over loopback.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${NAVRI_BUILD_DIR:-build/bench}
command -v wrk >/dev/null || { echo "wrk is not installed (scripts/setup installs it)" >&2; exit 1; }
port=$((18500 + RANDOM % 1000))
home=$(mktemp -d)
HOME=$home "$build/navri" serve --http-addr "127.0.0.1:$port" --llm-base-url http://127.0.0.1:9/v1 >/dev/null &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$home"' EXIT
for _ in $(seq 100); do curl -fs "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break; sleep 0.05; done
wrk -t2 -c64 -d10s --latency "http://127.0.0.1:$port/health"
echo "peak RSS of the service: $(awk '/VmHWM/ {print $2, $3}' /proc/$pid/status)"
