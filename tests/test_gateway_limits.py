"""Limits and faults of the running gateway: idle WebSocket upgrades against
a lowered descriptor limit, one client's WebSocket upgrades beside other
browsers', request lines the web endpoint refuses with a status, an install
killed half-way, a start that fails, the raised descriptor limit."""
import asyncio
import io
import os
import resource
import selectors
import signal
import socket
import subprocess
import time
import unittest
import zipfile

import websockets

from gwtest import Installation, free_port
from webtest import CONNECTOR, DEMO_APP, WebGateway


# WebSocket connections the web endpoint keeps, in all and per client address.
MAX_WEBSOCKETS, PER_CLIENT = 64, 8


def spawn(test, args):
    """A helper process without pipes, killed when the test ends."""
    p = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop():
        if p.poll() is None:
            p.kill()
        p.wait()
    test.addCleanup(stop)
    return p


def raw_request(port, data, timeout=20):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        s.sendall(data)
        out = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            out += chunk
        return out
    finally:
        s.close()


class WebEndpointLimitsTest(unittest.TestCase):
    def test_refused_request_lines_get_a_status(self):
        gw = WebGateway(connector=False, mail=False)
        self.addCleanup(gw.close)
        cases = [
            (b"GET /" + b"a" * 20000 + b" HTTP/1.1\r\nHost: x\r\n\r\n", b"HTTP/1.1 414 "),
            (b"GET /" + b"a" * 1100000, b"HTTP/1.1 414 "),
            (b"GET / HTTP/2.5\r\nHost: x\r\n\r\n", b"HTTP/1.1 505 "),
            (b"GET / HTTP/9.0\r\n\r\n", b"HTTP/1.1 505 "),
            (b"\x00\x01\x02\xff\xfe binary\r\n\r\n", b"HTTP/1.1 400 "),
            (b"\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", b"HTTP/1.1 400 "),
            (b"GET /api HTTP/1.1\r\nHost: x\r\nHost: y\r\nConnection: close\r\n\r\n", b"HTTP/1.1 400 "),
        ]
        for data, status in cases:
            out = raw_request(gw.port, data)
            self.assertTrue(out.startswith(status), (data[:30], out[:80]))
        # The endpoint goes on serving (no web application installed: 404).
        self.assertEqual(gw.curl("/").status, 404)

    def test_idle_upgrades_against_a_lowered_descriptor_limit(self):
        # The gateway's child gets soft = hard = 1024 descriptors.
        limit = 1024
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        if hard < 6000:
            self.skipTest("needs 6000 descriptors in the test process")
        inst = Installation()
        self.addCleanup(inst.close)
        port = free_port()
        inst.write_ini("[logging]\nlevel=info\n[web]\nport=%d\nwstoken=tok\n" % port)
        inst.hold("zelk")
        p = subprocess.Popen([inst.path("gateway")], cwd="/", env=inst.env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE,
                             preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit)))
        inst.procs.append(p)
        self.assertTrue(inst.wait_log("started."), inst.log())
        with open("/proc/%d/limits" % p.pid) as f:
            self.assertIn("Max open files            %d" % limit, f.read())

        upgrade = (b"GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
        sel = selectors.DefaultSelector()
        socks = []
        self.addCleanup(lambda: [s.close() for s in socks])
        for _ in range(5000):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", port))
            socks.append(s)
            sel.register(s, selectors.EVENT_WRITE)
        # Each sends its upgrade once connected, then stays idle.
        deadline = time.monotonic() + 60
        pending = len(socks)
        while pending and time.monotonic() < deadline:
            for key, _ in sel.select(1):
                try:
                    key.fileobj.send(upgrade)
                except OSError:
                    pass
                sel.unregister(key.fileobj)
                pending -= 1
        sel.close()
        self.assertLess(pending, 5000)
        # With every idle upgrade still open on this side: both endpoints
        # accept and the web endpoint answers.
        r = raw_request(port, b"GET /login HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        self.assertTrue(r.startswith(b"HTTP/1.1 "), r[:80])
        spawn(self, ["/usr/bin/python3", CONNECTOR, "--port", str(inst.wsport), "--token", "tok",
                     "--version", "1", "--app-folder", DEMO_APP])
        deadline = time.monotonic() + 30
        while not os.path.exists(inst.path("app", "index.html")) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertTrue(os.path.exists(inst.path("app", "index.html")), inst.log()[-3000:])
        # The idle upgrades the gateway keeps are few: its descriptors fall
        # far below the limit while all of them are still open here.
        deadline = time.monotonic() + 30
        while len(os.listdir("/proc/%d/fd" % p.pid)) > 300 and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertLess(len(os.listdir("/proc/%d/fd" % p.pid)), 300)
        self.assertIsNone(p.poll())
        time.sleep(1.5)  # a supervision pass with its lock check
        self.assertNotIn("Too many open files", inst.log())
        self.assertNotIn("[ERROR]", inst.log())


class WebSocketShareTest(unittest.TestCase):
    """WebSocket upgrades on the web endpoint against one client that opens
    more of them than the endpoint keeps; python3-websockets on both sides,
    other client addresses bound from 127.0.0.0/8."""

    def setUp(self):
        self.gw = WebGateway(connector=False, mail=False)
        self.addCleanup(self.gw.close)

    def connect(self, address):
        return websockets.connect("ws://127.0.0.1:%d/chat" % self.gw.port, open_timeout=20, ping_interval=None,
                                  close_timeout=1, compression=None, local_addr=(address, 0))

    @staticmethod
    async def settled(conns, most, seconds=20):
        """Waits until at most `most` of conns are open; how many are."""
        deadline = time.monotonic() + seconds
        while True:
            n = sum(1 for c in conns if c.open)
            if n <= most or time.monotonic() > deadline:
                return n
            await asyncio.sleep(0.1)

    async def stays_open(self, ws, seconds, talk):
        """Pings (and, with talk, a message) every 100 ms for that long;
        false when the gateway closed it meanwhile."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                if talk:
                    await ws.send("x")
                await asyncio.wait_for(await ws.ping(), 10)
            except (websockets.ConnectionClosed, asyncio.TimeoutError):
                return False
            await asyncio.sleep(0.1)
        return ws.open

    def test_one_client_holds_a_share_and_others_get_in(self):
        async def go():
            hog = []
            try:
                # One address opens more upgrades than the endpoint keeps
                # in all: it keeps its share, its idlest go first.
                for _ in range(MAX_WEBSOCKETS + 16):
                    hog.append(await self.connect("127.0.0.1"))
                held = await self.settled(hog, PER_CLIENT)
                self.assertLessEqual(held, PER_CLIENT)
                self.assertTrue(all(c.open for c in hog[-PER_CLIENT:]))
                # A browser from another address gets in and stays, silent.
                browser = await self.connect("127.0.0.2")
                self.assertTrue(await self.stays_open(browser, 3, talk=False))
                await browser.close()
            finally:
                await asyncio.gather(*(c.close() for c in hog), return_exceptions=True)
        asyncio.run(asyncio.wait_for(go(), 240))

    def test_many_clients_push_out_the_idlest(self):
        async def go():
            crowd = []
            try:
                # A browser that talks, then twice as many upgrades as the
                # endpoint keeps, from many addresses, ten at a time.
                browser = await self.connect("127.0.0.2")
                talk = asyncio.ensure_future(self.stays_open(browser, 3600, talk=True))
                addresses = ["127.0.1.%d" % i for i in range(1, 2 * MAX_WEBSOCKETS // PER_CLIENT + 1)]
                for i in range(0, 2 * MAX_WEBSOCKETS, 10):
                    crowd += await asyncio.gather(*(self.connect(addresses[(i + j) % len(addresses)])
                                                    for j in range(10)))
                    await asyncio.sleep(0.1)
                self.assertLessEqual(await self.settled(crowd, MAX_WEBSOCKETS - 1), MAX_WEBSOCKETS - 1)
                self.assertFalse(talk.done())
                self.assertTrue(browser.open)
                talk.cancel()
                await browser.close()
            finally:
                await asyncio.gather(*(c.close() for c in crowd), return_exceptions=True)
        asyncio.run(asyncio.wait_for(go(), 240))


def big_package(files=3000, size=2048):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_STORED) as z:
        z.writestr("index.html", "<html>$(content)</html>")
        for i in range(files):
            z.writestr("blob/%04d.bin" % i, os.urandom(size))
    return buf.getvalue()


class StartUpTest(unittest.TestCase):
    def setUp(self):
        self.inst = Installation()
        self.addCleanup(self.inst.close)

    def start(self):
        self.inst.write_ini("[logging]\nlevel=info\n[web]\nwstoken=tok\n")
        if "zelk" not in self.inst.held:
            self.inst.hold("zelk")
        p = self.inst.start()
        return p

    def staging(self):
        return sorted(n for n in os.listdir(self.inst.folder) if n.startswith("app.staging.") or n.startswith("app.old."))

    def test_killed_install_is_cleaned_up_at_the_next_start(self):
        pkg = os.path.join(self.inst.root, "big.zip")
        with open(pkg, "wb") as f:
            f.write(big_package())
        caught = False
        for attempt in range(1, 4):
            p = self.start()
            self.assertTrue(self.inst.wait_log("started.", count=attempt), self.inst.log())
            c = spawn(self, ["/usr/bin/python3", CONNECTOR, "--port", str(self.inst.wsport), "--token", "tok",
                             "--version", str(attempt), "--app-zip", pkg])
            ini = self.inst.path("vytAppGateway.ini")
            deadline = time.monotonic() + 30
            # Killed the moment its staging folder shows.
            while time.monotonic() < deadline and p.poll() is None and not os.path.exists(ini):
                if self.staging():
                    p.send_signal(signal.SIGKILL)
                    break
                time.sleep(0.001)
            if p.poll() is None:
                p.send_signal(signal.SIGKILL)
            p.wait()
            c.kill()
            c.wait()
            if self.staging():
                caught = True
                break
            if os.path.exists(ini):
                os.remove(ini)
        self.assertTrue(caught, "the install was never caught half-way")
        left = self.staging()
        self.assertTrue(left)
        # Unrelated folders beside the web root stay.
        os.makedirs(self.inst.path("app.staging.keep-me"))
        os.makedirs(self.inst.path("other.staging.abcdef"))
        count = self.inst.log().count("started.")
        self.start()
        self.assertTrue(self.inst.wait_log("started.", count=count + 1), self.inst.log())
        self.assertEqual(self.staging(), ["app.staging.keep-me"])
        self.assertTrue(os.path.isdir(self.inst.path("other.staging.abcdef")))
        for name in left:
            self.assertIn("[WARN] Removed %s left by an interrupted install" % self.inst.path(name),
                          self.inst.log())

    def test_failing_start_is_logged(self):
        with open(self.inst.path("appkey.pem"), "w") as f:
            f.write("not a key\n")
        p = self.start()
        _, err = p.communicate(timeout=30)
        self.assertNotEqual(p.returncode, 0)
        self.assertIn(b"start failed", err)
        log = self.inst.log()
        self.assertIn("[ERROR] Gateway start failed: ", log)
        self.assertNotIn("started.", log)

    def test_soft_descriptor_limit_is_raised_to_the_hard_one(self):
        self.inst.write_ini("[web]\nwstoken=tok\n")
        self.inst.hold("zelk")
        p = subprocess.Popen([self.inst.path("gateway")], cwd="/", env=self.inst.env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE,
                             preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (256, 4096)))
        self.inst.procs.append(p)
        deadline = time.monotonic() + 20
        text = ""
        while time.monotonic() < deadline:
            with open("/proc/%d/limits" % p.pid) as f:
                text = f.read()
            if "Max open files            4096                 4096" in text:
                break
            time.sleep(0.05)
        self.assertIn("Max open files            4096                 4096", text)


if __name__ == "__main__":
    unittest.main()
