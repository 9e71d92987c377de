"""Malformed request header fields over HTTP/2 (tools/h2serve): each ends its
own stream with RST_STREAM PROTOCOL_ERROR while the connection and the next
request go on, as nghttpd answers them. The header blocks are encoded with
python3-hpack, the bad field appended as a literal byte for byte."""

import socket
import struct
import unittest

import hpack

from test_h2server import H2SERVE, Server, frame

PROTOCOL_ERROR = 1
REQUEST = [(":method", "GET"), (":path", "/hello"), (":scheme", "http"), (":authority", "localhost")]


def literal(name, value):
    """A literal field without indexing, new name, no Huffman coding."""
    n, v = name.encode(), value.encode()
    return b"\x00" + bytes([len(n)]) + n + bytes([len(v)]) + v


def read_frames(sock, until):
    """(type, flags, stream, payload) frames until until(frames) or EOF."""
    frames, data = [], b""
    while not until(frames):
        chunk = sock.recv(65536)
        if not chunk:
            frames.append(("EOF", 0, 0, b""))
            break
        data += chunk
        while len(data) >= 9:
            n = int.from_bytes(data[:3], "big")
            if len(data) < 9 + n:
                break
            ftype, flags = data[3], data[4]
            stream = int.from_bytes(data[5:9], "big") & 0x7FFFFFFF
            frames.append((ftype, flags, stream, data[9:9 + n]))
            data = data[9 + n:]
    return frames


@unittest.skipUnless(H2SERVE, "H2SERVE_BIN not set")
class MalformedFields(unittest.TestCase):
    CASES = [
        ("empty name", hpack.Encoder().encode(REQUEST) + literal("", "x")),
        ("upper-case name", hpack.Encoder().encode(REQUEST) + literal("X-Upper", "1")),
        ("connection-specific field", hpack.Encoder().encode(REQUEST) + literal("connection", "keep-alive")),
        ("transfer-encoding", hpack.Encoder().encode(REQUEST) + literal("transfer-encoding", "chunked")),
        ("te other than trailers", hpack.Encoder().encode(REQUEST) + literal("te", "gzip")),
        ("pseudo-header after a regular one", hpack.Encoder().encode(REQUEST[:3]) + literal("x-a", "1") +
         literal(":authority", "localhost")),
        ("unknown pseudo-header", hpack.Encoder().encode(REQUEST) + literal(":foo", "1")),
        ("response pseudo-header in a request", hpack.Encoder().encode(REQUEST) + literal(":status", "200")),
        ("pseudo-header twice", hpack.Encoder().encode(REQUEST) + literal(":path", "/again")),
        ("no :path", hpack.Encoder().encode([REQUEST[0], REQUEST[2], REQUEST[3]])),
        ("value with a leading blank", hpack.Encoder().encode(REQUEST) + literal("x-a", " v")),
        ("value with a trailing tab", hpack.Encoder().encode(REQUEST) + literal("x-a", "v\t")),
        ("pseudo-header value with a trailing blank",
         hpack.Encoder().encode(REQUEST[:1]) + literal(":path", "/hello ") + hpack.Encoder().encode(REQUEST[2:])),
    ]

    @classmethod
    def setUpClass(cls):
        cls.server = Server()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def test_each_is_a_stream_error(self):
        for name, block in self.CASES:
            with self.subTest(name):
                s = socket.create_connection(("127.0.0.1", self.server.port), timeout=20)
                try:
                    good = hpack.Encoder().encode(REQUEST)
                    s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0) +
                              frame(1, 0x5, 1, block) + frame(1, 0x5, 3, good))

                    def done(frames):
                        return any(f[0] == 1 and f[2] == 3 for f in frames) or any(f[0] in (7, "EOF") for f in frames)
                    frames = read_frames(s, done)
                    resets = [f for f in frames if f[0] == 3 and f[2] == 1]
                    self.assertTrue(resets, "no RST_STREAM: %r" % [f[:3] for f in frames])
                    self.assertEqual(struct.unpack("!I", resets[0][3])[0], PROTOCOL_ERROR)
                    self.assertFalse([f for f in frames if f[0] in (7, "EOF")], "the connection ended")
                    self.assertTrue([f for f in frames if f[0] == 1 and f[2] == 3], "the next request went unanswered")
                finally:
                    s.close()


if __name__ == "__main__":
    unittest.main()
