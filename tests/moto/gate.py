#!/usr/bin/env python3
"""Loopback gate in front of moto_server that checks the SigV4 signature of every request.

moto does not check signatures, so the gate does it with botocore's signer, an implementation
independent of the one under test: it rebuilds each request from its method, URL, body and the
headers it names as signed, computes canonical request, string to sign and signature, and only
forwards requests whose signature matches. S3 requests must also carry the body's SHA-256 in
X-Amz-Content-SHA256. Failures answer 403 SignatureDoesNotMatch and are counted.

  GET  /__gate/stats   {"checked": N, "failed": N, "failures": [...]}
  POST /__gate/reset   zeroes the counters
  /moto-api/...        forwarded unchecked (moto's own control endpoints)

Secrets: the fixed test keys below, plus every AccessKeyId/SecretAccessKey pair that passes
through in an answer (AssumeRole), so temporary credentials can be checked too.
"""
import argparse
import hashlib
import http.client
import json
import re
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from botocore.auth import S3SigV4Auth, SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

KEYS = {
    "AKIDMOTOTEST0000001": "motoTestSecretKey/One+0000000000000000000",
    "AKIDMOTOTEST0000002": "motoTestSecretKey/Two+0000000000000000000",
    "AKIDMETADATA0000001": "metadataSecretKey/0000000000000000000000",
}
LOCK = threading.Lock()
STATS = {"checked": 0, "failed": 0, "failures": []}
AUTH_RE = re.compile(
    r"AWS4-HMAC-SHA256 Credential=([^/]+)/(\d{8})/([^/]+)/([^/]+)/aws4_request,\s*"
    r"SignedHeaders=([^,]+),\s*Signature=([0-9a-f]{64})$")
CREDS_RE = re.compile(rb"<Credentials>(.*?)</Credentials>", re.S)
AK_RE = re.compile(rb"<AccessKeyId>([^<]+)</AccessKeyId>")
SK_RE = re.compile(rb"<SecretAccessKey>([^<]+)</SecretAccessKey>")
HOP = {"connection", "keep-alive", "transfer-encoding", "content-length", "server", "date"}


def verify(method, path, headers, body):
    """None when the signature holds, else the reason."""
    auth = headers.get("Authorization")
    if not auth:
        return "request is not signed"
    m = AUTH_RE.match(auth)
    if not m:
        return "malformed Authorization header: " + auth[:80]
    access_key, date, region, service, signed, signature = m.groups()
    with LOCK:
        secret = KEYS.get(access_key)
    if secret is None:
        return "unknown access key " + access_key
    amz_date = headers.get("X-Amz-Date", "")
    if not amz_date.startswith(date):
        return "X-Amz-Date %r does not match the credential date %s" % (amz_date, date)
    names = signed.split(";")
    if "host" not in names or "x-amz-date" not in names:
        return "host and x-amz-date must be signed, got " + signed
    signed_headers = {}
    for n in names:
        v = headers.get(n)
        if v is None:
            return "signed header %s is missing" % n
        signed_headers[n] = v
    url = "http://" + headers["Host"] + path
    req = AWSRequest(method=method, url=url, data=body, headers=signed_headers)
    req.context["timestamp"] = amz_date
    creds = Credentials(access_key, secret, headers.get("X-Amz-Security-Token"))
    if service == "s3":
        sent = headers.get("X-Amz-Content-SHA256")
        if sent != hashlib.sha256(body).hexdigest():
            return "X-Amz-Content-SHA256 does not match the body"
        signer = S3SigV4Auth(creds, service, region)
    else:
        signer = SigV4Auth(creds, service, region)
    cr = signer.canonical_request(req)
    sts = signer.string_to_sign(req, cr)
    expected = signer.signature(sts, req)
    if signer.signed_headers(signer.headers_to_sign(req)) != signed:
        return "signed header list differs: " + signed
    if expected != signature:
        return "signature mismatch; canonical request was:\n" + cr
    return None


class Gate(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    upstream = None

    def log_message(self, fmt, *args):
        pass

    def _reply(self, status, body, headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _handle(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if self.path.startswith("/__gate/"):
            if self.path == "/__gate/stats":
                with LOCK:
                    data = json.dumps(STATS).encode()
                return self._reply(200, data, [("Content-Type", "application/json")])
            if self.path == "/__gate/reset":
                with LOCK:
                    STATS.update(checked=0, failed=0, failures=[])
                return self._reply(200, b"{}", [("Content-Type", "application/json")])
            return self._reply(404, b"")
        if not self.path.startswith("/moto-api/"):
            reason = verify(self.command, self.path, self.headers, body)
            with LOCK:
                STATS["checked"] += 1
                if reason:
                    STATS["failed"] += 1
                    STATS["failures"].append({"method": self.command, "path": self.path, "reason": reason})
            if reason:
                err = ("<Response><Errors><Error><Code>SignatureDoesNotMatch</Code><Message>%s</Message>"
                       "</Error></Errors><RequestID>gate</RequestID></Response>" % reason.split("\n")[0])
                return self._reply(403, err.encode(), [("Content-Type", "text/xml")])
        conn = http.client.HTTPConnection(self.upstream[0], self.upstream[1], timeout=60)
        fwd = {k: v for k, v in self.headers.items() if k.lower() not in ("connection", "keep-alive")}
        conn.request(self.command, self.path, body=body if body or self.command in ("PUT", "POST") else None,
                     headers=fwd)
        resp = conn.getresponse()
        data = resp.read()
        conn.close()
        for block in CREDS_RE.findall(data):
            ak, sk = AK_RE.search(block), SK_RE.search(block)
            if ak and sk:
                with LOCK:
                    KEYS[ak.group(1).decode()] = sk.group(1).decode()
        headers = [(k, v) for k, v in resp.getheaders() if k.lower() not in HOP]
        self._reply(resp.status, data, headers)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = _handle


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--upstream-port", type=int, required=True)
    args = ap.parse_args()
    Gate.upstream = ("127.0.0.1", args.upstream_port)
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Gate)
    server.daemon_threads = True
    print("gate listening on", args.port, flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
