#!/usr/bin/env python3
"""Loopback gate in front of moto_server that checks the SigV4 signature of every request, and
injects faults, throttling and latency on demand.

moto does not check signatures, so the gate does it with botocore's signer, an implementation
independent of the one under test: it rebuilds each request from its method, URL, body and the
headers it names as signed, computes canonical request, string to sign and signature, and only
forwards requests whose signature matches. S3 requests must also carry the body's SHA-256 in
X-Amz-Content-SHA256. Failures answer 403 SignatureDoesNotMatch and are counted.

Control paths (JSON in and out):
  GET  /__gate/stats     {"checked", "failed", "failures": [...], "actions": {ACTION: N},
                          "faults": [pending faults], "injected": N, "dropped": N,
                          "throttle_every": N, "throttled": N, "latency_ms": N, "delayed": N,
                          "delayed_ms": N, "delayed_peak": N, "holding": BOOL, "held": N,
                          "discarded": N}
  GET  /__gate/actions   {ACTION: N}: requests seen per action since the last clear
  GET  /__gate/iam_actions  {IDENTITY: {IAM_ACTION: N}}: the same requests by who signed them
                         and the IAM action each needs (below)
  POST /__gate/faults    adds a fault (below)
  POST /__gate/throttle  {"every": N}: every Nth signed request answers a throttling error; 0 ends it
  POST /__gate/latency   {"ms": N}: each signed request waits N ms before it is answered; 0 ends it
  POST /__gate/release   ends a hold (below): the held requests go on to moto
  POST /__gate/clear     ends faults, throttling, latency and a hold and zeroes the action and
                         fault counters; keeps the signature counters
  POST /__gate/reset     all of /__gate/clear, and zeroes the signature counters
  /moto-api/...          forwarded unchecked and unchanged (moto's own control endpoints); a
                         successful POST /moto-api/reset also does what /__gate/clear does

A request's action is its operation name: "Action" of query and EC2 protocol requests (form
body or query string), the part after the "." of X-Amz-Target for JSON protocol ones
("AmazonSSM.GetParameter" -> "GetParameter"), and for S3 "s3:METHOD /BUCKET[/KEY]" (path-style,
percent-decoded, without the query string), for instance "s3:PUT /bucket/dir/a b.txt" or
"s3:HEAD /bucket".

A request's IAM action is the permission AWS checks for it: "SERVICE:OPERATION" with the service
of the signature's credential scope ("ec2:DescribeVpcs", "sts:AssumeRole", "ssm:GetParameter"),
and for S3 the action of the method, the path's shape (bucket or object) and the sub-resource in
the query ("s3:PutObject", "s3:GetObject" for GET and HEAD of an object, "s3:ListBucket" for a
listing or a HEAD of a bucket); an S3 request outside that table is named "s3:?METHOD PATH?QUERY",
which no policy allows. Its identity is the role ARN for credentials that an AssumeRole answer
passed through (the RoleArn asked for), else the access key id; "unsigned" without a signature.

A fault: {"action": PATTERN, "code": C, "message": M, "status": 400, "body": RAW,
"content_type": CT, "drop": false, "count": 1}. PATTERN matches the action with shell-style
wildcards ("*", "?", "[...]"; no wildcard: the exact name; for JSON requests the whole
X-Amz-Target matches too). The next `count` signed requests that match (count >= 1, or "always"
or -1) are answered by the gate instead of moto: with the protocol's error shape for C and M
(EC2 <Response><Errors><Error>, query <ErrorResponse><Error>, JSON {"__type"}, S3 <Error>), or
with RAW as the body when "body" is given, or by closing the connection without any answer when
"drop" is true. Faults are tried in the order they were added; the first that matches serves.
While a drop fault is pending, every answer carries "Connection: close", so that the dropped
request arrives on a fresh connection (an HTTP client resends a request silently when a
connection it reused dies before answering; a fresh one it does not).

A hold: {"action": PATTERN, "hold_after": true, "count": 1}. The matching request goes to moto
as usual; once its answer is known (before it is sent back), the gate holds every later AWS
request, from any client, unanswered until POST /__gate/release (or a clear or reset), and then
sends them on to moto. A held request whose client closed its connection meanwhile is never sent
on (it is "discarded"), so a client killed while its request is held leaves moto as it was after
the matching request. "holding" says whether a hold is on, "held" how many requests wait right
now: a test that sees "held" >= 1 knows its client is stopped exactly after the matching
request. Control paths and /moto-api/ are never held.

Throttling answers EC2 "RequestLimitExceeded" (503), query "Throttling" (400), JSON
"ThrottlingException" (400) and S3 "SlowDown" (503); with N >= 2 the retry that follows goes
through (the count runs over all signed requests, so with parallel clients roughly).

Secrets: the fixed test keys below, plus every AccessKeyId/SecretAccessKey pair that passes
through in an answer (AssumeRole), so temporary credentials can be checked too.
"actions" and "iam_actions" count every request, signed or not, whether moto or a fault answered,
held ones included.
"""
import argparse
import fnmatch
import hashlib
import http.client
import json
import re
import select
import socket
import sys
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, unquote, urlsplit
from xml.sax.saxutils import escape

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
ROLE_OF = {}  # access key id of temporary credentials -> the role ARN they were asked for; under LOCK
HOP = {"connection", "keep-alive", "transfer-encoding", "content-length", "server", "date"}


class Faults:
    """What the gate does to requests besides checking them; guarded by LOCK."""

    def __init__(self):
        self.held = 0  # requests held right now; each keeps its own count, so a clear leaves it
        self.clear()

    def clear(self):
        self.pending = []  # faults in the order they were added
        self.actions = {}
        self.iam_actions = {}  # identity -> {IAM action: N}
        self.injected = 0
        self.dropped = 0
        self.throttle_every = 0
        self.signed = 0  # signed requests seen while throttling
        self.throttled = 0
        self.latency_ms = 0
        self.delayed = 0
        self.delayed_ms = 0
        self.delaying = 0  # requests waiting right now
        self.delayed_peak = 0
        self.holding = False  # a hold_after fault has matched and not been released
        self.discarded = 0  # held requests whose client went away

    def take(self, action, target):
        """The fault that serves this request, if any; uses up one of its count."""
        for f in self.pending:
            if fnmatch.fnmatchcase(action, f["action"]) or (target and fnmatch.fnmatchcase(target, f["action"])):
                if f["count"] > 0:
                    f["count"] -= 1
                    if f["count"] == 0:
                        self.pending.remove(f)
                if not f["hold_after"]:
                    self.injected += 1
                if f["drop"]:
                    self.dropped += 1
                return dict(f)
        return None

    def throttle_now(self):
        if self.throttle_every <= 0:
            return False
        self.signed += 1
        if self.signed % self.throttle_every:
            return False
        self.throttled += 1
        return True

    def drop_pending(self):
        return any(f["drop"] for f in self.pending)

    def report(self):
        return {"actions": dict(self.actions), "iam_actions": {k: dict(v) for k, v in self.iam_actions.items()},
                "faults": [dict(f) for f in self.pending],
                "injected": self.injected, "dropped": self.dropped,
                "throttle_every": self.throttle_every, "throttled": self.throttled,
                "latency_ms": self.latency_ms, "delayed": self.delayed, "delayed_ms": self.delayed_ms,
                "delayed_peak": self.delayed_peak, "holding": self.holding, "held": self.held,
                "discarded": self.discarded}


FAULTS = Faults()
RELEASED = threading.Condition(LOCK)  # notified when a hold ends


def end_faults():
    """FAULTS.clear(), waking the requests a hold kept waiting; call with LOCK held."""
    FAULTS.clear()
    RELEASED.notify_all()


def parse_fault(fault):
    """A fault from its JSON description; ValueError when it is not usable."""
    if not isinstance(fault, dict):
        raise ValueError("a fault is a JSON object")
    action = fault.get("action")
    if not isinstance(action, str) or not action:
        raise ValueError("a fault needs an action")
    count = fault.get("count", 1)
    if count == "always" or count == -1:
        count = -1
    elif not isinstance(count, int) or isinstance(count, bool) or count < 1:
        raise ValueError("count must be >= 1, -1 or \"always\"")
    status = fault.get("status", 400)
    if not isinstance(status, int) or not 100 <= status <= 599:
        raise ValueError("status must be an HTTP status")
    body = fault.get("body")
    drop = bool(fault.get("drop", False))
    hold_after = bool(fault.get("hold_after", False))
    code = fault.get("code") or ""
    if body is None and not drop and not code and not hold_after:
        raise ValueError("a fault needs a code, a body, drop or hold_after")
    return {"action": action, "code": code, "message": fault.get("message") or "", "status": status,
            "body": body, "content_type": fault.get("content_type") or "", "drop": drop,
            "hold_after": hold_after, "count": count}


def form_fields(method, path, headers, body):
    """The parameters of a query or EC2 protocol request: query string and form body."""
    fields = parse_qs(urlsplit(path).query)
    ctype = headers.get("Content-Type") or ""
    if method == "POST" and "x-www-form-urlencoded" in ctype:
        fields.update(parse_qs(body.decode("utf-8", "replace")))
    return fields


def describe(method, path, headers, body):
    """(protocol, action, target, service, version) of an AWS request."""
    m = AUTH_RE.match(headers.get("Authorization") or "")
    service = m.group(4) if m else ""
    target = headers.get("X-Amz-Target") or ""
    if target:
        return "json", target.rsplit(".", 1)[-1], target, service, ""
    split = urlsplit(path)
    fields = form_fields(method, path, headers, body)
    action = (fields.get("Action") or [""])[0]
    version = (fields.get("Version") or [""])[0]
    if action and service != "s3":
        ec2 = service == "ec2" or (not service and version == "2016-11-15")
        return ("ec2" if ec2 else "query"), action, "", service, version
    return "s3", "s3:%s %s" % (method, unquote(split.path)), "", service, ""


# S3 actions by (method, sub-resource) for a bucket and for an object; "" is no sub-resource.
S3_BUCKET = {("GET", ""): "ListBucket", ("HEAD", ""): "ListBucket", ("PUT", ""): "CreateBucket",
             ("DELETE", ""): "DeleteBucket", ("GET", "location"): "GetBucketLocation",
             ("GET", "versions"): "ListBucketVersions", ("GET", "uploads"): "ListBucketMultipartUploads",
             ("POST", "delete"): "DeleteObject"}
S3_OBJECT = {("GET", ""): "GetObject", ("HEAD", ""): "GetObject", ("PUT", ""): "PutObject",
             ("DELETE", ""): "DeleteObject", ("GET", "tagging"): "GetObjectTagging",
             ("PUT", "tagging"): "PutObjectTagging", ("POST", "uploads"): "PutObject",
             ("PUT", "uploadId"): "PutObject", ("POST", "uploadId"): "PutObject",
             ("GET", "uploadId"): "ListMultipartUploadParts", ("DELETE", "uploadId"): "AbortMultipartUpload"}
S3_SUBRESOURCES = {"location", "versions", "uploads", "delete", "tagging", "uploadId", "acl", "policy",
                   "versionId", "lifecycle", "cors", "website", "logging", "notification", "replication",
                   "encryption", "retention", "legal-hold", "object-lock", "restore", "select", "attributes"}


def iam_action(protocol, action, service, method, path):
    """The IAM action that AWS checks for a request (see the module's text)."""
    if protocol != "s3":
        return "%s:%s" % (service or "unsigned", action)
    split = urlsplit(path)
    subs = [k for k in parse_qs(split.query, keep_blank_values=True) if k in S3_SUBRESOURCES]
    key = unquote(split.path).lstrip("/").partition("/")[2]
    table = S3_OBJECT if key else S3_BUCKET
    name = table.get((method, subs[0] if subs else "")) if len(subs) <= 1 else None
    if name is None:
        return "s3:?%s %s" % (method, path)
    return "s3:" + name


def identity_of(headers):
    """Who signed a request: a role ARN for temporary credentials, else the access key id."""
    m = AUTH_RE.match(headers.get("Authorization") or "")
    if not m:
        return "unsigned"
    access_key = m.group(1)
    with LOCK:
        return ROLE_OF.get(access_key, access_key)


THROTTLE = {"ec2": ("RequestLimitExceeded", "Request limit exceeded.", 503),
            "query": ("Throttling", "Rate exceeded", 400),
            "json": ("ThrottlingException", "Rate exceeded", 400),
            "s3": ("SlowDown", "Please reduce your request rate.", 503)}


def error_answer(protocol, service, version, code, message, status):
    """(body, headers) of an error in the protocol's own shape."""
    rid = str(uuid.uuid4())
    c, m = escape(code), escape(message)
    if protocol == "json":
        body = json.dumps({"__type": code, "message": message}).encode()
        return body, [("Content-Type", "application/x-amz-json-1.1"), ("x-amzn-RequestId", rid)]
    if protocol == "ec2":
        body = ('<?xml version="1.0" encoding="UTF-8"?>\n<Response><Errors><Error><Code>%s</Code>'
                "<Message>%s</Message></Error></Errors><RequestID>%s</RequestID></Response>" % (c, m, rid))
        return body.encode(), [("Content-Type", "text/xml;charset=UTF-8")]
    if protocol == "query":
        kind = "Sender" if status < 500 else "Receiver"
        body = ('<ErrorResponse xmlns="https://%s.amazonaws.com/doc/%s/"><Error><Type>%s</Type><Code>%s</Code>'
                "<Message>%s</Message></Error><RequestId>%s</RequestId></ErrorResponse>"
                % (escape(service or "iam"), escape(version), kind, c, m, rid))
        return body.encode(), [("Content-Type", "text/xml"), ("x-amzn-RequestId", rid)]
    body = ('<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>%s</Code><Message>%s</Message>'
            "<RequestId>%s</RequestId></Error>" % (c, m, rid))
    return body.encode(), [("Content-Type", "application/xml"), ("x-amz-request-id", rid)]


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
    # Headers and body leave in two writes; with Nagle's algorithm the body waits for the
    # client's delayed acknowledgement of the headers (about 40 ms a request).
    disable_nagle_algorithm = True
    upstream = None

    def log_message(self, fmt, *args):
        pass

    def _reply(self, status, body, headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        with LOCK:
            close = FAULTS.drop_pending()
        if close:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _json(self, status, data):
        return self._reply(status, json.dumps(data).encode(), [("Content-Type", "application/json")])

    def _control(self, body):
        path = urlsplit(self.path).path
        if self.command == "GET" and path == "/__gate/stats":
            with LOCK:
                data = dict(STATS, failures=list(STATS["failures"]), **FAULTS.report())
            return self._json(200, data)
        if self.command == "GET" and path == "/__gate/actions":
            with LOCK:
                data = dict(FAULTS.actions)
            return self._json(200, data)
        if self.command == "GET" and path == "/__gate/iam_actions":
            with LOCK:
                data = {k: dict(v) for k, v in FAULTS.iam_actions.items()}
            return self._json(200, data)
        if self.command != "POST":
            return self._json(404, {"error": "no such control path"})
        if path == "/__gate/reset":
            with LOCK:
                STATS.update(checked=0, failed=0, failures=[])
                end_faults()
            return self._json(200, {})
        if path == "/__gate/clear":
            with LOCK:
                end_faults()
            return self._json(200, {})
        if path == "/__gate/release":
            with LOCK:
                FAULTS.holding = False
                RELEASED.notify_all()
            return self._json(200, {})
        try:
            given = json.loads(body or b"{}")
            if path == "/__gate/faults":
                fault = parse_fault(given)
                with LOCK:
                    FAULTS.pending.append(fault)
                return self._json(200, fault)
            if path in ("/__gate/throttle", "/__gate/latency"):
                key = "every" if path == "/__gate/throttle" else "ms"
                value = given.get(key) if isinstance(given, dict) else None
                if not isinstance(value, int) or isinstance(value, bool) or value < 0:
                    raise ValueError("%s must be a whole number >= 0" % key)
                with LOCK:
                    if key == "every":
                        FAULTS.throttle_every, FAULTS.signed = value, 0
                    else:
                        FAULTS.latency_ms = value
                return self._json(200, {key: value})
        except ValueError as e:  # json.JSONDecodeError included
            return self._json(400, {"error": str(e)})
        return self._json(404, {"error": "no such control path"})

    def _forward(self, body):
        conn = http.client.HTTPConnection(self.upstream[0], self.upstream[1], timeout=60)
        fwd = {k: v for k, v in self.headers.items() if k.lower() not in ("connection", "keep-alive")}
        conn.request(self.command, self.path, body=body if body or self.command in ("PUT", "POST") else None,
                     headers=fwd)
        resp = conn.getresponse()
        data = resp.read()
        conn.close()
        return resp.status, data, [(k, v) for k, v in resp.getheaders() if k.lower() not in HOP]

    def _client_gone(self):
        """True when the client has closed its end of the connection (or it broke)."""
        try:
            readable, _, _ = select.select([self.connection], [], [], 0)
            return bool(readable) and self.connection.recv(1, socket.MSG_PEEK) == b""
        except OSError:
            return True

    def _wait_while_held(self):
        """Waits while a hold is on; False when the client went away meanwhile."""
        with LOCK:
            if not FAULTS.holding:
                return True
            FAULTS.held += 1
            try:
                while FAULTS.holding:
                    if self._client_gone():
                        FAULTS.discarded += 1
                        return False
                    RELEASED.wait(0.02)
            finally:
                FAULTS.held -= 1
        if self._client_gone():
            with LOCK:
                FAULTS.discarded += 1
            return False
        return True

    def _handle(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if self.path.startswith("/__gate/"):
            return self._control(body)
        if self.path.startswith("/moto-api/"):
            status, data, headers = self._forward(body)
            if self.command == "POST" and urlsplit(self.path).path == "/moto-api/reset" and status == 200:
                with LOCK:
                    end_faults()
            return self._reply(status, data, headers)
        protocol, action, target, service, version = describe(self.command, self.path, self.headers, body)
        reason = verify(self.command, self.path, self.headers, body)
        who = identity_of(self.headers)
        needs = iam_action(protocol, action, service, self.command, self.path)
        with LOCK:
            FAULTS.actions[action] = FAULTS.actions.get(action, 0) + 1
            by_who = FAULTS.iam_actions.setdefault(who, {})
            by_who[needs] = by_who.get(needs, 0) + 1
        if not self._wait_while_held():
            self.close_connection = True
            return None
        with LOCK:
            STATS["checked"] += 1
            if reason:
                STATS["failed"] += 1
                STATS["failures"].append({"method": self.command, "path": self.path, "reason": reason})
                fault, throttle, delay, hold_after = None, False, 0, False
            else:
                fault = FAULTS.take(action, target)
                hold_after = bool(fault and fault["hold_after"])
                if hold_after:
                    fault = None  # moto answers it; the hold begins with that answer
                throttle = not hold_after and fault is None and FAULTS.throttle_now()
                delay = FAULTS.latency_ms
                if delay:
                    FAULTS.delayed += 1
                    FAULTS.delayed_ms += delay
                    FAULTS.delaying += 1
                    FAULTS.delayed_peak = max(FAULTS.delayed_peak, FAULTS.delaying)
        if reason:
            err = ("<Response><Errors><Error><Code>SignatureDoesNotMatch</Code><Message>%s</Message>"
                   "</Error></Errors><RequestID>gate</RequestID></Response>" % escape(reason.split("\n")[0]))
            return self._reply(403, err.encode(), [("Content-Type", "text/xml")])
        if delay:
            time.sleep(delay / 1000.0)  # in this request's own thread: parallel requests wait in parallel
            with LOCK:
                FAULTS.delaying = max(FAULTS.delaying - 1, 0)  # a clear may have zeroed it meanwhile
        if fault and fault["drop"]:
            self.close_connection = True
            return None
        if fault and fault["body"] is not None:
            ctype = fault["content_type"] or ("application/x-amz-json-1.1" if protocol == "json" else "text/xml")
            return self._reply(fault["status"], fault["body"].encode(), [("Content-Type", ctype)])
        if fault or throttle:
            code, message, status = (fault["code"], fault["message"], fault["status"]) if fault else THROTTLE[protocol]
            data, headers = error_answer(protocol, service, version, code, message, status)
            return self._reply(status, data, headers)
        status, data, headers = self._forward(body)
        if hold_after:
            with LOCK:
                FAULTS.holding = True
        role = None
        if action == "AssumeRole":
            role = (form_fields(self.command, self.path, self.headers, body).get("RoleArn") or [None])[0]
        for block in CREDS_RE.findall(data):
            ak, sk = AK_RE.search(block), SK_RE.search(block)
            if ak and sk:
                with LOCK:
                    KEYS[ak.group(1).decode()] = sk.group(1).decode()
                    if role:
                        ROLE_OF[ak.group(1).decode()] = role
        self._reply(status, data, headers)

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
