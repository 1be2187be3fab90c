#!/usr/bin/env bash
# `navri mcp tools` against a local stdio server, start to exit, beside the
# server's own start-up (the same handshake and tool list piped into it).
# Usage: bench/mcp/tools_startup.sh <navri binary> [runs]
set -euo pipefail
navri=$(realpath "${1:?usage: tools_startup.sh <navri binary> [runs]}")
runs=${2:-30}
peers=${NAVRI_PEERS_DIR:-$HOME/.cache/navri-peers}
server=$peers/node_modules/.bin/mcp-server-everything
[[ -x $server ]] || { echo "missing $server (run scripts/setup)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/.navri"
printf '{"mcpServers":{"local":{"command":"%s","args":["stdio"]}}}\n' "$server" >"$work/.navri/mcp.json"
# What navri sends, in order; the server ends when its input does.
cat >"$work/session.jsonl" <<'JSON'
{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}}
{"jsonrpc":"2.0","method":"notifications/initialized"}
{"jsonrpc":"2.0","id":2,"method":"tools/list"}
JSON
cd "$work"
hyperfine --warmup 3 --runs "$runs" -N \
  --command-name "server alone (handshake + tools/list)" "sh -c '$server stdio < session.jsonl > /dev/null 2>&1'" \
  --command-name "navri mcp tools local" "$navri mcp tools local"
