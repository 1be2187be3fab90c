// Reads a /metrics answer on standard input and writes what a real parser of
// the Prometheus text format makes of it, as JSON.
const path = require("path");
const peers = process.env.NAVRI_PEERS_DIR || path.join(process.env.HOME, ".cache/navri-peers");
const parse = require(path.join(peers, "node_modules/parse-prometheus-text-format"));

let text = "";
process.stdin.setEncoding("utf8");
process.stdin.on("data", (d) => (text += d));
process.stdin.on("end", () => {
  process.stdout.write(JSON.stringify(parse(text)));
});
