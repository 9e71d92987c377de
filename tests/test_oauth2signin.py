"""tools/oauth2signin signing users in through an authorization server built
from python3-oauthlib's Server endpoints over TLS on loopback. curl with a
cookie jar plays the browser step by step: login, provider, callback,
identifier cookie, private path; then the refusals (no cookie, a state from
another browser, a replayed code, an expired identifier, odd token replies).
Headless Chromium signs in once."""

import asyncio
import json
import os
import re
import subprocess
import tempfile
import time
import unittest
import urllib.parse

from test_oauth2client import AuthServer, CLIENT_ID, SECRET, free_port
from test_oauth2server import make_ca

SIGNIN = os.environ.get("OAUTH2SIGNIN_BIN", "")
ID_COOKIE = re.compile(r"^set-cookie: qirOAuth2Token=([0-9a-f]{64}); Secure; HttpOnly; Path=/\r?$",
                       re.IGNORECASE | re.MULTILINE)


class SignIn:
    """oauth2signin as a child process."""

    def __init__(self, certs, auth_port, *extra):
        _, cert, key = certs
        self.port = free_port()
        self.base = "https://127.0.0.1:%d" % self.port
        self.callback = self.base + "/callback"
        auth = "https://127.0.0.1:%d" % auth_port
        self.proc = subprocess.Popen(
            [SIGNIN, "--cert", cert, "--key", key, "--port", str(self.port), "--client-id", CLIENT_ID,
             "--client-secret", SECRET, "--authorize", auth + "/authorize", "--token", auth + "/token",
             "--scope", "read", "--login", "/login", "--callback", self.callback, "--private", "/private",
             "--ca", certs[0], *extra],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().strip()
        assert line == "port %d" % self.port, line

    def tokens(self):
        self.proc.stdin.write("tokens\n")
        self.proc.stdin.flush()
        return int(self.proc.stdout.readline().split()[1])

    def close(self):
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.close()
            self.proc.wait(10)
        except Exception:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()


class Browser:
    """curl with its own cookie jar."""

    def __init__(self, folder, ca, name):
        self.ca = ca
        self.jar = os.path.join(folder, name + ".jar")
        if os.path.exists(self.jar):
            os.remove(self.jar)

    def get(self, url, *extra, follow=False):
        """(status, head text, body) of one request."""
        args = ["curl", "-s", "-S", "--cacert", self.ca, "-c", self.jar, "-b", self.jar, "-D", "-",
                "--max-time", "20", *extra]
        if follow:
            args.append("-L")
        r = subprocess.run(args + [url], capture_output=True, timeout=30)
        if r.returncode != 0:
            raise AssertionError("curl %s: %s" % (url, r.stderr.decode()))
        out = r.stdout.decode()
        heads, _, body = out.rpartition("\r\n\r\n")
        last = heads.split("\r\n\r\n")[-1]
        status = int(last.split(" ", 2)[1])
        return status, last, body

    def cookies(self):
        out = {}
        with open(self.jar) as f:
            for line in f:
                fields = line.rstrip("\n").split("\t")
                if len(fields) == 7:
                    out[fields[5]] = fields[6]
        return out


def location(head):
    m = re.search(r"^location: (.*?)\r?$", head, re.IGNORECASE | re.MULTILINE)
    return m.group(1) if m else None


@unittest.skipUnless(SIGNIN, "OAUTH2SIGNIN_BIN not set")
class OAuth2SignInTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.certs = make_ca(cls.dir.name)
        cls.ca = cls.certs[0]

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def start(self, expires_in=3600, rewrite=None):
        self.auth = AuthServer(self.certs, expires_in=expires_in)
        if rewrite:
            original = self.auth.oauth.create_token_response

            def changed(*a, **k):
                h, b, s = original(*a, **k)
                return h, rewrite(b) if s == 200 else b, s

            self.auth.oauth.create_token_response = changed
        self.signin = SignIn(self.certs, self.auth.port)
        self.auth.validator.redirect = self.signin.callback

    def tearDown(self):
        if hasattr(self, "signin"):
            self.signin.close()
        if hasattr(self, "auth"):
            self.auth.close()

    def browser(self, name):
        return Browser(self.dir.name, self.ca, name)

    def login_until_callback(self, b):
        """Login and provider steps; the callback URL the provider sent back."""
        status, head, _ = b.get(self.signin.base + "/login")
        self.assertEqual(status, 302, head)
        to_provider = location(head)
        q = urllib.parse.parse_qs(urllib.parse.urlsplit(to_provider).query)
        self.assertEqual(q["redirect_uri"], [self.signin.callback])
        self.assertEqual(q["client_id"], [CLIENT_ID])
        self.assertRegex(q["state"][0], "^[0-9A-F]{32}$")
        self.assertRegex(head, r"(?im)^set-cookie: qirOAuth2State=%s; Path=/callback; Max-Age=600; Secure; "
                               r"HttpOnly; SameSite=Lax\r?$" % q["state"][0])
        status, head, _ = b.get(to_provider)
        self.assertEqual(status, 302, head)
        back = location(head)
        self.assertTrue(back.startswith(self.signin.callback + "?"), back)
        return back

    def sign_in(self, b):
        """The whole sign-in; the identifier."""
        status, head, body = b.get(self.login_until_callback(b))
        self.assertEqual(status, 200, head)
        self.assertEqual(body, "The operation was successful, you can close your browser now.")
        m = ID_COOKIE.search(head)
        self.assertTrue(m, head)
        return m.group(1)

    def test_sign_in_and_private_path(self):
        self.start()
        b = self.browser("alice")
        ident = self.sign_in(b)
        self.assertEqual(b.cookies().get("qirOAuth2Token"), ident)
        # The state cookie is cleared with the answer.
        self.assertNotIn("qirOAuth2State", b.cookies())
        # The provider's token stays on the server.
        self.assertNotIn(ident, "".join(self.auth.validator.refresh))
        for who, extra, status in [("cookie", [], 200),
                                   ("bearer", ["-H", "Authorization: Bearer " + ident], 200),
                                   ("bearer in lower case", ["-H", "authorization: bearer " + ident], 200),
                                   ("nothing", [], 401),
                                   ("foreign id", ["-H", "Cookie: qirOAuth2Token=" + "a" * 64], 401)]:
            with self.subTest(who=who):
                c = b if who == "cookie" else self.browser("other")
                got, head, body = c.get(self.signin.base + "/private", *extra)
                self.assertEqual(got, status, head)
                if status == 200:
                    self.assertEqual(body, "ok")
        # Public paths need nothing.
        self.assertEqual(self.browser("other").get(self.signin.base + "/public")[0], 404)
        # The same chain in one go.
        c = self.browser("carol")
        status, head, body = c.get(self.signin.base + "/login", follow=True)
        self.assertEqual(status, 200, head)
        self.assertEqual(c.get(self.signin.base + "/private")[:3:2], (200, "ok"))
        self.assertEqual(self.signin.tokens(), 2)

    def test_state_of_another_browser_is_refused(self):
        self.start()
        mallory, victim = self.browser("mallory"), self.browser("victim")
        back = self.login_until_callback(mallory)
        # The victim is made to open the attacker's callback: no state cookie.
        status, head, _ = victim.get(back)
        self.assertEqual(status, 401, head)
        self.assertIsNone(ID_COOKIE.search(head))
        self.assertNotIn("qirOAuth2Token", victim.cookies())
        # That login is used up; its own browser cannot finish it either.
        status, head, _ = mallory.get(back)
        self.assertEqual(status, 404, head)
        # A state nobody started is left to the server.
        status, _, _ = victim.get(self.signin.callback + "?code=x&state=" + "A" * 32)
        self.assertEqual(status, 404)
        self.assertEqual(self.signin.tokens(), 0)

    def test_replayed_code_fails(self):
        self.start()
        b = self.browser("bob")
        back = self.login_until_callback(b)
        self.assertEqual(b.get(back)[0], 200)
        # The same callback again: its login is gone.
        self.assertEqual(b.get(back)[0], 404)
        # The old code under a fresh login: oauthlib refuses the code.
        code = urllib.parse.parse_qs(urllib.parse.urlsplit(back).query)["code"][0]
        fresh = self.login_until_callback(b)
        state = urllib.parse.parse_qs(urllib.parse.urlsplit(fresh).query)["state"][0]
        status, head, _ = b.get(self.signin.callback + "?" + urllib.parse.urlencode({"code": code, "state": state}))
        self.assertEqual(status, 401, head)
        self.assertIsNone(ID_COOKIE.search(head))
        self.assertEqual(self.signin.tokens(), 1)

    def test_expired_identifier_is_refused_and_removed(self):
        self.start(expires_in=2)
        b = self.browser("dave")
        self.sign_in(b)
        self.assertEqual(b.get(self.signin.base + "/private")[0], 200)
        self.assertEqual(self.signin.tokens(), 1)
        time.sleep(2.5)
        self.assertEqual(b.get(self.signin.base + "/private")[0], 401)
        self.assertEqual(self.signin.tokens(), 0)

    def test_token_reply_lifetime(self):
        def without(body):
            d = json.loads(body)
            d.pop("expires_in", None)
            return json.dumps(d)

        def with_value(v):
            def f(body):
                d = json.loads(body)
                d["expires_in"] = v
                return json.dumps(d)
            return f

        # Missing means one hour; anything but an integer, or no lifetime
        # left, fails the sign-in.
        for name, rewrite, ok in [("missing", without, True), ("text digits", with_value("60"), True),
                                  ("text", with_value("soon"), False), ("fraction", with_value(1.5), False),
                                  ("zero", with_value(0), False), ("negative", with_value(-10), False)]:
            with self.subTest(name=name):
                self.start(rewrite=rewrite)
                try:
                    b = self.browser("erin")
                    status, head, _ = b.get(self.login_until_callback(b))
                    self.assertEqual(status, 200 if ok else 401, head)
                    self.assertEqual(b.get(self.signin.base + "/private")[0], 200 if ok else 401)
                    self.assertEqual(self.signin.tokens(), 1 if ok else 0)
                finally:
                    self.signin.close()
                    self.auth.close()
                    del self.signin, self.auth

    def test_token_endpoint_error_answers_401(self):
        self.start()
        original = self.auth.validator.authenticate_client
        self.auth.validator.authenticate_client = lambda request, *a, **k: False
        b = self.browser("frank")
        status, head, _ = b.get(self.login_until_callback(b))
        self.assertEqual(status, 401, head)
        self.auth.validator.authenticate_client = original
        self.assertEqual(self.signin.tokens(), 0)

    def test_headless_chromium_signs_in(self):
        from chromium import CHROMIUM, Chromium, DevTools
        if CHROMIUM is None:
            self.skipTest("chromium not installed")
        import websockets
        self.start()

        async def drive(url):
            async with websockets.connect(url, max_size=None) as ws:
                page = DevTools(ws)
                await page.call("Page.enable")
                await page.call("Page.navigate", url=self.signin.base + "/login")
                self.assertTrue(await page.wait_for("document.body && document.body.innerText.includes("
                                                    "'The operation was successful')"),
                                await page.eval("location.href"))
                await page.call("Page.navigate", url=self.signin.base + "/private")
                self.assertTrue(await page.wait_for("location.pathname === '/private' && document.body && "
                                                    "document.body.innerText.trim() === 'ok'"),
                                await page.eval("document.documentElement.outerHTML"))
                cookies = (await page.call("Network.getAllCookies"))["cookies"]
                ident = [c for c in cookies if c["name"] == "qirOAuth2Token"]
                self.assertEqual(len(ident), 1, cookies)
                self.assertTrue(ident[0]["secure"] and ident[0]["httpOnly"])
                self.assertRegex(ident[0]["value"], "^[0-9a-f]{64}$")

        with Chromium("--ignore-certificate-errors") as browser:
            asyncio.run(drive(browser.page_socket()))
        self.assertEqual(self.signin.tokens(), 1)


if __name__ == "__main__":
    unittest.main()
