#!/usr/bin/env python3
"""A model server that answers at once, standing in for a real one when
timing `navri run`: the router's blocking call gets a classification, a
streamed call gets a short answer. `stall` in the task holds the answer until
the client leaves. Prints its port on the first line."""
import json
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.reply(200, "application/json", json.dumps({"object": "list", "data": [{"id": "stand-in"}]}).encode())

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", 0))) or b"{}")
        if not body.get("stream"):
            msg = {"choices": [{"index": 0, "message": {"role": "assistant", "content": '{"complexity":"simple"}'},
                                "finish_reason": "stop"}]}
            self.reply(200, "application/json", json.dumps(msg).encode())
            return
        last = next((m.get("content") or "" for m in reversed(body.get("messages", [])) if m.get("role") == "user"), "")
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Connection", "close")
        self.end_headers()
        if "stall" in last:
            try:
                while True:
                    self.wfile.write(b": waiting\n\n")
                    self.wfile.flush()
                    time.sleep(0.2)
            except OSError:
                return
        for chunk in ({"content": "The answer "}, {"content": "is 42."}):
            ev = {"choices": [{"index": 0, "delta": chunk, "finish_reason": None}]}
            self.wfile.write(b"data: " + json.dumps(ev).encode() + b"\n\n")
        done = {"choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}],
                "usage": {"prompt_tokens": 12, "completion_tokens": 4, "total_tokens": 16}}
        self.wfile.write(b"data: " + json.dumps(done).encode() + b"\n\ndata: [DONE]\n\n")
        self.wfile.flush()
        self.close_connection = True

    def reply(self, status, ctype, data):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


server = ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1]) if len(sys.argv) > 1 else 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
