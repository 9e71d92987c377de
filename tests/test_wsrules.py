"""WebSocket framing and closing rules on both sides, each driven by a peer
we did not write: a raw socket that sends exactly the frames of a table (our
server, tools/wsecho; our client, tools/wsclient), python3-websockets and
Node's ws closing with every kind of code over every permessage-deflate
variant, and permessage-deflate offers that must be declined."""

import asyncio
import hashlib
import os
import shutil
import socket
import struct
import subprocess
import threading
import unittest
import zlib

import websockets
import websockets.exceptions
import websockets.frames
from websockets.extensions.permessage_deflate import ClientPerMessageDeflateFactory, ServerPerMessageDeflateFactory

from test_wsserver import WSECHO, RawClient, Server
from test_wsclient import WSCLIENT, accept_key, client, request_key

HERE = os.path.dirname(os.path.abspath(__file__))


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 240))


def deflate_payload(data, bits=15):
    c = zlib.compressobj(6, zlib.DEFLATED, -bits)
    out = c.compress(data) + c.flush(zlib.Z_SYNC_FLUSH)
    assert out.endswith(b"\x00\x00\xff\xff")
    return out[:-4]


class FrameClient(RawClient):
    """A raw client that sets any bit of a frame and sees the first byte of
    what comes back."""

    def frame(self, opcode, payload=b"", fin=True, rsv=0, masked=True):
        n = len(payload)
        first = (0x80 if fin else 0) | rsv | opcode
        bit = 0x80 if masked else 0
        if n < 126:
            header = struct.pack("!BB", first, bit | n)
        elif n < 65536:
            header = struct.pack("!BBH", first, bit | 126, n)
        else:
            header = struct.pack("!BBQ", first, bit | 127, n)
        if masked:
            key = os.urandom(4)
            payload = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
            header += key
        self.sock.sendall(header + payload)

    def next_frame(self):
        self._need(2)
        b0, b1 = self.buf[0], self.buf[1]
        n, pos = b1 & 0x7F, 2
        if n == 126:
            self._need(4)
            n, pos = struct.unpack("!H", self.buf[2:4])[0], 4
        elif n == 127:
            self._need(10)
            n, pos = struct.unpack("!Q", self.buf[2:10])[0], 10
        self._need(pos + n)
        payload = self.buf[pos:pos + n]
        self.buf = self.buf[pos + n:]
        return b0, payload


def close_of(code, reason=b""):
    return struct.pack("!H", code) + reason


# (name, frames to send as (opcode, payload, fin, rsv), what comes back).
# What comes back: ("echo", opcode, payload) - the message echoed; ("pong",
# payload) then the echo of "after"; ("close", payload) - a close frame with
# that payload, then the server ends the connection.
EURO = "\u20ac".encode()
SERVER_CASES = [
    ("text", [(0x1, b"hello", True, 0)], ("echo", 0x1, b"hello")),
    ("binary", [(0x2, b"\x00\xff", True, 0)], ("echo", 0x2, b"\x00\xff")),
    ("utf-8 split across fragments", [(0x1, b"a" + EURO[:1], False, 0), (0x0, EURO[1:2], False, 0),
                                      (0x0, EURO[2:] + b"b", True, 0)], ("echo", 0x1, b"a" + EURO + b"b")),
    ("ping between fragments", [(0x1, b"fr", False, 0), (0x9, b"p", True, 0), (0x0, b"ag", True, 0)],
     ("pong", b"p", b"frag")),
    ("invalid utf-8", [(0x1, b"\xc3\x28", True, 0)], ("close", close_of(1007))),
    ("utf-8 invalid only in the last fragment", [(0x1, b"ok", False, 0), (0x0, b"\xed\xa0\x80", True, 0)],
     ("close", close_of(1007))),
    ("utf-8 cut off at the end", [(0x1, b"x", False, 0), (0x0, EURO[:2], True, 0)], ("close", close_of(1007))),
    ("continuation without a message", [(0x0, b"x", True, 0)], ("close", close_of(1002))),
    ("text inside a fragmented message", [(0x1, b"a", False, 0), (0x1, b"b", True, 0)], ("close", close_of(1002))),
    ("fragmented ping", [(0x9, b"p", False, 0)], ("close", close_of(1002))),
    ("ping of 126 bytes", [(0x9, b"p" * 126, True, 0)], ("close", close_of(1002))),
    ("close of one byte", [(0x8, b"\x03", True, 0)], ("close", close_of(1002))),
    ("close reason invalid utf-8", [(0x8, close_of(1000, b"\xff"), True, 0)], ("close", close_of(1007))),
    ("empty close", [(0x8, b"", True, 0)], ("close", b"")),
    ("RSV1 without an extension", [(0x1, b"x", True, 0x40)], ("close", close_of(1002))),
    ("RSV2", [(0x1, b"x", True, 0x20)], ("close", close_of(1002))),
    ("RSV3", [(0x2, b"x", True, 0x10)], ("close", close_of(1002))),
    ("RSV on a ping", [(0x9, b"x", True, 0x40)], ("close", close_of(1002))),
]
SERVER_CASES += [("opcode %X" % op, [(op, b"", True, 0)], ("close", close_of(1002)))
                 for op in (3, 4, 5, 6, 7, 0xB, 0xC, 0xD, 0xE, 0xF)]
SERVER_CASES += [("close code %d" % code, [(0x8, close_of(code, b"bye"), True, 0)], ("close", close_of(code)))
                 for code in (1000, 1001, 1003, 1007, 1011, 3000, 4999)]
SERVER_CASES += [("invalid close code %d" % code, [(0x8, close_of(code), True, 0)], ("close", close_of(1002)))
                 for code in (0, 999, 1004, 1005, 1006, 1015, 1016, 2999, 5000, 65535)]
# With permessage-deflate negotiated.
DEFLATE_CASES = [
    ("compressed text", [(0x1, deflate_payload(b"hello " * 100), True, 0x40)], ("echo", 0x1, b"hello " * 100)),
    ("compressed over fragments", [(0x2, deflate_payload(bytes(5000))[:3], False, 0x40),
                                   (0x0, deflate_payload(bytes(5000))[3:], True, 0)], ("echo", 0x2, bytes(5000))),
    ("plain text beside", [(0x1, b"plain", True, 0)], ("echo", 0x1, b"plain")),
    ("compressed invalid utf-8", [(0x1, deflate_payload(b"\xc3\x28"), True, 0x40)], ("close", close_of(1007))),
    ("RSV1 on a continuation", [(0x1, b"a", False, 0), (0x0, b"b", True, 0x40)], ("close", close_of(1002))),
    ("RSV1 on a ping", [(0x9, b"", True, 0x40)], ("close", close_of(1002))),
    ("RSV2 beside deflate", [(0x1, b"x", True, 0x20)], ("close", close_of(1002))),
    ("corrupt deflate data", [(0x1, b"\xff\xff\xff\xff", True, 0x40)], ("closed",)),
]


@unittest.skipUnless(WSECHO, "WSECHO_BIN not set")
class ServerFrameTable(unittest.TestCase):
    """tools/wsecho with close frames on errors and UTF-8 checks on."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server("--deflate", "--clean", "--utf8")

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def check(self, frames, expected, offer=None):
        c = FrameClient(self.server.port, extra="Sec-WebSocket-Extensions: %s\r\n" % offer if offer else "")
        try:
            self.assertIn(" 101 ", c.reply.split("\r\n")[0])
            decoder = zlib.decompressobj(wbits=-15)

            def message():
                b0, payload = c.next_frame()
                if b0 & 0x40:
                    payload = decoder.decompress(payload + b"\x00\x00\xff\xff")
                return b0 & 0x0F, payload

            for op, payload, fin, rsv in frames:
                c.frame(op, payload, fin, rsv)
            if expected[0] == "echo":
                self.assertEqual(message(), (expected[1], expected[2]))
            elif expected[0] == "pong":
                self.assertEqual(c.next_frame(), (0x8A, expected[1]))
                self.assertEqual(message(), (0x1, expected[2]))
            elif expected[0] == "close":
                self.assertEqual(c.next_frame(), (0x88, expected[1]))
                self.assertTrue(c.closed_by_peer())
            else:
                self.assertTrue(c.closed_by_peer())
        finally:
            c.close()

    def test_frames_without_extension(self):
        for name, frames, expected in SERVER_CASES:
            with self.subTest(name):
                self.check(frames, expected)

    def test_frames_with_permessage_deflate(self):
        for name, frames, expected in DEFLATE_CASES:
            with self.subTest(name):
                self.check(frames, expected, offer="permessage-deflate")

    def test_unmasked_frame(self):
        c = FrameClient(self.server.port)
        try:
            c.frame(0x1, b"x", masked=False)
            self.assertEqual(c.next_frame(), (0x88, close_of(1002)))
        finally:
            c.close()


@unittest.skipUnless(WSECHO, "WSECHO_BIN not set")
class ServerFrameTableOnTheEngine(ServerFrameTable):
    """The same table on the engine's read step."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server("--deflate", "--clean", "--utf8", "--io", "iocp", "--io-threads", "2")


@unittest.skipUnless(WSECHO, "WSECHO_BIN not set")
class DeclinedOffers(unittest.TestCase):
    """Offers RFC 7692 makes a server decline get a 101 without that offer
    (a later valid offer is taken); none ends without an answer."""

    CASES = [
        ("unknown parameter", "permessage-deflate; foo=1", None),
        ("unknown bare parameter", "permessage-deflate; foo", None),
        ("parameter twice", "permessage-deflate; client_no_context_takeover; client_no_context_takeover", None),
        ("window given twice", "permessage-deflate; client_max_window_bits; client_max_window_bits=10", None),
        ("server window 7", "permessage-deflate; server_max_window_bits=7", None),
        ("server window 16", "permessage-deflate; server_max_window_bits=16", None),
        ("server window abc", "permessage-deflate; server_max_window_bits=abc", None),
        ("server window leading zero", "permessage-deflate; server_max_window_bits=010", None),
        ("server window without value", "permessage-deflate; server_max_window_bits", None),
        ("client window 16", "permessage-deflate; client_max_window_bits=16", None),
        ("no-context with a value", "permessage-deflate; server_no_context_takeover=1", None),
        ("bad offer, then a valid one", "permessage-deflate; client_max_window_bits=16, permessage-deflate",
         "permessage-deflate"),
        ("unknown extension, then permessage-deflate", "x-foo; a=1, permessage-deflate; server_max_window_bits=10",
         "permessage-deflate;server_max_window_bits=10"),
        ("quoted window", 'permessage-deflate; client_max_window_bits="10"',
         "permessage-deflate;client_max_window_bits=10"),
        ("every parameter", "permessage-deflate; server_no_context_takeover; client_no_context_takeover; "
         "server_max_window_bits=9; client_max_window_bits=12",
         "permessage-deflate;server_no_context_takeover;client_no_context_takeover;server_max_window_bits=9;"
         "client_max_window_bits=12"),
    ]

    @classmethod
    def setUpClass(cls):
        cls.server = Server("--deflate")

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def test_offers(self):
        for name, offer, answer in self.CASES:
            with self.subTest(name):
                c = FrameClient(self.server.port, extra="Sec-WebSocket-Extensions: %s\r\n" % offer)
                try:
                    self.assertIn(" 101 ", c.reply.split("\r\n")[0])
                    got = [line.split(":", 1)[1].strip() for line in c.reply.split("\r\n")
                           if line.lower().startswith("sec-websocket-extensions:")]
                    self.assertEqual(got, [answer] if answer else [])
                    # Uncompressed when declined: the echo has RSV1 clear.
                    c.frame(0x1, b"after")
                    b0, payload = c.next_frame()
                    if not answer:
                        self.assertEqual((b0, payload), (0x81, b"after"))
                finally:
                    c.close()

    def test_python_websockets_sees_no_extension_after_a_bad_offer(self):
        async def go():
            async with websockets.connect("ws://127.0.0.1:%d/" % self.server.port, compression=None,
                                          extra_headers={"Sec-WebSocket-Extensions":
                                                         "permessage-deflate; server_max_window_bits=7"}) as ws:
                self.assertEqual(ws.extensions, [])
                await ws.send("x")
                self.assertEqual(await ws.recv(), "x")
            return ws.close_code
        self.assertEqual(run(go()), 1000)


@unittest.skipUnless(WSECHO, "WSECHO_BIN not set")
class PeersClose(unittest.TestCase):
    """The peer starts the close: it gets our answer with its own code, so it
    reports a clean close (1005 for an empty close), not 1006. wsecho runs
    with CleanDisconnect off, which governs only closes we start."""

    CODES = (1000, 1001, 3000, 4999, None)

    @classmethod
    def setUpClass(cls):
        cls.server = Server("--deflate")
        cls.uri = "ws://127.0.0.1:%d/" % cls.server.port

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def test_python_websockets_every_deflate_variant(self):
        big = os.urandom(1 << 20) * 16  # 16 MiB, compressible over a window of 8 to 15 bits only a little
        text = ("{\"n\":%d}" * 2000) % tuple(range(2000))

        async def fragments():
            for i in range(300):
                yield text[i * 10:(i + 1) * 10]

        async def go():
            variants = [(bits, bool(nct)) for bits in range(8, 16) for nct in (0, 1)]
            for i, (bits, nct) in enumerate(variants):
                code = self.CODES[i % len(self.CODES)]
                with self.subTest(bits=bits, no_context_takeover=nct, code=code):
                    factory = ClientPerMessageDeflateFactory(
                        server_max_window_bits=bits, client_max_window_bits=max(bits, 9),
                        server_no_context_takeover=nct, client_no_context_takeover=nct)
                    ws = await websockets.connect(self.uri, extensions=[factory], compression=None, max_size=None,
                                                  ping_interval=None)
                    self.assertEqual(ws.extensions[0].remote_max_window_bits, bits)
                    for m in (text, text, b"\x00" * 70000):
                        await ws.send(m)
                        self.assertEqual(await ws.recv(), m)
                    await ws.send(fragments())
                    self.assertEqual(await ws.recv(), text[:3000])
                    if bits in (8, 15):
                        await ws.send(big)
                        self.assertEqual(await ws.recv(), big)
                    if code is None:
                        # An empty close frame.
                        await ws.write_close_frame(websockets.frames.Close(1005, ""), b"")
                        await asyncio.wait_for(ws.wait_closed(), 20)
                        self.assertEqual(ws.close_code, 1005)
                    else:
                        await ws.close(code)
                        self.assertEqual(ws.close_code, code)
                    self.assertIsNotNone(ws.close_rcvd, "no close frame came back")
        run(go())

    def test_node_ws(self):
        node = shutil.which("node")
        modules = os.environ.get("QIR_NODE_MODULES", "")
        if not node or not os.path.isdir(os.path.join(modules, "ws")):
            self.skipTest("node with the ws package not available")
        env = dict(os.environ, NODE_PATH=modules)
        variants = ['false', '{}', '{"serverMaxWindowBits": 8, "clientMaxWindowBits": 9}',
                    '{"serverMaxWindowBits": 12, "serverNoContextTakeover": true, "clientNoContextTakeover": true}']
        for options in variants:
            for code in self.CODES:
                with self.subTest(options=options, code=code):
                    p = subprocess.run([node, os.path.join(HERE, "ws_node_close.js"), self.uri, options,
                                        "none" if code is None else str(code)],
                                       capture_output=True, text=True, timeout=120, env=env)
                    self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
                    self.assertIn("echo ok" + (" permessage-deflate" if options != "false" else ""), p.stdout)
                    self.assertIn("closed %d" % (1005 if code is None else code), p.stdout)


class FrameServer:
    """Accepts one WebSocket client, answers its handshake (with an optional
    extension line), then sends the given raw bytes and records what the
    client sends back until it closes."""

    def __init__(self, frames, extension=None):
        self.frames, self.extension = frames, extension
        self.request = ""
        self.received = b""
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.done = threading.Event()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        try:
            c, _ = self.sock.accept()
            c.settimeout(30)
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = c.recv(4096)
                if not chunk:
                    return
                data += chunk
            self.request = data.decode("latin-1")
            reply = ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Accept: %s\r\n" % accept_key(request_key(self.request)))
            if self.extension:
                reply += "Sec-WebSocket-Extensions: %s\r\n" % self.extension
            c.sendall(reply.encode() + b"\r\n" + self.frames)
            try:
                while True:
                    chunk = c.recv(65536)
                    if not chunk:
                        break
                    self.received += chunk
            except OSError:
                pass
            c.close()
        finally:
            self.done.set()
            self.sock.close()

    def close_frames(self):
        """Payloads of the client's close frames (masked)."""
        out, data = [], self.received
        while len(data) >= 6:
            b0, n = data[0], data[1] & 0x7F
            pos = 2
            if n == 126:
                n, pos = struct.unpack("!H", data[2:4])[0], 4
            elif n == 127:
                n, pos = struct.unpack("!Q", data[2:10])[0], 10
            key, body = data[pos:pos + 4], data[pos + 4:pos + 4 + n]
            if b0 & 0x0F == 0x8:
                out.append(bytes(b ^ key[i % 4] for i, b in enumerate(body)))
            data = data[pos + 4 + n:]
        return out


def server_frame(opcode, payload=b"", fin=True, rsv=0, mask=None):
    first = (0x80 if fin else 0) | rsv | opcode
    n = len(payload)
    bit = 0x80 if mask else 0
    header = struct.pack("!BB", first, bit | n) if n < 126 else struct.pack("!BBH", first, bit | 126, n)
    if mask:
        header += mask
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return header + payload


# (name, server bytes, extension answered, client options, what the client
# prints, the close code it sends back or None for none required)
CLIENT_CASES = [
    ("text", server_frame(0x1, b"hi") + server_frame(0x8, close_of(1000)), None, [], "text hi", 1000),
    ("masked frame", server_frame(0x1, b"hi", mask=b"abcd"), None, ["--clean"], "closed 1002", 1002),
    ("masked close", server_frame(0x8, close_of(1000), mask=b"abcd"), None, ["--clean"], "closed 1002", 1002),
    ("masked frame, no close frame sent", server_frame(0x2, b"x", mask=b"abcd"), None, [], "closed 1002", None),
    ("invalid utf-8", server_frame(0x1, b"\xc3\x28"), None, ["--utf8", "--clean"], "closed 1007", 1007),
    ("invalid utf-8 over fragments", server_frame(0x1, b"a", fin=False) + server_frame(0x0, b"\xff"), None,
     ["--utf8", "--clean"], "closed 1007", 1007),
    ("invalid utf-8 in a close reason", server_frame(0x8, close_of(1000, b"\xff")), None, ["--utf8", "--clean"],
     "closed 1007", 1007),
    ("utf-8 split across fragments", server_frame(0x1, b"a" + EURO[:2], fin=False) +
     server_frame(0x0, EURO[2:]) + server_frame(0x8, close_of(1000)), None, ["--utf8"], "text a\u20ac", 1000),
    ("reserved opcode", server_frame(0x3), None, ["--clean"], "closed 1002", 1002),
    ("RSV1 without extension", server_frame(0x1, b"x", rsv=0x40), None, ["--clean"], "closed 1002", 1002),
    ("fragmented ping", server_frame(0x9, b"p", fin=False), None, ["--clean"], "closed 1002", 1002),
    ("close code echoed", server_frame(0x8, close_of(4001, b"bye")), None, [], "closed 4001", 4001),
    ("extension never offered", b"", "permessage-deflate", [], "error Extension not offered", None),
    ("unknown extension", b"", "x-foo", ["--deflate"], "error Extension not offered", None),
    ("bad parameter in the answer", b"", "permessage-deflate; foo=1", ["--deflate"], "error Invalid permessage", None),
    ("compressed text", server_frame(0x1, deflate_payload(b"squeezed"), rsv=0x40) +
     server_frame(0x8, close_of(1000)), "permessage-deflate", ["--deflate"], "text squeezed", 1000),
]


@unittest.skipUnless(WSCLIENT and os.path.exists(WSCLIENT), "WSCLIENT_BIN not set")
class ClientFrameTable(unittest.TestCase):
    def test_cases(self):
        for name, frames, extension, options, printed, code in CLIENT_CASES:
            with self.subTest(name):
                server = FrameServer(frames, extension)
                p = subprocess.Popen([WSCLIENT, "ws://127.0.0.1:%d/" % server.port, *options],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True)
                try:
                    # stdin stays open: the client closes only when the peer makes it.
                    self.assertTrue(server.done.wait(40), "the client never ended the connection")
                    p.stdin.close()
                    out = p.stdout.read()
                    p.wait(30)
                finally:
                    if p.poll() is None:
                        p.kill()
                        p.wait()
                lines = out.splitlines()
                self.assertTrue(any(line.startswith(printed) for line in lines), out)
                if code is not None:
                    closes = server.close_frames()
                    self.assertTrue(closes, "no close frame from the client: " + out)
                    self.assertEqual(closes[0][:2], close_of(code), out)
                if printed.startswith("closed 100"):
                    self.assertTrue(any(line.startswith("error ") for line in lines), "no error event: " + out)
                if code is None and printed.startswith("closed"):
                    self.assertEqual(server.close_frames(), [], out)
                if printed.startswith("error "):
                    self.assertFalse(any(line.startswith("open") for line in lines), out)


NODE_SERVER = r"""
const { WebSocketServer } = require('ws');
const wss = new WebSocketServer({ host: '127.0.0.1', port: 0, maxPayload: 0,
  perMessageDeflate: JSON.parse(process.argv[1]) });
wss.on('listening', () => console.log('port ' + wss.address().port));
wss.on('connection', (ws) => {
  console.log('extensions ' + Object.keys(ws._extensions || {}).join(','));
  ws.on('message', (m, isBinary) => ws.send(m, { binary: isBinary }));
  ws.on('close', (code) => console.log('closed ' + code));
});
"""


@unittest.skipUnless(WSCLIENT and os.path.exists(WSCLIENT), "WSCLIENT_BIN not set")
class ClientDeflatePeers(unittest.TestCase):
    """Our client with permessage-deflate against python3-websockets and Node
    ws servers of every window and context choice: the echo, and the close
    code each server reports for our normal close."""

    MESSAGES = ["hello", "x" * 70000, ("{\"n\":1}" * 5000)]

    def exchange(self, url):
        c = client(url, "--deflate")
        try:
            c.wait_for("open")
            for m in self.MESSAGES:
                c.send(m)
                c.wait_for("text " + m, 30)
            n = 1 << 20
            c.send("!bin %d" % n)
            c.wait_for("binary %d %s" % (n, hashlib.sha256(bytes(i % 256 for i in range(n))).hexdigest()), 30)
        finally:
            self.assertEqual(c.finish(), 0)
        self.assertIn("closed 1000", c.lines)

    def test_python_websockets_servers(self):
        for bits in range(9, 16):
            for nct in (False, True):
                with self.subTest(bits=bits, no_context_takeover=nct):
                    codes, extensions = [], []

                    async def handler(ws, path=None):
                        extensions.append([e.name for e in ws.extensions])
                        async for m in ws:
                            await ws.send(m)
                        codes.append(ws.close_code)

                    async def go():
                        factory = ServerPerMessageDeflateFactory(
                            server_max_window_bits=bits, client_max_window_bits=max(bits, 9),
                            server_no_context_takeover=nct, client_no_context_takeover=nct)
                        async with websockets.serve(handler, "127.0.0.1", 0, extensions=[factory], compression=None,
                                                    max_size=None) as server:
                            port = server.sockets[0].getsockname()[1]
                            await asyncio.get_running_loop().run_in_executor(
                                None, self.exchange, "ws://127.0.0.1:%d/" % port)
                            for _ in range(200):
                                if codes:
                                    break
                                await asyncio.sleep(0.05)
                    run(go())
                    self.assertEqual(extensions, [["permessage-deflate"]])
                    self.assertEqual(codes, [1000])

    def test_node_ws_servers(self):
        modules = os.environ.get("QIR_NODE_MODULES", "")
        if not shutil.which("node") or not os.path.isdir(os.path.join(modules, "ws")):
            self.skipTest("node with the ws package not available")
        env = dict(os.environ, NODE_PATH=modules)
        for options in ('{"threshold": 0}', '{"threshold": 0, "serverMaxWindowBits": 9, "clientMaxWindowBits": 10}',
                        '{"threshold": 0, "serverNoContextTakeover": true, "clientNoContextTakeover": true}',
                        '{"threshold": 0, "serverMaxWindowBits": 15, "clientMaxWindowBits": 15}'):
            with self.subTest(options=options):
                node = subprocess.Popen(["node", "-e", NODE_SERVER, options], stdout=subprocess.PIPE, text=True,
                                        env=env, bufsize=1)
                try:
                    port = int(node.stdout.readline().split()[1])
                    self.exchange("ws://127.0.0.1:%d/" % port)
                    lines = [node.stdout.readline().strip() for _ in range(2)]
                    self.assertEqual(lines, ["extensions permessage-deflate", "closed 1000"])
                finally:
                    node.kill()
                    node.wait()
                    node.stdout.close()


if __name__ == "__main__":
    unittest.main()
