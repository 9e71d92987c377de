"""The built-in client scripts and demo page against real peers: node checks
the script files and runs the served scripts, curl fetches them from
tools/wsecho (IPv4 and IPv6, plain and TLS) and from the gateway, and
headless Chromium loads the demo page from wsecho and exchanges messages
through the client script. Screenshots of the page are kept in
$QIR_BINARY_DIR/test-artifacts (or the system's temporary folder)."""
import asyncio
import base64
import glob
import json
import os
import shutil
import socket
import subprocess
import tempfile
import unittest

import websockets

from chromium import CHROMIUM, Chromium, DevTools
from test_wsserver import WSECHO, Server, make_certs
from webtest import DEMO_APP, SOURCE, WebGateway

ASSETS = os.path.join(SOURCE, "websockets", "core", "assets")
HERE = os.path.dirname(os.path.abspath(__file__))
NODE = shutil.which("node")
JS_TYPE = "text/javascript; charset=utf-8"


def asset(name):
    with open(os.path.join(ASSETS, name), "rb") as f:
        return f.read()


CLIENT = asset("qir_js_qirwebsockets.js")
FLASH = asset("qir_js_qirwebsocketsflash.js")
EVENTSOURCE = asset("qir_js_qirwebsocketseventsource.js")
PAGE = asset("qir_html_qirwebsockets.html")


def have_ipv6():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def artifact(name):
    folder = os.path.join(os.environ.get("QIR_BINARY_DIR", tempfile.gettempdir()), "test-artifacts")
    os.makedirs(folder, exist_ok=True)
    return os.path.join(folder, name)


def curl(url, *extra):
    """(curl's exit code, status, headers dict, body) of one GET."""
    with tempfile.TemporaryDirectory() as d:
        head, body = os.path.join(d, "head"), os.path.join(d, "body")
        r = subprocess.run(["curl", "-s", "-g", "--http1.1", "--path-as-is", "--max-time", "20", "-o", body,
                            "-D", head, "-w", "%{http_code}", *extra, url], capture_output=True)
        headers = {}
        if os.path.exists(head):
            with open(head, "rb") as f:
                for line in f.read().decode("latin-1").split("\r\n")[1:]:
                    if ":" in line:
                        k, v = line.split(":", 1)
                        headers[k.strip().lower()] = v.strip()
        data = b""
        if os.path.exists(body):
            with open(body, "rb") as f:
                data = f.read()
        return r.returncode, int(r.stdout or 0), headers, data


@unittest.skipUnless(NODE, "node is not installed")
class ScriptAssetsTest(unittest.TestCase):
    def test_every_script_asset_parses(self):
        scripts = glob.glob(os.path.join(ASSETS, "*.js"))
        self.assertGreaterEqual(len(scripts), 3)
        for path in scripts:
            r = subprocess.run([NODE, "--check", path], capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, path + ": " + r.stderr)


@unittest.skipUnless(WSECHO and shutil.which("curl"), "wsecho or curl missing")
class WsechoFilesTest(unittest.TestCase):
    """The switches of wsecho and its answers as a browser would get them."""

    def start(self, *args):
        server = Server(*args)
        self.addCleanup(server.close)
        return server

    def test_fallback_scripts_in_front_and_the_whole_parses_and_runs(self):
        server = self.start("--fallbacks")
        rc, status, headers, body = curl("http://127.0.0.1:%d/qirWebSockets.js" % server.port)
        self.assertEqual((rc, status, headers.get("content-type")), (0, 200, JS_TYPE))
        self.assertEqual(body, EVENTSOURCE + b"\r\n" + FLASH + b"\r\n" + CLIENT + b"\r\n")
        if not NODE:
            return
        with tempfile.TemporaryDirectory() as d:
            served = os.path.join(d, "served.js")
            with open(served, "wb") as f:
                f.write(body)
            r = subprocess.run([NODE, "--check", served], capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            r = subprocess.run([NODE, os.path.join(HERE, "builtin_fallback_node.js"), served],
                               capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
        steps = {}
        for line in r.stdout.splitlines():
            step = json.loads(line)
            steps[step["step"]] = step["value"]
        guid = "0123456789ABCDEF0123456789ABCDEF"
        self.assertEqual(steps["transports"], ["eventsource", "flash", "websocket"])
        self.assertEqual(steps["available"], ["eventsource"])
        self.assertEqual(steps["transport"], "eventsource")
        self.assertEqual(steps["stream"], "https://example.org:8443/room/chat?x=1")
        self.assertEqual(steps["early send"], "qirWebSocket is still connecting")
        self.assertEqual(steps["events"], ["open chat", "message first", "message " + guid])
        # One post at a time, so the server gets them in order.
        self.assertEqual(steps["posts in flight"],
                         [["POST", "https://example.org:8443/qir/xhr/" + guid, "Content-Type: text/plain; charset=utf-8",
                           "one", True]])
        self.assertEqual(steps["posts after the first answer"], ["one", "two"])
        self.assertEqual(steps["binary send"], "TypeError")
        self.assertEqual(steps["after close"], [["close 1000 true"], True, 3])
        self.assertEqual(steps["second stream"], "http://example.org/")
        self.assertEqual(steps["failed"], [["error", "close 1006 false"], True])
        self.assertEqual(steps["no transport"], ["", ["error", "close 1006 No transport available"]])
        # The Flash bridge: the movie from the connection's server, calls
        # held until it is ready, its events turned into the socket's.
        self.assertEqual(steps["flash available"], ["flash"])
        self.assertEqual(steps["movie"], ["flash", "application/x-shockwave-flash",
                                          "https://example.org:8443/WebSocketMain.swf",
                                          ["allowScriptAccess=always",
                                           "flashvars=ready=qirWebSocketsFlash.ready&dispatch=qirWebSocketsFlash.dispatch"]])
        self.assertEqual(steps["calls before ready"], 0)
        self.assertEqual(steps["flash calls"], [["qirOpen", 1, "wss://example.org:8443/chat", "chat,v2", "http://page.example"],
                                                ["qirSend", 1, "to movie"], ["qirClose", 1, 4000, "done"]])
        self.assertEqual(steps["flash events"], ["open chat", "message from movie", "close 4000 done true"])

    def test_page_over_tls_and_ipv6_and_what_is_not_served(self):
        with tempfile.TemporaryDirectory() as d:
            cert, key = make_certs(d)
            hosts = [("127.0.0.1", "127.0.0.1")] + ([("::1", "[::1]")] if have_ipv6() else [])
            for bind, host in hosts:
                for tls in (False, True):
                    with self.subTest(bind=bind, tls=tls):
                        args = ["--html-files", "--bind", bind] + (["--tls", cert, key] if tls else [])
                        server = self.start(*args)
                        base = "%s://%s:%d" % ("https" if tls else "http", host, server.port)
                        extra = ("-k",) if tls else ()
                        rc, status, headers, body = curl(base + "/qirWebSockets.html?send=x", *extra)
                        self.assertEqual((rc, status, headers.get("content-type")), (0, 200, "text/html"))
                        address = ("ws%s://%s:%d/" % ("s" if tls else "", host, server.port)).encode()
                        self.assertEqual(body, PAGE.replace(b"ws{%ssl%}://{%host%}:{%port%}/", address) + b"\r\n")
                        self.assertEqual(body.count(address), 2)
                        # Unknown script: 404; the favicon: swallowed, closed without a reply.
                        self.assertEqual(curl(base + "/nothing.js", *extra)[:2], (0, 404))
                        self.assertEqual(curl(base + "/qirWebSockets.html,x.js", *extra)[:2], (0, 404))
                        rc, status, _, body = curl(base + "/favicon.ico", *extra)
                        self.assertEqual((rc, status, body), (52, 0, b""))
                        self.assertEqual(curl(base + "/qirWebSockets.js", *extra)[3], CLIENT + b"\r\n")

    def test_demo_page_needs_the_switch(self):
        server = self.start()
        rc, status, _, body = curl("http://127.0.0.1:%d/qirWebSockets.html" % server.port)
        self.assertEqual((status, body), (0, b""))  # not a file, not a WebSocket: closed
        self.assertEqual(curl("http://127.0.0.1:%d/qirWebSockets.js" % server.port)[3], CLIENT + b"\r\n")


@unittest.skipUnless(shutil.which("curl"), "curl missing")
class GatewayBuiltInTest(unittest.TestCase):
    """The gateway's web endpoint serves the client script and nothing else
    of the built-in files; the web application's own scripts stay its own."""

    def check(self, gw):
        r = gw.curl("/qirWebSockets.js")
        self.assertEqual((r.status, r.header("Content-Type"), r.body), (200, JS_TYPE, CLIENT + b"\r\n"))
        # Fallbacks are off on the gateway: the client script alone, also
        # under another folder.
        self.assertEqual(gw.curl("/lib/qirWebSockets.js?v=3").body, CLIENT + b"\r\n")
        for path in ("/qirWebSockets.html", "/qirWebSockets.html,x.js", "/qirWebSocketsFlash.js,qirWebSockets.js"):
            r = gw.curl(path)
            self.assertEqual(r.status, 404, path)
            self.assertNotIn(b"qirWebSocket", r.body, path)
        with open(os.path.join(DEMO_APP, "app.js"), "rb") as f:
            app = f.read()
        r = gw.curl("/app.js")
        self.assertEqual((r.status, r.body), (200, app))

    def test_plain(self):
        gw = WebGateway(mail=False)
        self.addCleanup(gw.close)
        self.check(gw)

    def test_tls(self):
        gw = WebGateway(ssl=True, mail=False)
        self.addCleanup(gw.close)
        self.check(gw)


@unittest.skipUnless(CHROMIUM and WSECHO, "chromium or wsecho missing")
class DemoPageBrowserTest(unittest.TestCase):
    """The demo page from wsecho connects through the client script (with
    both fallback scripts served in front of it), sends the text of its
    address once open and shows what comes back."""

    def test_plain(self):
        server = Server("--html-files", "--fallbacks")
        self.addCleanup(server.close)
        with Chromium() as browser:
            asyncio.run(self.drive(browser.page_socket(), "http://127.0.0.1:%d" % server.port, server,
                                   "builtin-demo-page.png"))

    def test_tls(self):
        with tempfile.TemporaryDirectory() as d:
            cert, key = make_certs(d)
            server = Server("--html-files", "--tls", cert, key)
            self.addCleanup(server.close)
            with Chromium("--ignore-certificate-errors") as browser:
                asyncio.run(self.drive(browser.page_socket(), "https://127.0.0.1:%d" % server.port, server,
                                       "builtin-demo-page-tls.png"))

    async def drive(self, devtools, base, server, shot_name):
        async with websockets.connect(devtools, max_size=None) as ws:
            page = DevTools(ws)
            await page.call("Page.enable")
            mark = server.mark()
            await page.call("Page.navigate", url=base + "/qirWebSockets.html?send=Hallo%20Welt")
            self.assertTrue(await page.wait_for(
                "document.querySelectorAll('#log div').length >= 1"), "nothing came back")
            server.wait_for("connect ", start=mark)
            self.assertEqual(await page.eval("qirDemoSocket.transport"), "websocket")
            self.assertEqual(await page.eval("document.getElementById('state').textContent"), "open")
            # Through the page's own form as well.
            await page.eval("document.getElementById('text').value = 'say:vom Formular';"
                            "document.getElementById('send').click(); true")
            server.wait_for("said vom Formular", start=mark)
            await page.eval("document.getElementById('text').value = 'zwei';"
                            "document.getElementById('send').click(); true")
            self.assertTrue(await page.wait_for("document.querySelectorAll('#log div').length === 2"))
            self.assertEqual(await page.eval("[...document.querySelectorAll('#log div')].map(d => d.textContent)"),
                             ["Hallo Welt", "zwei"])
            shot = await page.call("Page.captureScreenshot", format="png")
            with open(artifact(shot_name), "wb") as f:
                f.write(base64.b64decode(shot["data"]))
            await page.eval("document.getElementById('close').click(); true")
            self.assertTrue(await page.wait_for(
                "document.getElementById('state').textContent.startsWith('closed')"))
            server.wait_for("disconnect ", start=mark)


if __name__ == "__main__":
    unittest.main()
