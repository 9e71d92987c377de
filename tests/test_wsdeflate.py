"""permessage-deflate against real peers: python3-websockets with every window
limit and context choice, raw frames inflated with Python's zlib (RFC 7692's
examples among them), Node's ws and headless Chromium, all through
tools/wsecho --deflate; and the gateway's web port with a browser's offer and
a compression bomb."""

import asyncio
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import unittest
import zlib

import websockets
from websockets.extensions.permessage_deflate import ClientPerMessageDeflateFactory

from chromium import CHROMIUM, Chromium, DevTools
from gwtest import Installation, free_port
from test_wsserver import WSECHO, RawClient, Server

HERE = os.path.dirname(os.path.abspath(__file__))
SIZES = (0, 1, 125, 65535, 65536, 1 << 20)


def sample(n, text, seed=0):
    """Text: JSON records that repeat with small changes; binary: noise with runs."""
    if text:
        parts, i = [], 0
        while sum(map(len, parts)) < n:
            parts.append('{"id":%d,"name":"user%d"},' % ((i * 7 + seed) % 1000, i % 50))
            i += 1
        return "".join(parts)[:n]
    rnd = bytearray(os.urandom(n))
    for i in range(0, n, 128):  # every other 64-byte run is constant
        rnd[i + 64:i + 128] = bytes(len(rnd[i + 64:i + 128]))
    return bytes(rnd)


def similar(count=100):
    return ['{"seq":%d,"type":"update","payload":{"user":"demo","text":"hello again"}}' % i for i in range(count)]


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 120))


def mask(payload, key):
    n = len(payload)
    k = (key * (n // 4 + 1))[:n]
    return (int.from_bytes(payload, "big") ^ int.from_bytes(k, "big")).to_bytes(n, "big") if n else b""


class DeflateClient(RawClient):
    """A raw client that offers an extension header and sees RSV1."""

    def __init__(self, port, offer):
        super().__init__(port, extra="Sec-WebSocket-Extensions: %s\r\n" % offer)

    def answer(self):
        for line in self.reply.split("\r\n"):
            if line.lower().startswith("sec-websocket-extensions:"):
                return line.split(":", 1)[1].strip()
        return None

    def send(self, opcode, payload, rsv1=False):
        n = len(payload)
        first = 0x80 | (0x40 if rsv1 else 0) | opcode
        if n < 126:
            header = struct.pack("!BB", first, 0x80 | n)
        elif n < 65536:
            header = struct.pack("!BBH", first, 0x80 | 126, n)
        else:
            header = struct.pack("!BBQ", first, 0x80 | 127, n)
        key = os.urandom(4)
        self.sock.sendall(header + key + mask(payload, key))

    def read(self):
        """(first byte, payload) of the next frame."""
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


def inflate(decoder, payload):
    return decoder.decompress(payload + b"\x00\x00\xff\xff")


@unittest.skipUnless(WSECHO, "WSECHO_BIN not set")
class PythonWebsocketsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server("--deflate")
        cls.uri = "ws://127.0.0.1:%d/" % cls.server.port

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    async def echo(self, factory, messages):
        async with websockets.connect(self.uri, extensions=[factory], compression=None, max_size=None,
                                      ping_interval=None) as ws:
            self.assertEqual(len(ws.extensions), 1)
            self.assertEqual(ws.extensions[0].name, "permessage-deflate")
            for m in messages:
                await ws.send(m)
                self.assertEqual(await ws.recv(), m, "a message of %d bytes" % len(m))
            return ws.extensions[0]

    def test_every_window_limit_and_context_choice(self):
        messages = [sample(n, text, n) for n in (0, 1, 125, 65536) for text in (True, False)] + similar(10)
        contexts = [(False, False), (True, False), (False, True), (True, True)]
        cases = [(s, c, contexts[(s + c) % 4]) for s in range(9, 16) for c in range(9, 16)]
        cases += [(s, s, ctx) for s in (9, 15) for ctx in contexts]

        async def go():
            for server_bits, client_bits, (server_nct, client_nct) in cases:
                with self.subTest(server_bits=server_bits, client_bits=client_bits, server_nct=server_nct,
                                  client_nct=client_nct):
                    factory = ClientPerMessageDeflateFactory(
                        server_max_window_bits=server_bits, client_max_window_bits=client_bits,
                        server_no_context_takeover=server_nct, client_no_context_takeover=client_nct)
                    ext = await self.echo(factory, messages)
                    self.assertEqual(ext.remote_max_window_bits, server_bits)
                    self.assertEqual(ext.local_max_window_bits, client_bits)
                    self.assertEqual(ext.remote_no_context_takeover, server_nct)
        run(go())

    def test_sizes_text_and_binary_then_100_similar(self):
        messages = [sample(n, text, n) for n in SIZES for text in (True, False)] + similar()
        run(self.echo(ClientPerMessageDeflateFactory(), messages))


@unittest.skipUnless(WSECHO, "WSECHO_BIN not set")
class WireTest(unittest.TestCase):
    """Our bytes on the wire, read by Python's zlib."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server("--deflate")

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def test_rfc7692_examples_are_inflated_and_echoed_compressed(self):
        # RFC 7692 section 7.2.3: one block; a shared window; a stored block;
        # BFINAL set; two blocks in one message. Each a message "Hello".
        examples = ["f2 48 cd c9 c9 07 00", "f2 00 11 00 00", "00 05 00 fa ff 48 65 6c 6c 6f 00",
                    "f3 48 cd c9 c9 07 00 00", "f2 48 05 00 00 00 ff ff ca c9 c9 07 00"]
        c = DeflateClient(self.server.port, "permessage-deflate; client_max_window_bits")
        try:
            self.assertEqual(c.answer(), "permessage-deflate;client_max_window_bits=15")
            decoder = zlib.decompressobj(wbits=-15)
            sizes = []
            for hexed in examples:
                c.send(0x1, bytes.fromhex(hexed), rsv1=True)
                b0, payload = c.read()
                self.assertEqual(b0, 0xC1, "a final text frame with RSV1")
                self.assertEqual(inflate(decoder, payload), b"Hello")
                sizes.append(len(payload))
            self.assertLess(sizes[1], sizes[0], "our context is kept")
        finally:
            c.close()

    def test_windows_8_to_15_hold_for_python_zlib(self):
        text = sample(300000, True, 5).encode()
        for bits in range(8, 16):
            for nct in (False, True):
                with self.subTest(bits=bits, no_context_takeover=nct):
                    offer = "permessage-deflate; server_max_window_bits=%d%s" % (
                        bits, "; server_no_context_takeover" if nct else "")
                    c = DeflateClient(self.server.port, offer)
                    try:
                        self.assertIn("server_max_window_bits=%d" % bits, c.answer())
                        decoder = zlib.decompressobj(wbits=-bits)
                        for i in range(3):
                            c.send(0x1, text[i:])
                            b0, payload = c.read()
                            self.assertEqual(b0, 0xC1)
                            self.assertLess(len(payload), len(text) * (3 / 4 if bits == 8 else 1 / 4))
                            if nct:
                                decoder = zlib.decompressobj(wbits=-bits)
                            self.assertEqual(inflate(decoder, payload), text[i:])
                    finally:
                        c.close()

    def test_compression_bomb_is_an_oversized_message(self):
        payload, inflated = bomb(2 << 30)
        mark = self.server.mark()
        c = DeflateClient(self.server.port, "permessage-deflate")
        try:
            c.send(0x2, payload, rsv1=True)
            self.assertTrue(c.closed_by_peer(60))
        finally:
            c.close()
        self.server.wait_for("error Message too big", start=mark)
        # The message limit (64 MiB) bounds what is inflated, not the bomb.
        self.assertLess(peak_kib(self.server.proc.pid) * 1024, inflated // 5)
        c = DeflateClient(self.server.port, "permessage-deflate")
        try:
            c.send(0x1, b"still here")
            b0, payload = c.read()
            self.assertEqual(inflate(zlib.decompressobj(wbits=-15), payload), b"still here")
        finally:
            c.close()

    def test_offer_listing_deflate_frame_first_gets_only_permessage_deflate(self):
        c = DeflateClient(self.server.port, "x-webkit-deflate-frame, permessage-deflate")
        try:
            self.assertEqual(c.answer(), "permessage-deflate")
            self.assertEqual(c.reply.lower().count("sec-websocket-extensions"), 1)
        finally:
            c.close()


@unittest.skipUnless(WSECHO, "WSECHO_BIN not set")
class NodeWsDeflateTest(unittest.TestCase):
    """Node's ws package (installed into the build tree by scripts/test)."""

    @classmethod
    def setUpClass(cls):
        node = shutil.which("node")
        modules = os.environ.get("QIR_NODE_MODULES", "")
        if not node or not modules or not os.path.isdir(os.path.join(modules, "ws")):
            raise unittest.SkipTest("node with the ws package not available")
        cls.node, cls.modules = node, modules
        cls.server = Server("--deflate")

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def test_per_message_deflate(self):
        script = os.path.join(HERE, "ws_node_deflate.js")
        env = dict(os.environ, NODE_PATH=self.modules)
        for options in ('{}', '{"serverMaxWindowBits": 10, "clientMaxWindowBits": 9}',
                        '{"serverNoContextTakeover": true, "clientNoContextTakeover": true}'):
            with self.subTest(options=options):
                p = subprocess.run([self.node, script, "ws://127.0.0.1:%d/" % self.server.port, options],
                                   capture_output=True, text=True, timeout=120, env=env)
                self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
                self.assertIn("extensions permessage-deflate", p.stdout)
                self.assertIn("done", p.stdout)


PAGE = """<html><body><script>
function sample(n, text, seed) {
  if (text) {
    var s = '';
    for (var i = 0; s.length < n; i++) s += '{"id":' + ((i * 7 + seed) %% 1000) + ',"name":"user' + (i %% 50) + '"},';
    return s.slice(0, n);
  }
  var b = new Uint8Array(n);
  for (var i = 0; i < n; i++) b[i] = (i >> 6) & 1 ? (i * 2654435761 >>> 24) & 255 : i & 3;
  return b;
}
var messages = [];
[0, 1, 125, 65535, 65536, 1048576].forEach(function(n) { messages.push(sample(n, true, n), sample(n, false, n)); });
for (var i = 0; i < 100; i++) messages.push('{"seq":' + i + ',"type":"update","text":"hello again"}');
var step = 0;
window.result = '';
var ws = new WebSocket('ws://127.0.0.1:%d/');
ws.binaryType = 'arraybuffer';
function same(a, b) {
  if (typeof a === 'string') return a === b;
  if (typeof b === 'string' || a.length !== b.byteLength) return false;
  var v = new Uint8Array(b);
  for (var i = 0; i < a.length; i++) if (a[i] !== v[i]) return false;
  return true;
}
ws.onopen = function() { ws.send(messages[0]); };
ws.onmessage = function(e) {
  if (!same(messages[step], e.data)) { window.result = 'mismatch at ' + step; return; }
  if (++step === messages.length) { window.result = 'ok ' + ws.extensions; ws.close(); return; }
  ws.send(messages[step]);
};
ws.onclose = function(e) { if (!window.result) window.result = 'closed ' + e.code + ' at ' + step; };
</script></body></html>"""


@unittest.skipUnless(WSECHO and CHROMIUM, "chromium not installed")
class ChromiumDeflateTest(unittest.TestCase):
    def test_browser_compresses_both_ways(self):
        server = Server("--deflate")
        folder = tempfile.mkdtemp(prefix="qirdeflate.")
        try:
            page = os.path.join(folder, "page.html")
            with open(page, "w") as f:
                f.write(PAGE % server.port)

            async def drive(url):
                async with websockets.connect(url, max_size=None) as ws:
                    dev = DevTools(ws)
                    await dev.call("Page.navigate", url="file://" + page)
                    self.assertTrue(await dev.wait_for("window.result !== undefined && window.result !== ''", 90),
                                    "the page did not finish")
                    return await dev.eval("window.result")

            with Chromium() as browser:
                result = run(drive(browser.page_socket()))
            self.assertTrue(result.startswith("ok permessage-deflate"), result)
        finally:
            server.close()
            shutil.rmtree(folder, ignore_errors=True)


def bomb(inflated):
    """A permessage-deflate payload of about inflated/1000 bytes that inflates
    to `inflated` zero bytes: 32 KiB of zeros, then one block of 1 MiB of
    zeros that only refers back, repeated."""
    first = zlib.compressobj(9, zlib.DEFLATED, -15)
    head = first.compress(bytes(32768)) + first.flush(zlib.Z_SYNC_FLUSH)
    more = zlib.compressobj(9, zlib.DEFLATED, -15, zdict=bytes(32768))
    step = more.compress(bytes(1 << 20)) + more.flush(zlib.Z_SYNC_FLUSH)
    count = (inflated - 32768) // (1 << 20)
    payload = head + step * count
    assert payload.endswith(b"\x00\x00\xff\xff")
    return payload[:-4], 32768 + count * (1 << 20)


def peak_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


class BombSelfTest(unittest.TestCase):
    def test_the_bomb_inflates_as_said(self):
        payload, size = bomb(64 << 20)
        out = zlib.decompressobj(wbits=-15).decompress(payload + b"\x00\x00\xff\xff")
        self.assertEqual(len(out), size)
        self.assertEqual(out.count(0), size)
        self.assertLess(len(payload), size // 500)


@unittest.skipUnless(os.environ.get("GATEWAY_BIN"), "GATEWAY_BIN not set")
class GatewayDeflateTest(unittest.TestCase):
    """The gateway's web port: compression switched on for browsers, and a
    compression bomb ends only its own connection."""

    def setUp(self):
        self.inst = Installation()
        self.addCleanup(self.inst.close)
        self.port = free_port()
        self.inst.hold("zelk")
        self.inst.write_ini("[web]\nport=%d\nwsport=%d\nip=127.0.0.1\n" % (self.port, free_port()))
        self.proc = self.inst.start()
        deadline = time.monotonic() + 15
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                self.assertLess(time.monotonic(), deadline, self.inst.log())
                time.sleep(0.05)

    def browser_client(self):
        # Chromium's offer.
        return DeflateClient(self.port, "permessage-deflate; client_max_window_bits")

    def test_browser_offer_gets_permessage_deflate(self):
        c = self.browser_client()
        try:
            self.assertIn(" 101 ", c.reply.split("\r\n")[0])
            self.assertEqual(c.answer(), "permessage-deflate;client_max_window_bits=15")
            # A compressed ping-pong of the frame layer still works beside it.
            c.send(0x9, b"p")
            self.assertEqual(c.read(), (0x8A, b"p"))
        finally:
            c.close()

    def test_compression_bomb_ends_its_connection_only(self):
        payload, inflated = bomb(2 << 30)
        before = peak_kib(self.proc.pid)
        c = self.browser_client()
        try:
            c.send(0x1, payload, rsv1=True)
            self.assertTrue(c.closed_by_peer(60), "the connection was not ended")
        finally:
            c.close()
        peak = peak_kib(self.proc.pid)
        # The message limit (64 MiB) bounds what is inflated, not the bomb.
        self.assertLess(peak * 1024, inflated // 5, "peak %d KiB, before %d KiB" % (peak, before))
        self.assertIsNone(self.proc.poll())
        # It keeps serving: a new WebSocket connection and an HTTP request.
        c = self.browser_client()
        try:
            self.assertIn(" 101 ", c.reply.split("\r\n")[0])
            c.send(0x9, b"again")
            self.assertEqual(c.read(), (0x8A, b"again"))
        finally:
            c.close()
        r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20",
                            "http://127.0.0.1:%d/index.html" % self.port], capture_output=True, text=True)
        self.assertRegex(r.stdout, r"^[1-5]\d\d$")


if __name__ == "__main__":
    unittest.main()
