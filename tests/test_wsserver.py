"""The WebSocket server component against real peers: python3-websockets,
raw sockets where a peer must misbehave, openssl s_client, Node's ws and
headless Chromium (the last two skip when absent).

The server is tools/wsecho (TqirWebSocketServer echoing what it gets)."""

import asyncio
import base64
import os
import shutil
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import time
import unittest

import websockets
import websockets.exceptions

WSECHO = os.environ.get("WSECHO_BIN", "")
HERE = os.path.dirname(os.path.abspath(__file__))


def make_certs(folder):
    key, cert = os.path.join(folder, "key.pem"), os.path.join(folder, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, capture_output=True)
    return cert, key


def make_rsa_certs(folder):
    key, cert = os.path.join(folder, "rsakey.pem"), os.path.join(folder, "rsacert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=localhost"], check=True, capture_output=True)
    return cert, key


class Server:
    """wsecho as a child process; its event lines are collected."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([WSECHO, "--port", "0", *args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, bufsize=1)
        self.lines = []
        self.cv = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        line = self.wait_for("port ", 20)
        self.port = int(line.split()[1])

    def _read(self):
        for line in self.proc.stdout:
            with self.cv:
                self.lines.append(line.rstrip("\n"))
                self.cv.notify_all()

    def wait_for(self, prefix, timeout=20, start=0):
        """The first line from index `start` that begins with prefix."""
        deadline = time.monotonic() + timeout
        with self.cv:
            while True:
                for line in self.lines[start:]:
                    if line.startswith(prefix):
                        return line
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no %r in %r" % (prefix, self.lines[-20:]))
                self.cv.wait(left)

    def mark(self):
        with self.cv:
            return len(self.lines)

    def command(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def close(self):
        try:
            self.command("quit")
            self.proc.wait(20)
        except Exception:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdin.close()
        self.proc.stdout.close()


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 60))


class RawClient:
    """A WebSocket client on a plain socket, for peers that misbehave."""

    def __init__(self, port, path="/", tls=False, extra=""):
        s = socket.create_connection(("127.0.0.1", port), timeout=20)
        if tls:
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            s = ctx.wrap_socket(s)
        self.sock = s
        key = base64.b64encode(os.urandom(16)).decode()
        s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n%s\r\n" % (path, key, extra)).encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            chunk = s.recv(4096)
            if not chunk:
                raise ConnectionError("closed during handshake")
            self.buf += chunk
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        self.reply = head.decode()

    def send_frame(self, opcode, payload=b"", fin=True, masked=True):
        first = (0x80 if fin else 0) | opcode
        n = len(payload)
        mask_bit = 0x80 if masked else 0
        if n < 126:
            header = struct.pack("!BB", first, mask_bit | n)
        elif n < 65536:
            header = struct.pack("!BBH", first, mask_bit | 126, n)
        else:
            header = struct.pack("!BBQ", first, mask_bit | 127, n)
        if masked:
            mask = os.urandom(4)
            payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
            header += mask
        self.sock.sendall(header + payload)

    def _need(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed")
            self.buf += chunk

    def read_frame(self):
        self._need(2)
        b0, b1 = self.buf[0], self.buf[1]
        n = b1 & 0x7F
        pos = 2
        if n == 126:
            self._need(4)
            n = struct.unpack("!H", self.buf[2:4])[0]
            pos = 4
        elif n == 127:
            self._need(10)
            n = struct.unpack("!Q", self.buf[2:10])[0]
            pos = 10
        self._need(pos + n)
        payload = self.buf[pos:pos + n]
        self.buf = self.buf[pos + n:]
        return b0 & 0x0F, payload

    def closed_by_peer(self, timeout=20):
        """True when the server ends the TCP connection within timeout."""
        self.sock.settimeout(timeout)
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return True
        except (ConnectionResetError, ssl.SSLError):
            return True
        except socket.timeout:
            return False

    def close(self):
        self.sock.close()


class PlainServerTest(unittest.TestCase):
    scheme = "ws"
    tls_args = ()

    @classmethod
    def setUpClass(cls):
        if not WSECHO:
            raise unittest.SkipTest("WSECHO_BIN not set")
        cls.tmp = tempfile.TemporaryDirectory()
        cls.ssl_ctx = None
        args = list(cls.server_args())
        if cls.scheme == "wss":
            cert, key = make_certs(cls.tmp.name)
            args += ["--tls", cert, key]
            cls.ssl_ctx = ssl.create_default_context()
            cls.ssl_ctx.check_hostname = False
            cls.ssl_ctx.verify_mode = ssl.CERT_NONE
        cls.server = Server(*args)
        cls.uri = "%s://127.0.0.1:%d" % (cls.scheme, cls.server.port)

    @classmethod
    def server_args(cls):
        return ["--protocols", "a,b,chat", "--origins", "*.example.org"]

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        cls.tmp.cleanup()

    def connect(self, path="/", **kw):
        kw.setdefault("max_size", None)
        kw.setdefault("ping_interval", None)
        if self.ssl_ctx:
            kw["ssl"] = self.ssl_ctx
        return websockets.connect(self.uri + path, **kw)

    def test_echo_text_and_binary_of_every_size(self):
        async def go():
            async with self.connect(compression=None) as ws:
                for size in (0, 1, 125, 126, 65535, 65536, 1 << 20, 16 << 20):
                    text = "ä" * (size // 2) if size > 1 else "x" * size
                    await ws.send(text)
                    self.assertEqual(await ws.recv(), text)
                    data = os.urandom(size)
                    await ws.send(data)
                    self.assertEqual(await ws.recv(), data)
        run(go())

    def test_handshake_reply(self):
        raw = RawClient(self.server.port, tls=self.scheme == "wss")
        lines = raw.reply.split("\r\n")
        self.assertEqual(lines[0], "HTTP/1.1 101 Switching Protocols")
        self.assertIn("Upgrade: websocket", lines)
        self.assertIn("Connection: Upgrade", lines)
        self.assertIn("Server: qirWebSockets 2025.5.0", lines)
        self.assertFalse(any(l.startswith("Sec-WebSocket-Protocol") for l in lines))
        raw.close()

    def test_subprotocol_in_client_order(self):
        async def go():
            async with self.connect(subprotocols=["b", "a"]) as ws:
                self.assertEqual(ws.subprotocol, "b")
                await ws.send("hi")
                self.assertEqual(await ws.recv(), "hi")
            with self.assertRaises((websockets.exceptions.InvalidHandshake, ConnectionError, EOFError)):
                async with self.connect(subprotocols=["c"]):
                    pass
        run(go())
        self.server.wait_for("error Error Protocol: c not supported.")

    def test_origin_masks(self):
        async def go():
            async with self.connect(origin="https://app.example.org") as ws:
                await ws.send("ok")
                self.assertEqual(await ws.recv(), "ok")
            with self.assertRaises((websockets.exceptions.InvalidHandshake, ConnectionError, EOFError)):
                async with self.connect(origin="https://evil.test"):
                    pass
        run(go())
        self.server.wait_for("error Origin https://evil.test not allowed")

    def test_permessage_deflate_declined_cleanly(self):
        async def go():
            async with self.connect() as ws:  # offers permessage-deflate by default
                self.assertEqual(ws.extensions, [])
                await ws.send("z" * 10000)
                self.assertEqual(await ws.recv(), "z" * 10000)
        run(go())

    def test_fragmented_message_is_delivered_whole(self):
        async def go():
            async with self.connect() as ws:
                await ws.send(["frag", "men", "ted"])
                self.assertEqual(await ws.recv(), "fragmented")
                await ws.send([b"\x00\x01", b"\x02"])
                self.assertEqual(await ws.recv(), b"\x00\x01\x02")
        run(go())

    def test_ping_between_fragments(self):
        raw = RawClient(self.server.port, tls=self.scheme == "wss")
        raw.send_frame(0x1, b"hel", fin=False)
        raw.send_frame(0x9, b"p1")
        raw.send_frame(0x0, b"lo", fin=True)
        self.assertEqual(raw.read_frame(), (0xA, b"p1"))
        self.assertEqual(raw.read_frame(), (0x1, b"hello"))
        raw.close()

    def test_ping_pong(self):
        async def go():
            async with self.connect() as ws:
                waiter = await ws.ping(b"abc")
                await asyncio.wait_for(waiter, 10)
        run(go())

    def test_close_paths(self):
        async def go():
            # The client closes: the server reports the disconnect.
            mark = self.server.mark()
            async with self.connect() as ws:
                await ws.send("x")
                await ws.recv()
            self.server.wait_for("disconnect ", start=mark)
            # The server closes with a code of its own.
            async with self.connect() as ws:
                await ws.send("close:4001")
                with self.assertRaises(websockets.exceptions.ConnectionClosed):
                    await ws.recv()
                self.assertEqual(ws.close_code, 4001)
            # A command whose number does not parse, or asks too much, is
            # echoed as any other text; the connection stays.
            async with self.connect() as ws:
                for text in ("close:abc", "close:", "close:99999999999999999999", "big:x", "big:-1",
                             "big:99999999999"):
                    await ws.send(text)
                    self.assertEqual(await asyncio.wait_for(ws.recv(), 10), text)
            # The server drops the connection (no close frame: CleanDisconnect off).
            async with self.connect() as ws:
                await ws.send("disconnect")
                with self.assertRaises(websockets.exceptions.ConnectionClosed):
                    await ws.recv()
                self.assertEqual(ws.close_code, 1006)
        run(go())

    def test_protocol_errors_drop_the_connection(self):
        for frames in ([(0x3, b"")],                       # reserved opcode
                       [(0x0, b"x")],                      # continuation without a message
                       [(0x8, b"\x03\xed")]):              # close code 1005 is invalid
            raw = RawClient(self.server.port, tls=self.scheme == "wss")
            for op, payload in frames:
                raw.send_frame(op, payload)
            self.assertTrue(raw.closed_by_peer())
            raw.close()
        raw = RawClient(self.server.port, tls=self.scheme == "wss")
        raw.send_frame(0x1, b"unmasked", masked=False)
        self.assertTrue(raw.closed_by_peer())
        raw.close()

    def test_client_that_stops_reading_blocks_nobody(self):
        stuck = RawClient(self.server.port, tls=self.scheme == "wss")
        for _ in range(8):
            stuck.send_frame(0x1, b"big:4000000")  # 32 MB queued towards a client that never reads

        async def go():
            async with self.connect() as ws:
                for i in range(20):
                    await ws.send("still %d" % i)
                    self.assertEqual(await ws.recv(), "still %d" % i)
        run(go())
        stuck.close()

    def test_200_concurrent_clients(self):
        async def one(i):
            async with self.connect() as ws:
                for k in range(3):
                    await ws.send("%d-%d" % (i, k))
                    self.assertEqual(await ws.recv(), "%d-%d" % (i, k))

        async def go():
            await asyncio.gather(*(one(i) for i in range(200)))
        run(go())

    def test_broadcast_reaches_connections_of_the_same_protocol(self):
        async def go():
            async with self.connect(subprotocols=["chat"]) as a, self.connect(subprotocols=["chat"]) as b, \
                    self.connect() as plain:
                await a.send("broadcast:hello all")
                self.assertEqual(await a.recv(), "hello all")
                self.assertEqual(await b.recv(), "hello all")
                await plain.send("after")
                self.assertEqual(await plain.recv(), "after")  # the plain one got no broadcast
        run(go())

    def test_non_websocket_request_is_closed_without_reply(self):
        s = socket.create_connection(("127.0.0.1", self.server.port), timeout=20)
        if self.scheme == "wss":
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            s = ctx.wrap_socket(s)
        s.sendall(b"GET /image.png HTTP/1.1\r\nHost: x\r\n\r\n")
        data = b""
        try:
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
        except (ConnectionResetError, ssl.SSLError):
            pass
        self.assertEqual(data, b"")
        s.close()

    def test_upgrade_split_across_segments(self):
        s = socket.create_connection(("127.0.0.1", self.server.port), timeout=20)
        if self.scheme == "wss":
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            s = ctx.wrap_socket(s)
        req = (b"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
        s.sendall(req[:20])
        time.sleep(0.003)
        # The rest together with a first frame: nothing after the header block is lost.
        s.sendall(req[20:] + bytes([0x81, 0x82, 0, 0, 0, 0]) + b"hi")
        data = b""
        while not data.endswith(b"\x81\x02hi"):
            chunk = s.recv(4096)
            self.assertTrue(chunk)
            data += chunk
        self.assertIn(b"s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", data)
        s.close()


class TLSServerTest(PlainServerTest):
    scheme = "wss"


class HeartbeatTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not WSECHO:
            raise unittest.SkipTest("WSECHO_BIN not set")
        # Pings every second; 5 s for a pong, so a client slowed by a loaded
        # machine is not taken for a silent one.
        cls.server = Server("--heartbeat", "1", "5")

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def pings_within(self, raw, count, timeout):
        raw.sock.settimeout(timeout)
        seen = 0
        while seen < count:
            op, payload = raw.read_frame()
            if op == 0x9:
                seen += 1
                raw.send_frame(0xA, payload)
        return seen

    def test_pings_at_the_interval_and_answering_clients_stay(self):
        raw = RawClient(self.server.port)
        start = time.monotonic()
        self.assertEqual(self.pings_within(raw, 3, 10), 3)
        self.assertGreater(time.monotonic() - start, 1.5)  # about one a second, not a burst
        raw.send_frame(0x1, b"alive")
        while True:
            op, payload = raw.read_frame()
            if op == 0x9:
                raw.send_frame(0xA, payload)
                continue
            self.assertEqual((op, payload), (0x1, b"alive"))
            break
        raw.close()

    def test_silent_client_is_dropped_after_the_timeout(self):
        raw = RawClient(self.server.port)
        mark = self.server.mark()
        self.assertTrue(raw.closed_by_peer(15))  # never answers a ping
        self.server.wait_for("exception HeartBeat Timeout exceeded.", start=mark)
        raw.close()

    def test_timers_survive_stop_start_and_restart(self):
        for cmd in ("stop", "start", "restart"):
            mark = self.server.mark()
            self.server.command(cmd)
            if cmd == "stop":
                time.sleep(0.2)
                continue
            self.server.wait_for("port ", start=mark)
            raw = None
            deadline = time.monotonic() + 10
            while raw is None:
                try:
                    raw = RawClient(self.server.port)
                except OSError:
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.05)
            self.assertEqual(self.pings_within(raw, 2, 10), 2)
            raw.close()


class AppConnectorTLSTest(unittest.TestCase):
    """TLS as the app-connector endpoint has it: TLS 1.2 only, a fixed cipher list."""

    CIPHERS = "ECDH+AESGCM:DH+AESGCM:ECDH+AES256:DH+AES256:ECDH+AES128:DH+AES:RSA+AESGCM:RSA+AES:!aNULL:!MD5:!DSS"

    @classmethod
    def setUpClass(cls):
        if not WSECHO:
            raise unittest.SkipTest("WSECHO_BIN not set")
        cls.tmp = tempfile.TemporaryDirectory()
        cert, key = make_rsa_certs(cls.tmp.name)
        cls.server = Server("--tls", cert, key, "--tls12", "--ciphers", cls.CIPHERS)

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        cls.tmp.cleanup()

    def s_client(self, *args):
        p = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % self.server.port, *args],
                           input=b"", capture_output=True, timeout=30)
        return p.returncode, p.stdout.decode(errors="replace") + p.stderr.decode(errors="replace")

    def test_tls12_accepted(self):
        rc, out = self.s_client("-tls1_2")
        self.assertEqual(rc, 0, out)
        self.assertIn("TLSv1.2", out)

    def test_tls13_only_refused(self):
        rc, out = self.s_client("-tls1_3")
        self.assertNotEqual(rc, 0, out)

    def test_cipher_outside_the_list_refused(self):
        rc, out = self.s_client("-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305")
        self.assertNotEqual(rc, 0, out)

    def test_websocket_over_it(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2

        async def go():
            async with websockets.connect("wss://127.0.0.1:%d" % self.server.port, ssl=ctx) as ws:
                await ws.send("connector")
                self.assertEqual(await ws.recv(), "connector")
        run(go())


class NodeWsTest(unittest.TestCase):
    """Node's ws package as client (installed into the build tree by scripts/test)."""

    @classmethod
    def setUpClass(cls):
        node = shutil.which("node")
        modules = os.environ.get("QIR_NODE_MODULES", "")
        if not WSECHO or not node or not modules or not os.path.isdir(os.path.join(modules, "ws")):
            raise unittest.SkipTest("node with the ws package not available")
        cls.node = node
        cls.modules = modules
        cls.tmp = tempfile.TemporaryDirectory()
        cert, key = make_certs(cls.tmp.name)
        cls.plain = Server("--protocols", "a,b")
        cls.tls = Server("--tls", cert, key, "--protocols", "a,b")

    @classmethod
    def tearDownClass(cls):
        cls.plain.close()
        cls.tls.close()
        cls.tmp.cleanup()

    def run_node(self, url):
        script = os.path.join(HERE, "ws_node_client.js")
        env = dict(os.environ, NODE_PATH=self.modules, NODE_TLS_REJECT_UNAUTHORIZED="0")
        p = subprocess.run([self.node, script, url], capture_output=True, text=True, timeout=60, env=env)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        return p.stdout

    def test_plain(self):
        out = self.run_node("ws://127.0.0.1:%d/" % self.plain.port)
        self.assertIn("protocol b", out)
        self.assertIn("done", out)

    def test_tls(self):
        out = self.run_node("wss://127.0.0.1:%d/" % self.tls.port)
        self.assertIn("done", out)


class ChromiumTest(unittest.TestCase):
    """A headless browser opens a WebSocket, exchanges text and binary
    messages and reports what it got back through the socket."""

    def test_browser_exchanges_messages(self):
        browser = shutil.which("chromium") or shutil.which("chromium-browser")
        if not WSECHO or not browser:
            self.skipTest("chromium not installed")
        server = Server()
        try:
            # Chromium's helper processes may still write into the profile
            # while it is removed.
            with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as profile:
                page = os.path.join(profile, "page.html")
                with open(page, "w") as f:
                    f.write("""<html><body><script>
var ws = new WebSocket('ws://127.0.0.1:%d/');
var got = [];
ws.binaryType = 'arraybuffer';
ws.onopen = function() { ws.send('from browser'); ws.send(new Uint8Array([1,2,3])); };
ws.onmessage = function(e) {
  got.push(typeof e.data === 'string' ? e.data : 'bin' + new Uint8Array(e.data).length);
  if (got.length == 2) ws.send('say:' + got.join(','));
};
</script></body></html>""" % server.port)
                p = subprocess.Popen([browser, "--headless", "--no-sandbox", "--disable-gpu",
                                      "--disable-background-networking", "--user-data-dir=" + os.path.join(profile, "u"),
                                      "--remote-debugging-port=0", "file://" + page],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                try:
                    server.wait_for("said from browser,bin3", 60)
                finally:
                    p.terminate()
                    try:
                        p.wait(20)
                    except subprocess.TimeoutExpired:
                        p.kill()
                        p.wait()
        finally:
            server.close()


if __name__ == "__main__":
    unittest.main()
