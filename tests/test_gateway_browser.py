"""Headless Chromium drives the demo web application through the gateway:
log in through the page, see the main page, call the API from the page's
script, log out. A screenshot of the main page is kept in
$QIR_BINARY_DIR/test-artifacts (or the system's temporary folder).
Skips when Debian's chromium is not installed."""
import asyncio
import base64
import json
import os
import tempfile
import unittest

import websockets

from chromium import CHROMIUM, Chromium, DevTools
from webtest import WebGateway

LOGIN_PAGE = "document.readyState === 'complete' && !!document.getElementById('login-form')"
MAIN_PAGE = "document.readyState === 'complete' && !!document.getElementById('main')"


@unittest.skipUnless(CHROMIUM, "chromium is not installed")
class BrowserTest(unittest.TestCase):
    def setUp(self):
        self.gw = WebGateway(mail=False)
        self.addCleanup(self.gw.close)

    def artifact(self, name):
        folder = os.path.join(os.environ.get("QIR_BINARY_DIR", tempfile.gettempdir()), "test-artifacts")
        os.makedirs(folder, exist_ok=True)
        return os.path.join(folder, name)

    def test_demo_in_the_browser(self):
        with Chromium() as browser:
            asyncio.run(self.drive(browser.page_socket()))

    async def drive(self, url):
        async with websockets.connect(url, max_size=None) as ws:
            page = DevTools(ws)
            await page.call("Page.enable")
            await page.call("Page.navigate", url=self.gw.base + "/")
            self.assertTrue(await page.wait_for("document.readyState === 'complete' && !!document.getElementById('login-form')"), "no login page")
            self.assertEqual(await page.eval("document.title"), 'Demo & "Co"')

            # A wrong password first: the page says so and stays.
            await page.eval("document.getElementById('user').value = 'demo';"
                            "document.getElementById('password').value = 'falsch';"
                            "document.getElementById('login-submit').click(); true")
            self.assertTrue(await page.wait_for(
                "document.getElementById('login-message').textContent === 'Anmeldung fehlgeschlagen.'"))

            await page.eval("document.getElementById('password').value = 'demo';"
                            "document.getElementById('login-submit').click(); true")
            self.assertTrue(await page.wait_for("document.readyState === 'complete' && !!document.getElementById('main')"), "no main page")
            self.assertIn("Hallo Demo User!", await page.eval("document.body.innerText"))
            # Disabled features are hidden by the template.
            self.assertEqual(await page.eval(
                "getComputedStyle(document.querySelector('nav span:nth-child(2)')).display"), "none")

            await page.eval("document.getElementById('api-text').value = 'aus dem Browser';"
                            "document.getElementById('api-call').click(); true")
            self.assertTrue(await page.wait_for("document.getElementById('api-result').textContent !== ''"))
            echo = json.loads(await page.eval("document.getElementById('api-result').textContent"))["echo"]
            self.assertRegex(echo, r"^action=echo&text=aus%20dem%20Browser&token=S[0-9a-f]{32}$")

            shot = await page.call("Page.captureScreenshot", format="png")
            with open(self.artifact("demo-main-page.png"), "wb") as f:
                f.write(base64.b64decode(shot["data"]))

            await page.eval("document.getElementById('logout').click(); true")
            self.assertTrue(await page.wait_for("document.readyState === 'complete' && !!document.getElementById('login-form')"), "not logged out")
            # Page.reload answers before the new document is there: the mark
            # tells the old one apart.
            await page.eval("window.before_reload = true")
            await page.call("Page.reload")
            self.assertTrue(await page.wait_for("!window.before_reload && document.readyState === 'complete' && "
                                                "!!document.getElementById('login-form')"))

    def test_login_while_the_page_loads_pictures(self):
        """Requests the page sent before the login's answer carry the id the
        login replaces; their answers must not replace the new cookie (the
        browser would be logged out again)."""
        async def drive(url):
            async with websockets.connect(url, max_size=None) as ws:
                page = DevTools(ws)
                await page.call("Page.enable")
                await page.call("Page.navigate", url=self.gw.base + "/")
                self.assertTrue(await page.wait_for(LOGIN_PAGE), "no login page")
                await page.eval("for (let i = 0; i < 4; i++) (async () => {"
                                " for (;;) await fetch('/logo.png', {cache: 'no-store'}); })(); true")
                await page.eval("document.getElementById('user').value = 'demo';"
                                "document.getElementById('password').value = 'demo';"
                                "document.getElementById('login-submit').click(); true")
                self.assertTrue(await page.wait_for(MAIN_PAGE), "no main page after the login")
                self.assertIn("Hallo Demo User!", await page.eval("document.body.innerText"))

        with Chromium() as browser:
            asyncio.run(drive(browser.page_socket()))


if __name__ == "__main__":
    unittest.main()
