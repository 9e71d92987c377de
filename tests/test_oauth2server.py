"""The OAuth2 authorization server (tools/oauth2server) against real OAuth2
clients: python3-oauthlib, npm openid-client trusting the test's CA, and
headless Chromium signing in through the page (the last two skip when
absent)."""

import asyncio
import html
import http.client
import http.server
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse

import base64

import requests
from oauthlib.oauth2 import BackendApplicationClient, WebApplicationClient
from oauthlib.oauth2.rfc6749 import errors
from requests_oauthlib import OAuth2Session

from chromium import CHROMIUM, Chromium, DevTools

SERVER = os.environ.get("OAUTH2SERVER_BIN", "")
HERE = os.path.dirname(os.path.abspath(__file__))
REDIRECT = "https://client.example/cb"
AUTH = "/qir/oauth2/auth"
TOKEN = "/qir/oauth2/token"
# RFC 7636 appendix B.
RFC_VERIFIER = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"
RFC_CHALLENGE = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"


def make_ca(folder):
    """A CA and a server certificate for localhost and 127.0.0.1 signed by it."""
    p = lambda n: os.path.join(folder, n)
    run = lambda *a: subprocess.run(a, check=True, capture_output=True)
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", p("ca.key"), "-out", p("ca.pem"), "-days", "2", "-subj", "/CN=qir test CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", p("key.pem"), "-out", p("server.csr"), "-subj", "/CN=localhost")
    with open(p("ext.cnf"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    run("openssl", "x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
        "-CAcreateserial", "-out", p("cert.pem"), "-days", "2", "-extfile", p("ext.cnf"))
    return p("ca.pem"), p("cert.pem"), p("key.pem")


class Server:
    """oauth2server as a child process."""

    def __init__(self, certs, *args):
        _, cert, key = certs
        self.proc = subprocess.Popen([SERVER, "--cert", cert, "--key", key, "--port", "0", *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        info = {}
        for _ in range(3):
            name, _, value = self.proc.stdout.readline().strip().partition(" ")
            info[name] = value
        self.port = int(info["port"])
        self.client_id, self.secret = info["client_id"], info["client_secret"]
        self.base = "https://127.0.0.1:%d" % self.port

    def close(self):
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.close()
            self.proc.wait(10)
        except Exception:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()


class Reply:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def header(self, name):
        return self.headers.get(name)

    def cache_control(self):
        """Every Cache-Control directive of the reply."""
        return [d.strip() for v in self.headers.get_all("Cache-Control") or [] for d in v.split(",")]


@unittest.skipUnless(SERVER and shutil.which("openssl"), "oauth2server or openssl missing")
class OAuth2Case(unittest.TestCase):
    server_args = ("--app", "demo", "--redirect", REDIRECT, "--user", "alice=s3cret pw", "--user", "bob=b&b")

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="qiroauth2.")
        cls.certs = make_ca(cls.tmp)
        cls.ctx = ssl.create_default_context(cafile=cls.certs[0])
        cls.server = Server(cls.certs, *cls.server_args)

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def request(self, method, target, body=None, headers=None, server=None, source=None):
        s = server or self.server
        conn = http.client.HTTPSConnection("localhost", s.port, context=self.ctx, timeout=20,
                                           source_address=(source, 0) if source else None)
        try:
            conn.request(method, target, body=body, headers=headers or {})
            r = conn.getresponse()
            return Reply(r.status, r.headers, r.read().decode())
        finally:
            conn.close()

    def token(self, body, server=None):
        return self.request("POST", TOKEN, body, {"Content-Type": "application/x-www-form-urlencoded"}, server)

    def page(self, url):
        """The authorization page of an absolute URL (given a plain PKCE
        challenge when it has none), and its request id."""
        if "code_challenge=" not in url:
            url += "&code_challenge=" + "p" * 43 + "&code_challenge_method=plain"
        parts = urllib.parse.urlsplit(url)
        r = self.request("GET", parts.path + "?" + parts.query)
        self.assertEqual(r.status, 200, r.body)
        m = re.search(r'name="id" value="([0-9a-f]{64})"', r.body)
        return r, m.group(1) if m else None

    def sign_in(self, request_id, user="alice", password="s3cret pw", server=None, source=None):
        """The page's form, POSTed as a browser does."""
        body = urllib.parse.urlencode({"request_type": "sign-in", "username": user, "password": password,
                                       "id": request_id})
        return self.request("POST", AUTH, body, {"Content-Type": "application/x-www-form-urlencoded"}, server,
                            source)

    def new_request(self, state="s", source=None):
        """A fresh authorization request (with PKCE); its id."""
        client = WebApplicationClient(self.server.client_id)
        challenge = client.create_code_challenge(client.create_code_verifier(64), "S256")
        url = client.prepare_request_uri(self.server.base + AUTH, redirect_uri=REDIRECT, state=state,
                                         code_challenge=challenge, code_challenge_method="S256")
        parts = urllib.parse.urlsplit(url)
        r = self.request("GET", parts.path + "?" + parts.query, source=source)
        self.assertEqual(r.status, 200, r.body)
        return re.search(r'name="id" value="([0-9a-f]{64})"', r.body).group(1)

    def authorize(self, client, state="st-1", scope=("read",), server=None, **extra):
        """Authorization page and sign-in; the redirect's Location. Without a
        challenge of its own the request gets an S256 one, its verifier in
        self.verifier."""
        s = server or self.server
        if "code_challenge" not in extra:
            self.verifier = client.create_code_verifier(64)
            extra = dict(extra, code_challenge=client.create_code_challenge(self.verifier, "S256"),
                         code_challenge_method="S256")
        url = client.prepare_request_uri(s.base + AUTH, redirect_uri=REDIRECT, scope=list(scope), state=state,
                                         **extra)
        parts = urllib.parse.urlsplit(url)
        r = self.request("GET", parts.path + "?" + parts.query, server=s)
        self.assertEqual(r.status, 200, r.body)
        request_id = re.search(r'name="id" value="([0-9a-f]{64})"', r.body).group(1)
        signed = self.sign_in(request_id, server=s)
        self.assertEqual(signed.status, 302)
        return signed.header("Location")

    def code_flow(self, method="S256", verifier=None, server=None):
        """A code grant with PKCE through oauthlib; (client, token reply, verifier)."""
        s = server or self.server
        client = WebApplicationClient(s.client_id)
        verifier = verifier or client.create_code_verifier(64)
        challenge = client.create_code_challenge(verifier, method)
        location = self.authorize(client, server=s, code_challenge=challenge, code_challenge_method=method)
        code = client.parse_request_uri_response(location, state="st-1")["code"]
        body = client.prepare_request_body(code=code, redirect_uri=REDIRECT, code_verifier=verifier,
                                           client_secret=s.secret, include_client_id=True)
        return client, self.token(body, s), code

    def protected(self, token):
        headers = {"Authorization": "Bearer " + token} if token is not None else {}
        return self.request("GET", "/protected", headers=headers)


class OAuthlibClient(OAuth2Case):
    def test_code_with_pkce_s256_reaches_the_protected_resource(self):
        client, r, _ = self.code_flow()
        self.assertEqual(r.status, 200, r.body)
        self.assertIn("no-store", r.cache_control())
        token = client.parse_request_body_response(r.body, scope=["read"])
        self.assertEqual(token["token_type"], "Bearer")
        self.assertEqual(len(token["access_token"]), 64)
        self.assertTrue(0 < token["expires_in"] <= 3600)
        self.assertIn("refresh_token", token)
        ok = self.protected(token["access_token"])
        self.assertEqual((ok.status, ok.body), (200, "ok"))
        for bad in (None, "", "0" * 64, token["access_token"][:-1]):
            self.assertEqual(self.protected(bad).status, 401, bad)

    def test_rfc7636_appendix_b_pair(self):
        client = WebApplicationClient(self.server.client_id)
        self.assertEqual(client.create_code_challenge(RFC_VERIFIER, "S256"), RFC_CHALLENGE)
        client, r, _ = self.code_flow(verifier=RFC_VERIFIER)
        self.assertEqual(r.status, 200, r.body)
        client.parse_request_body_response(r.body, scope=["read"])

    def test_a_code_redeems_once_and_a_replay_revokes_its_tokens(self):
        client, r, code = self.code_flow()
        self.assertEqual(r.status, 200)
        token = client.parse_request_body_response(r.body, scope=["read"])
        self.assertEqual(self.protected(token["access_token"]).status, 200)
        again = self.token(client.prepare_request_body(code=code, redirect_uri=REDIRECT, client_secret=self.server.secret,
                                                       include_client_id=True, code_verifier="x" * 43))
        self.assertEqual(again.status, 400)
        self.assertIn("no-store", again.cache_control())
        with self.assertRaises(errors.OAuth2Error):
            client.parse_request_body_response(again.body)
        # RFC 6749 section 4.1.2: the tokens issued for the code are revoked.
        self.assertEqual(self.protected(token["access_token"]).status, 401)
        r = self.token(client.prepare_refresh_body(refresh_token=token["refresh_token"],
                                                   client_id=self.server.client_id, client_secret=self.server.secret))
        self.assertEqual(r.status, 400, r.body)

    def test_verifier_cases(self):
        # (method, verifier sent: None = missing, True = the right one, text), expected error.
        cases = [
            ("S256", "wrong-verifier-" + "a" * 40, "invalid_grant"),
            ("S256", None, "invalid_grant"),
            ("S256", "challenge", "invalid_grant"),  # the challenge itself, sent as a plain verifier
            ("plain", True, None),
            ("plain", "other-" + "b" * 40, "invalid_grant"),
            ("S256", "a" * 129, "invalid_grant"),  # longer than RFC 7636 allows
        ]
        for method, sent, error in cases:
            with self.subTest(method=method, sent=sent):
                client = WebApplicationClient(self.server.client_id)
                verifier = client.create_code_verifier(64)
                # oauthlib makes no "plain" challenge: the verifier is one.
                challenge = verifier if method == "plain" else client.create_code_challenge(verifier, method)
                location = self.authorize(client, code_challenge=challenge, code_challenge_method=method)
                code = client.parse_request_uri_response(location, state="st-1")["code"]
                v = verifier if sent is True else challenge if sent == "challenge" else sent
                body = client.prepare_request_body(code=code, redirect_uri=REDIRECT, client_secret=self.server.secret,
                                                   include_client_id=True, **({"code_verifier": v} if v else {}))
                r = self.token(body)
                if error is None:
                    self.assertEqual(r.status, 200, r.body)
                    client.parse_request_body_response(r.body, scope=["read"])
                else:
                    self.assertEqual(r.status, 400, r.body)
                    self.assertEqual(json.loads(r.body)["error"], error)
                    with self.assertRaises(errors.InvalidGrantError):
                        client.parse_request_body_response(r.body)

    def test_redirect_uri_must_match(self):
        client = WebApplicationClient(self.server.client_id)
        for uri in ("https://evil.example/cb", REDIRECT + "/x", REDIRECT + "?a=1", "https://client.example/CB"):
            with self.subTest(uri=uri):
                url = client.prepare_request_uri(self.server.base + AUTH, redirect_uri=uri, state="s")
                parts = urllib.parse.urlsplit(url)
                r = self.request("GET", parts.path + "?" + parts.query)
                self.assertEqual(r.status, 404)
                self.assertIsNone(r.header("Location"))
                self.assertNotIn("sign-in", r.body)
        # At the token endpoint: another URI than the one the code was given for.
        location = self.authorize(client)
        code = client.parse_request_uri_response(location, state="st-1")["code"]
        r = self.token(client.prepare_request_body(code=code, redirect_uri="https://evil.example/cb",
                                                   client_secret=self.server.secret, include_client_id=True,
                                                   code_verifier=self.verifier))
        self.assertEqual(r.status, 400)
        with self.assertRaises(errors.OAuth2Error) as e:
            client.parse_request_body_response(r.body)
        self.assertEqual(e.exception.error, "invalid_request")

    def test_wrong_secret_is_invalid_client(self):
        client = WebApplicationClient(self.server.client_id)
        code = client.parse_request_uri_response(self.authorize(client), state="st-1")["code"]
        r = self.token(client.prepare_request_body(code=code, redirect_uri=REDIRECT, client_secret="wrong",
                                                   include_client_id=True, code_verifier=self.verifier))
        self.assertEqual(r.status, 401)
        with self.assertRaises(errors.InvalidClientError):
            client.parse_request_body_response(r.body)
        backend = BackendApplicationClient(self.server.client_id)
        r = self.token(backend.prepare_request_body(client_secret="wrong", include_client_id=True))
        self.assertEqual(r.status, 401)

    def test_client_credentials_and_refresh(self):
        backend = BackendApplicationClient(self.server.client_id)
        r = self.token(backend.prepare_request_body(scope=["read", "write"], client_secret=self.server.secret,
                                                    include_client_id=True))
        self.assertEqual(r.status, 200, r.body)
        self.assertIn("no-store", r.cache_control())
        token = backend.parse_request_body_response(r.body, scope=["read", "write"])
        self.assertEqual(self.protected(token["access_token"]).status, 200)
        body = backend.prepare_refresh_body(refresh_token=token["refresh_token"], client_id=self.server.client_id,
                                            client_secret=self.server.secret)
        r = self.token(body)
        self.assertEqual(r.status, 200, r.body)
        fresh = backend.parse_request_body_response(r.body, scope=["read", "write"])
        self.assertNotEqual(fresh["access_token"], token["access_token"])
        self.assertEqual(self.protected(token["access_token"]).status, 401)
        self.assertEqual(self.protected(fresh["access_token"]).body, "ok")
        # Rotated: a new refresh token; a wrong secret is refused.
        self.assertNotEqual(fresh["refresh_token"], token["refresh_token"])
        r = self.token(backend.prepare_refresh_body(refresh_token=fresh["refresh_token"],
                                                    client_id=self.server.client_id, client_secret="nope"))
        self.assertEqual(r.status, 401)

    def test_an_old_refresh_token_ends_its_family(self):
        backend = BackendApplicationClient(self.server.client_id)
        refresh = lambda rt: self.token(backend.prepare_refresh_body(
            refresh_token=rt, client_id=self.server.client_id, client_secret=self.server.secret))
        first = backend.parse_request_body_response(self.token(backend.prepare_request_body(
            client_secret=self.server.secret, include_client_id=True)).body)
        second = backend.parse_request_body_response(refresh(first["refresh_token"]).body)
        third = backend.parse_request_body_response(refresh(second["refresh_token"]).body)
        self.assertEqual(self.protected(third["access_token"]).body, "ok")
        # The stolen first refresh token, used after its owner refreshed.
        r = refresh(first["refresh_token"])
        self.assertEqual(r.status, 400, r.body)
        with self.assertRaises(errors.OAuth2Error):
            backend.parse_request_body_response(r.body)
        self.assertEqual(self.protected(third["access_token"]).status, 401)
        self.assertEqual(refresh(third["refresh_token"]).status, 400)

    def test_repeated_parameters_are_refused(self):
        client = WebApplicationClient(self.server.client_id)
        code = client.parse_request_uri_response(self.authorize(client), state="st-1")["code"]
        body = client.prepare_request_body(code=code, redirect_uri=REDIRECT, client_secret=self.server.secret,
                                           include_client_id=True, code_verifier=self.verifier)
        other = "0" * len(code)
        backend = BackendApplicationClient(self.server.client_id)
        cc = backend.prepare_request_body(client_secret=self.server.secret, include_client_id=True)
        # A well-formed request with one parameter again: whichever value a
        # reader took, the request is ambiguous.
        cases = [
            ("code, good first", body + "&code=" + other),
            ("code, good last", "code=%s&" % other + body),
            ("grant_type", body + "&grant_type=client_credentials"),
            ("grant_type, other case", "GRANT_TYPE=client_credentials&" + body),
            ("client_id", body + "&client_id=" + self.server.client_id),
            ("code_verifier", body + "&code_verifier=" + self.verifier),
            ("client_credentials scope", cc + "&scope=read&scope=admin"),
        ]
        for case, text in cases:
            with self.subTest(case=case):
                r = self.token(text)
                self.assertEqual(r.status, 400, r.body)
                self.assertIn("no-store", r.cache_control())
                self.assertEqual(json.loads(r.body)["error"], "invalid_request")
                with self.assertRaises(errors.OAuth2Error) as e:
                    client.parse_request_body_response(r.body)
                self.assertEqual(e.exception.error, "invalid_request")
        # None of them used the code up.
        r = self.token(body)
        self.assertEqual(r.status, 200, r.body)
        self.assertEqual(self.protected(client.parse_request_body_response(r.body)["access_token"]).body, "ok")

    def test_state_comes_back_unchanged(self):
        for state in ("a&b=c", "x=1&y=2&code=forged", "grüße ☃ #?/+%20"):
            with self.subTest(state=state):
                client = WebApplicationClient(self.server.client_id)
                location = self.authorize(client, state=state)
                query = urllib.parse.parse_qs(urllib.parse.urlsplit(location).query)
                self.assertEqual(query["state"], [state])
                self.assertEqual(sorted(query), ["code", "state"])
                client.parse_request_uri_response(location, state=state)

    def test_scope_is_escaped_in_the_page(self):
        client = WebApplicationClient(self.server.client_id)
        url = client.prepare_request_uri(self.server.base + AUTH, redirect_uri=REDIRECT,
                                         scope=["<script>alert(1)</script>", '"x"'])
        r, request_id = self.page(url)
        self.assertIsNotNone(request_id)
        self.assertNotIn("<script>", r.body)
        self.assertIn(html.escape("<script>alert(1)</script>", quote=True), r.body)
        self.assertNotIn("{%", r.body)

    def test_wrong_then_right_password(self):
        client = WebApplicationClient(self.server.client_id)
        url = client.prepare_request_uri(self.server.base + AUTH, redirect_uri=REDIRECT, state="st-2")
        _, request_id = self.page(url)
        self.assertEqual(self.sign_in(request_id, password="wrong").status, 404)
        r = self.sign_in(request_id)
        self.assertEqual(r.status, 302)
        self.assertEqual(r.header("Location"), REDIRECT + "?error=invalid_request&state=st-2")
        with self.assertRaises(errors.OAuth2Error) as e:
            client.parse_request_uri_response(r.header("Location"), state="st-2")
        self.assertEqual(e.exception.error, "invalid_request")
        # The request is gone.
        self.assertEqual(self.sign_in(request_id).status, 404)

    def test_password_with_reserved_characters(self):
        client = WebApplicationClient(self.server.client_id)
        url = client.prepare_request_uri(self.server.base + AUTH, redirect_uri=REDIRECT, state="s")
        _, request_id = self.page(url)
        self.assertEqual(self.sign_in(request_id, user="bob", password="b&b").status, 302)

    def test_token_body_after_the_head(self):
        backend = BackendApplicationClient(self.server.client_id)
        body = backend.prepare_request_body(client_secret=self.server.secret, include_client_id=True).encode()
        head = ("POST %s HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                "Content-Length: %d\r\n\r\n" % (TOKEN, len(body))).encode()
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=20) as raw:
            with self.ctx.wrap_socket(raw, server_hostname="localhost") as s:
                s.sendall(head)
                time.sleep(0.3)
                s.sendall(body[:10])
                time.sleep(0.2)
                s.sendall(body[10:])
                reply = b""
                while chunk := s.recv(65536):
                    reply += chunk
        status, _, rest = reply.partition(b"\r\n")
        self.assertTrue(status.startswith(b"HTTP/1.1 200 "), status)
        backend.parse_request_body_response(rest.partition(b"\r\n\r\n")[2].decode())

    def test_favicon_is_swallowed(self):
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionResetError)):
            self.request("GET", "/favicon.ico")


class RequestsOAuthlib(OAuth2Case):
    """requests-oauthlib's fetch_token authenticates the client with HTTP
    Basic unless told otherwise."""

    def test_fetch_token_with_basic_gets_a_token(self):
        session = OAuth2Session(self.server.client_id, redirect_uri=REDIRECT, scope=["read"])
        verifier = session._client.create_code_verifier(64)
        url, state = session.authorization_url(
            self.server.base + AUTH, code_challenge=session._client.create_code_challenge(verifier, "S256"),
            code_challenge_method="S256")
        parts = urllib.parse.urlsplit(url)
        r = self.request("GET", parts.path + "?" + parts.query)
        request_id = re.search(r'name="id" value="([0-9a-f]{64})"', r.body).group(1)
        location = self.sign_in(request_id).header("Location")
        token = session.fetch_token(self.server.base + TOKEN, authorization_response=location,
                                    client_secret=self.server.secret, code_verifier=verifier, verify=self.certs[0])
        self.assertEqual(self.protected(token["access_token"]).body, "ok")
        backend = OAuth2Session(client=BackendApplicationClient(self.server.client_id))
        token = backend.fetch_token(self.server.base + TOKEN, client_secret=self.server.secret, verify=self.certs[0])
        self.assertEqual(self.protected(token["access_token"]).body, "ok")
        with self.assertRaises(errors.InvalidClientError):
            backend.fetch_token(self.server.base + TOKEN, client_secret="wrong", verify=self.certs[0])

    def test_basic_and_body_credentials(self):
        s = self.server
        basic = lambda i, p: "Basic " + base64.b64encode(("%s:%s" % (i, p)).encode()).decode()
        cases = [
            # (Authorization header, body fields, status, error)
            (basic(s.client_id, s.secret), {}, 200, None),
            (basic(s.client_id, s.secret), {"client_id": s.client_id}, 200, None),
            (basic(s.client_id, s.secret), {"client_id": "someone-else"}, 401, "invalid_client"),
            (basic(s.client_id, s.secret), {"client_id": s.client_id, "client_secret": "other"}, 401,
             "invalid_client"),
            (basic(s.client_id, "wrong"), {}, 401, "invalid_client"),
            ("Basic !!!not-base64", {}, 401, "invalid_client"),
            (basic("no-such-client", s.secret), {}, 401, "invalid_client"),
            (basic("no-such-client", s.secret), {"client_id": "no-such-client"}, 401, "invalid_client"),
            (None, {"client_id": "no-such-client", "client_secret": s.secret}, 401, "invalid_client"),
            ("bAsIc " + basic(s.client_id, s.secret)[6:], {}, 200, None),
            (None, {"client_id": s.client_id, "client_secret": s.secret}, 200, None),
        ]
        for auth, fields, status, error in cases:
            with self.subTest(auth=auth, fields=fields):
                headers = {"Content-Type": "application/x-www-form-urlencoded"}
                if auth:
                    headers["Authorization"] = auth
                body = urllib.parse.urlencode(dict(fields, grant_type="client_credentials"))
                r = self.request("POST", TOKEN, body, headers)
                self.assertEqual(r.status, status, r.body)
                if error:
                    self.assertEqual(json.loads(r.body)["error"], error)
                    with self.assertRaises(errors.InvalidClientError):
                        BackendApplicationClient(s.client_id).parse_request_body_response(r.body)
                    if auth:
                        self.assertTrue((r.header("WWW-Authenticate") or "").startswith("Basic "), r.headers)
                else:
                    self.assertEqual(self.protected(json.loads(r.body)["access_token"]).body, "ok")


class AuthorizationRequests(OAuth2Case):
    def redirect(self, **params):
        query = urllib.parse.urlencode(dict({"client_id": self.server.client_id, "redirect_uri": REDIRECT,
                                             "state": "st-9"}, **params))
        r = self.request("GET", AUTH + "?" + query)
        self.assertEqual(r.status, 302, r.body)
        self.assertNotIn('name="id"', r.body)
        location = r.header("Location")
        self.assertTrue(location.startswith(REDIRECT + "?"), location)
        return location

    def test_response_type_other_than_code(self):
        challenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"
        for response_type in ("token", "id_token", "code token", "CODE", ""):
            with self.subTest(response_type=response_type):
                location = self.redirect(response_type=response_type, code_challenge=challenge,
                                         code_challenge_method="S256")
                client = WebApplicationClient(self.server.client_id)
                with self.assertRaises(errors.UnsupportedResponseTypeError):
                    client.parse_request_uri_response(location, state="st-9")

    def test_pkce_is_required_per_request(self):
        cases = [
            {},                                                          # no challenge
            {"code_challenge_method": "S256"},                           # a method without challenge
            {"code_challenge": RFC_CHALLENGE, "code_challenge_method": "S512"},
            {"code_challenge": "abcde", "code_challenge_method": "plain"},
            {"code_challenge": "abcde"},                                 # plain by default
            {"code_challenge": "a" * 129, "code_challenge_method": "plain"},
            {"code_challenge": RFC_CHALLENGE + "A", "code_challenge_method": "S256"},
            {"code_challenge": "a" * 42 + "!", "code_challenge_method": "plain"},
        ]
        for extra in cases:
            with self.subTest(extra=extra):
                location = self.redirect(response_type="code", **extra)
                client = WebApplicationClient(self.server.client_id)
                with self.assertRaises(errors.OAuth2Error) as e:
                    client.parse_request_uri_response(location, state="st-9")
                self.assertEqual(e.exception.error, "invalid_request")
        # 43 characters is the shortest plain challenge.
        client = WebApplicationClient(self.server.client_id)
        verifier = "v" * 43
        location = self.authorize(client, code_challenge=verifier, code_challenge_method="plain")
        code = client.parse_request_uri_response(location, state="st-1")["code"]
        r = self.token(client.prepare_request_body(code=code, redirect_uri=REDIRECT, client_secret=self.server.secret,
                                                   include_client_id=True, code_verifier=verifier))
        self.assertEqual(r.status, 200, r.body)

    def test_credentials_in_the_url_are_refused(self):
        request_id = self.new_request()
        q = urllib.parse.urlencode({"request_type": "sign-in", "username": "alice", "password": "s3cret pw",
                                    "id": request_id})
        self.assertEqual(self.request("GET", AUTH + "?" + q).status, 404)
        # The request is untouched: the form's POST still signs in.
        self.assertEqual(self.sign_in(request_id).status, 302)

    def test_bearer_scheme_in_any_case(self):
        backend = BackendApplicationClient(self.server.client_id)
        token = backend.parse_request_body_response(self.token(backend.prepare_request_body(
            client_secret=self.server.secret, include_client_id=True)).body)["access_token"]
        for scheme in ("Bearer", "bearer", "BEARER", "bEaReR"):
            with self.subTest(scheme=scheme):
                r = self.request("GET", "/protected", headers={"Authorization": scheme + " " + token})
                self.assertEqual((r.status, r.body), (200, "ok"))


class SignInLimit(OAuth2Case):
    """Refused sign-ins, per user and per client address (loopback addresses
    127.0.0.x stand for different clients)."""
    server_args = ("--app", "demo", "--redirect", REDIRECT, "--user", "alice=s3cret pw", "--user", "bob=b&b",
                   "--user", "carol=c")

    def test_wrong_passwords_for_one_user_from_many_addresses(self):
        outcomes = []
        for i in range(30):
            source = "127.0.0.%d" % (10 + i)
            outcomes.append(self.sign_in(self.new_request(source=source), "alice", "guess%d" % i,
                                         source=source).status)
        # Five were tried and refused; the rest were not tried at all.
        self.assertEqual(outcomes, [404] * 5 + [429] * 25)
        source = "127.0.0.99"
        self.assertEqual(self.sign_in(self.new_request(source=source), source=source).status, 429)
        # Another user from a fresh address is not affected.
        source = "127.0.0.98"
        self.assertEqual(self.sign_in(self.new_request(source=source), "bob", "b&b", source=source).status, 302)

    def test_wrong_passwords_from_one_address(self):
        source = "127.0.0.200"
        users = ["bob", "carol", "dave", "erin", "frank", "bob", "carol"]
        outcomes = [self.sign_in(self.new_request(source=source), u, "wrong", source=source).status for u in users]
        self.assertEqual(outcomes, [404] * 5 + [429] * 2)
        # Even the right password of a user untouched so far.
        self.assertEqual(self.sign_in(self.new_request(source=source), "carol", "c", source=source).status, 429)


class NarrowApp(OAuth2Case):
    """An app of code grants only, without refresh tokens, and PKCE off."""
    server_args = ("--app", "narrow", "--redirect", REDIRECT, "--user", "alice=s3cret pw", "--grants", "code",
                   "--no-refresh", "--no-pkce")

    def test_grant_not_allowed(self):
        backend = BackendApplicationClient(self.server.client_id)
        r = self.token(backend.prepare_request_body(client_secret=self.server.secret, include_client_id=True))
        self.assertEqual(r.status, 400)
        self.assertIn("GrantType is not Allowed", json.loads(r.body)["error_description"])
        with self.assertRaises(errors.OAuth2Error) as e:
            backend.parse_request_body_response(r.body)
        self.assertEqual(e.exception.error, "invalid_request")

    def test_pkce_off_checks_no_verifier(self):
        client = WebApplicationClient(self.server.client_id)
        challenge = client.create_code_challenge(client.create_code_verifier(64), "S256")
        location = self.authorize(client, code_challenge=challenge, code_challenge_method="S256")
        code = client.parse_request_uri_response(location, state="st-1")["code"]
        r = self.token(client.prepare_request_body(code=code, redirect_uri=REDIRECT, client_secret=self.server.secret,
                                                   include_client_id=True, code_verifier="not-the-one"))
        self.assertEqual(r.status, 200, r.body)
        token = client.parse_request_body_response(r.body, scope=["read"])
        self.assertNotIn("refresh_token", token)


class ShortLivedApp(OAuth2Case):
    server_args = ("--app", "short", "--redirect", REDIRECT, "--expires", "2")

    def test_token_expires_and_its_refresh_fails(self):
        backend = BackendApplicationClient(self.server.client_id)
        r = self.token(backend.prepare_request_body(client_secret=self.server.secret, include_client_id=True))
        token = backend.parse_request_body_response(r.body)
        self.assertLessEqual(token["expires_in"], 2)
        self.assertEqual(self.protected(token["access_token"]).status, 200)
        time.sleep(2.5)
        self.assertEqual(self.protected(token["access_token"]).status, 401)
        r = self.token(backend.prepare_refresh_body(refresh_token=token["refresh_token"],
                                                    client_id=self.server.client_id, client_secret=self.server.secret))
        self.assertEqual(r.status, 400)
        self.assertTrue(json.loads(r.body)["error_description"].startswith("Refresh Token not found "))


def openid_client_modules():
    """npm openid-client under the build folder, installed on first use; None
    when node or npm is missing or the install fails."""
    modules = os.environ.get("QIR_NODE_MODULES", "")
    node, npm = shutil.which("node"), shutil.which("npm")
    if not modules or not node or not npm:
        return None
    if not os.path.isdir(os.path.join(modules, "openid-client")):
        subprocess.run([npm, "install", "--silent", "--no-audit", "--no-fund", "--prefix",
                        os.path.dirname(modules), "openid-client@5"], capture_output=True, timeout=300)
    return modules if os.path.isdir(os.path.join(modules, "openid-client")) else None


class OpenIdClient(OAuth2Case):
    def test_code_pkce_client_credentials_and_refresh(self):
        modules = openid_client_modules()
        if not modules:
            self.skipTest("node, npm or npm openid-client not available")
        env = dict(os.environ, NODE_PATH=modules, NODE_EXTRA_CA_CERTS=self.certs[0])
        req = {"base": "https://localhost:%d" % self.server.port, "client_id": self.server.client_id,
               "client_secret": self.server.secret, "redirect": REDIRECT, "user": "alice", "password": "s3cret pw"}
        p = subprocess.run(["node", os.path.join(HERE, "oauth2_openid_client.js")], input=json.dumps(req),
                           capture_output=True, text=True, timeout=120, env=env)
        self.assertEqual(p.returncode, 0, p.stderr)
        out = json.loads(p.stdout)
        self.assertEqual(out["code"]["token_type"].lower(), "bearer")
        self.assertNotEqual(out["refreshed"]["access_token"], out["code"]["access_token"])
        self.assertEqual(out["client_credentials"]["scope"], "read")
        self.assertEqual(self.protected(out["code"]["access_token"]).status, 401)
        self.assertEqual(self.protected(out["refreshed"]["access_token"]).body, "ok")
        self.assertEqual(self.protected(out["client_credentials"]["access_token"]).body, "ok")


class _Callback(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.server.paths.append(self.path)
        body = b"<title>done</title>"
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@unittest.skipUnless(SERVER and CHROMIUM, "oauth2server or chromium missing")
class BrowserSignIn(unittest.TestCase):
    def test_sign_in_through_the_page(self):
        callback = http.server.HTTPServer(("127.0.0.1", 0), _Callback)
        callback.paths = []
        threading.Thread(target=callback.serve_forever, daemon=True).start()
        redirect = "http://127.0.0.1:%d/cb" % callback.server_port
        tmp = tempfile.mkdtemp(prefix="qiroauth2.")
        server = Server(make_ca(tmp), "--app", "Browser App", "--redirect", redirect, "--user", "alice=s3cret pw")
        try:
            client = WebApplicationClient(server.client_id)
            verifier = client.create_code_verifier(64)
            url = client.prepare_request_uri(server.base + AUTH, redirect_uri=redirect, scope=["read"],
                                             state="b&s=1", code_challenge=client.create_code_challenge(verifier, "S256"),
                                             code_challenge_method="S256")

            async def drive(ws_url):
                import websockets
                async with websockets.connect(ws_url, max_size=None) as ws:
                    page = DevTools(ws)
                    await page.call("Page.enable")
                    await page.call("Page.navigate", url=url)
                    self.assertTrue(await page.wait_for("document.getElementById('allow') !== null"))
                    self.assertIn("Browser App", await page.eval("document.title"))
                    await page.eval("document.getElementById('username').value = 'alice';"
                                    "document.getElementById('password').value = 's3cret pw';"
                                    "document.getElementById('allow').click(); true")
                    self.assertTrue(await page.wait_for("document.title === 'done'"))

            with Chromium("--ignore-certificate-errors") as browser:
                asyncio.run(drive(browser.page_socket()))
            paths = [p for p in callback.paths if p.startswith("/cb?")]
            self.assertEqual(len(paths), 1, callback.paths)
            location = "http://127.0.0.1" + paths[0]
            code = urllib.parse.parse_qs(urllib.parse.urlsplit(location).query)["code"][0]
            self.assertEqual(urllib.parse.parse_qs(urllib.parse.urlsplit(location).query)["state"], ["b&s=1"])
            ctx = ssl.create_default_context(cafile=os.path.join(tmp, "ca.pem"))
            conn = http.client.HTTPSConnection("localhost", server.port, context=ctx, timeout=20)
            conn.request("POST", TOKEN, client.prepare_request_body(code=code, redirect_uri=redirect,
                                                                    client_secret=server.secret,
                                                                    include_client_id=True, code_verifier=verifier),
                         {"Content-Type": "application/x-www-form-urlencoded"})
            r = conn.getresponse()
            self.assertEqual(r.status, 200)
            client.parse_request_body_response(r.read().decode(), scope=["read"])
        finally:
            server.close()
            callback.shutdown()
            callback.server_close()
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
