"""Serves proxy auto-config scripts on 127.0.0.1 (standard library only).

Run: /usr/bin/python3 pac_server.py --dir DIR --root ROOT [--wpad-host HOST]
It binds a free port, writes it to DIR/port once listening, and appends one
line per request ("<Host header> <path> <auth>", auth being "auth" when an
Authorization header came, else "-") to DIR/requests.log. It ends by itself
after --lifetime seconds in case the test that started it could not.

Paths:
  /files/<name>          ROOT/<name> as a PAC script
  /wpad.dat              ROOT/wpad.dat, but only when the Host header starts
                         with HOST (other hosts get 404)
  /status/<code>         that status
  /stall                 reads the request, then never answers
  /big?bytes=<n>         a script comment of n bytes
  /redirect?to=<url>     302 to url
"""

import argparse
import os
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PAC_TYPE = "application/x-ns-proxy-autoconfig"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def answer(self, code, body=b"", headers=()):
        self.send_response(code)
        self.send_header("Content-Type", PAC_TYPE)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def serve_file(self, name):
        path = os.path.join(self.server.root, os.path.basename(name))
        try:
            with open(path, "rb") as f:
                self.answer(200, f.read())
        except OSError:
            self.answer(404)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        host = self.headers.get("Host", "")
        auth = "auth" if self.headers.get("Authorization") else "-"
        with self.server.lock:
            with open(self.server.log, "a") as f:
                f.write("%s %s %s\n" % (host, url.path, auth))

        if url.path.startswith("/files/"):
            self.serve_file(url.path[len("/files/"):])
        elif url.path == "/wpad.dat":
            if self.server.wpad_host and host.startswith(self.server.wpad_host):
                self.serve_file("wpad.dat")
            else:
                self.answer(404)
        elif url.path.startswith("/status/"):
            self.answer(int(url.path[len("/status/"):]))
        elif url.path == "/stall":
            time.sleep(self.server.lifetime)
        elif url.path == "/big":
            n = int(query.get("bytes", ["0"])[0])
            self.answer(200, b"//" + b"x" * max(0, n - 2))
        elif url.path == "/redirect":
            self.answer(302, headers=[("Location", query.get("to", [""])[0])])
        else:
            self.answer(404)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--wpad-host", default="")
    parser.add_argument("--lifetime", type=float, default=300)
    args = parser.parse_args()

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.root = args.root
    server.wpad_host = args.wpad_host
    server.lifetime = args.lifetime
    server.log = os.path.join(args.dir, "requests.log")
    server.lock = threading.Lock()
    open(server.log, "a").close()

    port_file = os.path.join(args.dir, "port")
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)

    threading.Timer(args.lifetime, server.shutdown).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
