"""Scripted HTTP/HTTPS peer for the transfer tests (standard library only).

Run: /usr/bin/python3 httppeer.py --dir DIR [--root WEBROOT] [--cert C --key K]
         [--s3-root S3ROOT --s3-key ID:SECRET ... [--s3-region BUCKET:REGION ...]
          [--s3-endless BUCKET ...] [--s3-dense BUCKET:SIZE:FILLER ...]] [--blackhole]
It binds 127.0.0.1 on a free port and, once listening, writes the port to
DIR/port (and the blackhole port to DIR/blackhole-port). Every request is
appended to DIR/requests.log as one JSON line (method, path, version,
headers), so that tests can check what a client really sent.

Paths:
  /files/<name>              static file from WEBROOT: ETag, If-None-Match, Range
  /status/<code>             that status with a short body
  /http10/<code>             an HTTP/1.0 answer with that status, then close
  /redirect/<code>?to=<url>  redirect to url (absent "to": no Location header)
  /loop[?delay=<s>]          redirects to itself forever, each answer after s seconds
  /longredirect?len=<n>      Location value of n characters
  /bytes/<n>                 n bytes; ?mode=length|chunked|close
  /empty                     200 with an empty body
  /slow?pieces=<n>&delay=<s> n pieces of 1 KiB with a delay before each
  /stall?seconds=<s>[&bytes=<n>]  headers sent, then the first n bytes of a longer body
                             (none by default), then nothing for s seconds
  /echo                      the request line and headers as the body
  /basic?user=<u>&pass=<p>   401 unless Basic credentials u:p are sent
  /bigheader?size=<n>        a response header of about n bytes
  /etag?value=<v>            200 with "ETag: <v>" and a short body
  /endless/...               200 whose chunked body never ends
Requests whose Host contains the S3 marker go to the S3 store.
"""

import argparse
import base64
import hashlib
import json
import os
import select
import signal
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import s3store  # noqa: E402

S3_MARKER = ".amazonaws.com"


def pattern_bytes(n):
    block = bytes(range(256))
    return (block * (n // 256 + 1))[:n]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "PeerHTTP/1.0"
    # Headers and body go out in separate writes: without this each answer would wait for the
    # client's delayed acknowledgement of the headers.
    disable_nagle_algorithm = True

    def log_message(self, fmt, *args):
        pass

    def log_event(self, record):
        line = json.dumps(record) + "\n"
        with self.server.log_lock:
            with open(self.server.log_path, "a") as f:
                f.write(line)

    def read_body(self):
        length = self.headers.get("Content-Length")
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        if length is None:
            return None
        return self.rfile.read(int(length))

    def handle_any(self, verb):
        self.log_event({"method": verb, "path": self.path, "version": self.request_version,
                        "headers": [[k, v] for k, v in self.headers.items()]})
        host = self.headers.get("Host", "")
        if self.server.s3 is not None and S3_MARKER in host:
            self.server.s3.handle(self, verb, host)
            return
        parsed = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(parsed.query)
        parts = parsed.path.strip("/").split("/", 1)
        route = parts[0]
        rest = parts[1] if len(parts) > 1 else ""
        head = verb == "HEAD"
        if verb in ("PUT", "POST"):
            body = self.read_body()
            self.reply(200, body or b"", head, [("X-Received-Length", str(len(body or b"")))])
            return
        handler = getattr(self, "route_" + route, None)
        if handler is None:
            self.reply(404, b"no such route\n", head)
            return
        handler(rest, query, head)

    def do_GET(self):
        self.handle_any("GET")

    def do_HEAD(self):
        self.handle_any("HEAD")

    def do_PUT(self):
        self.handle_any("PUT")

    def do_POST(self):
        self.handle_any("POST")

    def reply(self, status, body, head=False, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if not head:
            self.wfile.write(body)

    def route_files(self, rest, query, head):
        root = os.path.realpath(self.server.web_root or ".")
        path = os.path.realpath(os.path.join(root, urllib.parse.unquote(rest)))
        if not path.startswith(root + os.sep) or not os.path.isfile(path):
            self.reply(404, b"not found\n", head)
            return
        with open(path, "rb") as f:
            data = f.read()
        etag = '"%s"' % hashlib.md5(data).hexdigest()
        if self.headers.get("If-None-Match", "").strip() == etag:
            self.send_response(304)
            self.send_header("ETag", etag)
            self.end_headers()
            return
        byte_range = self.headers.get("Range")
        if byte_range and byte_range.startswith("bytes="):
            first, _, last = byte_range[6:].partition("-")
            start = int(first)
            end = int(last) if last else len(data) - 1
            if start >= len(data):
                self.reply(416, b"", head, [("Content-Range", "bytes */%d" % len(data))])
                return
            end = min(end, len(data) - 1)
            self.reply(206, data[start:end + 1], head,
                       [("ETag", etag), ("Content-Range", "bytes %d-%d/%d" % (start, end, len(data)))])
            return
        self.reply(200, data, head, [("ETag", etag)])

    def route_status(self, rest, query, head):
        code = int(rest or "500")
        self.reply(code, ("status %d\n" % code).encode(), head)

    def route_http10(self, rest, query, head):
        code = int(rest or "404")
        body = ("HTTP/1.0 body for %d\n" % code).encode()
        self.wfile.write(("HTTP/1.0 %d Answer\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
                          % (code, len(body))).encode())
        if not head:
            self.wfile.write(body)
        self.close_connection = True

    def route_redirect(self, rest, query, head):
        code = int(rest or "302")
        headers = []
        if "to" in query:
            headers.append(("Location", query["to"][0]))
        self.reply(code, b"moved\n", head, headers)

    def route_loop(self, rest, query, head):
        time.sleep(float(query.get("delay", ["0"])[0]))
        host = self.headers.get("Host", "")
        scheme = "https" if self.server.tls else "http"
        self.reply(302, b"again\n", head, [("Location", "%s://%s%s" % (scheme, host, self.path))])

    def route_longredirect(self, rest, query, head):
        length = int(query.get("len", ["5000"])[0])
        host = self.headers.get("Host", "")
        scheme = "https" if self.server.tls else "http"
        start = "%s://%s/files/long?pad=" % (scheme, host)
        self.reply(302, b"long\n", head, [("Location", start + "a" * max(0, length - len(start)))])

    def route_bytes(self, rest, query, head):
        n = int(rest or "0")
        mode = query.get("mode", ["length"])[0]
        data = pattern_bytes(n)
        if mode == "length":
            self.reply(200, data, head)
            return
        self.send_response(200)
        if mode == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            if not head:
                step = 65536
                for i in range(0, n, step):
                    piece = data[i:i + step]
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                self.wfile.write(b"0\r\n\r\n")
            return
        self.send_header("Connection", "close")
        self.end_headers()
        if not head:
            self.wfile.write(data)
        self.close_connection = True

    def route_empty(self, rest, query, head):
        self.reply(200, b"", head, [("ETag", '"empty"')])

    def route_slow(self, rest, query, head):
        pieces = int(query.get("pieces", ["100"])[0])
        delay = float(query.get("delay", ["0.1"])[0])
        self.send_response(200)
        self.send_header("Content-Length", str(pieces * 1024))
        self.end_headers()
        if head:
            return
        try:
            for _ in range(pieces):
                time.sleep(delay)
                self.wfile.write(b"s" * 1024)
                self.wfile.flush()
        except OSError:
            pass
        self.close_connection = True

    def route_stall(self, rest, query, head):
        seconds = float(query.get("seconds", ["30"])[0])
        sent = int(query.get("bytes", ["0"])[0])
        self.send_response(200)
        self.send_header("Content-Length", str(sent + 10))
        self.end_headers()
        self.wfile.write(pattern_bytes(sent))
        self.wfile.flush()
        time.sleep(seconds)
        self.close_connection = True

    def route_echo(self, rest, query, head):
        text = "%s %s %s\n" % (self.command, self.path, self.request_version)
        text += "".join("%s: %s\n" % (k, v) for k, v in self.headers.items())
        self.reply(200, text.encode(), head)

    def route_basic(self, rest, query, head):
        user = query.get("user", [""])[0]
        password = query.get("pass", [""])[0]
        expected = "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()
        if self.headers.get("Authorization") != expected:
            self.reply(401, b"denied\n", head, [("WWW-Authenticate", 'Basic realm="peer"')])
            return
        self.reply(200, b"welcome\n", head)

    def route_bigheader(self, rest, query, head):
        size = int(query.get("size", ["110000"])[0])
        self.reply(200, b"big\n", head, [("X-Filler", "f" * size)])

    def route_endless(self, rest, query, head):
        self.send_response(200)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        self.close_connection = True
        if head:
            return
        piece = b"<file>Client_0.0.0.1.7z</file>" * 2000
        try:
            self.wfile.write(b"a\r\n<releases>\r\n")
            while True:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
        except OSError:
            pass

    def route_etag(self, rest, query, head):
        self.reply(200, b"tagged\n", head, [("ETag", query.get("value", ['"v1"'])[0])])


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def write_port_file(path, port):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % port)
    os.replace(tmp, path)


def start_blackhole(folder):
    """A listener that never accepts and whose queue is full: connects time out."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    fillers = []
    for _ in range(4):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", listener.getsockname()[1]))
        except BlockingIOError:
            pass
        fillers.append(s)
    # The queue holds one connection: full once a filler is connected.
    select.select([], fillers, [], 10)
    write_port_file(os.path.join(folder, "blackhole-port"), listener.getsockname()[1])
    return listener, fillers


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir")
    parser.add_argument("--root")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--s3-root")
    parser.add_argument("--s3-key", action="append", default=[])
    parser.add_argument("--s3-region", action="append", default=[])
    parser.add_argument("--s3-endless", action="append", default=[])
    parser.add_argument("--s3-dense", action="append", default=[])
    parser.add_argument("--blackhole", action="store_true")
    parser.add_argument("--self-test", action="store_true")
    args = parser.parse_args()

    if args.self_test:
        sys.exit(0 if s3store.self_test() else 1)
    if not args.dir:
        parser.error("--dir is required")

    server = Server(("127.0.0.1", args.port), Handler)
    server.web_root = args.root
    server.log_path = os.path.join(args.dir, "requests.log")
    server.log_lock = threading.Lock()
    server.tls = bool(args.cert)
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    server.s3 = None
    if args.s3_root:
        credentials = dict(k.split(":", 1) for k in args.s3_key)
        regions = dict(r.split(":", 1) for r in args.s3_region)
        dense = {}
        for entry in args.s3_dense:
            bucket, size, filler = entry.split(":", 2)
            dense[bucket] = (int(size), filler)
        server.s3 = s3store.S3Store(args.s3_root, credentials, S3_MARKER, regions, args.s3_endless, dense)
    keep = start_blackhole(args.dir) if args.blackhole else None

    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    write_port_file(os.path.join(args.dir, "port"), server.server_address[1])
    try:
        server.serve_forever()
    finally:
        del keep


if __name__ == "__main__":
    main()
