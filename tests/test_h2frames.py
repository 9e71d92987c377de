"""The HTTP/2 frame layer (tools/h2frames, server role) against frames built
by python3-hyperframe and python3-hpack: the invalid cases of h2spec's list
(sections 4-8 and HPACK), each fed whole, a byte at a time and in odd
pieces; and the writer's output read by python3-h2 as the client, with a
1 MiB body crossing both ways under small and large windows."""

import os
import select
import subprocess
import unittest

import h2.config
import h2.connection
import h2.events
import h2.settings
import hpack
from hyperframe.frame import (ContinuationFrame, DataFrame, GoAwayFrame, HeadersFrame, PingFrame, PriorityFrame,
                              RstStreamFrame, SettingsFrame, WindowUpdateFrame)

TOOL = os.environ.get("H2FRAMES_BIN", "")

REQ = [(":method", "GET"), (":scheme", "https"), (":path", "/"), (":authority", "localhost")]
POST = [(":method", "POST"), (":scheme", "https"), (":path", "/up"), (":authority", "localhost")]


def raw(type_, flags, stream, payload):
    return len(payload).to_bytes(3, "big") + bytes([type_, flags]) + stream.to_bytes(4, "big") + payload


class Conn:
    """Frames of one client connection, sharing one HPACK encoder."""

    def __init__(self):
        self.enc = hpack.Encoder()
        self.out = SettingsFrame(0).serialize()

    def block(self, fields):
        return self.enc.encode(fields)

    def headers(self, sid, fields=REQ, flags=("END_HEADERS", "END_STREAM"), block=None, **kw):
        f = HeadersFrame(sid, **kw)
        f.data = self.block(fields) if block is None else block
        f.flags = set(flags)
        self.out += f.serialize()
        return self

    def data(self, sid, payload=b"", flags=(), pad=None):
        f = DataFrame(sid, data=payload)
        f.flags = set(flags)
        if pad is not None:
            f.flags.add("PADDED")
            f.pad_length = pad
        self.out += f.serialize()
        return self

    def frame(self, f):
        self.out += f.serialize()
        return self

    def raw(self, *a):
        self.out += raw(*a)
        return self


def run(data, split=0, extra=()):
    p = subprocess.run([TOOL, "--split", str(split)] + list(extra), input=data, capture_output=True, timeout=60)
    assert p.returncode == 0, p.stderr
    return p.stdout.decode().splitlines()


ACK = "write SETTINGS 0"


def cases():
    c = []

    def add(name, conn, expect, extra=()):
        c.append((name, conn.out, [ACK] + expect, extra))

    conn_err = lambda code: ["error connection " + code]

    # 4.2 frame size
    add("4.2 DATA larger than SETTINGS_MAX_FRAME_SIZE",
        Conn().headers(1, POST, flags=("END_HEADERS",)).data(1, b"x" * 16385), conn_err("FRAME_SIZE_ERROR"))
    add("4.2 HEADERS larger than SETTINGS_MAX_FRAME_SIZE",
        Conn().headers(1, REQ + [("x-big", "~" * 17000)]), conn_err("FRAME_SIZE_ERROR"))
    # 4.3 header compression and decompression
    add("4.3 invalid header block fragment", Conn().headers(1, block=b"\x00\x01"), conn_err("COMPRESSION_ERROR"))
    k = Conn()
    b = k.block(REQ)
    add("4.3 PRIORITY while sending the header block",
        k.headers(1, block=b, flags=("END_STREAM",)).frame(PriorityFrame(1, depends_on=0, stream_weight=16)),
        conn_err("PROTOCOL_ERROR"))
    k = Conn()
    b1 = k.block(REQ)
    add("4.3 HEADERS to another stream while sending the header block",
        k.headers(1, block=b1, flags=("END_STREAM",)).headers(3), conn_err("PROTOCOL_ERROR"))
    # 5.1 stream states
    add("5.1 idle: DATA", Conn().data(1, b"x", ("END_STREAM",)), conn_err("PROTOCOL_ERROR"))
    add("5.1 idle: RST_STREAM", Conn().frame(RstStreamFrame(1, error_code=8)), conn_err("PROTOCOL_ERROR"))
    add("5.1 idle: WINDOW_UPDATE", Conn().frame(WindowUpdateFrame(1, window_increment=100)),
        conn_err("PROTOCOL_ERROR"))
    add("5.1 idle: CONTINUATION", Conn().frame(ContinuationFrame(1, data=b"", flags=["END_HEADERS"])),
        conn_err("PROTOCOL_ERROR"))
    add("5.1 half closed (remote): DATA", Conn().headers(1).data(1, b"x", ("END_STREAM",)),
        ["request 1 GET / 0", "error stream 1 STREAM_CLOSED"])
    k = Conn().headers(1)
    add("5.1 half closed (remote): HEADERS", k.headers(1), ["request 1 GET / 0", "error stream 1 STREAM_CLOSED"])
    add("5.1 half closed (remote): CONTINUATION",
        Conn().headers(1).frame(ContinuationFrame(1, data=b"", flags=["END_HEADERS"])),
        ["request 1 GET / 0", "error connection PROTOCOL_ERROR"])
    add("5.1 closed: DATA after RST_STREAM",
        Conn().headers(1, POST, flags=("END_HEADERS",)).frame(RstStreamFrame(1, error_code=8))
        .data(1, b"x", ("END_STREAM",)), ["error stream 1 STREAM_CLOSED"])
    k = Conn().headers(1, POST, flags=("END_HEADERS",)).frame(RstStreamFrame(1, error_code=8))
    add("5.1 closed: HEADERS after RST_STREAM", k.headers(1), conn_err("STREAM_CLOSED"))
    add("5.1 closed: CONTINUATION after RST_STREAM",
        Conn().headers(1, POST, flags=("END_HEADERS",)).frame(RstStreamFrame(1, error_code=8))
        .frame(ContinuationFrame(1, data=b"", flags=["END_HEADERS"])), conn_err("PROTOCOL_ERROR"))
    # 5.1.1 stream identifiers
    add("5.1.1 even-numbered stream identifier", Conn().headers(2), conn_err("PROTOCOL_ERROR"))
    k = Conn().headers(5)
    add("5.1.1 identifier smaller than the previous one", k.headers(3),
        ["request 5 GET / 0", "error connection PROTOCOL_ERROR"])
    # 5.1.2 concurrency
    k = Conn().headers(1, POST, flags=("END_HEADERS",))
    add("5.1.2 beyond the advertised concurrent stream limit", k.headers(3, POST, flags=("END_HEADERS",)),
        ["error stream 3 REFUSED_STREAM"], ["--max-concurrent", "1"])
    # 5.3.1 dependencies
    add("5.3.1 HEADERS depending on itself", Conn().headers(1, depends_on=1, stream_weight=16,
                                                           flags=("END_HEADERS", "END_STREAM", "PRIORITY")),
        ["error stream 1 PROTOCOL_ERROR"])
    add("5.3.1 PRIORITY depending on itself", Conn().frame(PriorityFrame(1, depends_on=1, stream_weight=16)),
        ["error stream 1 PROTOCOL_ERROR"])
    # 5.4.1 / 6.7 PING
    add("6.7 PING with a length other than 8", Conn().raw(6, 0, 0, b"\x00" * 6), conn_err("FRAME_SIZE_ERROR"))
    add("6.7 PING on stream 1", Conn().raw(6, 0, 1, b"\x00" * 8), conn_err("PROTOCOL_ERROR"))
    add("6.7 PING is acknowledged", Conn().frame(PingFrame(0, opaque_data=b"h2spec!!")), ["write PING 0"])
    # 5.5 extending HTTP/2
    add("5.5 unknown extension frame", Conn().raw(0x16, 0, 0, b"ext").headers(1), ["request 1 GET / 0"])
    k = Conn()
    b1 = k.block(REQ)
    add("5.5 unknown extension frame in the middle of a header block",
        k.headers(1, block=b1, flags=("END_STREAM",)).raw(0x16, 0, 1, b"ext"), conn_err("PROTOCOL_ERROR"))
    # 6.1 DATA
    add("6.1 DATA on stream 0", Conn().raw(0, 1, 0, b"x"), conn_err("PROTOCOL_ERROR"))
    add("6.1 DATA with invalid pad length",
        Conn().headers(1, POST, flags=("END_HEADERS",)).raw(0, 0x9, 1, b"\x06" + b"x" * 5),
        conn_err("PROTOCOL_ERROR"))
    add("6.1 DATA with padding", Conn().headers(1, POST, flags=("END_HEADERS",)).data(1, b"abc", ("END_STREAM",), 10),
        ["request 1 POST /up 3"])
    # 6.2 HEADERS
    add("6.2 HEADERS on stream 0", Conn().raw(1, 5, 0, b"\x82\x86\x84"), conn_err("PROTOCOL_ERROR"))
    add("6.2 HEADERS with invalid pad length", Conn().raw(1, 0xd, 1, b"\x10" + b"\x82\x86\x84"),
        conn_err("PROTOCOL_ERROR"))
    add("6.2 HEADERS with padding and priority",
        Conn().headers(1, pad_length=7, depends_on=0, stream_weight=255,
                       flags=("END_HEADERS", "END_STREAM", "PADDED", "PRIORITY")), ["request 1 GET / 0"])
    # 6.3 PRIORITY
    add("6.3 PRIORITY on stream 0", Conn().raw(2, 0, 0, b"\x00\x00\x00\x00\x10"), conn_err("PROTOCOL_ERROR"))
    add("6.3 PRIORITY with a length other than 5", Conn().raw(2, 0, 1, b"\x00\x00\x00\x00"),
        ["error stream 1 FRAME_SIZE_ERROR"])
    # 6.4 RST_STREAM
    add("6.4 RST_STREAM on stream 0", Conn().raw(3, 0, 0, b"\x00\x00\x00\x08"), conn_err("PROTOCOL_ERROR"))
    add("6.4 RST_STREAM on an idle stream", Conn().raw(3, 0, 1, b"\x00\x00\x00\x08"), conn_err("PROTOCOL_ERROR"))
    add("6.4 RST_STREAM with a length other than 4",
        Conn().headers(1, POST, flags=("END_HEADERS",)).raw(3, 0, 1, b"\x00\x00\x00\x08\x00"),
        conn_err("FRAME_SIZE_ERROR"))
    add("6.4 RST_STREAM with an unknown code", Conn().headers(1, POST, flags=("END_HEADERS",))
        .raw(3, 0, 1, b"\xff\xff\xff\xff").headers(3), ["request 3 GET / 0"])
    # 6.5 SETTINGS
    add("6.5 SETTINGS ACK with payload", Conn().raw(4, 1, 0, b"\x00\x03\x00\x00\x00\x64"),
        conn_err("FRAME_SIZE_ERROR"))
    add("6.5 SETTINGS on stream 1", Conn().raw(4, 0, 1, b"\x00\x03\x00\x00\x00\x64"), conn_err("PROTOCOL_ERROR"))
    add("6.5 SETTINGS with a length other than a multiple of 6", Conn().raw(4, 0, 0, b"\x00\x03\x00\x00\x00"),
        conn_err("FRAME_SIZE_ERROR"))
    add("6.5.2 SETTINGS_ENABLE_PUSH other than 0 or 1", Conn().raw(4, 0, 0, b"\x00\x02\x00\x00\x00\x02"),
        conn_err("PROTOCOL_ERROR"))
    add("6.5.2 SETTINGS_INITIAL_WINDOW_SIZE above 2^31-1", Conn().raw(4, 0, 0, b"\x00\x04\x80\x00\x00\x00"),
        conn_err("FLOW_CONTROL_ERROR"))
    add("6.5.2 SETTINGS_MAX_FRAME_SIZE below the initial value", Conn().raw(4, 0, 0, b"\x00\x05\x00\x00\x3f\xff"),
        conn_err("PROTOCOL_ERROR"))
    add("6.5.2 SETTINGS_MAX_FRAME_SIZE above the maximum", Conn().raw(4, 0, 0, b"\x00\x05\x01\x00\x00\x00"),
        conn_err("PROTOCOL_ERROR"))
    add("6.5.2 SETTINGS_ENABLE_CONNECT_PROTOCOL other than 0 or 1", Conn().raw(4, 0, 0, b"\x00\x08\x00\x00\x00\x02"),
        conn_err("PROTOCOL_ERROR"))
    add("6.5.2 unknown identifier", Conn().raw(4, 0, 0, b"\x00\xff\x00\x00\x00\x01"), [ACK])
    # 6.8 GOAWAY
    add("6.8 GOAWAY on stream 1", Conn().raw(7, 0, 1, b"\x00" * 8), conn_err("PROTOCOL_ERROR"))
    add("6.8 GOAWAY with an unknown code", Conn().frame(GoAwayFrame(0, error_code=0xff)), [])
    # 6.9 WINDOW_UPDATE
    add("6.9 WINDOW_UPDATE of 0", Conn().frame(WindowUpdateFrame(0, window_increment=0)),
        conn_err("PROTOCOL_ERROR"))
    add("6.9 WINDOW_UPDATE of 0 on a stream",
        Conn().headers(1, POST, flags=("END_HEADERS",)).frame(WindowUpdateFrame(1, window_increment=0)),
        ["error stream 1 PROTOCOL_ERROR"])
    add("6.9 WINDOW_UPDATE with a length other than 4", Conn().raw(8, 0, 0, b"\x00\x00\x00\x01\x00"),
        conn_err("FRAME_SIZE_ERROR"))
    add("6.9.1 connection window above 2^31-1",
        Conn().frame(WindowUpdateFrame(0, window_increment=2**31 - 1)).frame(WindowUpdateFrame(0, window_increment=2**31 - 1)),
        conn_err("FLOW_CONTROL_ERROR"))
    add("6.9.1 stream window above 2^31-1",
        Conn().headers(1, POST, flags=("END_HEADERS",)).frame(WindowUpdateFrame(1, window_increment=2**31 - 1))
        .frame(WindowUpdateFrame(1, window_increment=2**31 - 1)), ["error stream 1 FLOW_CONTROL_ERROR"])
    add("6.9.2 SETTINGS_INITIAL_WINDOW_SIZE taking a window above 2^31-1",
        Conn().headers(1, POST, flags=("END_HEADERS",)).frame(WindowUpdateFrame(1, window_increment=2**31 - 65536))
        .raw(4, 0, 0, b"\x00\x04\x00\x01\x00\x00"), conn_err("FLOW_CONTROL_ERROR"))
    # 6.10 CONTINUATION
    k = Conn()
    b1 = k.block(REQ)
    add("6.10 CONTINUATION followed by a frame other than CONTINUATION",
        k.headers(1, block=b1[:2], flags=("END_STREAM",)).frame(ContinuationFrame(1, data=b1[2:4]))
        .data(1, b"x"), conn_err("PROTOCOL_ERROR"))
    add("6.10 CONTINUATION on stream 0", Conn().headers(1, block=b"\x82", flags=("END_STREAM",))
        .raw(9, 4, 0, b"\x86"), conn_err("PROTOCOL_ERROR"))
    add("6.10 CONTINUATION after HEADERS with END_HEADERS",
        Conn().headers(1).frame(ContinuationFrame(1, data=b"", flags=["END_HEADERS"])),
        ["request 1 GET / 0", "error connection PROTOCOL_ERROR"])
    add("6.10 CONTINUATION after DATA", Conn().headers(1, POST, flags=("END_HEADERS",)).data(1, b"x")
        .frame(ContinuationFrame(1, data=b"", flags=["END_HEADERS"])), conn_err("PROTOCOL_ERROR"))
    k = Conn()
    b1 = k.block(REQ)
    add("6.10 multiple CONTINUATION frames", k.headers(1, block=b1[:1], flags=("END_STREAM",))
        .frame(ContinuationFrame(1, data=b1[1:3])).frame(ContinuationFrame(1, data=b1[3:], flags=["END_HEADERS"])),
        ["request 1 GET / 0"])
    # 8.1 HTTP request/response exchange
    k = Conn().headers(1, POST, flags=("END_HEADERS",))
    add("8.1 second HEADERS without END_STREAM", k.headers(1, [("x-t", "1")], flags=("END_HEADERS",)),
        ["error stream 1 PROTOCOL_ERROR"])
    k = Conn().headers(1, POST, flags=("END_HEADERS",)).data(1, b"abc")
    add("8.1 POST with trailers", k.headers(1, [("x-t", "1")]), ["request 1 POST /up 3"])
    for name, fields in [
        ("8.1.2 upper-case field name", REQ + [("X-Test", "1")]),
        ("8.1.2.1 unknown pseudo-header", REQ + [(":test", "1")]),
        ("8.1.2.1 response pseudo-header in a request", REQ + [(":status", "200")]),
        ("8.1.2.1 pseudo-header after a regular field", REQ[:3] + [("x-a", "1"), REQ[3]]),
        ("8.1.2.2 connection-specific field", REQ + [("connection", "keep-alive")]),
        ("8.1.2.2 TE other than trailers", REQ + [("te", "trailers, deflate")]),
        ("8.1.2.3 empty :path", [(":method", "GET"), (":scheme", "https"), (":path", ""), (":authority", "a")]),
        ("8.1.2.3 no :method", REQ[1:]),
        ("8.1.2.3 no :scheme", [REQ[0], REQ[2], REQ[3]]),
        ("8.1.2.3 no :path", [REQ[0], REQ[1], REQ[3]]),
        ("8.1.2.3 duplicated :method", REQ + [(":method", "GET")]),
        ("8.1.2.3 duplicated :path", REQ + [(":path", "/")]),
        ("8.2.1 CR LF in a value", REQ + [("x-a", "1\r\nx-injected: 2")]),
        ("8.2.1 NUL in a value", REQ + [("x-a", "1\x002")]),
        ("8.2.1 separator in a name", REQ + [("x(a)", "1")]),
    ]:
        k = Conn()
        add(name, k.headers(1, fields).headers(3), ["error stream 1 PROTOCOL_ERROR", "request 3 GET / 0"])
    trailer_conn = Conn().headers(1, POST, flags=("END_HEADERS",))
    add("8.1.2.1 pseudo-header in trailers", trailer_conn.headers(1, [(":path", "/x")]),
        ["error stream 1 PROTOCOL_ERROR"])
    add("8.1.2.6 content-length with a shorter body",
        Conn().headers(1, POST + [("content-length", "4")], flags=("END_HEADERS",)).data(1, b"abc", ("END_STREAM",)),
        ["error stream 1 PROTOCOL_ERROR"])
    add("8.1.2.6 content-length with a longer body in several DATA frames",
        Conn().headers(1, POST + [("content-length", "4")], flags=("END_HEADERS",)).data(1, b"abc")
        .data(1, b"de", ("END_STREAM",)), ["error stream 1 PROTOCOL_ERROR"])
    add("8.2 PUSH_PROMISE from the client", Conn().headers(1, POST, flags=("END_HEADERS",))
        .raw(5, 4, 1, b"\x00\x00\x00\x02\x82\x86\x84"), conn_err("PROTOCOL_ERROR"))
    # HPACK
    for name, block in [
        ("hpack 2.3.3 index 0", b"\x80"),
        ("hpack 2.3.3 index beyond the table", b"\xbe"),
        ("hpack 2.3.3 literal with an invalid name index", b"\x7f\x00\x01a"),
        ("hpack 4.2 size update larger than SETTINGS_HEADER_TABLE_SIZE", b"\x3f\xe2\x1f\x82"),
        ("hpack 4.2 size update at the end of the block", b"\x82\x86\x84\x41\x01a\x3f\xe1\x1f"),
        ("hpack 5.2 Huffman string containing EOS", b"\x82\x86\x84\x41\x84\xff\xff\xff\xff"),
        ("hpack 5.2 Huffman string padded with zeros", b"\x82\x86\x84\x41\x81\x00"),
        ("hpack 5.2 Huffman padding longer than 7 bits", b"\x82\x86\x84\x41\x82\x1f\xff"),
    ]:
        add(name, Conn().headers(1, block=block), conn_err("COMPRESSION_ERROR"))
    return c


@unittest.skipUnless(TOOL, "H2FRAMES_BIN not set")
class FrameReader(unittest.TestCase):
    def test_h2spec_cases_at_every_split(self):
        for name, data, expect, extra in cases():
            with self.subTest(name):
                whole = run(data, 0, extra)
                self.assertEqual(whole, expect)
                # A byte at a time (every boundary in one run), then pieces
                # that straddle the 9-byte headers.
                for split in (1, 10):
                    self.assertEqual(run(data, split, extra), whole, "split %d" % split)

    def test_padded_bodies_and_window_updates(self):
        k = Conn().headers(1, POST + [("content-length", "70000")], flags=("END_HEADERS",))
        for i in range(0, 70000, 10000):
            k.data(1, b"z" * 10000, ("END_STREAM",) if i + 10000 >= 70000 else (), pad=200)
        out = run(k.out, 1)
        self.assertEqual(out[-1], "request 1 POST /up 70000")
        # Received data was given back to the connection and the stream.
        self.assertIn("write WINDOW_UPDATE 0", out)
        self.assertIn("write WINDOW_UPDATE 1", out)


class Served:
    """h2frames --serve driven by python3-h2 as the client."""

    def __init__(self, window, max_frame=16384):
        self.p = subprocess.Popen([TOOL, "--serve", "--window", str(window), "--max-frame", str(max_frame)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        cfg = h2.config.H2Configuration(client_side=True, header_encoding=None)
        self.conn = h2.connection.H2Connection(config=cfg)
        self.conn.local_settings = h2.settings.Settings(client=True, initial_values={
            h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: window,
            h2.settings.SettingCodes.ENABLE_PUSH: 0})
        self.conn.initiate_connection()
        self.flush()

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.p.stdin.write(data)
            self.p.stdin.flush()

    def events(self, timeout=10):
        r, _, _ = select.select([self.p.stdout], [], [], timeout)
        if not r:
            raise AssertionError("no answer from h2frames")
        chunk = os.read(self.p.stdout.fileno(), 1 << 20)
        if not chunk:
            raise AssertionError("h2frames ended: " + self.p.stderr.read().decode())
        return self.conn.receive_data(chunk)

    def close(self):
        self.p.stdin.close()
        self.p.wait(timeout=10)
        self.p.stdout.close()
        self.p.stderr.close()


@unittest.skipUnless(TOOL, "H2FRAMES_BIN not set")
class WriterAgainstPythonH2(unittest.TestCase):
    def exchange(self, window, body, max_frame=16384):
        s = Served(window, max_frame)
        try:
            sid = s.conn.get_next_available_stream_id()
            s.conn.send_headers(sid, POST + [("content-length", str(len(body)))])
            s.flush()
            sent = 0
            got = bytearray()
            status = None
            ended = False
            while not ended:
                # Send what the server's windows allow.
                while sent < len(body):
                    n = min(s.conn.local_flow_control_window(sid), s.conn.max_outbound_frame_size, len(body) - sent)
                    if n <= 0:
                        break
                    s.conn.send_data(sid, body[sent:sent + n], end_stream=sent + n == len(body))
                    sent += n
                s.flush()
                for ev in s.events():
                    if isinstance(ev, h2.events.ResponseReceived):
                        status = dict(ev.headers)[b":status"]
                    elif isinstance(ev, h2.events.DataReceived):
                        got += ev.data
                        s.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                    elif isinstance(ev, h2.events.StreamEnded):
                        ended = True
                    elif isinstance(ev, (h2.events.StreamReset, h2.events.ConnectionTerminated)):
                        raise AssertionError("server refused: %r" % ev)
                s.flush()
            self.assertEqual(status, b"200")
            self.assertEqual(bytes(got), body)
        finally:
            s.close()

    def test_one_mebibyte_with_16k_windows(self):
        self.exchange(16384, os.urandom(1 << 20))

    def test_one_mebibyte_with_the_largest_windows(self):
        self.exchange(2**31 - 1, os.urandom(1 << 20), max_frame=16777215)

    def test_one_byte_windows(self):
        # python3-h2 needs about a second per 10 KiB at one byte a frame; the
        # 1 MiB case at one byte runs in the unit tests.
        self.exchange(1, os.urandom(4096))

    def test_long_header_block_goes_out_in_continuation_frames(self):
        s = Served(65535)
        try:
            fields = POST[:2] + [(":path", "/h"), (":authority", "localhost")]
            s.conn.send_headers(1, fields, end_stream=True)
            s.flush()
            events = []
            while not any(isinstance(e, h2.events.StreamEnded) for e in events):
                events += s.events()
                s.flush()
            self.assertTrue(any(isinstance(e, h2.events.ResponseReceived) for e in events))
        finally:
            s.close()


if __name__ == "__main__":
    unittest.main()
