"""Attacks on the gateway's connector side with the reference connector
beside them: clients squatting on the connector endpoint, colliding member
names before authentication, a connector that drops mid-relay."""
import asyncio
import http.client
import json
import os
import random
import ssl
import string
import subprocess
import threading
import time
import unittest

import websockets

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

        def attack(names, connected=None):
            """Seconds from sending the names (and then a wrong token) to
            the gateway closing the connection."""
            text = "{" + ",".join('"%s":0' % n for n in names) + ',"type":"auth","token":"wrong"}'

            async def go():
                async with websockets.connect("wss://127.0.0.1:%d/" % self.gw.wsport, ssl=client_tls(),
                                              max_size=None, compression=None, ping_interval=None,
                                              close_timeout=1) as ws:
                    if connected:
                        connected.set()
                    t0 = time.monotonic()
                    try:
                        await ws.send(text)
                        await ws.wait_closed()
                    except websockets.ConnectionClosed:
                        pass  # closed without a close frame: closed all the same
                    return time.monotonic() - t0
            return asyncio.run(asyncio.wait_for(go(), 120))

        baseline = attack(ordinary)
        result = {}
        connected = threading.Event()
        t = threading.Thread(target=lambda: result.update(elapsed=attack(colliding, connected)))
        t.start()
        # The attacker waits beside the free slot; the connector gets in
        # while the attack message is being handled.
        self.assertTrue(connected.wait(30))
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


if __name__ == "__main__":
    unittest.main()
