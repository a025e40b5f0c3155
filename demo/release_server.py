"""The local release server of the bundled release (standard library only).

Run: /usr/bin/python3 release_server.py --dir DIR --root RELEASE --cert C --key K
         [--port N] [--deployment deployment.cfg]
It speaks the release-server protocol over HTTPS on 127.0.0.1, built on the
scripted peer of the tests (tests/peers/httppeer.py), and writes its port to
DIR/port once it listens. Every request goes to DIR/requests.log (one JSON
line each, with the time it arrived) and the time its answer was sent to
DIR/sent.log; every accepted statistics record to DIR/statistics.log.

RELEASE holds the files as the launcher asks for them:
  connectiontest.html, NewAutoUpdateHelper.exe      under the root
  tavrin/deve/7za.exe                               the 7-Zip tool
  tavrin/deve/client/Pellant_<version>.exe          launchers
  tavrin/deve/client/Client_<version>.7z            full client archives
  tavrin/deve/client/Client_<v>_base_<old>.7z       delta from <old> to <v>
Scripts:
  /tavrin/deve/client/getlatestversion.php?startsWith=&endsWith=[&curVer=]
      the newest file name of that kind; a client query with curVer names
      the delta from curVer when one exists (client names come quoted)
  /tavrin/deve/client/downloadlatestpcpellant.php   the newest launcher
  /write.php?...                                     statistics, Basic auth
A file DIR/fail holding request paths (one per line) answers them with 404.

Files are streamed from disk, so the first byte goes out at once whatever
their size. Entity tags are not computed here: build_release.py stores each
file's tag beside it (.NAME.etag) when it builds the release; a file without
one, or whose tag was stored for other bytes (size or time differ), is served
without an ETag.
"""

import argparse
import base64
import json
import os
import signal
import ssl
import sys
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "peers"))
import build_release  # noqa: E402
import httppeer  # noqa: E402
import release_protocol as protocol  # noqa: E402

STATISTICS_USER = "mrpfhu_avcjn"
CHUNK = 1 << 20


class ReleaseHandler(httppeer.Handler):
    server_version = "ReleaseServer/1.0"

    def handle_any(self, verb):
        self.log_event({"method": verb, "path": self.path, "version": self.request_version,
                        "headers": [[k, v] for k, v in self.headers.items()], "time": time.time()})
        self.answer(verb)
        # When the answer's last byte went out, for the benchmark's timeline.
        line = json.dumps({"path": self.path, "time": time.time()}) + "\n"
        with self.server.log_lock:
            with open(os.path.join(self.server.folder, "sent.log"), "a") as f:
                f.write(line)

    def answer(self, verb):
        parsed = urllib.parse.urlsplit(self.path)
        path = urllib.parse.unquote(parsed.path)
        query = urllib.parse.parse_qs(parsed.query, keep_blank_values=True)
        head = verb == "HEAD"
        if verb not in ("GET", "HEAD"):
            self.reply(405, b"", head)
            return
        if path in self.failing_paths():
            self.reply(404, b"not found\n", head)
            return
        if path == protocol.VERSION_SCRIPT:
            self.latest_version(parsed.query, head)
        elif path == protocol.LAUNCHER_SCRIPT:
            newest = protocol.newest_release(
                self.server.web_root, protocol.LAUNCHER_PREFIX, protocol.LAUNCHER_SUFFIX)
            if newest is None:
                self.reply(404, b"no launcher\n", head)
            else:
                self.route_files(protocol.release_path(newest).lstrip("/"), query, head)
        elif path == protocol.STATISTICS_SCRIPT:
            self.statistics(parsed.query, head)
        else:
            self.route_files(path.lstrip("/"), query, head)

    def route_files(self, rest, query, head):
        root = os.path.realpath(self.server.web_root or ".")
        path = os.path.realpath(os.path.join(root, rest))
        if not path.startswith(root + os.sep) or not os.path.isfile(path):
            self.reply(404, b"not found\n", head)
            return
        try:
            f = open(path, "rb")
        except OSError:
            self.reply(404, b"not found\n", head)
            return
        with f:
            info = os.fstat(f.fileno())
            size = info.st_size
            etag = stored_etag(path, info)
            tag_header = [("ETag", etag)] if etag else []
            if etag and self.headers.get("If-None-Match", "").strip() == etag:
                self.send_response(304)
                self.send_header("ETag", etag)
                self.end_headers()
                return
            status, start, end = 200, 0, size - 1
            wanted = parse_range(self.headers.get("Range"), size)
            if wanted == "unsatisfiable":
                self.reply(416, b"", head, [("Content-Range", "bytes */%d" % size)])
                return
            headers = list(tag_header)
            if wanted:
                status, (start, end) = 206, wanted
                headers.append(("Content-Range", "bytes %d-%d/%d" % (start, end, size)))
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Length", str(end - start + 1))
            self.end_headers()
            if head:
                return
            f.seek(start)
            left = end - start + 1
            while left > 0:
                piece = f.read(min(CHUNK, left))
                if not piece:
                    # The file shrank under us: the length sent no longer holds.
                    self.close_connection = True
                    return
                self.wfile.write(piece)
                left -= len(piece)

    def failing_paths(self):
        try:
            with open(os.path.join(self.server.folder, "fail")) as f:
                return {line.strip() for line in f if line.strip()}
        except OSError:
            return set()

    def latest_version(self, raw_query, head):
        prefix, suffix, current = protocol.version_query(raw_query)
        answer = protocol.offered_name(self.server.web_root, prefix, suffix, current)
        if answer is None:
            self.reply(404, b"nothing released\n", head)
            return
        self.reply(200, answer.encode(), head, [("Cache-Control", "no-cache")])

    def statistics(self, raw_query, head):
        # Read per request, so that the file may be written once the port is known.
        password = read_deployment_value(self.server.deployment, "StatisticsPassword")
        expected = "Basic " + base64.b64encode(("%s:%s" % (STATISTICS_USER, password)).encode()).decode()
        if not password or self.headers.get("Authorization") != expected:
            self.reply(401, b"denied\n", head, [("WWW-Authenticate", 'Basic realm="statistics"')])
            return
        record = {k: v[0] for k, v in urllib.parse.parse_qs(raw_query, keep_blank_values=True).items()}
        record["_query"] = raw_query
        with self.server.log_lock:
            with open(os.path.join(self.server.folder, "statistics.log"), "a") as f:
                f.write(json.dumps(record) + "\n")
        self.reply(200, b"OK", head)


def stored_etag(path, info):
    """The tag stored beside path, when it was stored for these bytes."""
    try:
        with open(build_release.etag_path(path)) as f:
            record = json.load(f)
    except (OSError, ValueError):
        return None
    if not isinstance(record, dict):
        return None
    if record.get("size") != info.st_size or record.get("mtime_ns") != info.st_mtime_ns:
        return None
    etag = record.get("etag")
    return etag if isinstance(etag, str) and etag else None


def parse_range(value, size):
    """(first, last) of a single byte range, "unsatisfiable", or None to send the whole file."""
    if not value or not value.startswith("bytes=") or "," in value:
        return None
    first, sep, last = value[6:].strip().partition("-")
    try:
        if not sep:
            return None
        if first == "":
            count = int(last)
            if count <= 0:
                return "unsatisfiable"
            return (max(0, size - count), size - 1)
        start = int(first)
        end = int(last) if last else size - 1
    except ValueError:
        return None
    if start >= size:
        return "unsatisfiable"
    if start < 0 or end < start:
        return None
    return (start, min(end, size - 1))


def read_deployment_value(path, key):
    try:
        with open(path) as f:
            for line in f:
                name, sep, value = line.partition("=")
                if sep and name.strip().lower() == key.lower():
                    return value.strip()
    except OSError:
        pass
    return ""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--deployment", default="")
    args = parser.parse_args()

    server = httppeer.Server(("127.0.0.1", args.port), ReleaseHandler)
    server.web_root = os.path.realpath(args.root)
    server.folder = args.dir
    server.log_path = os.path.join(args.dir, "requests.log")
    server.log_lock = threading.Lock()
    server.tls = True
    server.s3 = None
    server.deployment = args.deployment
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)

    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    httppeer.write_port_file(os.path.join(args.dir, "port"), server.server_address[1])
    server.serve_forever()


if __name__ == "__main__":
    main()
