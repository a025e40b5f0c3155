"""A SOCKS5 proxy for the tests (standard library only): CONNECT to hosts on loopback.

Run: /usr/bin/python3 socks_proxy.py --dir DIR [--user U --password P]
It binds 127.0.0.1 on a free port and, once listening, writes the port to DIR/port.
With --user and --password it asks for those credentials (username/password
authentication), else for none. Each CONNECT is appended to DIR/requests.log as
one JSON line: the target as the client sent it ("name" for a host name the
proxy resolves, "ipv4" or "ipv6" for an address) and the user it gave.
Targets that do not resolve to a loopback address are refused.
"""

import argparse
import ipaddress
import json
import os
import select
import socket
import struct
import threading

NO_AUTH, USER_PASSWORD, NO_METHOD = 0, 2, 0xFF
ATYP_IPV4, ATYP_NAME, ATYP_IPV6 = 1, 3, 4
CONNECT = 1
SUCCEEDED, FAILURE, NOT_ALLOWED, HOST_UNREACHABLE, COMMAND_NOT_SUPPORTED = 0, 1, 2, 4, 7


def read_exactly(conn, n):
    data = b""
    while len(data) < n:
        piece = conn.recv(n - len(data))
        if not piece:
            raise ConnectionError("closed")
        data += piece
    return data


def reply(conn, code):
    conn.sendall(struct.pack("!BBBB4sH", 5, code, 0, ATYP_IPV4, b"\0\0\0\0", 0))


def relay(a, b):
    sockets = [a, b]
    while True:
        readable, _, _ = select.select(sockets, [], [])
        for s in readable:
            data = s.recv(65536)
            if not data:
                return
            (b if s is a else a).sendall(data)


class Proxy:
    def __init__(self, folder, user, password):
        self.folder = folder
        self.user = user
        self.password = password
        self.lock = threading.Lock()

    def log(self, record):
        with self.lock:
            with open(os.path.join(self.folder, "requests.log"), "a") as f:
                f.write(json.dumps(record) + "\n")

    def authenticate(self, conn):
        count = read_exactly(conn, 2)[1]
        methods = read_exactly(conn, count)
        wanted = USER_PASSWORD if self.user is not None else NO_AUTH
        if wanted not in methods:
            conn.sendall(bytes([5, NO_METHOD]))
            return None
        conn.sendall(bytes([5, wanted]))
        if wanted == NO_AUTH:
            return ""
        read_exactly(conn, 1)
        user = read_exactly(conn, read_exactly(conn, 1)[0]).decode("utf-8", "replace")
        password = read_exactly(conn, read_exactly(conn, 1)[0]).decode("utf-8", "replace")
        good = user == self.user and password == self.password
        conn.sendall(bytes([1, 0 if good else 1]))
        return user if good else None

    def serve(self, conn):
        with conn:
            try:
                user = self.authenticate(conn)
                if user is None:
                    return
                _, command, _, atyp = read_exactly(conn, 4)
                if atyp == ATYP_IPV4:
                    kind, host = "ipv4", socket.inet_ntop(socket.AF_INET, read_exactly(conn, 4))
                elif atyp == ATYP_IPV6:
                    kind, host = "ipv6", socket.inet_ntop(socket.AF_INET6, read_exactly(conn, 16))
                elif atyp == ATYP_NAME:
                    kind, host = "name", read_exactly(conn, read_exactly(conn, 1)[0]).decode("ascii", "replace")
                else:
                    reply(conn, FAILURE)
                    return
                port = struct.unpack("!H", read_exactly(conn, 2))[0]
                self.log({"target": kind, "host": host, "port": port, "user": user})
                if command != CONNECT:
                    reply(conn, COMMAND_NOT_SUPPORTED)
                    return
                try:
                    infos = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM)
                except OSError:
                    reply(conn, HOST_UNREACHABLE)
                    return
                target = next((i for i in infos if ipaddress.ip_address(i[4][0]).is_loopback), None)
                if target is None:
                    reply(conn, NOT_ALLOWED)
                    return
                try:
                    upstream = socket.create_connection(target[4][:2], timeout=10)
                except OSError:
                    reply(conn, HOST_UNREACHABLE)
                    return
                with upstream:
                    upstream.settimeout(None)
                    reply(conn, SUCCEEDED)
                    relay(conn, upstream)
            except (ConnectionError, OSError):
                pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--user")
    parser.add_argument("--password")
    args = parser.parse_args()
    proxy = Proxy(args.dir, args.user, args.password)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    with open(os.path.join(args.dir, "port.tmp"), "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.replace(os.path.join(args.dir, "port.tmp"), os.path.join(args.dir, "port"))
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=proxy.serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
