#!/usr/bin/env bash
# A scripted MCP server over stdio for the faults a real server will not show.
# Mode (first argument):
#   ok        answers the handshake and the tools below
#   silent    reads everything, answers nothing
#   flood     writes megabytes to standard error first, then behaves like ok
#   stubborn  ignores its input and SIGTERM
#   deep      sends a notification nested 300,000 levels deep before its handshake answer
# FAULT_LOG: file that receives every line read. FAULT_VERSION: the protocol
# revision to answer with (default: the one asked for). FAULT_PAGES: list the
# tools as that many pages of one tool each ("page1", "page2", ...).
# It relies on the client writing compact JSON with "id" first and
# "params":{"arguments":...,"name":...} for tool calls.
set -u
mode=${1:-ok}
log=${FAULT_LOG:-/dev/null}

reply() { printf '{"jsonrpc":"2.0","id":%s,"result":%s}\n' "$1" "$2"; }
nested() { printf '%*s' 300000 '' | tr ' ' '['; }
text() { printf '{"content":[{"type":"text","text":"%s"}]}' "$1"; }
esc() {
  local s=$1
  s=${s//\\/\\\\}
  s=${s//\"/\\\"}
  printf '%s' "$s"
}

tools='{"tools":[
{"name":"echo","description":"Returns its arguments as written","inputSchema":{"type":"object","properties":{"text":{"type":"string"}}}},
{"name":"mixed","description":"Two texts around an image"},
{"name":"fails","inputSchema":{"properties":{"x":null}}},
{"name":"empty"},
{"name":"bad_schema","inputSchema":"not a schema"},
{"name":"read","description":"Named like a built-in tool"},
{"name":"slow"},{"name":"exit"},{"name":"garbage"},{"name":"malformed_result"},{"name":"no_result"},
{"name":"rpc_error"},{"name":"string_id"},{"name":"ping_back"},{"name":"hang"},{"name":"deep"},
{"name":"esc\u001b]0;owned\u0007"},{"name":"nul\u0000cut"}]}'
tools=${tools//$'\n'/}

case $mode in
  silent)
    while IFS= read -r line; do printf '%s\n' "$line" >>"$log"; done
    exit 0
    ;;
  stubborn)
    trap '' TERM
    exec 0</dev/null
    while :; do sleep 0.05; done
    ;;
  flood)
    yes "a chatty server writes a great deal to its standard error" | head -c 1000000 >&2
    ;;
esac

while IFS= read -r line; do
  printf '%s\n' "$line" >>"$log"
  id=
  [[ $line =~ ^\{\"id\":([0-9]+), ]] && id=${BASH_REMATCH[1]}
  [[ $line =~ \"method\":\"([^\"]*)\" ]] || continue
  method=${BASH_REMATCH[1]}
  [[ -z $id ]] && continue  # notifications need no answer
  case $method in
    initialize)
      version=${FAULT_VERSION:-}
      if [[ -z $version && $line =~ \"protocolVersion\":\"([^\"]*)\" ]]; then version=${BASH_REMATCH[1]}; fi
      printf '{"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info","data":"hello"}}\n'
      [[ $mode == deep ]] && printf '{"jsonrpc":"2.0","method":"notifications/message","params":%s\n' "$(nested)"
      reply "$id" "{\"protocolVersion\":\"$version\",\"capabilities\":{\"tools\":{}},\"serverInfo\":{\"name\":\"fault\",\"version\":\"1\"}}"
      ;;
    tools/list)
      if [[ -n ${FAULT_PAGES:-} ]]; then
        page=1
        [[ $line =~ \"cursor\":\"([0-9]+)\" ]] && page=${BASH_REMATCH[1]}
        next=
        ((page < FAULT_PAGES)) && next=",\"nextCursor\":\"$((page + 1))\""
        reply "$id" "{\"tools\":[{\"name\":\"page$page\"}]$next}"
      else
        reply "$id" "$tools"
      fi
      ;;
    ping) reply "$id" '{}' ;;
    tools/call)
      [[ $line =~ \"params\":\{\"arguments\":(.*),\"name\":\"([^\"]*)\"\}\}$ ]] || continue
      args=${BASH_REMATCH[1]}
      name=${BASH_REMATCH[2]}
      case $name in
        echo) reply "$id" "$(text "$(esc "$args")")" ;;
        mixed)
          reply "$id" '{"content":[{"type":"text","text":"first"},{"type":"image","data":"iVBORw0KGgo=","mimeType":"image/png"},{"type":"resource","resource":{"uri":"x:/y","text":"hidden"}},{"type":"text","text":"second"}]}'
          ;;
        fails) reply "$id" '{"content":[{"type":"text","text":"it broke"}],"isError":true}' ;;
        empty) reply "$id" '{"content":[],"isError":true}' ;;
        slow)
          [[ $args =~ \"ms\":([0-9]+) ]] && ms=${BASH_REMATCH[1]} || ms=100
          (sleep "$(printf '%d.%03d' $((ms / 1000)) $((ms % 1000)))"; reply "$id" "$(text "slept $ms")") &
          ;;
        exit) exit 3 ;;
        garbage)
          printf 'this is not json\n{"jsonrpc":"2.0","id":\n'
          reply "$id" "$(text "after garbage")"
          ;;
        malformed_result) reply "$id" '"just a string"' ;;
        no_result) printf '{"jsonrpc":"2.0","id":%s}\n' "$id" ;;
        string_id) printf '{"jsonrpc":"2.0","id":"%s","result":%s}\n' "$id" "$(text "string id")" ;;
        rpc_error) printf '{"jsonrpc":"2.0","id":%s,"error":{"code":-32602,"message":"unknown tool"}}\n' "$id" ;;
        ping_back)
          printf '{"jsonrpc":"2.0","id":"srv-1","method":"ping"}\n'
          printf '{"jsonrpc":"2.0","id":"srv-2","method":"sampling/createMessage","params":{}}\n'
          IFS= read -r answer1
          IFS= read -r answer2
          printf '%s\n%s\n' "$answer1" "$answer2" >>"$log"
          reply "$id" "$(text "$(esc "$answer1|$answer2")")"
          ;;
        hang) ;;
        deep) printf '{"jsonrpc":"2.0","id":%s,"result":{"content":%s\n' "$id" "$(nested)" ;;
        *) reply "$id" '{"content":[{"type":"text","text":"unknown"}],"isError":true}' ;;
      esac
      ;;
    *) printf '{"jsonrpc":"2.0","id":%s,"error":{"code":-32601,"message":"method not found"}}\n' "$id" ;;
  esac
done
