"""An S3-compatible object store for tests, checking signature version 2.

The signature check follows the published algorithm:
  StringToSign = Verb \n Content-MD5 \n Content-Type \n Date \n
                 CanonicalizedAmzHeaders CanonicalizedResource
with an empty Date line when x-amz-date is sent, and the HMAC-SHA1 of it
keyed with the secret key, in Base64, sent as "Authorization: AWS id:sig".
Only the virtual-hosted form is served: the bucket is the first label of
the Host header. Objects live in files below <root>/<bucket>/.

A bucket given a region is served at its regional endpoint
(bucket.s3.<region><marker>...); a request that reaches it through the
global endpoint (bucket.s3<marker>...) gets the service's 307
TemporaryRedirect to the same path there, before any signature check.
An endless bucket answers its listing with keys that never end. A dense
bucket answers its listing padded with a filler text, repeated between
and around its entries, to a given size in bytes.
"""

import base64
import email.utils
import hashlib
import hmac
import os
import time
import urllib.parse
from xml.sax.saxutils import escape

from padding import pad_between

# Query parameters that are part of the canonical resource.
SUB_RESOURCES = sorted([
    "acl", "cors", "delete", "lifecycle", "location", "logging",
    "notification", "partNumber", "policy", "requestPayment", "restore",
    "response-cache-control", "response-content-disposition",
    "response-content-encoding", "response-content-language",
    "response-content-type", "response-expires", "tagging", "torrent",
    "uploadId", "uploads", "versionId", "versioning", "versions", "website",
])

MAX_SKEW_SECONDS = 15 * 60


def canonical_amz_headers(headers):
    """headers: list of (name, value) pairs as received."""
    merged = {}
    for name, value in headers:
        lower = name.lower()
        if not lower.startswith("x-amz-"):
            continue
        value = " ".join(value.strip().split())
        merged.setdefault(lower, []).append(value)
    return "".join("%s:%s\n" % (n, ",".join(merged[n])) for n in sorted(merged))


def canonical_resource(bucket, raw_path, raw_query):
    resource = ""
    if bucket:
        resource = "/" + bucket
    resource += raw_path if raw_path else "/"
    subs = []
    for part in raw_query.split("&") if raw_query else []:
        name, sep, value = part.partition("=")
        if name in SUB_RESOURCES:
            subs.append((name, urllib.parse.unquote(value) if sep else None))
    if subs:
        subs.sort(key=lambda s: s[0])
        resource += "?" + "&".join(n if v is None else "%s=%s" % (n, v) for n, v in subs)
    return resource


def string_to_sign(verb, headers, bucket, raw_path, raw_query):
    def first(name):
        for n, v in headers:
            if n.lower() == name:
                return v.strip()
        return ""
    has_amz_date = any(n.lower() == "x-amz-date" for n, _ in headers)
    date = "" if has_amz_date else first("date")
    return "%s\n%s\n%s\n%s\n%s%s" % (
        verb, first("content-md5"), first("content-type"), date,
        canonical_amz_headers(headers),
        canonical_resource(bucket, raw_path, raw_query))


def signature(secret, text):
    digest = hmac.new(secret.encode(), text.encode(), hashlib.sha1).digest()
    return base64.b64encode(digest).decode()


def self_test():
    """Checks the signer against the examples published with the algorithm."""
    secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"
    cases = [
        ("GET", [("Date", "Tue, 27 Mar 2007 19:36:42 +0000")],
         "johnsmith", "/photos/puppy.jpg", "", "bWq2s1WEIj+Ydj0vQ697zp+IXMU="),
        ("PUT", [("Content-Type", "image/jpeg"), ("Content-Length", "94328"),
                 ("Date", "Tue, 27 Mar 2007 21:15:45 +0000")],
         "johnsmith", "/photos/puppy.jpg", "", "MyyxeRY7whkBe+bq8fHCL/2kKUg="),
        ("GET", [("Date", "Tue, 27 Mar 2007 19:42:41 +0000")],
         "johnsmith", "/", "prefix=photos&max-keys=50&marker=puppy",
         "htDYFYduRNen8P9ZfE/s9SuKy0U="),
        ("DELETE", [("Date", "Tue, 27 Mar 2007 21:20:27 +0000"),
                    ("x-amz-date", "Tue, 27 Mar 2007 21:20:26 +0000")],
         "johnsmith", "/photos/puppy.jpg", "", "R4dJ53KECjStyBO5iTBJZ4XVOaI="),
        ("PUT", [("Date", "Tue, 27 Mar 2007 21:06:08 +0000"),
                 ("x-amz-acl", "public-read"),
                 ("content-type", "application/x-download"),
                 ("Content-MD5", "4gJE4saaMU4BqNR0kLY+lw=="),
                 ("X-Amz-Meta-ReviewedBy", "joe@johnsmith.net"),
                 ("X-Amz-Meta-ReviewedBy", "jane@johnsmith.net"),
                 ("X-Amz-Meta-FileChecksum", "0x02661779"),
                 ("X-Amz-Meta-ChecksumAlgorithm", "crc32")],
         "static.johnsmith.net", "/db-backup.dat.gz", "", "ilyl83RwaSoYIEdixDQcA4OnAnc="),
        ("GET", [("Date", "Wed, 28 Mar 2007 01:29:59 +0000")],
         "", "/", "", "qGdzdERIC03wnaRNKh6OqZehG9s="),
        ("GET", [("Date", "Wed, 28 Mar 2007 01:49:49 +0000")],
         "", "/dictionary/fran%C3%A7ais/pr%c3%a9f%c3%a8re", "",
         "DNEZGsoieTZ92F3bUfSPQcbGmlM="),
    ]
    failures = 0
    for verb, headers, bucket, path, query, expected in cases:
        got = signature(secret, string_to_sign(verb, headers, bucket, path, query))
        if got != expected:
            failures += 1
            print("mismatch for %s %s: %s != %s" % (verb, path, got, expected))
    return failures == 0


def parse_http_date(text):
    try:
        return email.utils.parsedate_to_datetime(text).timestamp()
    except (TypeError, ValueError, IndexError, OverflowError):
        return None


class S3Store:
    def __init__(self, root, credentials, marker, regions=None, endless=(), dense=None):
        self.root = root
        self.credentials = credentials  # access key id -> secret
        self.marker = marker
        self.regions = regions or {}  # bucket -> region
        self.endless = set(endless)
        self.dense = dense or {}  # bucket -> (size, filler)

    def bucket_of(self, host):
        host = (host or "").split(":")[0]
        if self.marker not in host:
            return None
        return host.split(".")[0]

    def error(self, handler, status, code, message, head=False):
        body = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>%s</Code>"
                "<Message>%s</Message></Error>" % (code, escape(message))).encode()
        handler.send_response(status)
        handler.send_header("Content-Type", "application/xml")
        handler.send_header("Content-Length", str(len(body)))
        handler.end_headers()
        if not head:
            handler.wfile.write(body)

    def authorize(self, handler, verb, bucket, raw_path, raw_query):
        """Returns None when the request may go on, else sends the error."""
        head = verb == "HEAD"
        auth = handler.headers.get("Authorization")
        if not auth:
            self.error(handler, 403, "AccessDenied", "Anonymous access is forbidden", head)
            return False
        if not auth.startswith("AWS ") or ":" not in auth:
            self.error(handler, 400, "InvalidArgument", "Unsupported Authorization Type", head)
            return False
        key_id, _, sent = auth[4:].rpartition(":")
        secret = self.credentials.get(key_id)
        if secret is None:
            self.error(handler, 403, "InvalidAccessKeyId", "Unknown access key", head)
            return False
        date_text = handler.headers.get("x-amz-date") or handler.headers.get("Date")
        stamp = parse_http_date(date_text) if date_text else None
        if stamp is None:
            self.error(handler, 403, "AccessDenied", "AWS authentication requires a valid Date or x-amz-date header", head)
            return False
        if abs(time.time() - stamp) > MAX_SKEW_SECONDS:
            self.error(handler, 403, "RequestTimeTooSkewed", "The difference between the request time and the current time is too large.", head)
            return False
        text = string_to_sign(verb, list(handler.headers.items()), bucket, raw_path, raw_query)
        if not hmac.compare_digest(signature(secret, text), sent):
            handler.log_event({"s3": "SignatureDoesNotMatch", "stringToSign": text})
            self.error(handler, 403, "SignatureDoesNotMatch", "The request signature we calculated does not match the signature you provided.", head)
            return False
        return True

    def object_path(self, bucket, key):
        base = os.path.realpath(os.path.join(self.root, bucket))
        path = os.path.realpath(os.path.join(base, key))
        if not path.startswith(base + os.sep):
            return None
        return path

    def regional_redirect(self, handler, bucket, host, head):
        """Sends the 307 to the bucket's regional endpoint; False when host is not the
        bucket's global endpoint."""
        region = self.regions.get(bucket)
        endpoint = host[len(bucket or "") + 1:]
        if region is None or not endpoint.startswith("s3" + self.marker):
            return False
        regional = "%s.s3.%s%s" % (bucket, region, endpoint[2:])
        scheme = "https" if handler.server.tls else "http"
        body = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>TemporaryRedirect</Code>"
                "<Message>Please re-send this request to the specified temporary endpoint. Continue to use "
                "the original request endpoint for future requests.</Message><Bucket>%s</Bucket>"
                "<Endpoint>%s</Endpoint></Error>" % (escape(bucket), escape(regional.split(":")[0]))).encode()
        handler.send_response(307)
        handler.send_header("Location", "%s://%s%s" % (scheme, regional, handler.path))
        handler.send_header("Content-Type", "application/xml")
        handler.send_header("Content-Length", str(len(body)))
        handler.end_headers()
        if not head:
            handler.wfile.write(body)
        return True

    def handle(self, handler, verb, host):
        bucket = self.bucket_of(host)
        parsed = urllib.parse.urlsplit(handler.path)
        raw_path, raw_query = parsed.path, parsed.query
        if self.regional_redirect(handler, bucket, host, verb == "HEAD"):
            return
        if not self.authorize(handler, verb, bucket, raw_path, raw_query):
            return
        head = verb == "HEAD"
        key = urllib.parse.unquote(raw_path.lstrip("/"))
        if verb in ("GET", "HEAD") and key == "":
            self.list_bucket(handler, bucket, urllib.parse.parse_qs(raw_query), head)
            return
        path = self.object_path(bucket, key)
        if path is None:
            self.error(handler, 400, "InvalidURI", "Bad key", head)
            return
        if verb in ("GET", "HEAD"):
            if not os.path.isfile(path):
                self.error(handler, 404, "NoSuchKey", "The key does not exist.", head)
                return
            with open(path, "rb") as f:
                data = f.read()
            etag = hashlib.md5(data).hexdigest()
            wanted = handler.headers.get("If-None-Match")
            if wanted is not None and wanted.strip().strip('"') == etag:
                handler.send_response(304)
                handler.send_header("ETag", '"%s"' % etag)
                handler.end_headers()
                return
            handler.send_response(200)
            handler.send_header("ETag", '"%s"' % etag)
            handler.send_header("Content-Type", "binary/octet-stream")
            handler.send_header("Content-Length", str(len(data)))
            handler.end_headers()
            if not head:
                handler.wfile.write(data)
            return
        if verb == "PUT":
            data = handler.read_body()
            if data is None:
                self.error(handler, 411, "MissingContentLength", "You must provide the Content-Length HTTP header.")
                return
            md5 = handler.headers.get("Content-MD5")
            if md5 and base64.b64encode(hashlib.md5(data).digest()).decode() != md5.strip():
                self.error(handler, 400, "BadDigest", "The Content-MD5 you sent did not match what we received.")
                return
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
            handler.send_response(200)
            handler.send_header("ETag", '"%s"' % hashlib.md5(data).hexdigest())
            handler.send_header("Content-Length", "0")
            handler.end_headers()
            return
        handler.read_body()
        self.error(handler, 405, "MethodNotAllowed", "The method is not allowed against this resource.", head)

    def endless_listing(self, handler, head):
        handler.send_response(200)
        handler.send_header("Content-Type", "application/xml")
        handler.send_header("Transfer-Encoding", "chunked")
        handler.end_headers()
        handler.close_connection = True
        if head:
            return
        pieces = [b"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult>"]
        n = 0
        try:
            while True:
                for _ in range(1000):
                    pieces.append(b"<Contents><Key>key-%09d</Key></Contents>" % n)
                    n += 1
                piece = b"".join(pieces)
                pieces = []
                handler.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
        except OSError:
            pass

    def list_bucket(self, handler, bucket, query, head):
        if bucket in self.endless:
            self.endless_listing(handler, head)
            return
        base = os.path.join(self.root, bucket)
        if not os.path.isdir(base):
            self.error(handler, 404, "NoSuchBucket", "The bucket does not exist", head)
            return
        prefix = query.get("prefix", [""])[0]
        keys = []
        for folder, dirs, files in os.walk(base):
            rel = os.path.relpath(folder, base)
            rel = "" if rel == "." else rel.replace(os.sep, "/") + "/"
            # Folders are listed as "name/" keys, as consoles create them.
            if rel:
                keys.append(rel)
            for name in files:
                keys.append(rel + name)
        keys = sorted(k for k in keys if k.startswith(prefix))
        entries = ["<Contents><Key>%s</Key></Contents>" % escape(k) for k in keys]
        opening = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                   "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
                   "<Name>%s</Name><Prefix>%s</Prefix><IsTruncated>false</IsTruncated>"
                   % (escape(bucket), escape(prefix)))
        closing = "</ListBucketResult>"
        if bucket in self.dense:
            size, filler = self.dense[bucket]
            entries = pad_between(entries, size - len(opening) - len(closing), filler)
        body = (opening + "".join(entries) + closing).encode()
        handler.send_response(200)
        handler.send_header("Content-Type", "application/xml")
        handler.send_header("Content-Length", str(len(body)))
        handler.end_headers()
        if not head:
            handler.wfile.write(body)
