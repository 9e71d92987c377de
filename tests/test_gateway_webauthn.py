"""Passkeys through the gateway: headless Chromium with a virtual
authenticator against the gateway process over TLS (its certificate trusted
by Chromium through its public key) and the reference connector, which keeps
the credentials. The ceremonies run in the demo application's page with the
library's browser helper (qir_js_webauthn.js), as a web application would.
Skips when Debian's chromium is not installed."""
import asyncio
import base64
import http.client
import json
import os
import re
import socket
import subprocess
import unittest
import urllib.parse

import websockets

from chromium import CHROMIUM, Chromium, DevTools
from gwtest import measurable, status_kib
from webtest import SOURCE, WebGateway

HELPER = os.path.join(SOURCE, "websockets", "core", "assets", "qir_js_webauthn.js")
AUTHENTICATOR = {"protocol": "ctap2", "transport": "internal", "hasResidentKey": True,
                 "hasUserVerification": True, "isUserVerified": True, "automaticPresenceSimulation": True}
REGISTER = ("qirWebAuthn.register('/regoptions', '/regverify',"
            " {username: 'demo', algorithms: [], discoverable_credential: 'required'})"
            ".then(r => JSON.stringify(r), e => 'error: ' + e.message)")
AUTHENTICATE = ("qirWebAuthn.authenticate('/authoptions', '/authverify',"
                " {username: 'demo', user_verification: 'preferred'})"
                ".then(r => JSON.stringify(r), e => 'error: ' + e.message)")
LOGIN_PAGE = "document.readyState === 'complete' && !!document.getElementById('login-form')"
MAIN_PAGE = "document.readyState === 'complete' && !!document.getElementById('main')"


def spki_hash(cert):
    """Base64 SHA-256 of the certificate's public key, as Chromium's
    --ignore-certificate-errors-spki-list takes it."""
    pub = subprocess.run(["openssl", "x509", "-in", cert, "-pubkey", "-noout"], check=True,
                         capture_output=True).stdout
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=pub, check=True,
                         capture_output=True).stdout
    digest = subprocess.run(["openssl", "dgst", "-sha256", "-binary"], input=der, check=True,
                            capture_output=True).stdout
    return base64.b64encode(digest).decode()


def b64url(std_b64):
    return std_b64.replace("+", "-").replace("/", "_").rstrip("=")


class RefusalFlood(unittest.TestCase):
    """Refused passkey requests are logged once per minute and kind, with a
    count, not once each (a flood would rotate the log history away)."""

    def test_unknown_user_flood_writes_one_line(self):
        gw = WebGateway(ssl=False, mail=False)
        self.addCleanup(gw.close)
        statuses = set()
        conn = None
        for i in range(200):
            if conn is None:
                conn = http.client.HTTPConnection("127.0.0.1", gw.port, timeout=20)
            try:
                conn.request("POST", "/authoptions", json.dumps({"username": "nobody%d" % i}),
                             {"Content-Type": "application/json"})
                r = conn.getresponse()
                r.read()
                statuses.add(r.status)
            except (http.client.HTTPException, ConnectionError):
                conn.close()
                conn = None
        if conn:
            conn.close()
        self.assertEqual(statuses, {400})
        log = gw.inst.log()
        self.assertEqual(log.count("Authentication Exception: Unauthorized HTTP Request."), 1, log[-3000:])


class LongUserNames(unittest.TestCase):
    """Registration requests of a signed-in session with long user names are
    refused before anything is relayed or kept (scaled down: 1 MiB names)."""

    def test_long_user_names_are_refused_and_hold_no_memory(self):
        gw = WebGateway(ssl=False, mail=False)
        self.addCleanup(gw.close)
        jar = gw.jar("demo")
        self.assertEqual(gw.login(jar).status, 200)
        json_type = ("-H", "Content-Type: application/json")
        r = gw.curl("/regoptions", jar=jar, data=json.dumps({"username": "demo"}), extra=json_type)
        self.assertEqual(r.status, 200, r.text)
        body = gw.jar("long.json")
        with open(body, "w") as f:
            json.dump({"username": "u" * (1 << 20)}, f)
        pid = gw.gateway.pid
        before = status_kib(pid, "VmRSS")
        for _ in range(20):
            r = gw.curl("/regoptions", jar=jar, extra=json_type + ("--data-binary", "@" + body), timeout=60)
            self.assertEqual((r.status, json.loads(r.body)),
                             (400, {"error": "The user name is longer than 256 bytes."}))
        if measurable(gw.inst.path("gateway")):
            self.assertLess((status_kib(pid, "VmHWM") - before) * 1024, 40 << 20)
        # A body declared beyond the server's limit is refused unread.
        with socket.create_connection(("127.0.0.1", gw.port), timeout=20) as s:
            s.sendall(b"POST /regoptions HTTP/1.1\r\nHost: localhost\r\nContent-Length: %d\r\n\r\n{" % (64 << 20))
            self.assertEqual(int(s.recv(4096).split()[1]), 413)

@unittest.skipUnless(CHROMIUM, "chromium is not installed")
class PasskeyTest(unittest.TestCase):
    def setUp(self):
        self.gw = WebGateway(ssl=True, mail=False)
        self.addCleanup(self.gw.close)
        # The FIDO metadata, as if downloaded before: no entries, so the
        # virtual authenticator's attestation counts as none, which the
        # gateway allows.
        with open(self.gw.inst.path("blob.jwt"), "w") as f:
            f.write("e30." + b64url(base64.b64encode(b'{"entries": []}').decode()) + ".c2ln\n")
        with open(HELPER) as f:
            self.helper = f.read()

    def browser(self):
        return Chromium("--ignore-certificate-errors-spki-list=" + spki_hash(self.gw.inst.path("appcert.pem")),
                        "--host-resolver-rules=MAP localhost 127.0.0.1")

    def run_page(self, steps):
        """Runs `steps(page, authenticator_id)` in a browser with a virtual
        authenticator on the gateway's start page."""
        async def run(url):
            async with websockets.connect(url, max_size=None) as ws:
                page = DevTools(ws)
                await page.call("Page.enable")
                await page.call("WebAuthn.enable")
                a = await page.call("WebAuthn.addVirtualAuthenticator", options=AUTHENTICATOR)
                await self.open(page, "/", LOGIN_PAGE)
                return await steps(page, a["authenticatorId"])

        with self.browser() as browser:
            return asyncio.run(run(browser.page_socket()))

    async def open(self, page, path, ready):
        await page.call("Page.navigate", url=self.gw.base + path)
        self.assertTrue(await page.wait_for(ready), "page %s not as expected" % path)
        await page.eval(self.helper)

    async def password_login(self, page):
        await page.eval("document.getElementById('user').value = 'demo';"
                        "document.getElementById('password').value = 'demo';"
                        "document.getElementById('login-submit').click(); true")
        if not await page.wait_for(MAIN_PAGE):
            shown = await page.eval("(document.getElementById('login-message') || {}).textContent || ''")
            self.fail("no main page after the password login; the page says %r; gateway log: %s"
                      % (shown, self.gw.inst.log()[-3000:]))
        await page.eval(self.helper)

    async def logout(self, page):
        await page.eval("document.getElementById('logout').click(); true")
        self.assertTrue(await page.wait_for(LOGIN_PAGE), "not logged out")
        await page.eval(self.helper)

    async def session_cookie(self, page):
        cookies = (await page.call("Network.getCookies", urls=[self.gw.base + "/"]))["cookies"]
        found = [c for c in cookies if c["name"] == "IDHTTPSESSIONID"]
        return found[0] if found else {"value": ""}

    async def session_id(self, page):
        return (await self.session_cookie(page))["value"]

    async def session_token(self, page):
        """The connector's token of the page's session, as the generic relay
        passes it on."""
        text = await page.eval("fetch('/api?action=echo').then(r => r.text())")
        return urllib.parse.parse_qs(json.loads(text)["echo"])["token"][0]

    def payloads(self, action):
        """The queries of the given action the connector received so far."""
        found = []
        for line in list(self.gw.events.seen):
            event = json.loads(line)
            if event.get("event") == "received":
                msg = json.loads(event["text"])
                if msg.get("type") == "request" and msg["payload"].startswith("action=%s&" % action):
                    found.append(msg["payload"])
        return found

    def drain_events(self):
        """Moves every event read so far into `seen`."""
        self.gw.events.wait(lambda l: False, timeout=0.3)

    def test_register_and_log_in_with_a_passkey(self):
        async def steps(page, authenticator_id):
            await self.password_login(page)
            token = await self.session_token(page)
            self.assertEqual(await page.eval(REGISTER), '{"verified":"ok"}')
            creds = (await page.call("WebAuthn.getCredentials", authenticatorId=authenticator_id))["credentials"]
            self.assertEqual(len(creds), 1)
            await self.logout(page)

            before = await self.session_id(page)
            self.assertEqual(await page.eval(AUTHENTICATE), '{"verified":"ok"}')
            cookie = await self.session_cookie(page)
            after = cookie["value"]
            # The login renews the session id, as a password login does.
            self.assertNotIn(after, ("", before))
            self.assertEqual((cookie["httpOnly"], cookie["secure"], cookie["sameSite"], cookie["path"]),
                             (True, True, "Lax", "/"))
            await self.open(page, "/", MAIN_PAGE)
            self.assertIn("Hallo demo!", await page.eval("document.body.innerText"))
            return token, b64url(creds[0]["credentialId"]), before, after

        token, cred_id, before, after = self.run_page(steps)
        self.drain_events()
        stored = self.payloads("storecred")
        self.assertEqual(len(stored), 1, stored)
        q = urllib.parse.parse_qs(stored[0], keep_blank_values=True)
        self.assertEqual((q["user"], q["token"]), (["demo"], [token]))
        record = json.loads(q["cred"][0])
        self.assertEqual((record["CredentialId"], record["UserName"], record["CredentialType"]),
                         (cred_id, "demo", "public-key"))
        # Registration asks whether the name has credentials (options and
        # verify), the passkey login for the credentials to offer.
        self.assertEqual(self.payloads("getcreds"), ["action=getcreds&user=demo"] * 3)
        self.assertEqual(self.payloads("gettoken"), ["action=gettoken&user=" + cred_id])
        # The id the browser had before the passkey login is worth nothing.
        for sid, page in ((before, "login-form"), (after, "main")):
            r = self.gw.curl("/", extra=("-H", "Cookie: IDHTTPSESSIONID=" + sid))
            self.assertIn('id="%s"' % page, r.text)

    def test_registration_needs_a_password_session(self):
        async def steps(page, _):
            result = await page.eval(REGISTER)
            codes = {}
            for path in ("/regoptions", "/regverify"):
                codes[path] = await page.eval(
                    "fetch('%s', {method: 'POST', headers: {'Content-Type': 'application/json'},"
                    " body: JSON.stringify({username: 'demo'})}).then(r => r.status)" % path)
            return result, codes

        result, codes = self.run_page(steps)
        self.assertTrue(result.startswith("error: "), result)
        self.assertEqual(codes, {"/regoptions": 401, "/regverify": 401})
        self.drain_events()
        self.assertEqual(self.payloads("storecred"), [])

    def test_registration_fails_without_the_connector(self):
        async def steps(page, _):
            await self.password_login(page)
            self.gw.stop_connector()
            return await page.eval(REGISTER)

        result = self.run_page(steps)
        self.assertTrue(result.startswith("error: "), result)
        self.assertEqual(result, "error: There was an error during the Registration.")
        self.assertIn("[WARN] Registration Error: There was an error during the Registration.", self.gw.inst.log())

    def test_no_login_when_gettoken_fails(self):
        # An empty answer, then no answer (the relay times out): the
        # assertion verifies, but the session stays logged out.
        async def steps(page, _):
            await self.password_login(page)
            self.assertEqual(await page.eval(REGISTER), '{"verified":"ok"}')
            await self.logout(page)
            for failure in ("empty", "drop"):
                with self.subTest(failure=failure):
                    self.gw.control({"set": {failure: ["gettoken"]}})
                    before = await self.session_id(page)
                    self.assertEqual(await page.eval(AUTHENTICATE), '{"verified":"ok"}')
                    self.assertEqual(await self.session_id(page), before)
                    await self.open(page, "/", LOGIN_PAGE)

        self.run_page(steps)
        self.drain_events()
        self.assertEqual(len(self.payloads("gettoken")), 2)


if __name__ == "__main__":
    unittest.main()
