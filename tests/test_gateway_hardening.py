"""Attacks on the running gateway with the reference connector beside them:
clients squatting on the connector endpoint, colliding member names before
authentication, idle WebSocket upgrades against a lowered descriptor limit,
a connector that drops mid-relay, an install killed half-way, a start that
fails, and request lines the web endpoint must refuse with a status."""
import asyncio
import http.client
import io
import json
import os
import random
import resource
import selectors
import signal
import socket
import ssl
import string
import subprocess
import threading
import time
import unittest
import zipfile

import websockets

from gwtest import Installation, free_port
from webtest import CONNECTOR, DEMO_APP, WebGateway

CONNECTOR_ERROR = "{\"error\":\"Keine gültige Antwort vom App-Connector. Würden Sie es bitte nochmal versuchen?\"}"


def client_tls():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def pair_swap_names(count):
    """Names made of 2-byte pairs, each "xy" or "yx": one value under any
    hash that only adds the bytes of aligned even-sized blocks."""
    pairs = max(1, (count - 1).bit_length())
    out = []
    for n in range(count):
        parts = []
        for i in range(pairs):
            a, b = chr(ord("a") + i % 26), chr(ord("A") + (i * 7 + 3) % 26)
            parts.append(b + a if n >> i & 1 else a + b)
        out.append("".join(parts))
    return out


def additive_block_hash(name):
    """The reader's former member-name hash."""
    p = name.encode()
    h, i, n = len(p), 0, len(p)
    while i < n:
        h = (h + p[i]) & 0xFFFFFFFF
        if i + 1 >= n:
            break
        h = (h + p[i + 1]) & 0xFFFFFFFF
        if i + 2 >= n:
            break
        t = (h + p[i + 2]) & 0xFFFFFFFF
        if i + 3 >= n:
            return t
        t = (t + p[i + 3]) & 0xFFFFFFFF
        h = ((t << 6) | (t >> 26)) & 0xFFFFFFFF
        i += 4
    return h


def spawn(test, args):
    """A helper process without pipes, killed when the test ends."""
    p = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop():
        if p.poll() is None:
            p.kill()
        p.wait()
    test.addCleanup(stop)
    return p


class Squatters:
    """count clients that connect to the connector endpoint, never
    authenticate, and reconnect as soon as they are closed."""

    def __init__(self, port, count):
        self.port, self.count = port, count
        self.connects = 0
        self.loop = asyncio.new_event_loop()
        self.stop_flag = None
        self.thread = threading.Thread(target=self.loop.run_until_complete, args=(self._main(),), daemon=True)
        self.thread.start()

    async def _one(self):
        ctx = client_tls()
        while not self.stop_flag.is_set():
            try:
                async with websockets.connect("wss://127.0.0.1:%d/" % self.port, ssl=ctx, open_timeout=10,
                                              ping_interval=None, close_timeout=1) as ws:
                    self.connects += 1
                    stop = asyncio.ensure_future(self.stop_flag.wait())
                    closed = asyncio.ensure_future(ws.wait_closed())
                    await asyncio.wait([stop, closed], return_when=asyncio.FIRST_COMPLETED)
                    stop.cancel()
                    closed.cancel()
            except (OSError, asyncio.TimeoutError, websockets.WebSocketException):
                await asyncio.sleep(0.05)

    async def _main(self):
        self.stop_flag = asyncio.Event()
        await asyncio.gather(*(self._one() for _ in range(self.count)), return_exceptions=True)

    def stop(self):
        if self.stop_flag is not None:
            self.loop.call_soon_threadsafe(self.stop_flag.set)
        self.thread.join(30)


class ConnectorSlotAttackTest(unittest.TestCase):
    def setUp(self):
        self.gw = WebGateway(connector=False, mail=False)
        self.addCleanup(self.gw.close)

    def test_squatting_clients_do_not_keep_the_connector_out(self):
        # More squatters than may wait beside the slot, each reconnecting.
        squat = Squatters(self.gw.wsport, 48)
        self.addCleanup(squat.stop)
        deadline = time.monotonic() + 20
        while squat.connects < 100 and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertGreaterEqual(squat.connects, 100)
        # The real connector gets the slot and relays work, repeatedly.
        for version in (1, 2, 3):
            c = spawn(self, ["/usr/bin/python3", CONNECTOR, "--port", str(self.gw.wsport), "--token", "tok",
                             "--version", str(version), "--app-folder", DEMO_APP, "--reconnect"])
            ini = self.gw.inst.path("vytAppGateway.ini")
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                if os.path.exists(ini):
                    with open(ini) as f:
                        if ("version=%d" % version) in f.read():
                            break
                time.sleep(0.05)
            jar = self.gw.jar("squat%d" % version)
            r = self.gw.login(jar)
            self.assertEqual((r.status, r.body), (200, b"1"), self.gw.inst.log()[-2000:])
            r = self.gw.curl("/api?action=ping", jar=jar)
            self.assertTrue(json.loads(r.body)["echo"].startswith("action=ping"), r.body)
            c.kill()
            c.wait()
        self.assertIsNone(self.gw.gateway.poll())

    def test_colliding_names_before_authentication(self):
        # 200k names: the old hash took about half a minute for them, far
        # past the 10 s deadline that then closed the attacker.
        colliding = pair_swap_names(200000)
        self.assertEqual(len({additive_block_hash(n) for n in colliding}), 1)
        self.assertEqual(len(set(colliding)), len(colliding))
        rnd = random.Random(5)
        ordinary = ["".join(rnd.choice(string.ascii_letters) for _ in range(len(colliding[0])))
                    for _ in range(len(colliding))]

        def attack(names):
            """Seconds from sending the names (and then a wrong token) to
            the gateway closing the connection."""
            text = "{" + ",".join('"%s":0' % n for n in names) + ',"type":"auth","token":"wrong"}'

            async def go():
                async with websockets.connect("wss://127.0.0.1:%d/" % self.gw.wsport, ssl=client_tls(),
                                              max_size=None, compression=None, ping_interval=None,
                                              close_timeout=1) as ws:
                    t0 = time.monotonic()
                    await ws.send(text)
                    await ws.wait_closed()
                    return time.monotonic() - t0
            return asyncio.run(asyncio.wait_for(go(), 120))

        baseline = attack(ordinary)
        result = {}
        t = threading.Thread(target=lambda: result.update(elapsed=attack(colliding)))
        t.start()
        # The connector gets in while the attack message is being handled.
        self.gw.start_connector(DEMO_APP)
        r = self.gw.login(self.gw.jar("names"))
        self.assertEqual((r.status, r.body), (200, b"1"))
        t.join(130)
        # Colliding names cost about what ordinary ones do, measured under
        # the same load (the old hash: many times more, cut off only by the
        # deadline).
        self.assertIn("elapsed", result)
        self.assertLess(result["elapsed"], 2 * baseline + 1, baseline)
        self.assertIsNone(self.gw.gateway.poll())


class ConnectorDropTest(unittest.TestCase):
    def test_connector_dropped_mid_relay_answers_at_once(self):
        gw = WebGateway(apitimeout=30000, mail=False)
        self.addCleanup(gw.close)
        jar = gw.jar("drop")
        self.assertEqual(gw.login(jar).body, b"1")
        gw.control({"set": {"drop": ["slow"]}})
        cookie = session_cookie(jar)
        results = []

        def call():
            c = http.client.HTTPConnection("127.0.0.1", gw.port, timeout=60)
            c.request("GET", "/api?action=slow", headers={"Cookie": cookie})
            r = c.getresponse()
            results.append((r.status, r.read().decode("utf-8")))
            c.close()
        callers = [threading.Thread(target=call) for _ in range(5)]
        for c in callers:
            c.start()
        for _ in callers:
            self.assertTrue(gw.events.wait(lambda l: '"dropped"' in l))
        t0 = time.monotonic()
        gw.stop_connector()
        for c in callers:
            c.join(60)
        elapsed = time.monotonic() - t0
        self.assertEqual(len(results), 5)
        for status, body in results:
            self.assertEqual((status, body), (200, CONNECTOR_ERROR))
        # Well before the 30 s relay time-out.
        self.assertLess(elapsed, 10)
        # Without a connector: the same answer at once.
        r = gw.curl("/api?action=slow", jar=jar)
        self.assertEqual(r.text, CONNECTOR_ERROR)
        self.assertLess(r.elapsed, 5)


def session_cookie(jar):
    """The "name=value" of the session cookie in a curl cookie jar."""
    with open(jar) as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if len(fields) == 7:
                return "%s=%s" % (fields[5], fields[6])
    raise AssertionError("no cookie in " + jar)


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


def big_package(files=400, size=64 * 1024):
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
        for attempt in range(1, 6):
            p = self.start()
            self.assertTrue(self.inst.wait_log("started.", count=attempt), self.inst.log())
            c = spawn(self, ["/usr/bin/python3", CONNECTOR, "--port", str(self.inst.wsport), "--token", "tok",
                             "--version", str(attempt), "--app-zip", pkg])
            ini = self.inst.path("vytAppGateway.ini")
            deadline = time.monotonic() + 60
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
