"""Tests of oauth-server.py, each against the server run as a subprocess."""

import base64
import hashlib
import http.client
import json
import os
import re
import secrets
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "oauth-server.py")
CLIENT = "ordenix-test"
OTHER_CLIENT = "second-client"
REDIRECT = "http://127.0.0.1:8123/callback"
DEVICE_GRANT = "urn:ietf:params:oauth:grant-type:device_code"


class Server:
    """oauth-server.py in a subprocess, on the port it prints."""

    def __init__(self, *args, port=0):
        self.log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(
            [sys.executable, SERVER, "--port", str(port), "--client-id", CLIENT,
             "--client-id", OTHER_CLIENT, *args],
            stdout=subprocess.PIPE, stderr=self.log)
        ready, _, _ = select.select([self.proc.stdout], [], [], 10)
        line = self.proc.stdout.readline().decode() if ready else ""
        m = re.fullmatch(r"PORT (\d+)\n", line)
        if not m:
            self.proc.kill()
            raise RuntimeError(f"oauth-server.py did not print its port: {line!r}")
        self.port = int(m.group(1))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None
        finally:
            self.proc.stdout.close()

    def close(self):
        self.stop()
        self.log.close()

    def log_text(self):
        self.log.seek(0)
        return self.log.read().decode()

    def request(self, method, path, form=None, body=None, headers=None):
        """(status, headers, parsed JSON body or None)."""
        headers = dict(headers or {})
        data = None
        if form is not None:
            data = urllib.parse.urlencode({k: v for k, v in form.items() if v is not None})
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        elif body is not None:
            data = body if isinstance(body, (bytes, str)) else json.dumps(body)
            headers["Content-Type"] = "application/json"
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
        try:
            conn.request(method, path, body=data, headers=headers)
            resp = conn.getresponse()
            raw = resp.read()
            parsed = None
            if resp.getheader("Content-Type", "").startswith("application/json"):
                parsed = json.loads(raw)
            return resp.status, {k.lower(): v for k, v in resp.getheaders()}, parsed
        finally:
            conn.close()

    # --- the flows, as a client goes through them ----------------------

    def authorize(self, **params):
        """GET /authorize; returns (status, headers, body, redirect query)."""
        q = {k: v for k, v in params.items() if v is not None}
        status, headers, body = self.request("GET", "/authorize?" + urllib.parse.urlencode(q))
        query = {}
        if "location" in headers:
            query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(headers["location"]).query))
        return status, headers, body, query

    def code(self, login_hint=None, scope="pop3 offline"):
        """A fresh authorization code and its verifier."""
        verifier = new_verifier()
        status, _, _, query = self.authorize(**authorize_params(
            verifier, login_hint=login_hint, scope=scope))
        if status != 302 or "code" not in query:
            raise AssertionError(f"no code: {status} {query}")
        return query["code"], verifier

    def token(self, **form):
        form.setdefault("client_id", CLIENT)
        return self.request("POST", "/token", form=form)

    def tokens(self, login_hint=None, scope="pop3 offline"):
        code, verifier = self.code(login_hint, scope)
        status, _, body = self.token(grant_type="authorization_code", code=code,
                                     redirect_uri=REDIRECT, code_verifier=verifier)
        if status != 200:
            raise AssertionError(f"code exchange failed: {status} {body}")
        return body

    def introspect(self, token):
        return self.request("POST", "/introspect", form={"token": token})[2]

    def admin(self, obj):
        return self.request("POST", "/admin", body=obj)

    def stats(self):
        return self.request("GET", "/admin/stats")[2]


def new_verifier():
    return secrets.token_urlsafe(48)


def challenge_of(verifier):
    digest = hashlib.sha256(verifier.encode()).digest()
    return base64.urlsafe_b64encode(digest).rstrip(b"=").decode()


def authorize_params(verifier, **changes):
    params = {
        "response_type": "code", "client_id": CLIENT, "redirect_uri": REDIRECT,
        "scope": "pop3 offline", "state": "st-42",
        "code_challenge": challenge_of(verifier), "code_challenge_method": "S256",
    }
    params.update(changes)
    return params


def basic(client_id):
    return "Basic " + base64.b64encode(f"{client_id}:".encode()).decode()


def setUpModule():
    global MAIN, SHORT
    # Polling interval 2 s (two polls at once are always too fast, even on a
    # busy machine), growing by 1 s at each slow_down.
    MAIN = Server("--interval", "2", "--slow-down-step", "1")
    # Access tokens and device codes that live one second; codes two, so
    # that an exchange right after the sign-in is never late.
    SHORT = Server("--interval", "1", "--access-lifetime", "1", "--device-lifetime", "1",
                   "--code-lifetime", "2")


def tearDownModule():
    for server in (MAIN, SHORT):
        server.close()


class AuthorizeTest(unittest.TestCase):
    # (name, changes to the request, expected): "code", ("redirect", error)
    # or (HTTP status, error) for an answer that is no redirect.
    CASES = [
        ("consent", {}, "code"),
        ("localhost redirect", {"redirect_uri": "http://localhost:8123/cb"}, "code"),
        ("redirect with a query", {"redirect_uri": REDIRECT + "?x=1"}, "code"),
        ("no state", {"state": None}, "code"),
        ("plain challenge", {"code_challenge_method": "plain"}, ("redirect", "invalid_request")),
        ("no challenge method", {"code_challenge_method": None}, ("redirect", "invalid_request")),
        ("no challenge", {"code_challenge": None}, ("redirect", "invalid_request")),
        ("implicit grant", {"response_type": "token"},
         ("redirect", "unsupported_response_type")),
        ("remote redirect", {"redirect_uri": "http://192.0.2.1:8123/cb"}, (400, "invalid_request")),
        ("https redirect", {"redirect_uri": "https://127.0.0.1:8123/cb"}, (400, "invalid_request")),
        ("redirect without port", {"redirect_uri": "http://127.0.0.1/cb"},
         (400, "invalid_request")),
        ("no redirect", {"redirect_uri": None}, (400, "invalid_request")),
        ("unknown client", {"client_id": "stranger"}, (401, "invalid_client")),
    ]

    def test_cases(self):
        for name, changes, expected in self.CASES:
            with self.subTest(name):
                params = authorize_params(new_verifier(), **changes)
                status, headers, body, query = MAIN.authorize(**params)
                if expected == "code" or expected[0] == "redirect":
                    self.assertEqual(status, 302)
                    self.assertTrue(headers["location"].startswith(params["redirect_uri"]),
                                    headers["location"])
                    self.assertEqual(query.get("state"), params.get("state"))
                    if expected == "code":
                        self.assertRegex(query.get("code", ""), r"^[A-Za-z0-9_-]{20,}$")
                        self.assertNotIn("error", query)
                    else:
                        self.assertEqual(query.get("error"), expected[1])
                        self.assertNotIn("code", query)
                else:
                    self.assertEqual((status, body["error"]), expected)
                    self.assertNotIn("location", headers)

    def test_denial(self):
        # Both switches: the admin endpoint on a running server, and --deny.
        for how in ("admin", "command line"):
            with self.subTest(how):
                if how == "admin":
                    server = MAIN
                    self.assertEqual(server.admin({"deny": True})[0], 200)
                    self.addCleanup(server.admin, {"deny": False})
                else:
                    server = Server("--deny")
                    self.addCleanup(server.close)
                status, _, _, query = server.authorize(**authorize_params(new_verifier()))
                self.assertEqual(status, 302)
                self.assertEqual(query, {"error": "access_denied", "state": "st-42"})
                self.assertEqual(server.admin({"deny": False})[0], 200)
                status, _, _, query = server.authorize(**authorize_params(new_verifier()))
                self.assertIn("code", query)


class CodeExchangeTest(unittest.TestCase):
    # (name, changes to the token request, how the request is made,
    #  expected status, expected error)
    CASES = [
        ("pkce success", {}, "form", 200, None),
        ("client in Basic credentials", {"client_id": None}, "basic", 200, None),
        ("wrong verifier", {"code_verifier": new_verifier()}, "form", 400, "invalid_grant"),
        ("challenge as verifier", {"code_verifier": "challenge"}, "form", 400, "invalid_grant"),
        ("missing verifier", {"code_verifier": None}, "form", 400, "invalid_grant"),
        ("redirect mismatch", {"redirect_uri": "http://127.0.0.1:8124/callback"}, "form",
         400, "invalid_grant"),
        ("redirect missing", {"redirect_uri": None}, "form", 400, "invalid_grant"),
        ("code reused", {}, "spent", 400, "invalid_grant"),
        ("unknown code", {"code": "no-such-code"}, "form", 400, "invalid_grant"),
        ("another client's code", {"client_id": OTHER_CLIENT}, "form", 400, "invalid_grant"),
        ("unknown client", {"client_id": "stranger"}, "form", 401, "invalid_client"),
        ("unknown grant type", {"grant_type": "password"}, "form", 400,
         "unsupported_grant_type"),
    ]

    def test_cases(self):
        for name, changes, how, status, error in self.CASES:
            with self.subTest(name):
                code, verifier = MAIN.code()
                form = {"grant_type": "authorization_code", "code": code,
                        "redirect_uri": REDIRECT, "code_verifier": verifier,
                        "client_id": CLIENT}
                form.update(changes)
                if form["code_verifier"] == "challenge":
                    form["code_verifier"] = challenge_of(verifier)
                headers = {"Authorization": basic(CLIENT)} if how == "basic" else {}
                first = None
                if how == "spent":
                    first = MAIN.request("POST", "/token", form=form)[2]
                    self.assertIn("access_token", first)
                got, hdrs, body = MAIN.request("POST", "/token", form=form, headers=headers)
                self.assertEqual(got, status, body)
                self.assertEqual(hdrs.get("cache-control"), "no-store")
                if error:
                    self.assertEqual(body["error"], error)
                    self.assertNotIn("access_token", body)
                    if status == 401:
                        self.assertIn("www-authenticate", hdrs)
                else:
                    self.assertEqual(set(body), {"access_token", "token_type", "expires_in",
                                                 "refresh_token", "scope"})
                    self.assertEqual(body["token_type"], "Bearer")
                    self.assertEqual(body["expires_in"], 3600)
                    self.assertEqual(body["scope"], "pop3 offline")
                    self.assertNotEqual(body["access_token"], body["refresh_token"])
                    self.assertTrue(MAIN.introspect(body["access_token"])["active"])
                if first:
                    # A replayed code takes the tokens it gave with it.
                    self.assertEqual(MAIN.introspect(first["access_token"]), {"active": False})

    def test_code_expires(self):
        server = SHORT
        code, verifier = server.code()
        time.sleep(2.1)
        status, _, body = server.token(grant_type="authorization_code", code=code,
                                       redirect_uri=REDIRECT, code_verifier=verifier)
        self.assertEqual((status, body["error"]), (400, "invalid_grant"))


class RefreshTest(unittest.TestCase):
    def test_rotation(self):
        first = MAIN.tokens()
        before = MAIN.stats().get("token.refresh_token", 0)
        status, _, second = MAIN.token(grant_type="refresh_token",
                                       refresh_token=first["refresh_token"])
        self.assertEqual(status, 200, second)
        self.assertNotEqual(second["refresh_token"], first["refresh_token"])
        self.assertNotEqual(second["access_token"], first["access_token"])
        self.assertEqual(second["scope"], "pop3 offline")
        self.assertTrue(MAIN.introspect(second["access_token"])["active"])
        # The old refresh token is spent; the new one works, once.
        status, _, body = MAIN.token(grant_type="refresh_token",
                                     refresh_token=first["refresh_token"])
        self.assertEqual((status, body.get("error")), (400, "invalid_grant"))
        status, _, third = MAIN.token(grant_type="refresh_token",
                                      refresh_token=second["refresh_token"])
        self.assertEqual(status, 200, third)
        self.assertEqual(MAIN.stats()["token.refresh_token"], before + 3)

    # (name, changes to the refresh request, status, error, scope granted)
    CASES = [
        ("same scope", {}, 200, None, "pop3 offline"),
        ("narrower scope", {"scope": "pop3"}, 200, None, "pop3"),
        ("wider scope", {"scope": "pop3 admin"}, 400, "invalid_scope", None),
        ("another client", {"client_id": OTHER_CLIENT}, 400, "invalid_grant", None),
        ("unknown client", {"client_id": "stranger"}, 401, "invalid_client", None),
        ("unknown token", {"refresh_token": "no-such-token"}, 400, "invalid_grant", None),
    ]

    def test_cases(self):
        for name, changes, status, error, scope in self.CASES:
            with self.subTest(name):
                form = {"grant_type": "refresh_token",
                        "refresh_token": MAIN.tokens()["refresh_token"]}
                form.update(changes)
                got, _, body = MAIN.token(**form)
                self.assertEqual(got, status, body)
                self.assertEqual(body.get("error"), error)
                self.assertEqual(body.get("scope"), scope)


class DeviceFlowTest(unittest.TestCase):
    def start(self, server, **form):
        form.setdefault("client_id", CLIENT)
        status, _, body = server.request("POST", "/device_authorization", form=form)
        self.assertEqual(status, 200, body)
        return body

    def poll(self, server, device_code):
        return server.token(grant_type=DEVICE_GRANT, device_code=device_code)

    def test_pending_slow_down_approved(self):
        grant = self.start(MAIN, login_hint="arch4")
        self.assertRegex(grant["user_code"], r"^[A-Z]{4}-[A-Z]{4}$")
        self.assertEqual(grant["verification_uri"], f"http://127.0.0.1:{MAIN.port}/device")
        self.assertEqual((grant["interval"], grant["expires_in"]), (2, 600))
        status, _, body = self.poll(MAIN, grant["device_code"])
        self.assertEqual((status, body["error"]), (400, "authorization_pending"))
        status, _, body = self.poll(MAIN, grant["device_code"])
        self.assertEqual((status, body["error"]), (400, "slow_down"))
        # The user code as somebody might type it.
        typed = grant["user_code"].lower().replace("-", " ")
        self.assertEqual(MAIN.admin({"approve": typed})[0], 200)
        time.sleep(3.1)  # the interval has grown by one second
        status, _, body = self.poll(MAIN, grant["device_code"])
        self.assertEqual(status, 200, body)
        self.assertEqual(body["token_type"], "Bearer")
        self.assertEqual(MAIN.introspect(body["access_token"])["username"], "arch4")
        status, _, body = self.poll(MAIN, grant["device_code"])
        self.assertEqual((status, body["error"]), (400, "invalid_grant"))

    # (name, server, what the admin does, seconds to wait, expected error)
    CASES = [
        ("denied", "main", "deny", 0, "access_denied"),
        ("expired", "short", None, 1.1, "expired_token"),
        ("another client", "main", "other client", 0, "invalid_grant"),
    ]

    def test_cases(self):
        for name, which, action, wait, error in self.CASES:
            with self.subTest(name):
                server = MAIN if which == "main" else SHORT
                grant = self.start(server)
                if action == "deny":
                    self.assertEqual(server.admin({"deny": grant["user_code"]})[0], 200)
                time.sleep(wait)
                client = OTHER_CLIENT if action == "other client" else CLIENT
                status, _, body = server.token(grant_type=DEVICE_GRANT, client_id=client,
                                               device_code=grant["device_code"])
                self.assertEqual((status, body["error"]), (400, error))

    def test_unknown_user_code(self):
        status, _, body = MAIN.admin({"approve": "BBBB-BBBB"})
        self.assertEqual(status, 404, body)


class IntrospectionTest(unittest.TestCase):
    @staticmethod
    def live(server):
        return server.tokens(login_hint="arch5")["access_token"]

    @staticmethod
    def expired(server):
        token = server.tokens()["access_token"]
        time.sleep(1.1)
        return token

    @staticmethod
    def refresh_revoked(server):
        tokens = server.tokens()
        status = server.request("POST", "/revoke", form={
            "token": tokens["refresh_token"], "client_id": CLIENT})[0]
        assert status == 200, status
        got, _, body = server.token(grant_type="refresh_token",
                                    refresh_token=tokens["refresh_token"])
        assert (got, body["error"]) == (400, "invalid_grant"), body
        return tokens["access_token"]

    @staticmethod
    def rotated_then_revoked(server):
        # Revoking the newest refresh token ends the access tokens of the
        # whole chain, the first one included.
        tokens = server.tokens()
        newer = server.token(grant_type="refresh_token",
                             refresh_token=tokens["refresh_token"])[2]
        server.request("POST", "/revoke", form={
            "token": newer["refresh_token"], "client_id": CLIENT})
        return tokens["access_token"]

    @staticmethod
    def access_revoked(server):
        tokens = server.tokens()
        server.request("POST", "/revoke", form={
            "token": tokens["access_token"], "client_id": CLIENT})
        return tokens["access_token"]

    # (name, server, how the token is come by, expected introspection)
    CASES = [
        ("live, login from login_hint", "main", live,
         {"active": True, "username": "arch5", "scope": "pop3 offline"}),
        ("live, default login", "main", lambda s: s.tokens()["access_token"],
         {"active": True, "username": "arch1"}),
        ("expired", "short", expired, {"active": False}),
        ("refresh token revoked", "main", refresh_revoked, {"active": False}),
        ("rotated, then revoked", "main", rotated_then_revoked, {"active": False}),
        ("access token revoked", "main", access_revoked, {"active": False}),
        ("a refresh token", "main", lambda s: s.tokens()["refresh_token"], {"active": False}),
        ("unknown", "main", lambda s: "no-such-token", {"active": False}),
    ]

    def test_cases(self):
        for name, which, make, expected in self.CASES:
            with self.subTest(name):
                server = MAIN if which == "main" else SHORT
                token = make(server)
                status, hdrs, body = server.request("POST", "/introspect", form={"token": token})
                self.assertEqual(status, 200)
                self.assertEqual(hdrs["content-type"], "application/json")
                for key, value in expected.items():
                    self.assertEqual(body.get(key), value, body)
                if body["active"]:
                    self.assertAlmostEqual(body["exp"], time.time() + 3600, delta=5)
                else:
                    self.assertEqual(body, {"active": False})

    def test_access_revoked_keeps_refresh(self):
        tokens = MAIN.tokens()
        MAIN.request("POST", "/revoke", form={"token": tokens["access_token"],
                                              "client_id": CLIENT})
        status, _, body = MAIN.token(grant_type="refresh_token",
                                     refresh_token=tokens["refresh_token"])
        self.assertEqual(status, 200, body)


class RequestErrorTest(unittest.TestCase):
    # (name, method, path, form or JSON body, status, error)
    CASES = [
        ("token, unknown client", "POST", "/token",
         {"grant_type": "refresh_token", "refresh_token": "x", "client_id": "stranger"},
         401, "invalid_client"),
        ("token, no client", "POST", "/token", {"grant_type": "refresh_token"},
         401, "invalid_client"),
        ("device, unknown client", "POST", "/device_authorization", {"client_id": "stranger"},
         401, "invalid_client"),
        ("revoke, unknown client", "POST", "/revoke", {"token": "x", "client_id": "stranger"},
         401, "invalid_client"),
        ("token, no grant type", "POST", "/token", {"client_id": CLIENT},
         400, "invalid_request"),
        ("introspect, no token", "POST", "/introspect", {}, 400, "invalid_request"),
        ("token by GET", "GET", "/token", None, 405, "invalid_request"),
        ("token as JSON", "POST", "/token", {"json": {"grant_type": "refresh_token"}},
         400, "invalid_request"),
        ("admin, not JSON", "POST", "/admin", {"json": "{nope"}, 400, "invalid_request"),
        ("admin, unknown key", "POST", "/admin", {"json": {"frobnicate": 1}},
         400, "invalid_request"),
        ("unknown path", "GET", "/nowhere", None, 404, "not_found"),
    ]

    def test_cases(self):
        for name, method, path, data, status, error in self.CASES:
            with self.subTest(name):
                if isinstance(data, dict) and "json" in data:
                    got, _, body = MAIN.request(method, path, body=data["json"])
                else:
                    got, _, body = MAIN.request(method, path, form=data)
                self.assertEqual((got, body["error"]), (status, error))

    def test_introspect_without_content_type(self):
        token = MAIN.tokens()["access_token"]
        conn = http.client.HTTPConnection("127.0.0.1", MAIN.port, timeout=5)
        self.addCleanup(conn.close)
        conn.request("POST", "/introspect", body=urllib.parse.urlencode({"token": token}))
        resp = conn.getresponse()
        self.assertEqual((resp.status, json.loads(resp.read())["active"]), (200, True))

    def test_repeated_parameter(self):
        conn = http.client.HTTPConnection("127.0.0.1", MAIN.port, timeout=5)
        self.addCleanup(conn.close)
        conn.request("POST", "/token", body="client_id=ordenix-test&grant_type=a&grant_type=b",
                     headers={"Content-Type": "application/x-www-form-urlencoded"})
        resp = conn.getresponse()
        self.assertEqual((resp.status, json.loads(resp.read())["error"]),
                         (400, "invalid_request"))


class AdminTest(unittest.TestCase):
    """The switches a test flips on a running server, most per login."""

    def set(self, server, obj):
        status, _, body = server.admin(obj)
        self.assertEqual(status, 200, body)
        return body

    def refresh(self, server, tokens):
        return server.token(grant_type="refresh_token", refresh_token=tokens["refresh_token"])

    def test_default_login(self):
        server = Server()
        self.addCleanup(server.close)
        self.assertEqual(self.set(server, {"login": "arch6"})["login"], "arch6")
        self.assertEqual(server.introspect(server.tokens()["access_token"])["username"], "arch6")
        self.assertEqual(server.introspect(server.tokens("arch2")["access_token"])["username"],
                         "arch2")
        grant = server.request("POST", "/device_authorization", form={"client_id": CLIENT})[2]
        self.set(server, {"approve": grant["user_code"]})
        tokens = server.token(grant_type=DEVICE_GRANT, device_code=grant["device_code"])[2]
        self.assertEqual(server.introspect(tokens["access_token"])["username"], "arch6")
        # With a user code, "login" is that approval's login only.
        grant = server.request("POST", "/device_authorization", form={"client_id": CLIENT})[2]
        self.assertEqual(self.set(server, {"approve": grant["user_code"], "login": "arch8"})["login"],
                         "arch6")
        tokens = server.token(grant_type=DEVICE_GRANT, device_code=grant["device_code"])[2]
        self.assertEqual(server.introspect(tokens["access_token"])["username"], "arch8")
        # An unknown user code changes nothing.
        status, _, _ = server.admin({"approve": "BBBB-BBBB", "login": "arch3"})
        self.assertEqual(status, 404)
        self.assertEqual(self.set(server, {"deny": False})["login"], "arch6")

    def test_token_endpoint_down(self):
        self.addCleanup(MAIN.admin, {"token_endpoint_down": False})
        down, up = MAIN.tokens("down-a"), MAIN.tokens("down-b")
        code, verifier = MAIN.code("down-a")
        exchange = {"grant_type": "authorization_code", "code": code,
                    "redirect_uri": REDIRECT, "code_verifier": verifier}
        before = MAIN.stats().get("token.unavailable", 0)
        self.assertEqual(self.set(MAIN, {"token_endpoint_down": ["down-a"]})["token_endpoint_down"],
                         ["down-a"])
        for name, answer in (("refresh", self.refresh(MAIN, down)),
                             ("code", MAIN.token(**exchange))):
            with self.subTest(name):
                status, headers, body = answer
                self.assertEqual(status, 503)
                self.assertEqual(headers["content-type"], "text/html")
                self.assertIsNone(body)
        status, _, up = self.refresh(MAIN, up)  # another login's grant
        self.assertEqual(status, 200, up)
        self.assertTrue(MAIN.introspect(down["access_token"])["active"])

        self.set(MAIN, {"token_endpoint_down": True})
        self.assertEqual(self.refresh(MAIN, up)[0], 503)
        self.assertEqual(MAIN.token(grant_type="refresh_token", refresh_token="unknown")[0], 503)
        self.assertEqual(MAIN.stats()["token.unavailable"], before + 4)

        # Back up: nothing was spent while it was down.
        self.assertIs(self.set(MAIN, {"token_endpoint_down": False})["token_endpoint_down"], False)
        for name, answer in (("refresh", self.refresh(MAIN, down)),
                             ("code", MAIN.token(**exchange)),
                             ("other login", self.refresh(MAIN, up))):
            with self.subTest(name):
                self.assertEqual(answer[0], 200, answer[2])

    def test_introspection_down(self):
        self.addCleanup(MAIN.admin, {"introspection_down": False})
        down = MAIN.tokens("intro-a")["access_token"]
        up = MAIN.tokens("intro-b")["access_token"]
        self.set(MAIN, {"introspection_down": ["intro-a"]})
        self.assertEqual(MAIN.request("POST", "/introspect", form={"token": down})[0], 503)
        self.assertTrue(MAIN.introspect(up)["active"])
        self.assertEqual(MAIN.introspect("unknown"), {"active": False})
        self.set(MAIN, {"introspection_down": True})
        for token in (up, "unknown"):
            self.assertEqual(MAIN.request("POST", "/introspect", form={"token": token})[0], 503)
        self.set(MAIN, {"introspection_down": []})
        self.assertTrue(MAIN.introspect(down)["active"])

    def test_deny_some_logins(self):
        self.addCleanup(MAIN.admin, {"deny": False})
        self.assertEqual(self.set(MAIN, {"deny": ["deny-a"]})["deny"], ["deny-a"])
        _, _, _, query = MAIN.authorize(**authorize_params(new_verifier(), login_hint="deny-a"))
        self.assertEqual(query.get("error"), "access_denied")
        _, _, _, query = MAIN.authorize(**authorize_params(new_verifier(), login_hint="deny-b"))
        self.assertIn("code", query)

    # (name, switch, whether the old access tokens stay active, whether the
    #  refresh tokens still work, tokens ended of the two grants of the login)
    ENDINGS = [
        ("revoke_login", "revoke_login", False, False, 4),
        ("expire_refresh", "expire_refresh", True, False, 2),
        ("expire_access", "expire_access", False, True, 2),
    ]

    def test_ending_a_logins_tokens(self):
        for name, key, access_lives, refresh_works, ended in self.ENDINGS:
            with self.subTest(name):
                login, other = f"{name}-a", f"{name}-b"
                mine = [MAIN.tokens(login), MAIN.tokens(login)]
                theirs = MAIN.tokens(other)
                self.assertEqual(self.set(MAIN, {key: login})["ended"], ended)
                for tokens in mine:
                    self.assertEqual(MAIN.introspect(tokens["access_token"])["active"],
                                     access_lives)
                    status, _, body = self.refresh(MAIN, tokens)
                    if refresh_works:
                        self.assertEqual(status, 200, body)
                        self.assertEqual(MAIN.introspect(body["access_token"])["username"], login)
                    else:
                        self.assertEqual((status, body["error"]), (400, "invalid_grant"))
                # Another login's tokens are untouched.
                self.assertTrue(MAIN.introspect(theirs["access_token"])["active"])
                self.assertEqual(self.refresh(MAIN, theirs)[0], 200)

    # (name, admin body): each refused with 400 and changing nothing.
    BAD = [
        ("switch not a bool or list", {"token_endpoint_down": "yes"}),
        ("list of non-strings", {"introspection_down": [1]}),
        ("login not a string", {"login": 7}),
        ("empty login", {"revoke_login": ""}),
        ("approve and deny a code", {"approve": "BBBB-BBBB", "deny": "CCCC-CCCC"}),
        ("valid beside invalid", {"deny": True, "expire_access": None}),
    ]

    def test_bad_requests(self):
        for name, body in self.BAD:
            with self.subTest(name):
                status, _, answer = MAIN.admin(body)
                self.assertEqual((status, answer["error"]), (400, "invalid_request"))
        self.assertEqual(self.set(MAIN, {"login": "arch1"}),
                         {"deny": False, "login": "arch1", "token_endpoint_down": False,
                          "introspection_down": False})


class OwnServerTest(unittest.TestCase):
    """Tests that need a server of their own: exact counts, its log, its end."""

    def test_stats_count_calls(self):
        server = Server()
        self.addCleanup(server.close)
        tokens = server.tokens()
        for _ in range(2):
            tokens = server.token(grant_type="refresh_token",
                                  refresh_token=tokens["refresh_token"])[2]
        server.token(grant_type="refresh_token", refresh_token="spent")
        server.introspect(tokens["access_token"])
        self.assertEqual(server.stats(), {
            "authorize": 1, "token": 4, "token.authorization_code": 1,
            "token.refresh_token": 3, "introspect": 1})

    def test_log_holds_no_secrets(self):
        server = Server("--interval", "1")
        self.addCleanup(server.close)
        code, verifier = server.code()
        tokens = server.token(grant_type="authorization_code", code=code,
                              redirect_uri=REDIRECT, code_verifier=verifier)[2]
        newer = server.token(grant_type="refresh_token",
                             refresh_token=tokens["refresh_token"])[2]
        server.introspect(newer["access_token"])
        grant = server.request("POST", "/device_authorization", form={"client_id": CLIENT})[2]
        server.admin({"approve": grant["user_code"]})
        device = server.token(grant_type=DEVICE_GRANT, device_code=grant["device_code"])[2]
        server.request("POST", "/revoke", form={"token": newer["refresh_token"],
                                                "client_id": CLIENT})
        self.assertEqual(server.stop(), 0)
        log = server.log_text()
        self.assertIn("POST /token 200", log)
        self.assertIn("POST /introspect 200", log)
        secrets_seen = [code, verifier, challenge_of(verifier), grant["device_code"],
                        grant["user_code"], device["access_token"], device["refresh_token"]]
        for t in (tokens, newer):
            secrets_seen += [t["access_token"], t["refresh_token"]]
        for secret in secrets_seen:
            self.assertNotIn(secret, log)

    def test_given_port_and_sigterm(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        server = Server(port=port)
        self.addCleanup(server.close)
        self.assertEqual(server.port, port)
        self.assertEqual(server.stats(), {})
        self.assertEqual(server.stop(), 0)
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=2).close()


if __name__ == "__main__":
    unittest.main()
