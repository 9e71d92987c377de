"""Headless Chromium for whole-program tests, driven over the DevTools
protocol with python3-websockets: the tests wait for what a page does (a
WebSocket exchange, a fetch, a navigation) instead of a fixed time.

    with Chromium() as browser:              # skip the test when CHROMIUM is None
        asyncio.run(drive(browser.page_socket()))

    async def drive(url):
        async with websockets.connect(url, max_size=None) as ws:
            page = DevTools(ws)
            await page.call("Page.navigate", url="http://...")
            await page.wait_for("document.title === 'done'")
"""
import asyncio
import json
import os
import shutil
import subprocess
import tempfile
import time
import urllib.request

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")


class Chromium:
    """A headless browser with a private profile, ended on exit; extra
    command-line switches may be given."""

    def __init__(self, *switches):
        self.switches = list(switches)

    def __enter__(self):
        self.profile = tempfile.mkdtemp(prefix="qirchrome.")
        self.proc = subprocess.Popen(
            [CHROMIUM, "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
             "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
             "--window-size=1000,700", "--remote-debugging-port=0", "--user-data-dir=" + self.profile,
             *self.switches, "about:blank"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        shutil.rmtree(self.profile, ignore_errors=True)

    def page_socket(self, timeout=30):
        """The DevTools WebSocket address of the browser's first page."""
        port_file = os.path.join(self.profile, "DevToolsActivePort")
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("chromium ended with %s" % self.proc.returncode)
            if os.path.exists(port_file):
                with open(port_file) as f:
                    fields = f.read().split()
                if fields:
                    with urllib.request.urlopen("http://127.0.0.1:%s/json/list" % fields[0], timeout=10) as r:
                        for target in json.load(r):
                            if target.get("type") == "page":
                                return target["webSocketDebuggerUrl"]
            time.sleep(0.1)
        raise RuntimeError("chromium offers no page")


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
        """True once the expression is truthy; False after the time-out."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                if await self.eval(expression):
                    return True
            except RuntimeError:
                pass  # a page being replaced
            await asyncio.sleep(0.05)
        return False
