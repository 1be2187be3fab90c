#!/usr/bin/env python3
"""A stand-in for llama.cpp's server with one slot, for driving navri by hand:
GET /props reports the window (unless --silent), a prompt longer than the
window is refused with llama.cpp's error body, and every request is logged
with what a one-slot prompt cache would process (characters after the first
one that differs from the previous prompt, as ~tokens at 4 characters each).
The agent reads README.md on the first request of a turn, then answers; the
classifier and the summarizer get short blocking answers.

  bench/bootstrap/llama_standin.py --ctx 4096 [--silent] [--port N]
Prints its port on the first line; the log goes to standard error."""
import argparse
import json
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

args = argparse.ArgumentParser()
args.add_argument("--ctx", type=int, default=4096)
args.add_argument("--port", type=int, default=0)
args.add_argument("--silent", action="store_true", help="no /props: the server does not say its window")
opts = args.parse_args()
cache = {"prompt": "", "processed": 0, "requests": 0}


def prompt_text(body):
    parts = [json.dumps(body.get("tools", []))]
    for m in body.get("messages", []):
        parts.append(m.get("role", "") + ":" + (m.get("content") or "") + json.dumps(m.get("tool_calls", [])))
    return "\n".join(parts)


def tokens(text):
    return (len(text.encode()) + 3) // 4


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def do_GET(self):
        if self.path == "/props" and not opts.silent:
            self.reply(200, {"default_generation_settings": {"n_ctx": opts.ctx}, "total_slots": 1})
        elif self.path == "/v1/models":
            self.reply(200, {"object": "list", "data": [{"id": "stand-in", "meta": {"n_ctx_train": 131072}}]})
        else:
            self.reply(404, {"error": {"code": 404, "message": "File Not Found", "type": "not_found_error"}})

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", 0))) or b"{}")
        text = prompt_text(body)
        n = tokens(text)
        common = 0
        prev = cache["prompt"]
        while common < min(len(prev), len(text)) and prev[common] == text[common]:
            common += 1
        processed = tokens(text[common:])
        last = (body.get("messages") or [{}])[-1]
        kind = ("router" if "[TASK CLASSIFICATION]" in (last.get("content") or "")
                else "agent" if body.get("stream") else "summarizer")
        if n > opts.ctx:
            msg = f"request ({n} tokens) exceeds the available context size ({opts.ctx} tokens), try increasing it"
            print(f"{kind:10} prompt ~{n:6} REFUSED", file=sys.stderr, flush=True)
            self.reply(400, {"error": {"code": 400, "message": msg, "type": "exceed_context_size_error",
                                       "n_prompt_tokens": n, "n_ctx": opts.ctx}})
            return
        cache["prompt"] = text
        cache["processed"] += processed
        cache["requests"] += 1
        print(f"{kind:10} prompt ~{n:6} processed ~{processed:6} (session ~{cache['processed']} over "
              f"{cache['requests']} requests)", file=sys.stderr, flush=True)
        if kind == "router":
            return self.blocking('{"scope": "small", "strategy": "direct", "needs_clarification": false}')
        if kind == "summarizer":
            return self.blocking("## Goal\nThe user asked about the project.\n## Progress\nREADME.md was read.")
        if last.get("role") == "user" and not (last.get("content") or "").startswith("[TASK CONTEXT]"):
            call = {"index": 0, "id": f"call_{cache['requests']}", "type": "function",
                    "function": {"name": "read", "arguments": json.dumps({"path": "README.md"})}}
            return self.stream([{"content": "Reading README.md."}, {"tool_calls": [call]}], "tool_calls")
        return self.stream([{"content": "The README describes the project; "}, {"content": "that is all."}], "stop")

    def blocking(self, content):
        self.reply(200, {"choices": [{"index": 0, "message": {"role": "assistant", "content": content},
                                      "finish_reason": "stop"}]})

    def stream(self, deltas, finish):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Connection", "close")
        self.end_headers()
        for d in deltas:
            ev = {"choices": [{"index": 0, "delta": d, "finish_reason": None}]}
            self.wfile.write(b"data: " + json.dumps(ev).encode() + b"\n\n")
        done = {"choices": [{"index": 0, "delta": {}, "finish_reason": finish}]}
        self.wfile.write(b"data: " + json.dumps(done).encode() + b"\n\ndata: [DONE]\n\n")
        self.wfile.flush()
        self.close_connection = True

    def reply(self, status, obj):
        data = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


server = ThreadingHTTPServer(("127.0.0.1", opts.port), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
