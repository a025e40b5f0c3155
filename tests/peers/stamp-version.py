#!/usr/bin/python3
"""Stamps another file version into a copy of the launcher (before it is signed).

usage: stamp-version.py FILE A.B.C.D [--bad-signature]
The version record is 16 marker bytes, the signature 0xFEEF04BD and the two
version words, all little endian.
"""
import struct
import sys

MARKER = b"KVFILEVERSION01\0"
SIGNATURE = 0xFEEF04BD


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    path, version = sys.argv[1], sys.argv[2]
    parts = [int(p) for p in version.split(".")]
    parts += [0] * (4 - len(parts))
    if len(parts) != 4 or any(p < 0 or p > 0xFFFF for p in parts):
        print("bad version: " + version, file=sys.stderr)
        return 2
    with open(path, "r+b") as f:
        data = f.read()
        at = data.find(MARKER)
        if at < 0 or struct.unpack_from("<I", data, at + 16)[0] != SIGNATURE:
            print("no version record in " + path, file=sys.stderr)
            return 1
        signature = SIGNATURE ^ 1 if "--bad-signature" in sys.argv[3:] else SIGNATURE
        f.seek(at + 16)
        f.write(struct.pack("<III", signature, parts[0] << 16 | parts[1], parts[2] << 16 | parts[3]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
