"""The WebSocket server on the engine scheduler (iohIOCP) against real peers:
python3-websockets and Node's ws, plain and TLS, with 1, 4 and 16 engine
threads, with and without work threads; slow peers beside fast ones, peers
vanishing mid-frame, and many idle connections on a handful of threads.

The server is tools/wsecho --io iocp."""

import asyncio
import os
import shutil
import socket
import ssl
import struct
import subprocess
import tempfile
import time
import unittest

import websockets
import websockets.exceptions

from test_wsserver import WSECHO, HERE, RawClient, Server, make_certs, run

SIZES = [0, 1, 125, 126, 65535, 65536, 1 << 20]


def thread_count(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return -1


def client_ssl():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


class EngineMatrixTest(unittest.TestCase):
    """Size classes, fragments, ping, close on every engine shape."""

    @classmethod
    def setUpClass(cls):
        if not WSECHO:
            raise unittest.SkipTest("WSECHO_BIN not set")
        cls.tmp = tempfile.TemporaryDirectory()
        cls.cert, cls.key = make_certs(cls.tmp.name)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    async def exchange(self, url, tls):
        async with websockets.connect(url, ssl=client_ssl() if tls else None, max_size=None,
                                      compression=None) as ws:
            for n in SIZES:
                data = os.urandom(n)
                await ws.send(data)
                self.assertEqual(await ws.recv(), data, n)
                await ws.send("t" * n)
                self.assertEqual(await ws.recv(), "t" * n)

            async def parts():
                for p in ("frag", "men", "ted"):
                    yield p
            await ws.send(parts())
            self.assertEqual(await ws.recv(), "fragmented")
            pong = await ws.ping(b"p")
            await asyncio.wait_for(pong, 10)
            await ws.send("close:4001")
            with self.assertRaises(websockets.exceptions.ConnectionClosed) as cm:
                await asyncio.wait_for(ws.recv(), 10)
            self.assertEqual(cm.exception.rcvd.code, 4001)

    def test_every_shape(self):
        for tls in (False, True):
            for threads in (1, 4, 16):
                for workops in (0, 4):
                    with self.subTest(tls=tls, threads=threads, workops=workops):
                        args = ["--io", "iocp", "--io-threads", str(threads), "--workop-threads", str(workops)]
                        if tls:
                            args += ["--tls", self.cert, self.key]
                        server = Server(*args)
                        try:
                            url = "%s://127.0.0.1:%d/" % ("wss" if tls else "ws", server.port)

                            async def go():
                                # Several clients at once on the same engine.
                                await asyncio.gather(*(self.exchange(url, tls) for _ in range(4)))
                            run(go())
                            self.assertLessEqual(thread_count(server.proc.pid), threads + workops + 4)
                        finally:
                            server.close()
                        connects = [l for l in server.lines if l.startswith("connect ")]
                        disconnects = [l for l in server.lines if l.startswith("disconnect ")]
                        self.assertFalse([l for l in server.lines if l.startswith("exception")])
                        self.assertEqual(len(connects), 4)
                        self.assertEqual(len(disconnects), 4)


class ForeignWritersTest(unittest.TestCase):
    """Writes from other threads while each connection's own thread echoes:
    a broadcasting peer makes the server write texts to every connection
    from the broadcaster's thread, while echo peers pipeline binary
    messages. Every frame must arrive whole (python3-websockets checks the
    framing), echoes in order, broadcasts intact and in order."""

    ECHO_PEERS = 6
    MESSAGES = 100
    BROADCASTS = 60

    def test_broadcasts_beside_echoes(self):
        if not WSECHO:
            self.skipTest("WSECHO_BIN not set")
        for engine in (False, True):
            for deflate in (False, True):
                with self.subTest(engine=engine, deflate=deflate):
                    args = ["--io", "iocp", "--io-threads", "4"] if engine else []
                    if deflate:
                        args.append("--deflate")
                    server = Server(*args)
                    try:
                        run(self.exchange("ws://127.0.0.1:%d/" % server.port, deflate))
                    finally:
                        server.close()

    async def exchange(self, url, deflate):
        compression = "deflate" if deflate else None
        sizes = [10, 300, 70000, 5, 126, 65536]
        texts = ["b%d:" % i + "y" * sizes[i % len(sizes)] for i in range(self.BROADCASTS)]
        ready = asyncio.Event()
        connected = [0]

        async def echo_peer(seed):
            rng = __import__("random").Random(seed)
            sent = [rng.randbytes(rng.choice([1, 100, 4000, 70000])) for _ in range(self.MESSAGES)]
            async with websockets.connect(url, max_size=None, compression=compression) as ws:
                await ws.send("hello")
                self.assertEqual(await ws.recv(), "hello")
                connected[0] += 1
                if connected[0] == self.ECHO_PEERS:
                    ready.set()

                async def send_all():
                    for m in sent:
                        await ws.send(m)
                sender = asyncio.ensure_future(send_all())
                echoed, seen = 0, []
                while echoed < len(sent) or len(seen) < self.BROADCASTS:
                    got = await asyncio.wait_for(ws.recv(), 60)
                    if isinstance(got, bytes):
                        self.assertEqual(got, sent[echoed], "echo %d" % echoed)
                        echoed += 1
                    else:
                        self.assertIn(got, texts)
                        seen.append(texts.index(got))
                await sender
                self.assertEqual(seen, list(range(self.BROADCASTS)))

        async def broadcaster():
            # It reads nothing: what it is sent itself waits in the library.
            async with websockets.connect(url, max_size=None, max_queue=None, compression=compression) as ws:
                for t in texts:
                    await ws.send("broadcast:" + t)
                    await asyncio.sleep(0)

        async def after_all_connected():
            await ready.wait()
            await broadcaster()

        await asyncio.gather(*[echo_peer(i) for i in range(self.ECHO_PEERS)], after_all_connected())


class EngineNodeWsTest(unittest.TestCase):
    """Node's ws package as client (installed into the build tree by scripts/test)."""

    @classmethod
    def setUpClass(cls):
        node = shutil.which("node")
        modules = os.environ.get("QIR_NODE_MODULES", "")
        if not WSECHO or not node or not modules or not os.path.isdir(os.path.join(modules, "ws")):
            raise unittest.SkipTest("node with the ws package not available")
        cls.node, cls.modules = node, modules
        cls.tmp = tempfile.TemporaryDirectory()
        cls.cert, cls.key = make_certs(cls.tmp.name)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def run_node(self, url):
        script = os.path.join(HERE, "ws_node_client.js")
        env = dict(os.environ, NODE_PATH=self.modules, NODE_TLS_REJECT_UNAUTHORIZED="0")
        p = subprocess.run([self.node, script, url], capture_output=True, text=True, timeout=60, env=env)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        return p.stdout

    def test_plain_and_tls(self):
        for tls in (False, True):
            for threads, workops in ((1, 0), (4, 4), (16, 0)):
                with self.subTest(tls=tls, threads=threads, workops=workops):
                    args = ["--protocols", "a,b", "--io", "iocp", "--io-threads", str(threads),
                            "--workop-threads", str(workops)]
                    if tls:
                        args += ["--tls", self.cert, self.key]
                    server = Server(*args)
                    try:
                        out = self.run_node("%s://127.0.0.1:%d/" % ("wss" if tls else "ws", server.port))
                        self.assertIn("protocol b", out)
                        self.assertIn("done", out)
                    finally:
                        server.close()


class EngineSlowPeerTest(unittest.TestCase):
    """One engine thread: slow and vanishing peers never hold it."""

    @classmethod
    def setUpClass(cls):
        if not WSECHO:
            raise unittest.SkipTest("WSECHO_BIN not set")
        cls.tmp = tempfile.TemporaryDirectory()
        cls.cert, cls.key = make_certs(cls.tmp.name)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def fast_round_trips(self, port, tls, count=30):
        async def go():
            url = "%s://127.0.0.1:%d/" % ("wss" if tls else "ws", port)
            async with websockets.connect(url, ssl=client_ssl() if tls else None) as ws:
                start = time.monotonic()
                for i in range(count):
                    await ws.send("fast %d" % i)
                    self.assertEqual(await ws.recv(), "fast %d" % i)
                return time.monotonic() - start
        return run(go())

    def test_slow_head_and_slow_frame_beside_a_fast_peer(self):
        for tls in (False, True):
            with self.subTest(tls=tls):
                args = ["--io", "iocp", "--io-threads", "1"] + (["--tls", self.cert, self.key] if tls else [])
                server = Server(*args)
                try:
                    s = socket.create_connection(("127.0.0.1", server.port), timeout=20)
                    if tls:
                        s = client_ssl().wrap_socket(s)
                    head = ("GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
                    # Half a head, a byte per 100 ms for a while.
                    for ch in head[:8]:
                        s.sendall(ch.encode())
                        time.sleep(0.1)
                    self.assertLess(self.fast_round_trips(server.port, tls), 5)
                    s.sendall(head[8:].encode())
                    reply = b""
                    while b"\r\n\r\n" not in reply:
                        chunk = s.recv(4096)
                        self.assertTrue(chunk)
                        reply += chunk
                    self.assertIn(b" 101 ", reply)
                    # Half a frame: the header and two bytes of the payload.
                    payload = b"slow frame"
                    mask = b"\x01\x02\x03\x04"
                    masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
                    frame = struct.pack("!BB", 0x81, 0x80 | len(payload)) + mask + masked
                    s.sendall(frame[:8])
                    self.assertLess(self.fast_round_trips(server.port, tls), 5)
                    for i in range(8, len(frame)):
                        s.sendall(frame[i:i + 1])
                        time.sleep(0.1)
                    rest = reply.split(b"\r\n\r\n", 1)[1]
                    while len(rest) < 2 + len(payload):
                        rest += s.recv(4096)
                    self.assertEqual(rest[2:2 + len(payload)], payload)
                    s.close()
                finally:
                    server.close()

    def test_peers_vanishing_mid_frame(self):
        server = Server("--io", "iocp", "--io-threads", "2")
        try:
            for i in range(20):
                c = RawClient(server.port)
                # A 1000-byte frame announced, 10 bytes sent, then a reset or a close.
                c.sock.sendall(struct.pack("!BBH", 0x82, 0x80 | 126, 1000) + b"\0\0\0\0" + b"x" * 10)
                if i % 2:
                    c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                c.close()
            deadline = time.monotonic() + 20
            while True:
                mark = server.mark()
                server.command("count")
                line = server.wait_for("count ", 10, mark)
                if line == "count 0" or time.monotonic() > deadline:
                    break
                time.sleep(0.1)
            self.assertEqual(line, "count 0")
            self.assertEqual(self.fast_round_trips(server.port, False, 5) < 5, True)
        finally:
            server.close()
        # Exactly one disconnect for each connect.
        self.assertEqual(len([l for l in server.lines if l.startswith("connect ")]), 21)
        self.assertEqual(len([l for l in server.lines if l.startswith("disconnect ")]), 21)


class EngineIdleConnectionsTest(unittest.TestCase):
    """Many idle connections stay on the engine's few threads."""

    def test_idle_connections_on_few_threads(self):
        if not WSECHO:
            raise unittest.SkipTest("WSECHO_BIN not set")
        server = Server("--io", "iocp", "--io-threads", "2")
        try:
            async def go():
                url = "ws://127.0.0.1:%d/" % server.port
                conns = await asyncio.gather(*(websockets.connect(url) for _ in range(300)))
                self.assertLessEqual(thread_count(server.proc.pid), 8)
                for i, ws in enumerate(conns[::30]):
                    await ws.send("idle %d" % i)
                    self.assertEqual(await ws.recv(), "idle %d" % i)
                await asyncio.gather(*(ws.close() for ws in conns))
            run(go())
        finally:
            server.close()


if __name__ == "__main__":
    unittest.main()
