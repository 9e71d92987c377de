"""The gateway's web endpoint over HTTP/2 (prior knowledge on TCP, ALPN on
TLS): files, login, the session cookie and the relay give what they give
over HTTP/1.1; many streams share one connection; WebSocket upgrades still
work; headless Chromium loads the application over "h2"."""
import asyncio
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

import hpack
import websockets

from chromium import CHROMIUM, Chromium, DevTools
from test_h2fields import literal, read_frames
from test_h2server import alpn_h2, frame
from webtest import DEMO_APP, WebGateway

H2 = ["--http2-prior-knowledge"]
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def h2_socket(gw, timeout=20):
    """A raw connection to the web endpoint that speaks HTTP/2 from its
    first byte (prior knowledge, or ALPN "h2" over TLS)."""
    s = socket.create_connection(("127.0.0.1", gw.port), timeout=timeout)
    return alpn_h2(s) if gw.ssl else s


class FieldValuesMixin:
    """A request field whose value begins or ends with a blank is malformed:
    its stream is reset (PROTOCOL_ERROR) and the connection serves on."""

    def test_blank_edged_field_value_resets_its_stream(self):
        request = [(":method", "GET"), (":path", "/logo.png"), (":scheme", "https" if self.gw.ssl else "http"),
                   (":authority", "localhost")]
        for name, value in (("x-a", " v"), ("x-a", "v\t"), ("user-agent", "curl ")):
            with self.subTest(value=value):
                s = h2_socket(self.gw)
                try:
                    bad = hpack.Encoder().encode(request) + literal(name, value)
                    s.sendall(PREFACE + frame(4, 0, 0) + frame(1, 0x5, 1, bad) +
                              frame(1, 0x5, 3, hpack.Encoder().encode(request)))
                    frames = read_frames(s, lambda fs: any(f[0] == 1 and f[2] == 3 for f in fs) or
                                         any(f[0] in (7, "EOF") for f in fs))
                    resets = [f for f in frames if f[0] == 3 and f[2] == 1]
                    self.assertTrue(resets, [f[:3] for f in frames])
                    self.assertEqual(int.from_bytes(resets[0][3], "big"), 1)  # PROTOCOL_ERROR
                    self.assertFalse([f for f in frames if f[0] == 1 and f[2] == 1], "answered")
                    self.assertTrue([f for f in frames if f[0] == 1 and f[2] == 3], [f[:3] for f in frames])
                finally:
                    s.close()


class PlainHTTP2Test(FieldValuesMixin, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.gw = WebGateway(mail=False)

    @classmethod
    def tearDownClass(cls):
        cls.gw.close()

    def both(self, path, jar_name, login=False, data=None):
        """The same request over HTTP/1.1 and HTTP/2, each with its own jar."""
        out = []
        for version, extra in (("1.1", []), ("2", H2)):
            jar = self.gw.jar(jar_name + version)
            if login:
                self.assertEqual(self.gw.curl("/api", jar=jar, data="user=demo&password=demo", extra=extra).body, b"1")
            out.append(self.gw.curl(path, jar=jar, data=data, extra=extra))
        return out

    def test_same_answers_as_http11(self):
        cases = [  # path, login first, form body, fields compared
            ("/", False, None, ["content-type", "cache-control"]),
            ("/", True, None, ["content-type"]),
            ("/logo.png", False, None, ["content-type"]),
            ("/style.css", False, None, ["content-type"]),
            ("/nichtda.png", False, None, []),
            ("/manifest.json", True, None, ["content-type", "cache-control"]),
            ("/resetpw", False, None, ["content-type"]),
            ("/api?action=echo&text=hallo", False, None, ["content-type"]),
        ]
        for path, login, data, fields in cases:
            with self.subTest(path=path, login=login):
                h1, h2 = self.both(path, "same%d" % len(path), login, data)
                self.assertEqual(h1.status, h2.status)
                self.assertEqual(h1.body, h2.body)
                for f in fields:
                    self.assertEqual(h1.header(f), h2.header(f), f)
                self.assertEqual(h2.header("connection"), "")

    def test_login_session_cookie_and_relay(self):
        gw, jar = self.gw, self.gw.jar("h2flow")
        r = gw.curl("/", jar=jar, extra=H2)
        self.assertIn('id="login-form"', r.text)
        r = gw.curl("/api", jar=jar, data="user=demo&password=demo", extra=H2)
        self.assertEqual((r.status, r.body), (200, b"1"))
        with open(jar) as f:
            self.assertIn("HttpOnly", f.read())
        r = gw.curl("/", jar=jar, extra=H2)
        self.assertIn("Hallo Demo User!", r.text)
        r = gw.curl("/api?action=echo&text=hallo", jar=jar, extra=H2)
        self.assertEqual(r.header("Content-Type"), "application/json; charset=utf-8")
        self.assertRegex(json.loads(r.body)["echo"], r"^action=echo&text=hallo&token=S[0-9a-f]{32}$")
        r = gw.curl("/api", jar=jar, data="action=echo&x=1", extra=H2)
        self.assertRegex(json.loads(r.body)["echo"], r"^action=echo&x=1&token=S[0-9a-f]{32}$")
        # The session of HTTP/2 is the session of HTTP/1.1.
        self.assertIn("Hallo Demo User!", gw.curl("/", jar=jar).text)

    def test_many_streams_on_one_connection(self):
        if not shutil.which("nghttp"):
            self.skipTest("nghttp absent")
        urls = [self.gw.base + p + "?n=%d" % i for i in range(8) for p in ("/logo.png", "/style.css", "/", "/resetpw")]
        r = subprocess.run(["nghttp", "-n", "-s", *urls], capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.count(b"/logo.png"), 8, r.stdout[-2000:])
        # nghttp sends them all as streams of one connection.
        rows = [l.split() for l in r.stdout.decode().splitlines() if "?n=" in l]
        self.assertEqual(len(rows), 32)
        self.assertEqual({row[4] for row in rows}, {"200"})

    def test_idle_connection_is_closed_with_goaway(self):
        # Silent HTTP/1.1 connections are cut after 30 s: so is an HTTP/2
        # one that opens no stream.
        s = h2_socket(self.gw, timeout=120)
        try:
            start = time.monotonic()
            s.sendall(PREFACE + frame(4, 0, 0))
            frames = read_frames(s, lambda fs: any(f[0] == "EOF" for f in fs))
            took = time.monotonic() - start
        finally:
            s.close()
        goaways = [f for f in frames if f[0] == 7]
        self.assertTrue(goaways, [f[:3] for f in frames])
        self.assertEqual(int.from_bytes(goaways[0][3][4:8], "big"), 0)  # NO_ERROR
        self.assertGreater(took, 20)

    def test_websocket_upgrade_still_works(self):
        async def go():
            async with websockets.connect("ws://127.0.0.1:%d/" % self.gw.port) as ws:
                await ws.ping()
        asyncio.run(asyncio.wait_for(go(), 20))


class TLSHTTP2Test(FieldValuesMixin, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.gw = WebGateway(ssl=True, mail=False)

    @classmethod
    def tearDownClass(cls):
        cls.gw.close()

    def test_alpn_h2_and_alt_svc(self):
        gw, jar = self.gw, self.gw.jar("tls2")
        r = gw.curl("/", jar=jar, extra=["--http2"])
        self.assertEqual(r.status, 200)
        out = subprocess.run(["curl", "-sS", "--http2", "--cacert", gw.inst.path("approot.pem"), "--resolve",
                              "localhost:%d:127.0.0.1" % gw.port, "-o", "/dev/null", "-w", "%{http_version}",
                              gw.base + "/"], capture_output=True, timeout=30)
        self.assertEqual(out.stdout, b"2")
        self.assertEqual(gw.curl("/api", jar=jar, data="user=demo&password=demo", extra=["--http2"]).body, b"1")
        self.assertIn("Hallo Demo User!", gw.curl("/", jar=jar, extra=["--http2"]).text)
        # HTTP/1.1 answers name the HTTP/2 endpoint.
        r = gw.curl("/logo.png")
        self.assertIn("h2=", r.header("alt-svc"))

    @unittest.skipUnless(CHROMIUM, "chromium is not installed")
    def test_chromium_loads_the_application_over_h2(self):
        with Chromium("--ignore-certificate-errors") as browser:
            asyncio.run(self.drive(browser.page_socket()))

    async def drive(self, url):
        async with websockets.connect(url, max_size=None) as ws:
            page = DevTools(ws)
            await page.call("Page.enable")
            await page.call("Page.navigate", url=self.gw.base + "/")
            self.assertTrue(await page.wait_for(
                "document.readyState === 'complete' && !!document.getElementById('login-form')"), "no login page")
            protocols = await page.eval(
                "JSON.stringify(performance.getEntries().map(e => e.nextHopProtocol).filter(p => p))")
            self.assertIn("h2", json.loads(protocols))


if __name__ == "__main__":
    unittest.main()
