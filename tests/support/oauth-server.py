#!/usr/bin/env python3
"""A small OAuth 2.0 authorization server for the tests of OAuth sign-in.

It serves, on 127.0.0.1 only:

  GET  /authorize             authorization code with PKCE (S256), consent is
                              automatic (or always refused while denying)
  POST /token                 authorization_code, refresh_token (rotating) and
                              device_code grants
  POST /device_authorization  device codes and user codes
  POST /introspect            token introspection, as the mail server's
                              oauth2 passdb calls it (token=...)
  POST /revoke                token revocation
  POST /admin                 what a test changes on a running server (below)
  GET  /admin/stats           how many calls each endpoint (and each grant
                              type) has had

Whose tokens: a token's login (the introspection's "username", which the
mail server compares with the login the client signs in as) is the
authorization request's login_hint, else the default login: --login, or the
last POST /admin {"login": L}. A device authorization takes login_hint too,
and an approval may name the login: {"approve": USER_CODE, "login": L}.
Tests that run at the same time share one server: each passes login_hint
with a login of its own rather than changing the default.

POST /admin takes a JSON object with any of these keys; the switches that
take a list of logins act on those logins' tokens only, so that tests with
logins of their own do not disturb one another (true: every login; false or
[]: none):

  "deny": true|false|[L...]     refuse authorizations (access_denied)
  "approve": USER_CODE          approve a device authorization
  "deny": USER_CODE             refuse a device authorization
  "login": L                    with a user code: the login it is granted
                                for; else the default login from now on
  "token_endpoint_down": true|false|[L...]
                                POST /token answers 503 with an HTML page, as
                                a gateway in front of a provider that is
                                down does; nothing is spent or changed
  "introspection_down": true|false|[L...]
                                POST /introspect answers 503 (the mail server
                                then reports a temporary failure)
  "revoke_login": L             ends every grant of L, refresh and access
                                tokens (the user withdrew the program's
                                access): a refresh then gets invalid_grant
  "expire_refresh": L           the refresh tokens of L expire now; their
                                access tokens live on until their own end
  "expire_access": L            the access tokens of L end now (introspection
                                says inactive); their refresh tokens still
                                work

It answers the switches' state: {"deny": ..., "login": ...,
"token_endpoint_down": ..., "introspection_down": ...}, plus "ended": the
number of tokens that revoke_login or expire_* ended.

Revocation (POST /revoke) of a refresh token ends its whole grant: the
access tokens issued with it and with every earlier refresh token of the
same chain (RFC 7009 allows it; large providers do so). Revoking an access
token ends that token alone.

The first line on standard output is "PORT <n>"; the log goes to standard
error and never holds a code or a token. SIGTERM (or SIGINT) stops it.
Standard library only.
"""

import argparse
import base64
import hashlib
import json
import re
import secrets
import signal
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DEVICE_GRANT = "urn:ietf:params:oauth:grant-type:device_code"
USER_CODE_ALPHABET = "BCDFGHJKLMNPQRSTVWXZ"  # no vowels, no look-alikes
VERIFIER_RE = re.compile(r"^[A-Za-z0-9\-._~]{43,128}$")
MAX_BODY = 64 * 1024


class OAuthError(Exception):
    """An error answer: HTTP status, the error code, a description."""

    def __init__(self, status, error, description=""):
        super().__init__(error)
        self.status = status
        self.error = error
        self.description = description


def s256(verifier):
    digest = hashlib.sha256(verifier.encode("ascii")).digest()
    return base64.urlsafe_b64encode(digest).rstrip(b"=").decode("ascii")


def loopback_redirect(uri):
    """Only http://127.0.0.1:PORT/... and http://localhost:PORT/... are taken."""
    try:
        parts = urllib.parse.urlsplit(uri)
        port = parts.port
    except ValueError:
        return False
    return (parts.scheme == "http" and parts.hostname in ("127.0.0.1", "localhost")
            and port is not None and not parts.fragment and parts.username is None)


def with_query(uri, params):
    parts = urllib.parse.urlsplit(uri)
    query = parts.query
    extra = urllib.parse.urlencode(params)
    query = f"{query}&{extra}" if query else extra
    return urllib.parse.urlunsplit((parts.scheme, parts.netloc, parts.path, query, ""))


def normalize_user_code(code):
    return "".join(c for c in str(code).upper() if c.isalnum())


class Unavailable(Exception):
    """The endpoint answers 503, as if down."""


class Switch:
    """On for every login, for some logins, or off."""

    def __init__(self, on=False):
        self.all = bool(on)
        self.logins = set()

    @staticmethod
    def valid(value):
        return isinstance(value, bool) or (
            isinstance(value, list) and all(isinstance(v, str) and v for v in value))

    def set(self, value):
        if isinstance(value, bool):
            self.all, self.logins = value, set()
        else:
            self.all, self.logins = False, set(value)

    def applies(self, login):
        return self.all or (login is not None and login in self.logins)

    def state(self):
        return True if self.all else sorted(self.logins) if self.logins else False


class State:
    """Everything the server knows; every method runs under one lock."""

    def __init__(self, opts):
        self.opts = opts
        self.lock = threading.Lock()
        self.deny = Switch(opts.deny)
        self.token_down = Switch()
        self.introspection_down = Switch()
        self.default_login = opts.login
        self.codes = {}          # code -> grant data
        self.used_codes = {}     # code -> grant id (a replay revokes that grant)
        self.access = {}         # access token -> data
        self.refresh = {}        # refresh token -> data
        self.devices = {}        # device code -> data
        self.user_codes = {}     # normalized user code -> device code
        self.stats = {}

    # --- helpers -----------------------------------------------------------

    def count(self, name):
        with self.lock:
            self.stats[name] = self.stats.get(name, 0) + 1

    def check_client(self, client_id):
        if client_id not in self.opts.client_id:
            raise OAuthError(401, "invalid_client", "unknown client")

    def issue(self, grant, client_id, scope, login):
        """A new access token and refresh token for one grant (under lock)."""
        now = time.time()
        access = secrets.token_urlsafe(32)
        refresh = secrets.token_urlsafe(32)
        self.access[access] = {
            "grant": grant, "client_id": client_id, "scope": scope, "login": login,
            "iat": now, "exp": now + self.opts.access_lifetime,
        }
        self.refresh[refresh] = {
            "grant": grant, "client_id": client_id, "scope": scope, "login": login,
            "exp": now + self.opts.refresh_lifetime,
        }
        return {
            "access_token": access,
            "token_type": "Bearer",
            "expires_in": self.opts.access_lifetime,
            "refresh_token": refresh,
            "scope": scope,
        }

    def revoke_grant(self, grant):
        """Ends every token of a grant; returns how many there were."""
        ended = 0
        for table in (self.access, self.refresh):
            for token in [t for t, d in table.items() if d["grant"] == grant]:
                del table[token]
                ended += 1
        return ended

    # --- authorize ---------------------------------------------------------

    def authorize(self, q):
        """Returns the Location to redirect to, or raises OAuthError."""
        client_id = q.get("client_id", "")
        self.check_client(client_id)
        redirect_uri = q.get("redirect_uri", "")
        if not loopback_redirect(redirect_uri):
            raise OAuthError(400, "invalid_request",
                             "redirect_uri must be http://127.0.0.1:PORT or http://localhost:PORT")
        back = {"state": q["state"]} if "state" in q else {}
        if q.get("response_type") != "code":
            return with_query(redirect_uri, {"error": "unsupported_response_type", **back})
        if not q.get("code_challenge") or q.get("code_challenge_method") != "S256":
            return with_query(redirect_uri, {
                "error": "invalid_request",
                "error_description": "code_challenge with code_challenge_method=S256 required",
                **back})
        with self.lock:
            login = q.get("login_hint") or self.default_login
            if self.deny.applies(login):
                return with_query(redirect_uri, {"error": "access_denied", **back})
            code = secrets.token_urlsafe(24)
            self.codes[code] = {
                "client_id": client_id,
                "redirect_uri": redirect_uri,
                "challenge": q["code_challenge"],
                "scope": q.get("scope") or self.opts.scope,
                "login": login,
                "exp": time.time() + self.opts.code_lifetime,
            }
        return with_query(redirect_uri, {"code": code, **back})

    # --- token -------------------------------------------------------------

    def token_login(self, form):
        """The login of the grant a token request is for, None if unknown."""
        grant_type = form.get("grant_type")
        with self.lock:
            if grant_type == "authorization_code":
                data = self.codes.get(form.get("code", ""))
            elif grant_type == "refresh_token":
                data = self.refresh.get(form.get("refresh_token", ""))
            elif grant_type == DEVICE_GRANT:
                data = self.devices.get(form.get("device_code", ""))
            else:
                data = None
            login = data["login"] if data else None
            if self.token_down.applies(login):
                self.stats["token.unavailable"] = self.stats.get("token.unavailable", 0) + 1
                raise Unavailable()

    def token(self, form, client_id):
        self.token_login(form)  # down: nothing is looked at or spent
        self.check_client(client_id)
        grant_type = form.get("grant_type")
        if grant_type == "authorization_code":
            self.count("token.authorization_code")
            return self.token_code(form, client_id)
        if grant_type == "refresh_token":
            self.count("token.refresh_token")
            return self.token_refresh(form, client_id)
        if grant_type == DEVICE_GRANT:
            self.count("token.device_code")
            return self.token_device(form, client_id)
        if not grant_type:
            raise OAuthError(400, "invalid_request", "grant_type missing")
        raise OAuthError(400, "unsupported_grant_type")

    def token_code(self, form, client_id):
        code = form.get("code", "")
        with self.lock:
            # A code is spent by its first presentation, good or bad.
            data = self.codes.pop(code, None)
            if data is None:
                grant = self.used_codes.get(code)
                if grant is not None:
                    self.revoke_grant(grant)
                raise OAuthError(400, "invalid_grant", "unknown or used code")
            grant = secrets.token_hex(8)
            self.used_codes[code] = grant
            if time.time() >= data["exp"]:
                raise OAuthError(400, "invalid_grant", "code expired")
            if data["client_id"] != client_id:
                raise OAuthError(400, "invalid_grant", "code issued to another client")
            if form.get("redirect_uri") != data["redirect_uri"]:
                raise OAuthError(400, "invalid_grant", "redirect_uri does not match")
            verifier = form.get("code_verifier", "")
            if not VERIFIER_RE.match(verifier) or not secrets.compare_digest(
                    s256(verifier), data["challenge"]):
                raise OAuthError(400, "invalid_grant", "code_verifier does not match")
            return self.issue(grant, client_id, data["scope"], data["login"])

    def token_refresh(self, form, client_id):
        token = form.get("refresh_token", "")
        with self.lock:
            data = self.refresh.get(token)
            if data is None or time.time() >= data["exp"]:
                raise OAuthError(400, "invalid_grant", "unknown, used or expired refresh token")
            if data["client_id"] != client_id:
                raise OAuthError(400, "invalid_grant", "refresh token issued to another client")
            scope = data["scope"]
            if form.get("scope"):
                asked = set(form["scope"].split())
                if not asked <= set(scope.split()):
                    raise OAuthError(400, "invalid_scope", "more than was granted")
                scope = " ".join(s for s in scope.split() if s in asked)
            del self.refresh[token]  # rotation: every refresh token works once
            return self.issue(data["grant"], client_id, scope, data["login"])

    def token_device(self, form, client_id):
        device_code = form.get("device_code", "")
        with self.lock:
            data = self.devices.get(device_code)
            if data is None or data["client_id"] != client_id:
                raise OAuthError(400, "invalid_grant", "unknown device code")
            now = time.time()
            if now >= data["exp"]:
                raise OAuthError(400, "expired_token")
            last, data["last_poll"] = data["last_poll"], now
            if last is not None and now - last < data["interval"]:
                data["interval"] += self.opts.slow_down_step
                raise OAuthError(400, "slow_down")
            if data["status"] == "denied":
                raise OAuthError(400, "access_denied")
            if data["status"] == "pending":
                raise OAuthError(400, "authorization_pending")
            del self.devices[device_code]
            self.user_codes.pop(data["user_code"], None)
            return self.issue(secrets.token_hex(8), client_id, data["scope"], data["login"])

    # --- device authorization ----------------------------------------------

    def device_authorization(self, form, client_id, base_url):
        self.check_client(client_id)
        with self.lock:
            device_code = secrets.token_urlsafe(32)
            while True:
                raw = "".join(secrets.choice(USER_CODE_ALPHABET) for _ in range(8))
                if raw not in self.user_codes:
                    break
            self.user_codes[raw] = device_code
            self.devices[device_code] = {
                "client_id": client_id,
                "user_code": raw,
                "scope": form.get("scope") or self.opts.scope,
                "login": form.get("login_hint") or self.default_login,
                "status": "pending",
                "interval": self.opts.interval,
                "last_poll": None,
                "exp": time.time() + self.opts.device_lifetime,
            }
        user_code = f"{raw[:4]}-{raw[4:]}"
        verification_uri = f"{base_url}/device"
        return {
            "device_code": device_code,
            "user_code": user_code,
            "verification_uri": verification_uri,
            "verification_uri_complete": with_query(verification_uri, {"user_code": user_code}),
            "expires_in": self.opts.device_lifetime,
            "interval": self.opts.interval,
        }

    # --- introspection and revocation ---------------------------------------

    def introspect(self, token):
        with self.lock:
            data = self.access.get(token)
            if self.introspection_down.applies(data["login"] if data else None):
                self.stats["introspect.unavailable"] = \
                    self.stats.get("introspect.unavailable", 0) + 1
                raise Unavailable()
            if data is None or time.time() >= data["exp"]:
                return {"active": False}
            return {
                "active": True,
                "username": data["login"],
                "sub": data["login"],
                "scope": data["scope"],
                "client_id": data["client_id"],
                "token_type": "Bearer",
                "iat": int(data["iat"]),
                "exp": int(data["exp"]),
            }

    def revoke(self, token, client_id):
        self.check_client(client_id)
        with self.lock:
            data = self.refresh.get(token)
            if data is not None:
                if data["client_id"] != client_id:
                    raise OAuthError(400, "unauthorized_client", "token issued to another client")
                self.revoke_grant(data["grant"])
                return
            data = self.access.get(token)
            if data is not None:
                if data["client_id"] != client_id:
                    raise OAuthError(400, "unauthorized_client", "token issued to another client")
                del self.access[token]
            # An unknown token is no error.

    # --- admin --------------------------------------------------------------

    ADMIN_KEYS = {"deny", "approve", "login", "token_endpoint_down", "introspection_down",
                  "revoke_login", "expire_refresh", "expire_access"}

    def admin(self, body):
        if not isinstance(body, dict) or not body:
            raise OAuthError(400, "invalid_request", "a JSON object expected")
        unknown = set(body) - self.ADMIN_KEYS
        if unknown:
            raise OAuthError(400, "invalid_request", "unknown keys: " + ", ".join(sorted(unknown)))
        deny = body.get("deny")
        user_code_deny = isinstance(deny, str)
        for key in ("deny", "token_endpoint_down", "introspection_down"):
            if key in body and not Switch.valid(body[key]) and not (key == "deny" and user_code_deny):
                raise OAuthError(400, "invalid_request", f"{key}: true, false or a list of logins")
        for key in ("approve", "login", "revoke_login", "expire_refresh", "expire_access"):
            if key in body and not (isinstance(body[key], str) and body[key]):
                raise OAuthError(400, "invalid_request", f"{key}: a string expected")
        if "approve" in body and user_code_deny:
            raise OAuthError(400, "invalid_request", "approve and deny a user code at once")
        with self.lock:
            device = body.get("approve") if "approve" in body else deny if user_code_deny else None
            if device is not None:
                # Looked up first: an unknown code changes nothing.
                data = self.devices.get(self.user_codes.get(normalize_user_code(device)))
                if data is None:
                    raise OAuthError(404, "invalid_request", "unknown user code")
                data["status"] = "approved" if "approve" in body else "denied"
                if "login" in body:
                    data["login"] = body["login"]
            elif "login" in body:
                self.default_login = body["login"]
            if "deny" in body and not user_code_deny:
                self.deny.set(deny)
            if "token_endpoint_down" in body:
                self.token_down.set(body["token_endpoint_down"])
            if "introspection_down" in body:
                self.introspection_down.set(body["introspection_down"])
            answer = {"deny": self.deny.state(), "login": self.default_login,
                      "token_endpoint_down": self.token_down.state(),
                      "introspection_down": self.introspection_down.state()}
            ended = 0
            if "revoke_login" in body:
                for grant in {d["grant"] for table in (self.access, self.refresh)
                              for d in table.values() if d["login"] == body["revoke_login"]}:
                    ended += self.revoke_grant(grant)
            for key, table in (("expire_refresh", self.refresh), ("expire_access", self.access)):
                if key in body:
                    for token in [t for t, d in table.items() if d["login"] == body[key]]:
                        del table[token]
                        ended += 1
            if any(k in body for k in ("revoke_login", "expire_refresh", "expire_access")):
                answer["ended"] = ended
            return answer

    def stats_snapshot(self):
        with self.lock:
            return dict(self.stats)


class Handler(BaseHTTPRequestHandler):
    server_version = "OrdenixTestOAuth/1"
    protocol_version = "HTTP/1.1"
    # Headers and body go out in two writes: without this the body waits for
    # the client's delayed acknowledgement (about 40 ms per answer).
    disable_nagle_algorithm = True

    @property
    def state(self):
        return self.server.state

    def log_message(self, fmt, *args):
        pass  # the request line would carry query parameters; see log_request

    def log_request(self, code="-", size="-"):
        path = urllib.parse.urlsplit(self.path).path
        sys.stderr.write(f"oauth-server: {self.command} {path} {code}\n")
        sys.stderr.flush()

    # --- reading ---------------------------------------------------------

    def read_body(self):
        try:
            length = int(self.headers.get("Content-Length", "0"))
        except ValueError:
            raise OAuthError(400, "invalid_request", "bad Content-Length")
        if length < 0 or length > MAX_BODY:
            self.close_connection = True  # the body stays unread
            raise OAuthError(400, "invalid_request", "body too large")
        return self.rfile.read(length)

    def read_form(self, lenient=False):
        """The form-encoded body; lenient also takes one without Content-Type."""
        ctype = self.headers.get("Content-Type", "").split(";")[0].strip().lower()
        body = self.read_body()
        if ctype != "application/x-www-form-urlencoded" and not (lenient and not ctype):
            raise OAuthError(400, "invalid_request", "form-encoded body expected")
        return single_values(urllib.parse.parse_qs(body.decode("utf-8", "replace"),
                                                   keep_blank_values=True))

    def client_id(self, form):
        """client_id from HTTP Basic authentication or from the form."""
        auth = self.headers.get("Authorization", "")
        basic = None
        if auth[:6].lower() == "basic ":
            try:
                decoded = base64.b64decode(auth[6:].strip(), validate=True).decode("utf-8")
                basic = urllib.parse.unquote_plus(decoded.split(":", 1)[0])
            except (ValueError, UnicodeDecodeError):
                raise OAuthError(401, "invalid_client", "bad Basic credentials")
        given = form.get("client_id")
        if basic is not None and given is not None and basic != given:
            raise OAuthError(400, "invalid_request", "two different client ids")
        return basic if basic is not None else (given or "")

    # --- writing -----------------------------------------------------------

    def send_json(self, status, obj, extra_headers=()):
        data = json.dumps(obj).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Cache-Control", "no-store")
        self.send_header("Pragma", "no-cache")
        for name, value in extra_headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def send_error_json(self, err):
        body = {"error": err.error}
        if err.description:
            body["error_description"] = err.description
        extra = [("WWW-Authenticate", 'Basic realm="oauth"')] if err.status == 401 else []
        self.send_json(err.status, body, extra)

    def send_unavailable(self):
        page = (b"<html><head><title>503 Service Unavailable</title></head>"
                b"<body><h1>503 Service Unavailable</h1></body></html>\n")
        self.send_response(503)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(page)))
        self.end_headers()
        self.wfile.write(page)

    def send_redirect(self, location):
        self.send_response(302)
        self.send_header("Location", location)
        self.send_header("Cache-Control", "no-store")
        self.send_header("Content-Length", "0")
        self.end_headers()

    # --- dispatch ----------------------------------------------------------

    def do_GET(self):
        parts = urllib.parse.urlsplit(self.path)
        try:
            if parts.path == "/authorize":
                self.state.count("authorize")
                q = single_values(urllib.parse.parse_qs(parts.query, keep_blank_values=True))
                self.send_redirect(self.state.authorize(q))
            elif parts.path == "/admin/stats":
                self.send_json(200, self.state.stats_snapshot())
            elif parts.path == "/device":
                page = b"Device codes are approved with POST /admin {\"approve\": USER_CODE}.\n"
                self.send_response(200)
                self.send_header("Content-Type", "text/plain; charset=utf-8")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)
            elif parts.path in ("/token", "/device_authorization", "/introspect",
                                "/revoke", "/admin"):
                raise OAuthError(405, "invalid_request", "POST expected")
            else:
                raise OAuthError(404, "not_found")
        except OAuthError as err:
            self.send_error_json(err)

    def do_POST(self):
        path = urllib.parse.urlsplit(self.path).path
        try:
            if path == "/token":
                self.state.count("token")
                form = self.read_form()
                self.send_json(200, self.state.token(form, self.client_id(form)))
            elif path == "/device_authorization":
                self.state.count("device_authorization")
                form = self.read_form()
                host, port = self.server.server_address[:2]
                self.send_json(200, self.state.device_authorization(
                    form, self.client_id(form), f"http://{host}:{port}"))
            elif path == "/introspect":
                self.state.count("introspect")
                form = self.read_form(lenient=True)
                if self.headers.get("Authorization", "")[:6].lower() == "basic ":
                    self.state.check_client(self.client_id(form))
                if not form.get("token"):
                    raise OAuthError(400, "invalid_request", "token missing")
                self.send_json(200, self.state.introspect(form["token"]))
            elif path == "/revoke":
                self.state.count("revoke")
                form = self.read_form()
                if not form.get("token"):
                    raise OAuthError(400, "invalid_request", "token missing")
                self.state.revoke(form["token"], self.client_id(form))
                self.send_json(200, {})
            elif path == "/admin":
                self.state.count("admin")
                try:
                    body = json.loads(self.read_body() or b"null")
                except ValueError:
                    raise OAuthError(400, "invalid_request", "JSON expected")
                self.send_json(200, self.state.admin(body))
            elif path == "/authorize":
                raise OAuthError(405, "invalid_request", "GET expected")
            else:
                raise OAuthError(404, "not_found")
        except OAuthError as err:
            self.send_error_json(err)
        except Unavailable:
            self.send_unavailable()


def single_values(parsed):
    """parse_qs output as one value per name; a repeated name is refused."""
    out = {}
    for name, values in parsed.items():
        if len(values) != 1:
            raise OAuthError(400, "invalid_request", f"parameter {name} repeated")
        out[name] = values[0]
    return out


def positive(text):
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError("must be at least 1")
    return value


def parse_args(argv):
    p = argparse.ArgumentParser(description="OAuth 2.0 authorization server for tests")
    p.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (0: a free one)")
    p.add_argument("--client-id", action="append",
                   help="a client id that is accepted (repeatable; default ordenix-test)")
    p.add_argument("--login", default="arch1",
                   help="login of tokens when the sign-in had no login_hint")
    p.add_argument("--scope", default="pop3", help="scope granted when none is asked for")
    p.add_argument("--deny", action="store_true", help="refuse every authorization")
    p.add_argument("--access-lifetime", type=positive, default=3600, metavar="SECONDS")
    p.add_argument("--refresh-lifetime", type=positive, default=86400, metavar="SECONDS")
    p.add_argument("--code-lifetime", type=positive, default=60, metavar="SECONDS")
    p.add_argument("--device-lifetime", type=positive, default=600, metavar="SECONDS")
    p.add_argument("--interval", type=positive, default=5, metavar="SECONDS",
                   help="device flow polling interval")
    p.add_argument("--slow-down-step", type=positive, default=5, metavar="SECONDS",
                   help="added to the polling interval at each slow_down")
    opts = p.parse_args(argv)
    if not opts.client_id:
        opts.client_id = ["ordenix-test"]
    return opts


def main(argv=None):
    opts = parse_args(argv)
    server = ThreadingHTTPServer(("127.0.0.1", opts.port), Handler)
    server.daemon_threads = True
    server.state = State(opts)

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())

    print(f"PORT {server.server_address[1]}", flush=True)
    worker = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05},
                              daemon=True)
    worker.start()
    while not stop.wait(0.1):
        pass
    server.shutdown()
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
