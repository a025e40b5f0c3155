#!/usr/bin/python3
"""Builds the bundled release that the local release server serves.

  build_release.py release --build BUILD --out OUT [--port PORT]
      Everything below OUT: a demo CA and TLS certificate for 127.0.0.1, a
      code-signing root and signer, the archive signing key, the signed demo
      client in two versions as full and delta archives, the signed 7-Zip
      tool, the newest launcher (signed) and an older copy of it to start
      with, and, with --port, the launcher's deployment file.
  build_release.py deployment --out OUT --port PORT
      (Re)writes OUT/launcher/deployment.cfg for a server on that port.
  build_release.py tag FILE...
      Stores each file's entity tag beside it (.NAME.etag), as the release
      server sends it; the release command tags everything it puts in www.
  build_release.py archive --source DIR --out FILE --secrets OUT/secrets.json --key KEY
  build_release.py delta --old DIR --new DIR --out FILE --secrets ... --key KEY
      One signed full archive of DIR's content, or one signed delta archive
      of xdelta3 patches that rebuild NEW from OLD.

Layout of OUT:
  www/                      the release server's root
  archives/                 every client archive built (www holds a choice)
  client-<version>/         the client folders the archives were made of
  launcher/                 Pellant (older version), deployment.cfg,
                            cacert.pem, archive-key.pem, codesign-root.pem
  tls/, codesign/, keys/    certificates and keys; secrets.json
Tools: openssl, 7zz, xdelta3 (Debian's); no shell is used.
"""

import argparse
import hashlib
import json
import os
import secrets
import shutil
import string
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
STAMP_VERSION = os.path.join(HERE, "..", "tests", "peers", "stamp-version.py")
SEVEN_ZIP = "/usr/bin/7zz"
XDELTA3 = "/usr/bin/xdelta3"
OPENSSL = "/usr/bin/openssl"

CLIENT_VERSIONS = ["2026.01.10.1000", "2026.02.20.2000"]
OLD_LAUNCHER_VERSION = "2026.01.01.1"
SIGNATURE_MAGIC = b"KVCODSIG"


def run(argv, stdin=None, cwd=None):
    result = subprocess.run(argv, input=stdin, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if result.returncode != 0:
        sys.stderr.write(result.stdout.decode(errors="replace") + result.stderr.decode(errors="replace"))
        raise SystemExit("failed: " + " ".join(argv[:3]))
    return result.stdout


def write(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)
    os.chmod(path, mode)


def random_text(length):
    alphabet = string.ascii_letters + string.digits
    return "".join(secrets.choice(alphabet) for _ in range(length))


# Certificates ---------------------------------------------------------------

def make_ca(folder, name, common_name):
    os.makedirs(folder, exist_ok=True)
    key, cert = os.path.join(folder, name + ".key"), os.path.join(folder, name + ".pem")
    run([OPENSSL, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
         "-days", "3650", "-subj", "/CN=" + common_name,
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    return cert, key


def issue(folder, name, common_name, ca_cert, ca_key, extensions):
    key, cert = os.path.join(folder, name + ".key"), os.path.join(folder, name + ".pem")
    csr, ext = os.path.join(folder, name + ".csr"), os.path.join(folder, name + ".ext")
    write(ext, extensions)
    run([OPENSSL, "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
         "-subj", "/CN=" + common_name])
    run([OPENSSL, "x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key, "-CAcreateserial",
         "-out", cert, "-days", "3650", "-extfile", ext])
    return cert, key


def sign_executable(path, cert, key):
    """Appends a detached CMS signature, its length and the magic."""
    with tempfile.TemporaryDirectory() as work:
        signature = os.path.join(work, "sig")
        run([OPENSSL, "cms", "-sign", "-binary", "-outform", "DER", "-md", "sha256", "-in", path,
             "-signer", cert, "-inkey", key, "-out", signature])
        with open(signature, "rb") as f:
            data = f.read()
    with open(path, "ab") as f:
        f.write(data + struct.pack("<I", len(data)) + SIGNATURE_MAGIC)


# Archives -------------------------------------------------------------------

def sign_archive(path, private_key):
    """The archive's bytes, an RSA SHA-256 signature, its length (4 bytes LE)."""
    signature = run([OPENSSL, "dgst", "-sha256", "-sign", private_key, path])
    with open(path, "ab") as f:
        f.write(signature + struct.pack("<I", len(signature)))


def pack(folder, out, password, private_key):
    if os.path.exists(out):
        os.remove(out)
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    entries = sorted(os.listdir(folder))
    # The password goes in on standard input (entered and repeated), never on the command line.
    run([SEVEN_ZIP, "a", "-t7z", "-mhe=on", "-p", os.path.abspath(out)] + entries,
        stdin=(password + "\n" + password + "\n").encode(), cwd=folder)
    sign_archive(out, private_key)


def files_below(folder):
    found = []
    for root, _, names in os.walk(folder):
        for name in names:
            found.append(os.path.relpath(os.path.join(root, name), folder))
    return sorted(found)


def make_delta(old, new, out, password, private_key):
    with tempfile.TemporaryDirectory() as work:
        patches = os.path.join(work, "patches")
        os.makedirs(patches)
        for name in files_below(new):
            target = os.path.join(patches, name)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            source = os.path.join(old, name)
            if os.path.isfile(source):
                run([XDELTA3, "-e", "-f", "-s", source, os.path.join(new, name), target])
            else:
                run([XDELTA3, "-e", "-f", os.path.join(new, name), target])
        pack(patches, out, password, private_key)


# Entity tags ----------------------------------------------------------------

def etag_path(path):
    """Where the tag of path is stored: beside it, hidden, so that no listing of
    the release's files by name sees it."""
    folder, name = os.path.split(path)
    return os.path.join(folder, "." + name + ".etag")


def store_etag(path):
    """Hashes path once and stores its tag with the size and time it belongs to,
    so that the server never hashes per request and never sends a stale tag."""
    digest = hashlib.md5()
    with open(path, "rb") as f:
        for piece in iter(lambda: f.read(1 << 20), b""):
            digest.update(piece)
        info = os.fstat(f.fileno())
    record = {"etag": '"%s"' % digest.hexdigest(), "size": info.st_size, "mtime_ns": info.st_mtime_ns}
    with open(etag_path(path), "w") as f:
        json.dump(record, f)


def tag_tree(folder):
    for name in files_below(folder):
        if not os.path.basename(name).startswith("."):
            store_etag(os.path.join(folder, name))


# The release ----------------------------------------------------------------

def build_version(build):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith("CMAKE_PROJECT_VERSION:"):
                return line.split("=", 1)[1].strip()
    raise SystemExit("no project version in " + build)


def make_client(out, version, index, client_exe):
    folder = os.path.join(out, "client-" + version)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    shutil.copy2(client_exe, os.path.join(folder, "Tavrin.exe"))
    write(os.path.join(folder, "version-info.txt"), "Demo client %s\n" % version)
    # Data that changes a little between the versions, so that the delta is small.
    body = "".join("line %d of the demo level data\n" % i for i in range(2000))
    write(os.path.join(folder, "Data", "level.dat"), body + ("changed in %s\n" % version if index else ""))
    if index == 0:
        write(os.path.join(folder, "Data", "only-in-first.txt"), "dropped by the update\n")
    else:
        write(os.path.join(folder, "Data", "Media", "added.txt"), "new in %s\n" % version)
    return folder


def load_secrets(path):
    with open(path) as f:
        return json.load(f)


def write_deployment(out, port):
    values = load_secrets(os.path.join(out, "secrets.json"))
    host = "127.0.0.1:%d" % port
    lines = [
        ("ReleaseHost", host), ("CdnHost1", host), ("CdnHost2", host), ("PortalHost", host),
        ("StatisticsHost", host), ("StatisticsPassword", values["StatisticsPassword"]),
        ("ProductWebHost", host), ("MakerWebHost", host), ("SupportEmail", "support@demo.invalid"),
        ("ArchivePassword", values["ArchivePassword"]),
        ("ArchiveVerificationKeyFile", "archive-key.pem"), ("CodeSigningRoots", "codesign-root.pem"),
    ]
    for i in range(5):
        lines.append(("CredentialKey%d" % (i + 1), values["CredentialKeys"][i]))
        lines.append(("CredentialIV%d" % (i + 1), values["CredentialIVs"][i]))
    path = os.path.join(out, "launcher", "deployment.cfg")
    write(path, "".join("%s = %s\n" % pair for pair in lines), 0o600)
    return path


def release(args):
    out = os.path.abspath(args.out)
    build = os.path.abspath(args.build)
    launcher_exe = os.path.join(build, "Pellant")
    client_exe = os.path.join(build, "demo", "DemoClient")
    for path in (launcher_exe, client_exe, SEVEN_ZIP, XDELTA3, OPENSSL):
        if not os.path.isfile(path):
            raise SystemExit("missing " + path)
    os.makedirs(out, exist_ok=True)
    for name in ("www", "archives", "launcher"):
        shutil.rmtree(os.path.join(out, name), ignore_errors=True)

    values = {"ArchivePassword": random_text(20), "StatisticsPassword": random_text(16),
              "CredentialKeys": [random_text(16) for _ in range(5)],
              "CredentialIVs": [random_text(16) for _ in range(5)]}
    write(os.path.join(out, "secrets.json"), json.dumps(values, indent=1), 0o600)

    tls = os.path.join(out, "tls")
    ca_cert, ca_key = make_ca(tls, "ca", "Pellant Demo CA")
    issue(tls, "server", "127.0.0.1", ca_cert, ca_key,
          "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
          "extendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n")
    codesign = os.path.join(out, "codesign")
    root_cert, root_key = make_ca(codesign, "root", "Pellant Demo Code Signing Root")
    signer_cert, signer_key = issue(codesign, "signer", "Korvan Demo Signer", root_cert, root_key,
                                    "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                                    "extendedKeyUsage=critical,codeSigning\n")
    keys = os.path.join(out, "keys")
    os.makedirs(keys, exist_ok=True)
    archive_private = os.path.join(keys, "archive-private.pem")
    run([OPENSSL, "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", archive_private])
    archive_public = os.path.join(keys, "archive-key.pem")
    run([OPENSSL, "pkey", "-in", archive_private, "-pubout", "-out", archive_public])

    www = os.path.join(out, "www")
    client_www = os.path.join(www, "tavrin", "deve", "client")
    os.makedirs(client_www)
    write(os.path.join(www, "connectiontest.html"), "<html><body>OK</body></html>\n")

    signed_client = os.path.join(out, "keys", "Tavrin.exe")
    shutil.copy2(client_exe, signed_client)
    sign_executable(signed_client, signer_cert, signer_key)
    seven_zip = os.path.join(www, "tavrin", "deve", "7za.exe")
    shutil.copy2(SEVEN_ZIP, seven_zip)
    sign_executable(seven_zip, signer_cert, signer_key)

    folders = [make_client(out, v, i, signed_client) for i, v in enumerate(CLIENT_VERSIONS)]
    archives = os.path.join(out, "archives")
    password = values["ArchivePassword"]
    for version, folder in zip(CLIENT_VERSIONS, folders):
        pack(folder, os.path.join(archives, "Client_%s.7z" % version), password, archive_private)
    delta = "Client_%s_base_%s.7z" % (CLIENT_VERSIONS[1], CLIENT_VERSIONS[0])
    make_delta(folders[0], folders[1], os.path.join(archives, delta), password, archive_private)
    # The server offers the newest client, full and as a delta from the first.
    for name in ("Client_%s.7z" % CLIENT_VERSIONS[1], delta):
        shutil.copy2(os.path.join(archives, name), client_www)

    version = build_version(build)
    newest = os.path.join(client_www, "Pellant_%s.exe" % version)
    shutil.copy2(launcher_exe, newest)
    sign_executable(newest, signer_cert, signer_key)
    launcher = os.path.join(out, "launcher")
    os.makedirs(launcher)
    installed = os.path.join(launcher, "Pellant")
    shutil.copy2(launcher_exe, installed)
    run([sys.executable, STAMP_VERSION, installed, OLD_LAUNCHER_VERSION])
    sign_executable(installed, signer_cert, signer_key)
    shutil.copy2(ca_cert, os.path.join(launcher, "cacert.pem"))
    shutil.copy2(archive_public, os.path.join(launcher, "archive-key.pem"))
    shutil.copy2(root_cert, os.path.join(launcher, "codesign-root.pem"))
    tag_tree(www)
    if args.port:
        write_deployment(out, args.port)
    print("release built in " + out)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("release")
    p.add_argument("--build", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--port", type=int, default=0)
    p = sub.add_parser("deployment")
    p.add_argument("--out", required=True)
    p.add_argument("--port", type=int, required=True)
    p = sub.add_parser("tag")
    p.add_argument("files", nargs="+")
    for name in ("archive", "delta"):
        p = sub.add_parser(name)
        if name == "archive":
            p.add_argument("--source", required=True)
        else:
            p.add_argument("--old", required=True)
            p.add_argument("--new", required=True)
        p.add_argument("--out", required=True)
        p.add_argument("--secrets", required=True)
        p.add_argument("--key", required=True)
    args = parser.parse_args()
    if args.command == "release":
        release(args)
    elif args.command == "deployment":
        print(write_deployment(os.path.abspath(args.out), args.port))
    elif args.command == "tag":
        for path in args.files:
            store_etag(path)
    elif args.command == "archive":
        pack(args.source, args.out, load_secrets(args.secrets)["ArchivePassword"], args.key)
    else:
        make_delta(args.old, args.new, args.out, load_secrets(args.secrets)["ArchivePassword"], args.key)


if __name__ == "__main__":
    main()
