"""Scripted release server for the launcher's workflow tests (standard library only).

Run: /usr/bin/python3 release_server.py --dir DIR --root ROOT [--cert C --key K]
It binds 127.0.0.1 on a free port and writes the port to DIR/port once listening.
Every request is appended to DIR/requests.log as one JSON line (method, path, headers).

ROOT is the server's document root:
  /connectiontest.html                         the connection-test page
  /tavrin/deve/client/getlatestversion.php     ?startsWith=P&endsWith=S[&curVer=V]: the name of
                                               the newest file in ROOT/tavrin/deve/client that
                                               starts with P and ends with S (empty body: none)
  /tavrin/deve/client/downloadlatestpcpellant.php  the newest Pellant_*.exe of that folder
  /write.php                                   statistics: 200, the query appended to
                                               DIR/statistics.log
  anything else                                the file under ROOT, or 404
DIR/script.json, read at every request, overrides paths (query left out; a key with a
query, "/x?a=1", overrides the requests that start with it):
  {"/connectiontest.html": {"status": 403}}    that status with a short body
  {"/x": {"stall": 5}}                         headers, no body for 5 seconds, then the connection closes
  {"/x": {"body": "text"}}                     200 with that body
  {"/x": {"stall-mid-body": 5}}                the file with its full length announced: half of
                                               the body, nothing for 5 seconds, then the rest
                                               (with "after": NAME, the rest once DIR/NAME exists)
  {"/x": {"trickle": 5}}                       the file with its full length announced, in
                                               pieces, one each second for 5 seconds
  {"/x": {"silent": 5}}                        reads the request and answers nothing for 5
                                               seconds, then closes the connection
  a status rule may add "headers": [[name, value], ...] and "delay": seconds before it
  a status or stall rule may add "after": NAME to answer (or to start the stall) only once
  the file DIR/NAME exists: the test decides when, a minute at most
  {"CONNECT": {"status": 407, ...}}            answers CONNECT requests (the server as a proxy)
  {"refuse-direct": true}                      closes connections that come straight from a
                                               process of the server's own user, so that only
                                               a proxy running as another user (squid) gets through
"""

import argparse
import json
import os
import signal
import ssl
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import release_protocol as protocol


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "ReleasePeer/1.0"

    def log_message(self, fmt, *args):
        pass

    def record(self):
        line = json.dumps({"method": self.command, "path": self.path,
                           "headers": [[k, v] for k, v in self.headers.items()]}) + "\n"
        with self.server.log_lock:
            with open(os.path.join(self.server.dir, "requests.log"), "a") as f:
                f.write(line)

    def rules(self):
        try:
            with open(os.path.join(self.server.dir, "script.json")) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def named_rule(self, name):
        """A rule that is not a path ("refuse-direct", "CONNECT"): its own key only."""
        return self.rules().get(name)

    def script(self, path):
        """The rule for a request: its path, or a key with a query that the request starts with."""
        rules = self.rules()
        if path in rules:
            return rules[path]
        for key, rule in rules.items():
            if "?" in key and self.path.startswith(key):
                return rule
        return None

    def reply(self, status, body, head=False, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if not head:
            self.wfile.write(body)

    def newest(self, prefix, suffix):
        # The greatest name, a delta's too: tests offer exactly the archive they want fetched.
        return max(protocol.released_names(self.server.root, prefix, suffix), default="")

    def client_uid(self):
        """The owner of the client's socket, from the kernel's table of TCP sockets."""
        port = self.client_address[1]
        try:
            with open("/proc/net/tcp") as f:
                for line in f.read().splitlines()[1:]:
                    fields = line.split()
                    if int(fields[1].split(":")[1], 16) == port and fields[2].endswith(
                            ":%04X" % self.server.server_address[1]):
                        return int(fields[7])
        except (OSError, ValueError, IndexError):
            pass
        return None

    def wait_for_gate(self, rule):
        if "after" in rule:
            gate = os.path.join(self.server.dir, rule["after"])
            end = time.monotonic() + 60
            while not os.path.exists(gate) and time.monotonic() < end:
                time.sleep(0.005)

    def answer_rule(self, rule, head):
        self.wait_for_gate(rule)
        time.sleep(float(rule.get("delay", 0)))
        headers = [tuple(h) for h in rule.get("headers", [])]
        self.reply(int(rule["status"]), ("status %s\n" % rule["status"]).encode(), head, headers)

    def handle_get(self, head):
        self.record()
        if self.named_rule("refuse-direct") and self.client_uid() == os.getuid():
            self.close_connection = True
            return
        parsed = urllib.parse.urlsplit(self.path)
        path = urllib.parse.unquote(parsed.path)
        rule = self.script(path)
        if rule is not None:
            if "status" in rule:
                self.answer_rule(rule, head)
                return
            if "stall" in rule:
                self.send_response(200)
                self.send_header("Content-Length", "100")
                self.end_headers()
                self.wfile.flush()
                self.wait_for_gate(rule)
                time.sleep(float(rule["stall"]))
                self.close_connection = True
                return
            if "body" in rule:
                self.reply(200, rule["body"].encode(), head)
                return
            if "silent" in rule:
                time.sleep(float(rule["silent"]))
                self.close_connection = True
                return
        if path == protocol.STATISTICS_SCRIPT:
            with self.server.log_lock:
                with open(os.path.join(self.server.dir, "statistics.log"), "a") as f:
                    f.write(parsed.query + "\n")
            self.reply(200, b"OK", head)
            return
        if path == protocol.VERSION_SCRIPT:
            prefix, suffix, _ = protocol.version_query(parsed.query)
            self.reply(200, self.newest(prefix, suffix).encode(), head)
            return
        if path == protocol.LAUNCHER_SCRIPT:
            name = self.newest(protocol.LAUNCHER_PREFIX, protocol.LAUNCHER_SUFFIX)
            path = protocol.release_path(name) if name else "/missing"
        root = os.path.realpath(self.server.root)
        target = os.path.realpath(os.path.join(root, path.lstrip("/")))
        if not target.startswith(root + os.sep) or not os.path.isfile(target):
            self.reply(404, b"not found\n", head)
            return
        with open(target, "rb") as f:
            body = f.read()
        if rule is not None and "trickle" in rule and not head:
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.flush()
            seconds = max(1, int(rule["trickle"]))
            piece = -(-len(body) // seconds)
            for start in range(0, len(body), piece):
                time.sleep(1)
                self.wfile.write(body[start:start + piece])
                self.wfile.flush()
            return
        if rule is not None and "stall-mid-body" in rule and not head:
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            half = len(body) // 2
            self.wfile.write(body[:half])
            self.wfile.flush()
            self.wait_for_gate(rule)
            time.sleep(float(rule["stall-mid-body"]))
            self.wfile.write(body[half:])
            return
        self.reply(200, body, head)

    def do_GET(self):
        self.handle_get(False)

    def do_HEAD(self):
        self.handle_get(True)

    def do_CONNECT(self):
        self.record()
        rule = self.named_rule("CONNECT")
        if rule is None or "status" not in rule:
            self.reply(405, b"not a proxy\n")
            return
        self.answer_rule(rule, False)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()

    server = Server(("127.0.0.1", 0), Handler)
    server.dir = args.dir
    server.root = args.root
    server.log_lock = threading.Lock()
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    tmp = os.path.join(args.dir, "port.tmp")
    with open(tmp, "w") as f:
        f.write("%d\n" % server.server_address[1])
    os.replace(tmp, os.path.join(args.dir, "port"))
    server.serve_forever()


if __name__ == "__main__":
    main()
