#!/usr/bin/env bash
# navri as the client of one scenario of the MCP conformance suite. The suite
# appends the server URL, names the scenario in MCP_CONFORMANCE_SCENARIO and
# passes scenario data (client credentials, keys) in MCP_CONFORMANCE_CONTEXT.
# NAVRI: the program to run; NODE: a node to read the context with.
set -u
navri=${NAVRI:?NAVRI names the navri binary}
node=${NODE:-node}
url=${!#}
scenario=${MCP_CONFORMANCE_SCENARIO:-}

# Tokens go to a fresh home, so no scenario sees another's sign-in.
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME=$home
# The suite's authorization server approves at once and redirects to our
# loopback callback: a browser that follows redirects is all it takes.
export BROWSER="curl -fsS -o /dev/null -L"

field() {
  "$node" -e 'const c = JSON.parse(process.env.MCP_CONFORMANCE_CONTEXT || "{}");
              const v = c[process.argv[1]]; process.stdout.write(v == null ? "" : String(v));' "$1"
}

args=()
case $scenario in
  initialize) exec "$navri" mcp tools "$url" ;;
  tools_call) exec "$navri" mcp call "$url" add_numbers '{"a":5,"b":3}' ;;
  elicitation-sep1034-client-defaults)
    exec "$navri" mcp call "$url" test_client_elicitation_defaults --elicit defaults ;;
  sse-retry) exec "$navri" mcp call "$url" test_reconnection ;;
  auth/client-credentials-jwt)
    field private_key_pem >"$home/key.pem"
    args=(--grant client_credentials --client-id "$(field client_id)" --private-key-file "$home/key.pem"
          --signing-alg "$(field signing_algorithm)") ;;
  auth/client-credentials-basic)
    args=(--grant client_credentials --client-id "$(field client_id)" --client-secret "$(field client_secret)") ;;
  auth/pre-registration)
    args=(--client-id "$(field client_id)" --client-secret "$(field client_secret)") ;;
  auth/basic-cimd) args=(--client-metadata-url https://conformance-test.local/client-metadata.json) ;;
  auth/cross-app-access-complete-flow)
    args=(--grant jwt-bearer --client-id "$(field client_id)" --client-secret "$(field client_secret)"
          --idp-token-endpoint "$(field idp_token_endpoint)" --id-token "$(field idp_id_token)"
          --idp-client-id "$(field idp_client_id)") ;;
esac
exec "$navri" mcp call "$url" test-tool "${args[@]}"
