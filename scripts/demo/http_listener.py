#!/usr/bin/env python3
"""A local HTTP listener for the demo's incident reports: answers every GET with 200 and
appends its request line to the record file. Prints the port it listens on, then serves.

Usage: http_listener.py RECORD_FILE
"""
import http.server
import sys

RECORD = sys.argv[1]


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(RECORD, "a", encoding="utf-8", errors="replace") as f:
            f.write(self.requestline + "\n")
        body = b"ok"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
