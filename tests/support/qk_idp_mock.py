#!/usr/bin/env python3
"""A mock identity provider for the tests of the identity-provider client and of everything
built on it (operations, PAM end-to-end tests). Standard library only; built on
qk_test_server.py (TLS 1.2 on 127.0.0.1, port 0, threaded, faults).

    qk_idp_mock.py --cert PEM --key PEM --api ID:SECRET:REALM [--api ...]
                   [--probe-status N] [--record FILE] [--fault NAME]
    qk_idp_mock.py --self-test

It prints "CONTROL <n>" (a plain-TCP control port on 127.0.0.1) and then "PORT <n>" (the HTTPS
port), and serves until it is killed.

Every request is checked as the real provider would, and a request that fails a check gets 401
with the reason as its body and in its record line:
- HEAD (a server probe): only "Host" and "User-Agent: Korvane" may come.
- Any other method: exactly the header names Host, Authorization, User-Agent, Content-Type,
  Accept, X-ZT-Ext-Date, X-Request-ID, Cookie in that order, then Content-Length for POST and
  PUT (never for GET); both content types "application/json"; the date in the form
  "Tue, 15 Dec 2026 7:05:09.042 GMT" (hour without leading zero); a lower-case version-4 UUID as
  X-Request-ID; an API path ("/<realm>/api/<version>/..." below the server's base URL); and the
  Authorization "Basic base64(id:base64(HMAC-SHA-256(secret, string to sign)))" checked with
  the --api table over the raw body bytes.

Answers are scripted per test through the control port: one JSON object per line, answered
with one JSON line ({"ok": true, ...} or {"ok": false, "error": ...}):
    {"op": "add", "rule": RULE}        appends a rule
    {"op": "clear"}                    forgets every rule
    {"op": "release", "hold": NAME}    lets every answer held under NAME go (now and later)
    {"op": "set", "probe_status": N}   the status of HEAD requests without a rule
    {"op": "wait", "count": N, "timeout": S}
                                       returns once N requests have been recorded
                                       ("count" in the answer says how many there are)
    {"op": "api", "id": ID, "secret": HEX, "realm": REALM}
                                       adds a server credential
A RULE matches a request by any of "method", "path" (exact) or "prefix" over the operation path
(the target path after "/api/<version>", or the whole target path for requests outside the
API, HEAD probes included) and "user" (the body's "user_id" or the segment after "/users/").
Rules are tried in the order they were added; the first that matches and has uses left
("times", unlimited when absent) answers, so rules with "times": 1 form a queue. Its answer:
    "status" (200), "reason", "json" (sent as JSON) or "body" (raw, Latin-1), "headers"
    ([[name, value], ...] or {name: value}), "delay" (seconds before answering), "hold" (a name: the answer waits
    until it is released), "await" (an operation path: the Nth answer of this rule waits until N requests
    to that path have been recorded, at most 30 s, so a test can order two requests of one login),
    "action": "close" (the connection is closed without an answer).
Without a rule, HEAD gets the probe status and API requests 404 {"status": "not_found"}.

Built-in behaviours of the operations, used when no rule matches (rules always come first):
    {"op": "push", "user": U, "states": [S, ...], "symbol": T, "cookie": C, "set_cookie": false}
        a POST /auth of U whose "type" begins "push_accept" starts a push: the answer is
        {"status": "success", "reference_id": "ref-<n>" (or "reference_id" of the command),
        "symbol": T (when given)} with "Set-Cookie: INGRESSCOOKIE=<C or ing-<n>>; Path=/" (none
        with "set_cookie": false). Each GET /auth/<ref> or /auth/link/<ref> (the id
        percent-decoded) answers the next state as "message" (the last one repeats; "WRONG" as
        not_found, the provider's way), but 400 "ingress cookie mismatch" unless the Cookie
        header is exactly "INGRESSCOOKIE=<cookie>" ("" when no cookie was set).
    {"op": "oath", "user": U, "factor_id": F, "seed": B32 (random when absent), "tokentype": T,
     "counter": N, "interval": N, "offset": N, "length": D}
        POST /oath of U answers the settings without a status ("key" the seed; "tokentype",
        "counter", "interval" only when given); POST /hotpcounter of U checks its two "token"
        codes against HOTP(seed, counter - 2) and HOTP(seed, counter - 1) modulo 2^64 with
        "length" digits: {"status": "success"} or 400 invalid "OTP is invalid".
        Two checks of POST /oath, as the provider makes them, only when asked for:
        "password": P   the body's "password" must be P, else 400 invalid "User id or password
                        is invalid";
        "check": true   the body's "token" must be the code of the seed: TOTP (default) of this
                        clock's step, or one step before or after ("interval" seconds, 30 when
                        absent); HOTP of "counter" up to "counter" + "offset" - 1 (just "counter"
                        when "offset" is 1 or less); else 400 invalid "OTP is invalid".
        Each POST /oath of U is counted under "retrievals" (rule or not).
    {"op": "fido", "user": U, "credentials": [{"id": B64, "public_key": HEX}, ...],
     "user_verification": "preferred", "challenge": B64, "expected_challenge": B64,
     "rp_id": R, "timeout": N}
        a WebAuthn relying party for U. POST /fido/login/begin of U answers {"status": "found",
        "publicKey": {"allowCredentials" (the ids, "type" "public-key"), "challenge" (random 32
        bytes in standard base64 when absent), "rpId" (R, else the request's "rp_id"),
        "userVerification", "timeout" (60000)}, "session_id": "fido-<n>"}. POST
        /fido/login/complete of that session (each session is finished once) checks the user,
        rp_id, "type" "public-key", "id" equal to "rawId" and allowed, then the assertion with
        fido/qk_webauthn_verify.py's verify_assertion against that credential's public key (HEX:
        the uncompressed point 04||x||y), the session's rp id and "expected_challenge" (the
        issued challenge when absent): {"status": "found"} when it holds, else {"status":
        "success", "message": "assertion not verified: <reason>"} (an accepted answer that is not
        "found": the client's verified flag stays false). A finish of an unknown session whose
        user has no fido command falls through to the default answer.
    PUT /users/<u>/throttle is counted (rule or not) and answers {"status": "found"}.
    {"op": "counts"} answers {"ok": true, "throttle": {user: n}, "polls": {ref: n},
        "hotp": [{"user", "counter", "expected", "got", "ok"}], "oath": {user: seed},
        "retrievals": {user: n}, "fido": [{"user", "session", "credential", "verified", "reason"}]
        (one per finish)}.

Every request is appended to the --record file as one JSON line, before it is answered:
{"method", "target", "path" (operation path), "headers": [[name, value], ...], "body"
(Latin-1), "user", "check" ("" or why the request was refused), "time"}.
"""

import base64
import hashlib
import hmac
import json
import os
import re
import socketserver
import sys
import secrets
import struct
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(1, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fido"))
import qk_test_server as qs  # noqa: E402

API_HEADERS = ["Host", "Authorization", "User-Agent", "Content-Type", "Accept", "X-ZT-Ext-Date",
               "X-Request-ID", "Cookie"]
DATE_FORM = re.compile(r"^(Sun|Mon|Tue|Wed|Thu|Fri|Sat), (\d{2}) "
                       r"(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) (\d{4}) "
                       r"(\d{1,2}):(\d{2}):(\d{2})\.(\d{3}) GMT$")
UUID4_FORM = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
API_PATH = re.compile(r"^(.*?)/api/([^/]+)(/.*)?$")


def sign(method, date, api_id, secret_hex, realm, path, body):
    """The Authorization value the client must send (body: bytes, signed for POST and PUT)."""
    if len(secret_hex) % 2:
        secret_hex = "0" + secret_hex
    text = ("%s\n%s\n%s\n/%s%s" % (method, date, api_id, realm, path)).encode("utf-8")
    if method in ("POST", "PUT"):
        text += b"\n" + body
    mac = base64.b64encode(hmac.new(bytes.fromhex(secret_hex), text, hashlib.sha256).digest())
    return "Basic " + base64.b64encode(api_id.encode("utf-8") + b":" + mac).decode("ascii")


def hotp(seed_b32, counter, digits):
    """RFC 4226 code of one counter (taken modulo 2^64) for a Base32 seed."""
    key = base64.b32decode(seed_b32 + "=" * (-len(seed_b32) % 8))
    mac = hmac.new(key, struct.pack(">Q", counter % (1 << 64)), hashlib.sha1).digest()
    offset = mac[-1] & 0x0F
    number = struct.unpack(">I", mac[offset:offset + 4])[0] & 0x7FFFFFFF
    return str(number % (10 ** digits)).zfill(digits)


def oath_refusal(entry, body):
    """Why POST /oath refuses the body under the checks `entry` asks for ("" when it passes)."""
    if "password" in entry and body.get("password") != entry["password"]:
        return "User id or password is invalid"
    if not entry.get("check"):
        return ""
    digits = int(entry.get("length", 6))
    token = body.get("token")
    if entry.get("tokentype", "totp") == "hotp":
        first = int(entry.get("counter", 0))
        counters = range(first, first + max(int(entry.get("offset", 0)), 1))
    else:
        step = int(time.time()) // int(entry.get("interval", 30))
        counters = range(step - 1, step + 2)
    if any(token == hotp(entry["seed"], c, digits) for c in counters):
        return ""
    return "OTP is invalid"


class State:
    """What one mock instance knows: credentials, rules, held answers and the request count."""

    def __init__(self, apis, probe_status):
        self.lock = threading.Condition()
        self.apis = dict(apis)  # id -> (secret, realm)
        self.rules = []         # [rule dict, uses left or None]
        self.released = set()
        self.probe_status = probe_status
        self.count = 0
        self.path_counts = {}   # operation path -> requests recorded
        self.turns = {}         # id of an "await" rule -> answers it has begun
        self.push_scripts = {}  # user -> push command
        self.pushes = {}        # reference id -> {"states", "cookie"}
        self.polls = {}         # reference id -> number of polls
        self.throttle = {}      # user -> number of throttle PUTs
        self.oath = {}          # user -> oath command (with its seed)
        self.hotp = []          # the checks of /hotpcounter
        self.retrievals = {}    # user -> number of POST /oath
        self.fido = {}          # user -> fido command
        self.fido_sessions = {}  # session id -> what its begin issued
        self.fido_checks = []   # the checks of /fido/login/complete

    def match(self, method, path, user):
        with self.lock:
            for entry in self.rules:
                rule, left = entry
                if left is not None and left <= 0:
                    continue
                if "method" in rule and rule["method"] != method:
                    continue
                if "path" in rule and rule["path"] != path:
                    continue
                if "prefix" in rule and not path.startswith(rule["prefix"]):
                    continue
                if "user" in rule and rule["user"] != user:
                    continue
                if left is not None:
                    entry[1] = left - 1
                return rule
        return None

    def wait_released(self, name):
        with self.lock:
            while name not in self.released:
                self.lock.wait()

    def counted(self, path):
        with self.lock:
            self.count += 1
            self.path_counts[path] = self.path_counts.get(path, 0) + 1
            self.lock.notify_all()

    def wait_turn(self, rule):
        """The Nth answer of an "await" rule waits for the Nth request to the awaited path."""
        deadline = time.monotonic() + 30
        with self.lock:
            turn = self.turns.get(id(rule), 0) + 1
            self.turns[id(rule)] = turn
            while self.path_counts.get(rule["await"], 0) < turn:
                left = deadline - time.monotonic()
                if left <= 0:
                    return
                self.lock.wait(left)

    def control(self, command):
        op = command.get("op")
        with self.lock:
            if op == "add":
                rule = command["rule"]
                self.rules.append([rule, rule.get("times")])
            elif op == "clear":
                self.rules = []
                self.turns = {}
            elif op == "release":
                self.released.add(command["hold"])
                self.lock.notify_all()
            elif op == "set":
                self.probe_status = int(command["probe_status"])
            elif op == "push":
                self.push_scripts[command["user"]] = command
            elif op == "oath":
                entry = dict(command)
                if "seed" not in entry:
                    entry["seed"] = base64.b32encode(secrets.token_bytes(20)).decode("ascii")
                self.oath[command["user"]] = entry
                return {"ok": True, "seed": entry["seed"]}
            elif op == "fido":
                self.fido[command["user"]] = dict(command)
            elif op == "counts":
                return {"ok": True, "throttle": dict(self.throttle), "polls": dict(self.polls),
                        "hotp": list(self.hotp), "oath": {u: e["seed"] for u, e in self.oath.items()},
                        "retrievals": dict(self.retrievals), "fido": list(self.fido_checks)}
            elif op == "api":
                self.apis[command["id"]] = (command["secret"], command["realm"])
            elif op == "wait":
                deadline = time.monotonic() + float(command.get("timeout", 20))
                while self.count < int(command["count"]):
                    remaining = deadline - time.monotonic()
                    if remaining <= 0:
                        return {"ok": False, "error": "timeout", "count": self.count}
                    self.lock.wait(remaining)
                return {"ok": True, "count": self.count}
            else:
                return {"ok": False, "error": "unknown op %r" % op}
        return {"ok": True}


def unurl(text):
    """Bytes of a base64url text without padding (as the client sends the assertion parts)."""
    if not isinstance(text, str):
        raise ValueError("not a text")
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def check_fido_finish(session, user, parsed):
    """Why the finish of a session is refused, or "" when the assertion holds."""
    if session["used"]:
        return "session already finished"
    if user != session["user"]:
        return "user %r" % user
    if parsed.get("rp_id") != session["rp_id"]:
        return "rp_id %r" % parsed.get("rp_id")
    if parsed.get("type") != "public-key":
        return "type %r" % parsed.get("type")
    if parsed.get("id") != parsed.get("rawId"):
        return "rawId differs from id"
    response = parsed.get("response")
    if not isinstance(response, dict):
        return "no response object"
    try:
        credential = unurl(parsed.get("id"))
        parts = [base64.b64encode(unurl(response.get(name))).decode("ascii")
                 for name in ("clientDataJSON", "authenticatorData", "signature")]
    except ValueError as e:
        return "encoding: %s" % e
    public_key = session["credentials"].get(credential)
    if public_key is None:
        return "credential not allowed"
    # The verifier needs python3-cryptography; only this step imports it.
    from qk_webauthn_verify import verify_assertion  # noqa: E402
    try:
        return verify_assertion(public_key, session["rp_id"], session["expected"], *parts)
    except Exception as e:  # a malformed assertion is a refusal, not a crash of the mock
        return "malformed assertion: %r" % e


def request_user(path, body):
    try:
        parsed = json.loads(body.decode("utf-8")) if body else None
        if isinstance(parsed, dict) and isinstance(parsed.get("user_id"), str):
            return parsed["user_id"]
    except (ValueError, UnicodeDecodeError):
        pass
    parts = path.split("/")
    if "users" in parts:
        i = parts.index("users")
        if i + 1 < len(parts):
            return parts[i + 1]
    return ""


class IdpHandler(qs.Handler):
    """Checks, records and answers one request. Subclasses (the operations' tests) override
    `answer` to add behaviour of their own and fall back to this one."""

    def check(self, target_path, body):
        """Why the request is refused, or "" when it passes every check."""
        names = [k for k, _ in self.headers.items()]
        method = self.command
        if method == "HEAD":
            if names != ["Host", "User-Agent"]:
                return "probe headers: %s" % names
            if self.headers.get("User-Agent") != "Korvane":
                return "probe User-Agent: %s" % self.headers.get("User-Agent")
            return ""
        if method == "GET" and "Content-Length" in names:
            return "Content-Length on GET"
        expected = API_HEADERS + (["Content-Length"] if method in ("POST", "PUT") else [])
        if names != expected:
            return "header names: %s" % names
        for name in ("Content-Type", "Accept"):
            if self.headers.get(name) != "application/json":
                return "%s: %s" % (name, self.headers.get(name))
        date = self.headers.get("X-ZT-Ext-Date", "")
        m = DATE_FORM.match(date)
        if not m or str(int(m.group(5))) != m.group(5):
            return "X-ZT-Ext-Date form: %r" % date
        if not UUID4_FORM.match(self.headers.get("X-Request-ID", "")):
            return "X-Request-ID: %r" % self.headers.get("X-Request-ID")
        api = API_PATH.match(target_path)
        if not api:
            return "not an API path: %s" % target_path
        authorization = self.headers.get("Authorization", "")
        if not authorization.startswith("Basic "):
            return "Authorization form"
        try:
            api_id, _, _ = base64.b64decode(authorization[6:], validate=True).decode("utf-8").partition(":")
        except (ValueError, UnicodeDecodeError):
            return "Authorization form"
        state = self.server.state
        with state.lock:
            known = state.apis.get(api_id)
        if known is None:
            return "unknown api id %r" % api_id
        secret, realm = known
        base = api.group(1)
        if base and base != "/" + realm and not base.endswith("/" + realm):
            return "realm %r is not the end of %r" % (realm, base)
        api_path = target_path[len(base):]
        wanted = sign(method, date, api_id, secret, realm, api_path, body)
        if not hmac.compare_digest(wanted.encode(), authorization.encode()):
            return "signature"
        return ""

    def _dispatch(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length > 0 else b""
        target_path = self.path.split("?")[0]
        api = API_PATH.match(target_path)
        path = (api.group(3) or "") if api and self.command != "HEAD" else target_path
        user = request_user(path, body)
        verdict = self.check(target_path, body)
        self.server.recorder.record({
            "method": self.command,
            "target": self.path,
            "path": path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("latin-1"),
            "user": user,
            "check": verdict,
            "time": time.time(),
        })
        self.server.state.counted(path)
        self.close_connection = True
        if verdict:
            self.send_answer(401, verdict.encode("utf-8", "replace"), headers=[("Content-Type", "text/plain")])
            return
        self.answer(path, user, body)

    do_GET = do_HEAD = do_POST = do_PUT = do_DELETE = do_OPTIONS = _dispatch

    def answer(self, path, user, body):
        state = self.server.state
        if self.command == "PUT" and path.startswith("/users/") and path.endswith("/throttle"):
            with state.lock:
                state.throttle[user] = state.throttle.get(user, 0) + 1
        if self.command == "POST" and path == "/oath":
            with state.lock:
                state.retrievals[user] = state.retrievals.get(user, 0) + 1
        rule = state.match(self.command, path, user)
        if rule is None and self.builtin(path, user, body):
            return
        if rule is None:
            if self.command == "HEAD":
                with state.lock:
                    status = state.probe_status
                self.send_answer(status)
            else:
                self.send_json(404, {"status": "not_found", "message": "no scripted answer"})
            return
        self.send_rule(rule)

    def builtin(self, path, user, body):
        """The operations' built-in behaviours; False when none applies."""
        state = self.server.state
        try:
            parsed = json.loads(body.decode("utf-8")) if body else {}
        except (ValueError, UnicodeDecodeError):
            parsed = {}
        if not isinstance(parsed, dict):
            parsed = {}
        method = self.command
        if method == "PUT" and path.startswith("/users/") and path.endswith("/throttle"):
            self.send_json(200, {"status": "found"})
            return True
        if method == "POST" and path == "/auth" and str(parsed.get("type", "")).startswith("push_accept"):
            with state.lock:
                script = state.push_scripts.get(user)
                if script is None:
                    return False
                n = len(state.pushes) + 1
                reference = script.get("reference_id", "ref-%d" % n)
                cookie = script.get("cookie", "ing-%d" % n) if script.get("set_cookie", True) else ""
                state.pushes[reference] = {"states": list(script.get("states", ["PENDING"])), "cookie": cookie}
            answer = {"status": "success", "reference_id": reference}
            if "symbol" in script:
                answer["symbol"] = script["symbol"]
            headers = [("Set-Cookie", "INGRESSCOOKIE=%s; Path=/" % cookie)] if cookie else []
            self.send_json(200, answer, headers=headers)
            return True
        if method == "GET" and path.startswith("/auth/"):
            reference = urllib.parse.unquote(path[len("/auth/link/"):] if path.startswith("/auth/link/")
                                             else path[len("/auth/"):])
            with state.lock:
                push = state.pushes.get(reference)
                if push is None:
                    return False
                state.polls[reference] = state.polls.get(reference, 0) + 1
                if self.headers.get("Cookie", "") != ("INGRESSCOOKIE=" + push["cookie"] if push["cookie"] else ""):
                    push = None
                else:
                    current = push["states"][0] if push["states"] else "PENDING"
                    if len(push["states"]) > 1:
                        push["states"].pop(0)
            if push is None:
                self.send_json(400, {"status": "invalid", "message": "ingress cookie mismatch"})
            elif current == "WRONG":
                self.send_json(200, {"status": "not_found", "message": "WRONG"})
            else:
                self.send_json(200, {"status": "success", "message": current})
            return True
        if method == "POST" and path == "/fido/login/begin":
            with state.lock:
                script = state.fido.get(user)
                if script is None:
                    return False
                session_id = "fido-%d" % (len(state.fido_sessions) + 1)
                challenge = script.get("challenge") or base64.b64encode(secrets.token_bytes(32)).decode("ascii")
                rp_id = script.get("rp_id", parsed.get("rp_id", ""))
                credentials = script.get("credentials", [])
                state.fido_sessions[session_id] = {
                    "user": user, "rp_id": rp_id, "challenge": challenge,
                    "expected": script.get("expected_challenge", challenge),
                    "credentials": {base64.b64decode(c["id"]): c["public_key"] for c in credentials},
                    "used": False}
            self.send_json(200, {"status": "found", "session_id": session_id, "publicKey": {
                "allowCredentials": [{"id": c["id"], "type": "public-key"} for c in credentials],
                "challenge": challenge, "rpId": rp_id,
                "userVerification": script.get("user_verification", "preferred"),
                "timeout": script.get("timeout", 60000)}})
            return True
        if method == "POST" and path == "/fido/login/complete":
            session_id = parsed.get("session_id")
            with state.lock:
                session = state.fido_sessions.get(session_id) if isinstance(session_id, str) else None
                if session is None and user not in state.fido:
                    return False
                reason = check_fido_finish(session, user, parsed) if session else "unknown session"
                if session:
                    session["used"] = True
                state.fido_checks.append({"user": user, "session": session_id, "credential": parsed.get("id"),
                                          "verified": not reason, "reason": reason})
            if reason:
                self.send_json(200, {"status": "success", "message": "assertion not verified: " + reason})
            else:
                self.send_json(200, {"status": "found"})
            return True
        if method == "POST" and path in ("/oath", "/hotpcounter"):
            with state.lock:
                entry = state.oath.get(user)
            if entry is None:
                return False
            if path == "/oath":
                refusal = oath_refusal(entry, parsed)
                if refusal:
                    self.send_json(400, {"status": "invalid", "message": refusal})
                    return True
                answer = {"key": entry["seed"], "offset": entry.get("offset", 0), "length": entry.get("length", 6)}
                for name in ("tokentype", "counter", "interval"):
                    if name in entry:
                        answer[name] = entry[name]
                self.send_json(200, answer)
                return True
            counter = parsed.get("counter")
            digits = int(entry.get("length", 6))
            expected = [hotp(entry["seed"], counter - 2, digits), hotp(entry["seed"], counter - 1, digits)] \
                if isinstance(counter, int) else []
            got = parsed.get("token")
            ok = got == expected and parsed.get("factor_id") == entry.get("factor_id")
            with state.lock:
                state.hotp.append({"user": user, "counter": counter, "expected": expected, "got": got, "ok": ok})
            if ok:
                self.send_json(200, {"status": "success"})
            else:
                self.send_json(400, {"status": "invalid", "message": "OTP is invalid"})
            return True
        return False

    def send_json(self, status, value, headers=(), reason=None):
        self.send_answer(status, json.dumps(value).encode("utf-8"),
                         headers=[("Content-Type", "application/json")] + list(headers), reason=reason)

    def send_rule(self, rule):
        if rule.get("delay"):
            time.sleep(float(rule["delay"]))
        if rule.get("hold"):
            self.server.state.wait_released(rule["hold"])
        if rule.get("await"):
            self.server.state.wait_turn(rule)
        if rule.get("action") == "close":
            return
        headers = rule.get("headers", [])
        headers = list(headers.items()) if isinstance(headers, dict) else [tuple(h) for h in headers]
        status = int(rule.get("status", 200))
        if "json" in rule:
            self.send_json(status, rule["json"], headers=headers, reason=rule.get("reason"))
        else:
            self.send_answer(status, rule.get("body", "").encode("latin-1"), headers=headers,
                             reason=rule.get("reason"))


class ControlHandler(socketserver.StreamRequestHandler):
    def handle(self):
        for line in self.rfile:
            try:
                answer = self.server.state.control(json.loads(line))
            except (ValueError, KeyError, TypeError) as e:
                answer = {"ok": False, "error": repr(e)}
            self.wfile.write((json.dumps(answer) + "\n").encode("utf-8"))
            self.wfile.flush()


class ControlServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, state):
        self.state = state
        super().__init__(("127.0.0.1", 0), ControlHandler)


def extra_arguments(parser):
    parser.add_argument("--api", action="append", default=[], help="ID:SECRET:REALM")
    parser.add_argument("--probe-status", type=int, default=200)
    parser.add_argument("--self-test", action="store_true")


def self_test():
    """The signing vector of the client's tests, reproduced from this side."""
    date = "Tue, 15 Dec 2026 7:05:09.042 GMT"
    secret = "0123456789abcdef0123456789abcdef"
    body = json.dumps({"factor_id": "f1", "type": "sms", "user_id": "alice"}, indent=4).encode()
    assert len(body) == 68, len(body)
    got = sign("POST", date, "app1", secret, "realm1", "/api/v2/auth", body)
    assert got == "Basic YXBwMTpoWFhETHYwQ0o0ZERMR3NEVEhlc0tIRFRHb2ZOTW9HWkhPRFVJSzZVVUFBPQ==", got
    got = sign("GET", date, "app1", secret, "realm1", "/api/v2/users/alice/factors", b"ignored")
    assert got == "Basic YXBwMTphUERFREtlT3dORXJzWm53dEN3N29qbkR6MVJMenFxZ3Z2YkM3cmw4cmcwPQ==", got
    assert DATE_FORM.match(date)
    rfc = base64.b32encode(b"12345678901234567890").decode()
    assert [hotp(rfc, c, 6) for c in range(3)] == ["755224", "287082", "359152"]
    assert hotp(rfc, -1, 6) == hotp(rfc, (1 << 64) - 1, 6)
    print("self-test passed")


def main(argv=None, handler_class=IdpHandler):
    argv = sys.argv[1:] if argv is None else argv
    if "--self-test" in argv:
        self_test()
        return
    options = qs.parse_options(argv, extra_arguments)
    apis = {}
    for entry in options.api:
        api_id, secret, realm = entry.split(":", 2)
        apis[api_id] = (secret, realm)
    state = State(apis, options.probe_status)
    control = ControlServer(state)
    threading.Thread(target=control.serve_forever, daemon=True).start()
    sys.stdout.write("CONTROL %d\n" % control.server_address[1])
    sys.stdout.flush()
    if options.fault != "normal":
        qs.main(argv, extra_arguments=extra_arguments)  # the fault servers of the HTTPS client's tests
        return
    qs.signal.signal(qs.signal.SIGTERM, lambda *_: os._exit(0))
    server = qs.Server(options, handler_class)
    server.state = state
    qs.announce(server.server_address[1])
    server.serve_forever(poll_interval=0.5)


if __name__ == "__main__":
    main()
