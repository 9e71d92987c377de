"""What hostile HTTP/2 peers can make tools/h2serve hold or do: streams
reset (by the peer or by the server) while their requests wait for a worker,
request bodies past the limit, bodies held across many streams, and replies
a peer never lets through its window. Raw frames from python3-h2; memory
read from /proc/<pid>/status."""

import http.client
import shutil
import socket
import ssl
import tempfile
import threading
import time
import unittest

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions
import h2.settings

from gwtest import reset_peak, sanitized, status_kib
from test_h2server import H2SERVE, Peer, Server, frame, goaway, make_certs

MIB = 1 << 20


MEASURABLE = not sanitized(H2SERVE)


def get(peer, path):
    sid = peer.conn.get_next_available_stream_id()
    peer.conn.send_headers(sid, [(":method", "GET"), (":path", path), (":scheme", "http"),
                                 (":authority", "localhost")], end_stream=True)
    return sid


def resets(events, code=None):
    return [e for e in events if isinstance(e, h2.events.StreamReset) and (code is None or e.error_code == code)]


class H2ServeCase(unittest.TestCase):
    args = ()

    def setUp(self):
        if not H2SERVE:
            self.skipTest("H2SERVE_BIN not set")
        self.server = Server(*self.args)
        self.addCleanup(self.server.close)
        self.port = self.server.port
        self.pid = self.server.proc.pid

    def peer(self, **kw):
        p = Peer(self.port, **kw)
        self.addCleanup(p.close)
        return p

    def answered_quickly(self, limit=3.0):
        """A second client's request is answered while the attack goes on;
        the time is a failure guard, the attack would hold it far longer."""
        start = time.monotonic()
        p = self.peer()
        h, b = p.response(p.request("/hello"), timeout=60)
        took = time.monotonic() - start
        self.assertEqual(b, b"hello")
        self.assertLess(took, limit)


class ResetWorkTest(H2ServeCase):
    """Requests whose streams are reset, by the peer or by the server, do
    not keep their work queued: other clients are served meanwhile."""

    CONNECTIONS = 10
    STREAMS = 100  # per connection and burst: under the reset limit

    def attack(self, build):
        peers = []
        for _ in range(self.CONNECTIONS):
            p = self.peer()
            out = b""
            for _ in range(self.STREAMS):
                out += build(p)
            p.raw(out)
            peers.append(p)
        return peers

    def test_rapid_reset_over_many_connections(self):
        def build(p):
            sid = get(p, "/wait?ms=4000")
            p.conn.reset_stream(sid, h2.errors.ErrorCodes.CANCEL)
            return p.conn.data_to_send()
        self.attack(build)
        self.answered_quickly()

    def test_streams_the_server_resets_after_a_complete_request(self):
        cases = {
            "zero window update": lambda sid: frame(0x8, 0, sid, (0).to_bytes(4, "big")),
            "priority on itself": lambda sid: frame(0x2, 0, sid, sid.to_bytes(4, "big") + b"\x10"),
        }
        for name, bad in cases.items():
            with self.subTest(name):
                def build(p):
                    sid = get(p, "/wait?ms=4000")
                    return p.conn.data_to_send() + bad(sid)
                peers = self.attack(build)
                p = peers[0]
                p.pump(lambda ev: len(resets(ev)) >= self.STREAMS or "EOF" in ev, timeout=30)
                self.assertEqual(len(resets(p.events, h2.errors.ErrorCodes.PROTOCOL_ERROR)), self.STREAMS)
                self.answered_quickly()

    def test_resets_the_server_sends_count_toward_the_limit(self):
        p = self.peer()
        out = b""
        for _ in range(300):  # above 200 a second
            # The request's body is still to come, so its stream is open when
            # the zero window update arrives: an answered stream would be
            # closed, and a closed stream ignores it.
            sid = p.conn.get_next_available_stream_id()
            p.conn.send_headers(sid, [(":method", "POST"), (":path", "/hello"), (":scheme", "http"),
                                      (":authority", "localhost")], end_stream=False)
            out += p.conn.data_to_send() + frame(0x8, 0, sid, (0).to_bytes(4, "big"))
        # The server closes gracefully: neither the send nor the read meets
        # a reset.
        p.raw(out)
        p.pump(lambda ev: goaway(ev) is not None or "EOF" in ev, timeout=20)
        g = goaway(p.events)
        self.assertIsNotNone(g, p.events[-5:])
        self.assertEqual(g.error_code, h2.errors.ErrorCodes.ENHANCE_YOUR_CALM)


def reset_attack(conn, streams=300):
    """Streams whose open requests the server must reset (a zero window
    update each), above 200 a second: past the limit of resets."""
    out = conn.data_to_send()
    for _ in range(streams):
        sid = conn.get_next_available_stream_id()
        conn.send_headers(sid, [(":method", "POST"), (":path", "/hello"), (":scheme", "http"),
                                (":authority", "localhost")], end_stream=False)
        out += conn.data_to_send() + frame(0x8, 0, sid, (0).to_bytes(4, "big"))
    return out


def goaway_codes(data):
    """Error codes of the GOAWAY frames in a server's raw bytes."""
    codes, i = [], 0
    while i + 9 <= len(data):
        n, ftype = int.from_bytes(data[i:i + 3], "big"), data[i + 3]
        if ftype == 0x7 and i + 9 + n <= len(data):
            codes.append(int.from_bytes(data[i + 13:i + 17], "big"))
        i += 9 + n
    return codes


class LateGoawayTest(H2ServeCase):
    """A peer past a limit goes on sending after the server's GOAWAY and
    reads late: the server closes gracefully (its FIN after the GOAWAY, the
    late frames read and dropped until the peer closes), so nothing of the
    peer's draws a reset that would destroy the GOAWAY still on its way."""

    tls = False
    ROUNDS = 3

    def setUp(self):
        if self.tls:
            folder = tempfile.mkdtemp()
            self.addCleanup(shutil.rmtree, folder, True)
            self.args = self.args + ("--tls", *make_certs(folder))
        super().setUp()

    def connect(self):
        s = socket.socket()
        # Set before connecting, so the window stays small: the server's
        # answers and its GOAWAY wait in its own queue while we send.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
        s.settimeout(20)
        s.connect(("127.0.0.1", self.port))
        if self.tls:
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            ctx.set_alpn_protocols(["h2"])
            s = ctx.wrap_socket(s, server_hostname="localhost")
        self.addCleanup(s.close)
        return s

    def test_goaway_reaches_a_peer_that_sends_on(self):
        for round in range(self.ROUNDS):
            with self.subTest(round=round):
                s = self.connect()
                conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
                conn.initiate_connection()
                s.sendall(reset_attack(conn))
                # The rest of the attack: pings for a second, nothing read.
                end = time.monotonic() + 1.0
                while time.monotonic() < end:
                    s.sendall(frame(0x6, 0, 0, bytes(8)) * 64)
                    time.sleep(0.05)
                data = b""
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                self.assertIn(h2.errors.ErrorCodes.ENHANCE_YOUR_CALM, goaway_codes(data))


class LateGoawayEngineTest(LateGoawayTest):
    args = ("--io", "iocp", "--io-threads", "2")


class LateGoawayEngineTLSTest(LateGoawayEngineTest):
    tls = True


class RefusedUploadTest(H2ServeCase):
    """An HTTP/1.1 client that sends its whole request before it reads
    (Python's http.client) gets the answer that refuses it (413 for a body
    past the limit, 414 for a request line): the server reads and drops the
    rest before it closes, so the client's sends meet no reset."""

    args = ("--max-body", "1000")

    class Client(http.client.HTTPConnection):
        def connect(self):
            super().connect()
            # The body waits in the client rather than in the kernel's
            # buffers: its sends go on while the server answers and closes.
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 65536)

    def test_client_that_reads_after_its_body_gets_413(self):
        for size in (100000, 3 << 20, 3 << 20, 3 << 20):
            with self.subTest(size=size):
                c = self.Client("127.0.0.1", self.port, timeout=20)
                self.addCleanup(c.close)
                c.request("POST", "/echo", body=b"x" * size)
                self.assertEqual(c.getresponse().status, 413)

    def test_client_that_reads_after_its_request_line_gets_414(self):
        for round in range(3):
            with self.subTest(round=round):
                s = socket.create_connection(("127.0.0.1", self.port), timeout=20)
                self.addCleanup(s.close)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 65536)
                s.sendall(b"GET /" + b"a" * (3 << 20))
                self.assertTrue(s.recv(4096).startswith(b"HTTP/1.1 414 "))


class RefusedUploadEngineTest(RefusedUploadTest):
    args = RefusedUploadTest.args + ("--io", "iocp", "--io-threads", "2")


class RequestBodyTest(H2ServeCase):
    """Request bodies obey the same limit as over HTTP/1.1, and the bodies a
    connection holds at once are bounded."""

    LIMIT = 1000000
    args = ("--max-body", str(LIMIT))

    def post(self, p, n, declare, chunk=16384):
        sid = p.conn.get_next_available_stream_id()
        h = [(":method", "POST"), (":path", "/echo"), (":scheme", "http"), (":authority", "localhost")]
        if declare:
            h.append(("content-length", str(n)))
        p.conn.send_headers(sid, h)
        p.flush()
        return sid

    def send_body(self, p, sid, n, end=True):
        """Sends n bytes as the windows allow; stops when the stream ends."""
        sent = 0
        while sent < n:
            if any(getattr(e, "stream_id", None) == sid for e in p.events
                   if isinstance(e, (h2.events.StreamReset, h2.events.StreamEnded))):
                return sent
            room = min(p.conn.local_flow_control_window(sid), p.conn.max_outbound_frame_size, n - sent)
            if room <= 0:
                seen = len(p.events)
                p.pump(lambda ev: len(ev) > seen, timeout=20)  # a WINDOW_UPDATE
                continue
            p.conn.send_data(sid, b"x" * room, end_stream=end and sent + room == n)
            p.flush()
            sent += room
        return sent

    def test_body_past_the_limit_gets_413(self):
        # Declared: answered on the fields, before any of the body.
        p = self.peer()
        sid = self.post(p, 2 * self.LIMIT, True)
        h, b = p.response(sid)
        self.assertEqual(h.get(":status"), "413")
        self.assertEqual(p.response(p.request("/hello"))[1], b"hello")
        # Not declared: answered once the body passes the limit.
        p = self.peer()
        sid = self.post(p, 2 * self.LIMIT, False)
        try:
            self.send_body(p, sid, 2 * self.LIMIT)
        except (h2.exceptions.StreamClosedError, h2.exceptions.ProtocolError):
            pass
        h, b = p.response(sid)
        self.assertEqual(h.get(":status"), "413")
        self.assertEqual(p.response(p.request("/hello"))[1], b"hello")
        # At the limit it is taken.
        p = self.peer()
        sid = self.post(p, self.LIMIT, True)
        self.send_body(p, sid, self.LIMIT)
        h, b = p.response(sid)
        self.assertEqual((h.get(":status"), len(b)), ("200", self.LIMIT))

    def test_bodies_held_by_one_connection_are_bounded(self):
        # Twenty streams each hold nearly the limit without ending.
        p = self.peer()
        reset_peak(self.pid)
        before = status_kib(self.pid, "VmRSS")
        sids = [self.post(p, 0, False) for _ in range(20)]
        for sid in sids:
            try:
                self.send_body(p, sid, self.LIMIT - 1000, end=False)
            except (h2.exceptions.StreamClosedError, h2.exceptions.ProtocolError):
                pass
        p.pump(lambda ev: len(resets(ev)) > 0, timeout=20)
        self.assertTrue(resets(p.events, h2.errors.ErrorCodes.REFUSED_STREAM))
        grown = (status_kib(self.pid, "VmHWM") - before) * 1024
        # Four bodies of the limit per connection, with room for the reader.
        if MEASURABLE:
            self.assertLess(grown, 4 * self.LIMIT + 4 * MIB)
        q = self.peer()
        self.assertEqual(q.response(q.request("/hello"))[1], b"hello")


class SendWindowTest(H2ServeCase):
    """A peer that keeps its window at 0 holds neither queued replies nor
    the streams for longer than the write time-out."""

    args = ("--write-timeout", "2000")

    def test_replies_held_back_by_a_zero_window_end(self):
        p = self.peer(settings={h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0})
        p.pump(lambda ev: any(isinstance(e, h2.events.SettingsAcknowledged) for e in ev))
        before = status_kib(self.pid, "VmRSS")
        sids = [get(p, "/big?n=20000000") for _ in range(5)]
        p.flush()
        p.pump(lambda ev: len(resets(ev)) >= len(sids), timeout=30)
        self.assertEqual(sorted(e.stream_id for e in resets(p.events, h2.errors.ErrorCodes.CANCEL)), sorted(sids))
        # What was queued for them went with them.
        deadline = time.monotonic() + 10
        while (status_kib(self.pid, "VmRSS") - before) * 1024 > 16 * MIB and time.monotonic() < deadline:
            time.sleep(0.1)
        if MEASURABLE:
            self.assertLess((status_kib(self.pid, "VmRSS") - before) * 1024, 16 * MIB)
        self.answered_quickly()


class StalledWindowManyStreamsTest(H2ServeCase):
    """More replies than run at once behind a window held at 0: the reply
    bytes the connection holds stay within its bound, and every stream ends
    within about one write time-out rather than in waves of the running
    limit."""

    TIMEOUT_MS = 3000
    QUEUE = 20 * MIB
    BODY = 16000000
    STREAMS = 40
    args = ("--write-timeout", str(TIMEOUT_MS), "--max-reply-queue", str(QUEUE))

    def test_replies_behind_a_zero_window(self):
        p = self.peer(settings={h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0})
        p.pump(lambda ev: any(isinstance(e, h2.events.SettingsAcknowledged) for e in ev))
        before = status_kib(self.pid, "VmRSS")
        samples, done = [], threading.Event()

        def sample():
            while not done.is_set():
                samples.append((time.monotonic(), status_kib(self.pid, "VmRSS")))
                time.sleep(0.05)
        sampler = threading.Thread(target=sample)
        start = time.monotonic()
        sampler.start()
        try:
            sids = [get(p, "/big?n=%d" % self.BODY) for _ in range(self.STREAMS)]
            p.flush()
            self.answered_quickly()
            p.pump(lambda ev: len(resets(ev)) >= len(sids), timeout=90)
            took = time.monotonic() - start
        finally:
            done.set()
            sampler.join()
        self.assertEqual(sorted(e.stream_id for e in resets(p.events)), sorted(sids))
        # Waves of the running limit (8) would take five time-outs.
        self.assertLess(took, 3 * self.TIMEOUT_MS / 1000, took)
        # Past the first replies' making, what the connection holds is its
        # bound (one body more may be in the making); eight bodies held at
        # once would be 128 MB.
        held = [kib for t, kib in samples if t - start > self.TIMEOUT_MS / 2000]
        self.assertTrue(held)
        if MEASURABLE:
            self.assertLess((max(held) - before) * 1024, self.QUEUE + 2 * self.BODY, max(held) - before)


class IdleConnectionTest(H2ServeCase):
    """An HTTP/2 connection without an open stream is closed with GOAWAY
    NO_ERROR after the idle time-out; one whose request is still being
    served is not."""

    args = ("--idle-timeout", "1500")

    def test_preface_only_connection_is_closed(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=30)
        self.addCleanup(s.close)
        s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(0x4, 0, 0))
        data = b""
        while True:
            chunk = s.recv(65536)  # a socket time-out fails the test
            if not chunk:
                break
            data += chunk
        self.assertEqual(goaway_codes(data), [h2.errors.ErrorCodes.NO_ERROR])

    def test_open_stream_keeps_the_connection(self):
        p = self.peer()
        h, b = p.response(p.request("/wait?ms=4000"), timeout=30)
        self.assertEqual(b, b"waited")
        # Idle from here on: closed once the time-out passed.
        p.pump(lambda ev: goaway(ev) is not None or "EOF" in ev, timeout=30)
        self.assertEqual(goaway(p.events).error_code, h2.errors.ErrorCodes.NO_ERROR)


class IdleConnectionEngineTest(IdleConnectionTest):
    args = IdleConnectionTest.args + ("--io", "iocp", "--io-threads", "2")


if __name__ == "__main__":
    unittest.main()
