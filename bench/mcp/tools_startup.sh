#!/usr/bin/env bash
# `navri mcp tools` against a local stdio server, start to exit, beside the
# server's own start-up (the same handshake and tool list piped into it).
# Usage: bench/mcp/tools_startup.sh <navri binary> [runs] [everything|fault]
# (the reference server from npm, or our scripted bash server, which starts faster)
set -euo pipefail
navri=$(realpath "${1:?usage: tools_startup.sh <navri binary> [runs] [everything|fault]}")
runs=${2:-30}
peers=${NAVRI_PEERS_DIR:-$HOME/.cache/navri-peers}
if [[ ${3:-everything} == fault ]]; then
  server="$(cd "$(dirname "$0")/../.." && pwd)/tests/mcp/fault_server.sh"
  mode=ok
else
  server=$peers/node_modules/.bin/mcp-server-everything
  mode=stdio
fi
[[ -x $server ]] || { echo "missing $server (run scripts/setup)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/.navri"
printf '{"mcpServers":{"local":{"command":"%s","args":["%s"]}}}\n' "$server" "$mode" >"$work/.navri/mcp.json"
# What navri sends, in order; the server ends when its input does.
cat >"$work/session.jsonl" <<'JSON'
{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}}
{"jsonrpc":"2.0","method":"notifications/initialized"}
{"jsonrpc":"2.0","id":2,"method":"tools/list"}
JSON
cd "$work"
hyperfine --warmup 3 --runs "$runs" -N --export-json times.json \
  --command-name "server alone (handshake + tools/list)" "sh -c '$server $mode < session.jsonl > /dev/null 2>&1'" \
  --command-name "navri mcp tools local" "$navri mcp tools local" >/dev/null
node -e 'const r = require(process.argv[1]).results;
  for (const x of r) console.log(`${x.command}: median ${(x.median * 1000).toFixed(1)} ms`);
  console.log(`difference of medians: ${((r[1].median - r[0].median) * 1000).toFixed(1)} ms`);' "$work/times.json"
