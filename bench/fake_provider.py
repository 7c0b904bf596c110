#!/usr/bin/env python3
"""The identity provider of bench/flood.sh, on loopback: the authorization-code flow and nothing else.

  fake_provider.py PORT [TOKEN_DELAY_MS]   (default 100 ms, a provider's usual answer time)

GET /oauth/authorize approves at once (302 back to redirect_uri with a fresh code and the state);
POST /oauth/token answers after TOKEN_DELAY_MS, with an access token for a code it issued and 400
invalid_grant for any other; GET /oauth/userinfo names the one user "sso-visitor"."""
import json
import secrets
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

codes = set()
tokens = set()
lock = threading.Lock()
delay = 0.1


class Provider(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(url.query))
        if url.path == "/oauth/authorize":
            code = "good-" + secrets.token_hex(8)
            with lock:
                codes.add(code)
            back = q.get("redirect_uri", "") + "?" + urllib.parse.urlencode({"code": code, "state": q.get("state", "")})
            return self.reply(302, headers=[("Location", back)])
        if url.path == "/oauth/userinfo":
            token = self.headers.get("Authorization", "").removeprefix("Bearer ").strip()
            with lock:
                known = token in tokens
            if not known:
                return self.reply(401, b'{"error":"invalid_token"}', [("Content-Type", "application/json")])
            body = json.dumps({"sub": "sso-visitor", "preferred_username": "ssovisitor",
                               "email": "sso-visitor@example.com"}).encode()
            return self.reply(200, body, [("Content-Type", "application/json")])
        self.reply(404)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        form = dict(urllib.parse.parse_qsl(self.rfile.read(length).decode()))
        if urllib.parse.urlsplit(self.path).path != "/oauth/token":
            return self.reply(404)
        time.sleep(delay)
        code = form.get("code", "")
        with lock:
            issued = code in codes
            codes.discard(code)
            if issued:
                token = "at-" + secrets.token_hex(8)
                tokens.add(token)
        if not issued:
            return self.reply(400, b'{"error":"invalid_grant"}', [("Content-Type", "application/json")])
        body = json.dumps({"access_token": token, "token_type": "Bearer", "expires_in": 3600}).encode()
        self.reply(200, body, [("Content-Type", "application/json")])


def main():
    global delay
    port = int(sys.argv[1])
    delay = (int(sys.argv[2]) if len(sys.argv) > 2 else 100) / 1000
    server = ThreadingHTTPServer(("127.0.0.1", port), Provider)
    server.daemon_threads = True
    server.request_queue_size = 1024
    print("listening", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
