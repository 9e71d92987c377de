"""Headless Chromium drives the demo web application through the gateway:
log in through the page, see the main page, call the API from the page's
script, log out. A screenshot of the main page is kept in
$QIR_BINARY_DIR/test-artifacts (or the system's temporary folder).
Skips when Debian's chromium is not installed."""
import asyncio
import base64
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest
import urllib.request

import websockets

from webtest import WebGateway

CHROMIUM = shutil.which("chromium")


class DevTools:
    """A minimal DevTools-protocol client for one page."""

    def __init__(self, ws):
        self.ws = ws
        self.next_id = 0

    async def call(self, method, **params):
        self.next_id += 1
        my_id = self.next_id
        await self.ws.send(json.dumps({"id": my_id, "method": method, "params": params}))
        while True:
            msg = json.loads(await asyncio.wait_for(self.ws.recv(), 30))
            if msg.get("id") == my_id:
                if "error" in msg:
                    raise RuntimeError("%s: %s" % (method, msg["error"]))
                return msg.get("result", {})

    async def eval(self, expression):
        r = await self.call("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in r:
            raise RuntimeError("script failed: %s" % json.dumps(r["exceptionDetails"]))
        return r["result"].get("value")

    async def wait_for(self, expression, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                if await self.eval(expression):
                    return True
            except RuntimeError:
                pass  # a page being replaced
            await asyncio.sleep(0.05)
        return False


@unittest.skipUnless(CHROMIUM, "chromium is not installed")
class BrowserTest(unittest.TestCase):
    def setUp(self):
        self.gw = WebGateway(mail=False)
        self.addCleanup(self.gw.close)
        self.profile = tempfile.mkdtemp(prefix="qirchrome.")
        self.addCleanup(shutil.rmtree, self.profile, True)
        self.browser = subprocess.Popen(
            [CHROMIUM, "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
             "--no-first-run", "--no-default-browser-check", "--window-size=1000,700",
             "--remote-debugging-port=0", "--user-data-dir=" + self.profile, "about:blank"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(self.stop_browser)

    def stop_browser(self):
        if self.browser.poll() is None:
            self.browser.kill()
        self.browser.wait()

    def page_socket(self):
        port_file = os.path.join(self.profile, "DevToolsActivePort")
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if os.path.exists(port_file):
                with open(port_file) as f:
                    lines = f.read().split()
                if lines:
                    with urllib.request.urlopen("http://127.0.0.1:%s/json/list" % lines[0], timeout=10) as r:
                        for target in json.load(r):
                            if target.get("type") == "page":
                                return target["webSocketDebuggerUrl"]
            self.assertIsNone(self.browser.poll(), "chromium ended")
            time.sleep(0.1)
        self.fail("chromium offers no page")

    def artifact(self, name):
        folder = os.path.join(os.environ.get("QIR_BINARY_DIR", tempfile.gettempdir()), "test-artifacts")
        os.makedirs(folder, exist_ok=True)
        return os.path.join(folder, name)

    def test_demo_in_the_browser(self):
        asyncio.run(self.drive(self.page_socket()))

    async def drive(self, url):
        async with websockets.connect(url, max_size=None) as ws:
            page = DevTools(ws)
            await page.call("Page.enable")
            await page.call("Page.navigate", url=self.gw.base + "/")
            self.assertTrue(await page.wait_for("!!document.getElementById('login-form')"), "no login page")
            self.assertEqual(await page.eval("document.title"), 'Demo & "Co"')

            # A wrong password first: the page says so and stays.
            await page.eval("document.getElementById('user').value = 'demo';"
                            "document.getElementById('password').value = 'falsch';"
                            "document.getElementById('login-submit').click(); true")
            self.assertTrue(await page.wait_for(
                "document.getElementById('login-message').textContent === 'Anmeldung fehlgeschlagen.'"))

            await page.eval("document.getElementById('password').value = 'demo';"
                            "document.getElementById('login-submit').click(); true")
            self.assertTrue(await page.wait_for("!!document.getElementById('main')"), "no main page")
            self.assertIn("Hallo Demo User!", await page.eval("document.body.innerText"))
            # Disabled features are hidden by the template.
            self.assertEqual(await page.eval(
                "getComputedStyle(document.querySelector('nav span:nth-child(2)')).display"), "none")

            await page.eval("document.getElementById('api-text').value = 'aus dem Browser';"
                            "document.getElementById('api-call').click(); true")
            self.assertTrue(await page.wait_for("document.getElementById('api-result').textContent !== ''"))
            echo = json.loads(await page.eval("document.getElementById('api-result').textContent"))["echo"]
            self.assertRegex(echo, r"^action=echo&text=aus\+dem\+Browser&token=S[0-9a-f]{32}$")

            shot = await page.call("Page.captureScreenshot", format="png")
            with open(self.artifact("demo-main-page.png"), "wb") as f:
                f.write(base64.b64decode(shot["data"]))

            await page.eval("document.getElementById('logout').click(); true")
            self.assertTrue(await page.wait_for("!!document.getElementById('login-form')"), "not logged out")
            await page.call("Page.reload")
            self.assertTrue(await page.wait_for("!!document.getElementById('login-form')"))


if __name__ == "__main__":
    unittest.main()
