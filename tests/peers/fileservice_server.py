"""Scripted file-management service for the file-service client tests (standard library only).

Run: /usr/bin/python3 fileservice_server.py --dir DIR --store STORE
         [--user EMAIL:PASSWORD:TOKEN ...] [--protect ITEMPATH:PASSWORD ...]
         [--cert C --key K] [--broken] [--filler SIZE:FILLER]
It binds 127.0.0.1 on a free port and, once listening, writes the port to DIR/port.
Every request is appended to DIR/requests.log as one JSON line (method, raw path,
decoded query, headers, body length and MD5, whether the body came chunked).

Service calls (items are the files and folders below STORE, item path = relative path):
  GET  /api/xml/AuthenticateUser?email=&userPassword=    <string>TOKEN</string> or 401
  GET  /api/xml/ListItems?path=&recursive=true             <ArrayOfItemLink> of the folder
  GET  /Downstream/api/xml/GetItem?itemPath=[&password=]   the item's bytes (403/404)
  GET  /Downstream/api/xml/GetEncryptedItem?itemPath=      the bytes XOR 0x5A
  POST /Upstream/api/xml/CreateItem?dstPath=&overwrite=true[&password=]   <string>PATH</string>
Every call but AuthenticateUser needs "Authorization: rvzbkp-kmcv TOKEN" (else 401).
With --broken the XML answers of successful calls are replaced by text that is not XML.
With --filler the ListItems answers are padded to SIZE bytes with copies of FILLER before,
between and after the links, and the AuthenticateUser answers with copies after the token.

Test routes:
  /test/doc/<name>                     DIR/docs/<name> as a 200 text/xml answer
  /test/status/<code>                  that status with a small XML body
  /test/http10                         an HTTP/1.0 200 answer
  /test/redirect                       302 to /test/doc/a
  /test/header?size=<n>                200 whose header block is exactly n bytes
  /test/kvlength                       "x-kv-Content-Length: 77" before "Content-Length"
  /test/stall?when=before|after&seconds=<s>   nothing at all, or headers and one byte of body
  /test/upload (POST)                  <string>LENGTH:MD5</string> of the body received
  /test/big?size=<n>[&announce=1]      chunked XML of exactly n bytes; n < 0 never ends;
                                       announce: a Content-Length of n instead
"""

import argparse
import hashlib
import json
import os
import ssl
import sys
import threading
import time
import urllib.parse
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from xml.sax.saxutils import escape

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from padding import pad_between  # noqa: E402

SCHEME = "rvzbkp-kmcv"
STAMP = "2023-09-26T12:00:00.000Z"


def xml_answer(body):
    return ('<?xml version="1.0" encoding="utf-8"?>\r\n' + body).encode("utf-8")


def item_id(path):
    return zlib.crc32(path.encode("utf-8")) + 1


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FileService/1.0"

    def log_message(self, fmt, *args):
        pass

    # -- plumbing ---------------------------------------------------------------

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                line = self.rfile.readline()
                if not line:
                    return data, True
                size = int(line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return data, True
                data += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length), False

    def log_request_record(self, verb, query, body, chunked):
        record = {"method": verb, "path": self.path, "version": self.request_version,
                  "query": {k: v for k, v in query.items()},
                  "headers": [[k, v] for k, v in self.headers.items()],
                  "body_length": len(body), "body_md5": hashlib.md5(body).hexdigest(),
                  "chunked": chunked}
        with self.server.log_lock:
            with open(os.path.join(self.server.dir, "requests.log"), "a") as f:
                f.write(json.dumps(record, sort_keys=True) + "\n")

    def reply(self, status, body=b"", headers=(), content_type="text/xml; charset=utf-8"):
        if self.server.broken and status == 200 and content_type.startswith("text/xml"):
            body = b"<<not xml"
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def fail(self, status):
        self.reply(status, xml_answer("<Error><Code>%d</Code></Error>" % status))

    def store_path(self, item_path):
        root = os.path.realpath(self.server.store)
        path = os.path.realpath(os.path.join(root, item_path))
        if path != root and not path.startswith(root + os.sep):
            return None
        return path

    def authorized(self):
        value = self.headers.get("Authorization", "")
        scheme, _, token = value.partition(" ")
        return scheme == SCHEME and token in self.server.tokens

    # -- dispatch ---------------------------------------------------------------

    def handle_any(self, verb):
        parsed = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(parsed.query, keep_blank_values=True))
        body, chunked = (b"", False)
        if verb == "POST":
            body, chunked = self.read_body()
        self.log_request_record(verb, query, body, chunked)
        path = parsed.path
        if path.startswith("/test/"):
            self.route_test(verb, path[len("/test/"):], query, body)
            return
        calls = {
            ("GET", "/api/xml/AuthenticateUser"): self.call_authenticate,
            ("GET", "/api/xml/ListItems"): self.call_list,
            ("GET", "/Downstream/api/xml/GetItem"): self.call_get_item,
            ("GET", "/Downstream/api/xml/GetEncryptedItem"): self.call_get_encrypted,
            ("POST", "/Upstream/api/xml/CreateItem"): self.call_create,
        }
        call = calls.get((verb, path))
        if call is None:
            self.fail(404)
            return
        if call != self.call_authenticate and not self.authorized():
            self.fail(401)
            return
        call(query, body)

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

    # -- service calls ----------------------------------------------------------

    def call_authenticate(self, query, body):
        user = self.server.users.get(query.get("email"))
        if user is None or user[0] != query.get("userPassword"):
            self.fail(401)
            return
        head = xml_answer('<string xmlns="http://fms.invalid/">')
        tail = b"</string>"
        token = [escape(user[1])]
        if self.server.filler:
            size, filler = self.server.filler
            token = pad_between(token, size - len(head) - len(tail), filler, before=False)
        self.reply(200, head + "".join(token).encode("utf-8") + tail)

    def item_link(self, item_path, full):
        is_folder = os.path.isdir(full)
        size = 0 if is_folder else os.path.getsize(full)
        subdirs = sum(1 for e in os.scandir(full) if e.is_dir()) if is_folder else 0
        data_id = item_id(item_path)
        protected = item_path in self.server.passwords
        md5 = "" if is_folder else hashlib.md5(open(full, "rb").read()).hexdigest()
        return (
            "<ItemLink>"
            "<ItemID>%d</ItemID>"
            "<ItemDATA><ItemID>%d</ItemID><UserID>7</UserID><Name>%s</Name><Type>%s</Type>"
            "<Size>%d</Size><LastModified>%s</LastModified><ContentMD5>%s</ContentMD5></ItemDATA>"
            "<UserID>8</UserID><VirtualPath>%s</VirtualPath><AccessRights>All</AccessRights>"
            "<ExpirationDate></ExpirationDate><Attributes>None</Attributes>"
            "<RequiresPassword>%s</RequiresPassword><NumSubDirectories>%d</NumSubDirectories>"
            "</ItemLink>\r\n" % (
                data_id + 1000000, data_id, escape(os.path.basename(item_path)),
                "Folder" if is_folder else "File", size, STAMP, md5, escape(item_path),
                "true" if protected else "false", subdirs))

    def call_list(self, query, body):
        folder = query.get("path", "")
        full = self.store_path(folder)
        if full is None or not os.path.isdir(full):
            self.fail(404)
            return
        prefix = folder if folder.endswith("/") or folder == "" else folder + "/"
        links = []
        for dirpath, dirnames, filenames in os.walk(full):
            dirnames.sort()
            rel = os.path.relpath(dirpath, full)
            rel = "" if rel == "." else rel + "/"
            for name in dirnames + sorted(filenames):
                item = prefix + rel + name
                links.append(self.item_link(item, os.path.join(dirpath, name)))
            if query.get("recursive") != "true":
                break
        head = xml_answer("<ArrayOfItemLink>\r\n")
        tail = b"</ArrayOfItemLink>"
        if self.server.filler:
            size, filler = self.server.filler
            links = pad_between(links, size - len(head) - len(tail), filler)
        self.reply(200, head + "".join(links).encode("utf-8") + tail)

    def read_item(self, query):
        item = query.get("itemPath", "")
        full = self.store_path(item)
        if full is None or not os.path.isfile(full):
            self.fail(404)
            return None
        required = self.server.passwords.get(item)
        if required is not None and query.get("password") != required:
            self.fail(403)
            return None
        with open(full, "rb") as f:
            return f.read()

    def call_get_item(self, query, body):
        data = self.read_item(query)
        if data is not None:
            self.reply(200, data, content_type="application/octet-stream")

    def call_get_encrypted(self, query, body):
        data = self.read_item(query)
        if data is not None:
            self.reply(200, bytes(b ^ 0x5A for b in data), content_type="application/octet-stream")

    def call_create(self, query, body):
        item = query.get("dstPath", "")
        full = self.store_path(item)
        if not item or full is None or os.path.isdir(full):
            self.fail(400)
            return
        if os.path.exists(full) and query.get("overwrite") != "true":
            self.fail(409)
            return
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(body)
        if query.get("password"):
            self.server.passwords[item] = query["password"]
        self.reply(200, xml_answer("<string>%s</string>" % escape(item)))

    # -- test routes ------------------------------------------------------------

    def route_test(self, verb, rest, query, body):
        name, _, arg = rest.partition("/")
        if name == "doc":
            path = os.path.join(self.server.dir, "docs", os.path.basename(arg))
            if not os.path.isfile(path):
                self.fail(404)
                return
            with open(path, "rb") as f:
                self.reply(200, f.read())
        elif name == "status":
            self.fail(int(arg or "500"))
        elif name == "http10":
            body = xml_answer("<string>old</string>")
            self.wfile.write(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body))
            self.wfile.write(body)
            self.close_connection = True
        elif name == "redirect":
            self.reply(302, xml_answer("<string>moved</string>"), [("Location", "/test/doc/a")])
        elif name == "header":
            self.exact_header(int(query.get("size", "200")))
        elif name == "kvlength":
            body = xml_answer("<string>five</string>")
            self.send_response(200)
            self.send_header("x-kv-Content-Length", "77")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        elif name == "stall":
            seconds = float(query.get("seconds", "5"))
            if query.get("when") == "after":
                # The first byte of the body tells the client that the headers are through.
                self.send_response(200)
                self.send_header("Content-Length", "100")
                self.end_headers()
                self.wfile.write(b"<")
                self.wfile.flush()
            time.sleep(seconds)
            self.close_connection = True
        elif name == "big":
            self.big_answer(int(query.get("size", "-1")), query.get("announce") == "1")
        elif name == "upload" and verb == "POST":
            self.reply(200, xml_answer("<string>%d:%s</string>" % (len(body), hashlib.md5(body).hexdigest())))
        else:
            self.fail(404)

    def big_answer(self, size, announce):
        self.send_response(200)
        self.send_header("Content-Type", "text/xml; charset=utf-8")
        if announce:
            self.send_header("Content-Length", str(size))
        else:
            self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        self.close_connection = True
        head, tail = b"<a>", b"</a>"
        piece = b"x" * 65536
        left = size - len(head) - len(tail)
        try:
            self.send_piece(head, announce)
            while size < 0 or left > 0:
                take = piece if size < 0 else piece[:left]
                self.send_piece(take, announce)
                left -= len(take)
            self.send_piece(tail, announce)
            if not announce:
                self.wfile.write(b"0\r\n\r\n")
        except OSError:
            pass

    def send_piece(self, data, raw):
        self.wfile.write(data if raw else b"%x\r\n%s\r\n" % (len(data), data))

    def exact_header(self, size):
        # Padding lines stay below libcurl's limit for one header line.
        head = b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n"
        end = b"\r\n"
        remaining = size - len(head) - len(end)
        lines = []
        while remaining > 0:
            take = min(remaining, 60000)
            if take < len(b"X-Pad: \r\n"):
                self.fail(400)
                return
            if remaining - take and remaining - take < 20:
                take -= 20
            lines.append(b"X-Pad: " + b"p" * (take - len(b"X-Pad: \r\n")) + b"\r\n")
            remaining -= take
        if remaining < 0:
            self.fail(400)
            return
        self.wfile.write(head + b"".join(lines) + end)

def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--store", required=True)
    parser.add_argument("--user", action="append", default=[])
    parser.add_argument("--protect", action="append", default=[])
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--broken", action="store_true")
    parser.add_argument("--filler")
    args = parser.parse_args()

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.dir = args.dir
    server.store = args.store
    server.log_lock = threading.Lock()
    server.broken = args.broken
    server.filler = None
    if args.filler:
        size, filler = args.filler.split(":", 1)
        server.filler = (int(size), filler)
    server.users = {}
    server.tokens = set()
    for entry in args.user:
        email, password, token = entry.split(":", 2)
        server.users[email] = (password, token)
        server.tokens.add(token)
    server.passwords = dict(entry.split(":", 1) for entry in args.protect)
    if args.cert and args.key:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)

    os.makedirs(args.store, exist_ok=True)
    port_file = os.path.join(args.dir, "port")
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
