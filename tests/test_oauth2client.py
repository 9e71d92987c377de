"""tools/oauth2client against an authorization server built from
python3-oauthlib's Server endpoints over TLS on loopback: every grant, a
refresh by the timer, and the error paths. The "browser" is a script that
follows the authorization URL with curl (or only records it)."""

import http.server
import os
import socket
import ssl
import subprocess
import tempfile
import threading
import unittest
import urllib.parse
import urllib.request

from oauthlib.oauth2 import RequestValidator, Server

from test_oauth2server import make_ca
from gwtest import free_port

CLIENT = os.environ.get("OAUTH2CLIENT_BIN", "")
CLIENT_ID = "app-1"
# Characters that change a form body when not encoded.
SECRET = "s&e=c+r%t 1"
USER = "alice"
PASSWORD = "p&a=s+s%w 2"


class Client:
    def __init__(self, client_id):
        self.client_id = client_id


class Validator(RequestValidator):
    def __init__(self):
        self.codes = {}
        self.refresh = {}
        self.redirect = None
        self.lock = threading.Lock()

    def validate_client_id(self, client_id, request, *a, **k):
        return client_id == CLIENT_ID

    def authenticate_client(self, request, *a, **k):
        if request.client_id != CLIENT_ID or request.client_secret != SECRET:
            return False
        request.client = Client(CLIENT_ID)
        return True

    def authenticate_client_id(self, client_id, request, *a, **k):
        return False

    def client_authentication_required(self, request, *a, **k):
        return True

    def validate_redirect_uri(self, client_id, redirect_uri, request, *a, **k):
        return redirect_uri == self.redirect

    def get_default_redirect_uri(self, client_id, request, *a, **k):
        return self.redirect

    def validate_response_type(self, client_id, response_type, client, request, *a, **k):
        return response_type == "code"

    def validate_grant_type(self, client_id, grant_type, client, request, *a, **k):
        return True

    def validate_scopes(self, client_id, scopes, client, request, *a, **k):
        return set(scopes) <= {"read", "write"}

    def get_default_scopes(self, client_id, request, *a, **k):
        return ["read"]

    def is_pkce_required(self, client_id, request):
        return False

    def save_authorization_code(self, client_id, code, request, *a, **k):
        with self.lock:
            self.codes[code["code"]] = {"redirect": request.redirect_uri, "scopes": request.scopes,
                                        "challenge": request.code_challenge,
                                        "method": request.code_challenge_method}

    def validate_code(self, client_id, code, client, request, *a, **k):
        with self.lock:
            c = self.codes.get(code)
        if not c:
            return False
        request.user = USER
        request.scopes = c["scopes"]
        return True

    def confirm_redirect_uri(self, client_id, code, redirect_uri, client, request, *a, **k):
        return self.codes.get(code, {}).get("redirect") == redirect_uri

    def get_code_challenge(self, code, request):
        return self.codes.get(code, {}).get("challenge")

    def get_code_challenge_method(self, code, request):
        return self.codes.get(code, {}).get("method")

    def invalidate_authorization_code(self, client_id, code, request, *a, **k):
        with self.lock:
            self.codes.pop(code, None)

    def validate_user(self, username, password, client, request, *a, **k):
        return username == USER and password == PASSWORD

    def save_bearer_token(self, token, request, *a, **k):
        if "refresh_token" in token:
            with self.lock:
                self.refresh[token["refresh_token"]] = request.scopes

    def validate_refresh_token(self, refresh_token, client, request, *a, **k):
        if refresh_token not in self.refresh:
            return False
        request.user = USER
        return True

    def get_original_scopes(self, refresh_token, request, *a, **k):
        return self.refresh.get(refresh_token, ["read"])

    def revoke_token(self, *a, **k):
        pass


class AuthServer:
    """oauthlib's Server behind a TLS http.server; /authorize approves at once."""

    def __init__(self, certs, expires_in=3600, empty_reply=False):
        self.validator = Validator()
        self.oauth = Server(self.validator, token_expires_in=expires_in)
        self.token_requests = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def answer(self, headers, body, status):
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                body = (body or "").encode()
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                uri = "https://127.0.0.1:%d%s" % (outer.port, self.path)
                h, b, s = outer.oauth.create_authorization_response(uri, "GET", None, dict(self.headers),
                                                                    scopes=["read"], credentials={})
                self.answer(h, b, s)

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
                outer.token_requests.append(body)
                uri = "https://127.0.0.1:%d%s" % (outer.port, self.path)
                h, b, s = outer.oauth.create_token_response(uri, "POST", body, dict(self.headers))
                if empty_reply:
                    h, b, s = {"Content-Type": "application/json"}, '{"token_type":"Bearer"}', 200
                self.answer(h, b, s)

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(certs[1], certs[2])
        self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


@unittest.skipUnless(CLIENT, "OAUTH2CLIENT_BIN not set")
class OAuth2ClientTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.certs = make_ca(cls.dir.name)
        cls.follow = os.path.join(cls.dir.name, "follow.sh")
        with open(cls.follow, "w") as f:
            f.write('#!/bin/sh\nexec curl -s -o /dev/null --cacert "%s" -L "$1"\n' % cls.certs[0])
        cls.record = os.path.join(cls.dir.name, "record.sh")
        cls.recorded = os.path.join(cls.dir.name, "url.txt")
        with open(cls.record, "w") as f:
            f.write('#!/bin/sh\nprintf "%%s" "$1" > "%s.tmp" && mv "%s.tmp" "%s"\n'
                    % (cls.recorded, cls.recorded, cls.recorded))
        os.chmod(cls.follow, 0o755)
        os.chmod(cls.record, 0o755)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def setUp(self):
        self.server = AuthServer(self.certs)

    def tearDown(self):
        self.server.close()

    def run_client(self, grant, *extra, token_url=None, port=None, browser=None, timeout=30):
        port = port or free_port()
        self.server.validator.redirect = "http://127.0.0.1:%d" % port
        base = "https://127.0.0.1:%d" % self.server.port
        args = [CLIENT, "--grant", grant, "--auth", base + "/authorize", "--token", token_url or base + "/token",
                "--client-id", CLIENT_ID, "--client-secret", SECRET, "--scope", "read",
                "--port", str(port), "--ca", self.certs[0], "--browser", browser or self.follow,
                "--timeout", "20", *extra]
        return subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def finish(self, proc, timeout=40):
        out, err = proc.communicate(timeout=timeout)
        return proc.returncode, out.splitlines(), err

    def tokens(self, lines):
        return [l.split(" ", 2) for l in lines if l.startswith("token ")]

    def test_every_grant(self):
        # Values with "&", "=", "+", "%" and a blank reach oauthlib intact.
        for grant, extra in [("code", []), ("pkce", []), ("client_credentials", []),
                             ("password", ["--user", USER, "--password", PASSWORD])]:
            with self.subTest(grant=grant):
                rc, lines, err = self.finish(self.run_client(grant, *extra))
                self.assertEqual(rc, 0, (lines, err))
                toks = self.tokens(lines)
                self.assertEqual(len(toks), 1, lines)
                self.assertEqual(toks[0][1], "Bearer")
                self.assertTrue(toks[0][2])
                body = urllib.parse.parse_qs(self.server.token_requests[-1])
                self.assertEqual(body["client_secret"], [SECRET])
                if grant == "password":
                    self.assertEqual(body["password"], [PASSWORD])
                if grant == "pkce":
                    self.assertIn("code_verifier", body)
                else:
                    self.assertNotIn("code_verifier", body)

    def test_code_grant_refresh_by_timer(self):
        self.server.close()
        self.server = AuthServer(self.certs, expires_in=4)
        rc, lines, err = self.finish(self.run_client("pkce", "--refresh"))
        self.assertEqual(rc, 0, (lines, err))
        toks = self.tokens(lines)
        self.assertEqual(len(toks), 2, lines)
        self.assertNotEqual(toks[0][2], toks[1][2])
        timers = [l for l in lines if l.startswith("timer ")]
        # Half the lifetime after the first token, the whole after a refresh.
        self.assertEqual(timers[:2], ["timer 2", "timer 4"], lines)
        self.assertIn("grant_type=refresh_token", self.server.token_requests[-1])

    def test_error_reply_reaches_error_events_only(self):
        rc, lines, err = self.finish(self.run_client("password", "--user", USER, "--password", "wrong"))
        self.assertEqual(rc, 1)
        self.assertEqual(self.tokens(lines), [])
        errors = [l for l in lines if l.startswith("error ")]
        self.assertTrue(errors and errors[0].startswith("error invalid_grant "), lines)

    def test_reply_without_access_token_is_an_error(self):
        self.server.close()
        self.server = AuthServer(self.certs, empty_reply=True)
        rc, lines, err = self.finish(self.run_client("client_credentials"))
        self.assertEqual(rc, 1)
        self.assertEqual(self.tokens(lines), [])
        self.assertTrue(any(l.startswith("error invalid_request ") for l in lines), lines)

    def test_http_token_url_is_reported(self):
        rc, lines, err = self.finish(self.run_client("client_credentials", token_url="http://127.0.0.1:9/token"))
        self.assertEqual(rc, 1)
        self.assertEqual(self.tokens(lines), [])
        self.assertTrue(any(l.startswith("error invalid_request ") and "http://127.0.0.1:9/token" in l
                            for l in lines), lines)
        self.assertEqual(self.server.token_requests, [])

    def wait_recorded(self, proc):
        for _ in range(200):
            if os.path.exists(self.recorded):
                with open(self.recorded) as f:
                    return f.read()
            if proc.poll() is not None:
                self.fail(proc.communicate())
            threading.Event().wait(0.05)
        self.fail("browser never called")

    def test_callback_state_checked(self):
        for case in ["foreign", "missing"]:
            with self.subTest(case=case):
                if os.path.exists(self.recorded):
                    os.remove(self.recorded)
                port = free_port()
                proc = self.run_client("code", port=port, browser=self.record)
                url = self.wait_recorded(proc)
                q = urllib.parse.parse_qs(urllib.parse.urlsplit(url).query)
                state = q["state"][0]
                self.assertRegex(state, "^[0-9A-F]{32}$")
                self.assertEqual(q["redirect_uri"], ["http://127.0.0.1:%d" % port])
                cb = "http://127.0.0.1:%d/?code=abc" % port
                if case == "foreign":
                    cb += "&state=FOREIGN"
                try:
                    urllib.request.urlopen(cb, timeout=10)
                    self.fail("callback accepted")
                except urllib.error.HTTPError as e:
                    self.assertEqual(e.code, 500)
                    text = e.read().decode()
                got = "FOREIGN" if case == "foreign" else ""
                self.assertEqual(text, "State Value %s is different from request %s" % (got, state))
                rc, lines, err = self.finish(proc)
                self.assertEqual(rc, 1)
                self.assertEqual(self.tokens(lines), [])
                self.assertEqual(self.server.token_requests, [])

    def test_authorization_error_callback(self):
        if os.path.exists(self.recorded):
            os.remove(self.recorded)
        port = free_port()
        proc = self.run_client("code", port=port, browser=self.record)
        url = self.wait_recorded(proc)
        state = urllib.parse.parse_qs(urllib.parse.urlsplit(url).query)["state"][0]
        urllib.request.urlopen("http://127.0.0.1:%d/?error=access_denied&error_description=no+way&state=%s"
                               % (port, state), timeout=10).read()
        rc, lines, err = self.finish(proc)
        self.assertEqual(rc, 1)
        self.assertIn("error access_denied no way", lines)
        self.assertEqual(self.tokens(lines), [])


if __name__ == "__main__":
    unittest.main()
