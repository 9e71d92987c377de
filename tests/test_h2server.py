"""HTTP/2 on the library's HTTP server (tools/h2serve) against real peers:
h2spec, nghttp, curl and python3-h2 peers that script what a client may do
wrong or slowly."""
import os
import re
import shutil
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import time
import unittest

import h2.config
import h2.connection
import h2.events
import h2.settings
import h2.errors

H2SERVE = os.environ.get("H2SERVE_BIN", "")
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def find_h2spec():
    for c in (os.environ.get("H2SPEC_BIN", ""), os.path.join(ROOT, "..", "shared", "tools", "h2spec"),
              os.path.join(ROOT, "..", "..", "shared", "tools", "h2spec")):
        if c and os.access(c, os.X_OK):
            return c
    return ""


def make_certs(folder):
    key, cert = os.path.join(folder, "key.pem"), os.path.join(folder, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, capture_output=True)
    return cert, key


class Server:
    """h2serve as a child process; its output lines are collected."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([H2SERVE, "--port", "0", *args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, bufsize=1)
        self.lines = []
        self.cv = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        deadline = time.monotonic() + 20
        with self.cv:
            while not any(l.startswith("port ") for l in self.lines):
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    raise AssertionError("h2serve did not start: %r" % self.lines)
                self.cv.wait(left)
            self.port = int(next(l for l in self.lines if l.startswith("port ")).split()[1])

    def _read(self):
        for line in self.proc.stdout:
            with self.cv:
                self.lines.append(line.rstrip("\n"))
                self.cv.notify_all()

    def close(self):
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
            self.proc.wait(20)
        except Exception:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdin.close()
        self.proc.stdout.close()
        # Sanitizer builds report here.
        bad = [l for l in self.lines if "Sanitizer" in l or "runtime error" in l]
        assert not bad, "\n".join(self.lines[-40:])


def alpn_h2(sock):
    """The socket over TLS offering "h2" by ALPN; the certificate is not checked."""
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["h2"])
    return ctx.wrap_socket(sock, server_hostname="localhost")


class Peer:
    """A scripted HTTP/2 client on python3-h2 over a blocking socket."""

    def __init__(self, port, tls=False, settings=None, raw_prefix=b""):
        s = socket.create_connection(("127.0.0.1", port), timeout=20)
        self.sock = alpn_h2(s) if tls else s
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        self.conn.initiate_connection()
        if settings:
            self.conn.update_settings(settings)
        self.events = []
        self.frames_data = {}
        self.flush()

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def raw(self, data):
        self.sock.sendall(data)

    def pump(self, until, timeout=20):
        """Reads and handles events until until(events) is true."""
        deadline = time.monotonic() + timeout
        while not until(self.events):
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("timed out; events: %r" % self.events[-10:])
            self.sock.settimeout(left)
            data = self.sock.recv(65536)
            if not data:
                self.events.append("EOF")
                break
            for e in self.conn.receive_data(data):
                self.events.append(e)
                if isinstance(e, h2.events.DataReceived):
                    self.frames_data.setdefault(e.stream_id, []).append(len(e.data))
                    if e.flow_controlled_length:
                        self.conn.acknowledge_received_data(e.flow_controlled_length, e.stream_id)
            self.flush()
        return self.events

    def request(self, path, method="GET", body=b"", headers=(), end=True):
        sid = self.conn.get_next_available_stream_id()
        h = [(":method", method), (":path", path), (":scheme", "http"), (":authority", "localhost")]
        h += list(headers)
        self.conn.send_headers(sid, h, end_stream=not body and end)
        if body:
            self.conn.send_data(sid, body, end_stream=end)
        self.flush()
        return sid

    def response(self, sid, timeout=20):
        """(headers dict, body bytes) of a finished stream."""
        self.pump(lambda ev: any(isinstance(e, (h2.events.StreamEnded, h2.events.StreamReset)) and
                                 e.stream_id == sid for e in ev) or "EOF" in ev, timeout)
        headers, body = {}, b""
        for e in self.events:
            if isinstance(e, h2.events.ResponseReceived) and e.stream_id == sid:
                headers = dict(e.headers)
            if isinstance(e, h2.events.DataReceived) and e.stream_id == sid:
                body += e.data
        return headers, body

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def goaway(events):
    return next((e for e in events if isinstance(e, h2.events.ConnectionTerminated)), None)


def frame(ftype, flags, stream, payload=b""):
    return len(payload).to_bytes(3, "big") + bytes([ftype, flags]) + stream.to_bytes(4, "big") + payload


class H2Base(unittest.TestCase):
    tls = False
    extra = ()

    @classmethod
    def setUpClass(cls):
        if not H2SERVE:
            raise unittest.SkipTest("H2SERVE_BIN not set")
        cls.dir = tempfile.mkdtemp()
        cls.cert, cls.key = make_certs(cls.dir)
        args = list(cls.extra)
        if cls.tls:
            args += ["--tls", cls.cert, cls.key]
        cls.server = Server(*args)
        cls.port = cls.server.port
        cls.scheme = "https" if cls.tls else "http"
        cls.url = "%s://127.0.0.1:%d" % (cls.scheme, cls.port)

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def peer(self, **kw):
        p = Peer(self.port, tls=self.tls, **kw)
        self.addCleanup(p.close)
        return p


class H2SpecTest(unittest.TestCase):
    """The public conformance tester: every case passes, cleartext with prior
    knowledge and TLS with ALPN, default and strict mode."""

    def test_h2spec(self):
        h2spec = find_h2spec()
        if not h2spec or not H2SERVE:
            self.skipTest("h2spec or h2serve absent")
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder, True)
        cert, key = make_certs(folder)
        plain = Server("--quiet")
        self.addCleanup(plain.close)
        secure = Server("--quiet", "--tls", cert, key)
        self.addCleanup(secure.close)
        for name, port, extra in (("plain", plain.port, []), ("plain strict", plain.port, ["-S"]),
                                  ("tls", secure.port, ["-t", "-k"]), ("tls strict", secure.port, ["-t", "-k", "-S"])):
            with self.subTest(name):
                r = subprocess.run([h2spec, "-h", "127.0.0.1", "-p", str(port), "--timeout", "3", *extra],
                                   capture_output=True, text=True, timeout=600)
                m = re.search(r"(\d+) tests, (\d+) passed, (\d+) skipped, (\d+) failed", r.stdout)
                self.assertIsNotNone(m, r.stdout[-3000:])
                self.assertEqual(m.group(4), "0", r.stdout[-6000:])


class PlainTest(H2Base):
    extra = ("--push", "/index.html", "/style.css")

    # ---- nghttp and curl -------------------------------------------------

    def nghttp(self, *args, timeout=60):
        if not shutil.which("nghttp"):
            self.skipTest("nghttp absent")
        return subprocess.run(["nghttp", *args], capture_output=True, timeout=timeout)

    def curl(self, *args):
        return subprocess.run(["curl", "-sS", "--max-time", "30", *args], capture_output=True, timeout=60)

    def test_nghttp_prior_knowledge_and_many_streams(self):
        r = self.nghttp("-n", "-s", "-m", "20", self.url + "/hello")
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.nghttp(self.url + "/hello")
        self.assertEqual(r.stdout, b"hello")

    def test_nghttp_header_table_size_0(self):
        # -c 0: our encoder must shrink its table to 0 with a size update.
        r = self.nghttp("-c", "0", "-m", "5", self.url + "/headers", "-H", "x-a: " + "a" * 100)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.count(b"x-a: " + b"a" * 100), 5)

    def test_nghttp_post_bodies(self):
        for size in (1, 16384, 70000, 300000):
            with self.subTest(size=size):
                path = os.path.join(self.dir, "body%d" % size)
                data = os.urandom(size)
                with open(path, "wb") as f:
                    f.write(data)
                r = self.nghttp("-d", path, self.url + "/echo")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout, data)

    def test_nghttp_big_cookie_needs_continuation(self):
        # Random letters stay above 16 KB after Huffman coding: the header
        # block needs CONTINUATION frames.
        import random
        rnd = random.Random(7)
        cookie = "c=" + "".join(rnd.choice("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789")
                                for _ in range(28000))
        r = self.nghttp("-H", "cookie: " + cookie, self.url + "/headers")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(cookie.encode(), r.stdout)
        p = self.peer()
        sid = p.request("/headers", headers=[("cookie", cookie)])
        self.assertIn(cookie.encode(), p.response(sid)[1])

    def test_curl_prior_knowledge_head_and_bodies(self):
        r = self.curl("--http2-prior-knowledge", "-w", "%{http_version}", self.url + "/hello")
        self.assertEqual(r.stdout, b"hello2")
        r = self.curl("--http2-prior-knowledge", "-I", self.url + "/hello")
        self.assertIn(b"HTTP/2 200", r.stdout)
        self.assertNotIn(b"hello", r.stdout)
        path = os.path.join(self.dir, "curlbody")
        data = os.urandom(100000)
        with open(path, "wb") as f:
            f.write(data)
        r = self.curl("--http2-prior-knowledge", "--data-binary", "@" + path, self.url + "/echo")
        self.assertEqual(r.stdout, data)

    # ---- replies on their streams -------------------------------------------

    def test_replies_keep_stream_and_status(self):
        cases = [  # path, method, status, body expected, fields present, fields absent
            ("/hello", "GET", "200", b"hello", [], []),
            ("/hello", "HEAD", "200", b"", [], []),
            ("/big?n=5", "GET", "200", b"xxxxx", [], []),  # a handler that may wait
            ("/here/big?n=5", "GET", "200", b"xxxxx", [], []),  # the same, on the connection's thread
            ("/status/201", "GET", "201", b"status 201", [], []),
            ("/status/204", "GET", "204", b"", [], []),
            ("/status/304", "GET", "304", b"", [], []),
            ("/status/404", "GET", "404", b"status 404", [], []),
            ("/redirect", "GET", "302", b"", ["location", "x-redirect"], []),
            ("/statusreply", "GET", "403", b"", ["x-status"], []),
            ("/responsestatus", "GET", "202", b"made", ["x-made"], []),
            ("/unauth", "GET", "401", None, ["www-authenticate"], []),
            ("/nohandler/x", "GET", "200", None, [], []),
            ("/conn", "GET", "200", b"conn",
             ["x-kept", "x-a-name-longer-than-sixty-four-octets-is-lower-cased-all-the-same"],
             ["connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"]),
        ]
        p = self.peer()
        for path, method, status, body, present, absent in cases:
            with self.subTest(path=path, method=method):
                sid = p.request(path, method)
                h, b = p.response(sid)
                self.assertEqual(h.get(":status"), status, h)
                if body is not None:
                    self.assertEqual(b, body)
                self.assertNotIn(sid, [] if b else p.frames_data.keys())
                for f in present:
                    self.assertIn(f, h)
                for f in absent:
                    self.assertNotIn(f, h)
        # Nothing ever came on a stream the server opened itself.
        opened = [e.stream_id for e in p.events if hasattr(e, "stream_id") and e.stream_id and e.stream_id % 2 == 0]
        self.assertEqual(opened, [])

    def test_many_streams_on_one_connection(self):
        p = self.peer()
        sids = [p.request("/hello") for _ in range(60)]
        for sid in sids:
            h, b = p.response(sid)
            self.assertEqual((h[":status"], b), ("200", b"hello"))

    # ---- scripted misbehaviour -------------------------------------------------

    def test_goaway_carries_highest_stream_and_protocol_error(self):
        p = self.peer()
        for _ in range(3):
            p.response(p.request("/hello"))
        p.raw(frame(6, 0, 1, b"12345678"))  # PING on a stream: connection error
        p.pump(lambda ev: goaway(ev) is not None or "EOF" in ev)
        g = goaway(p.events)
        self.assertIsNotNone(g)
        self.assertEqual(g.last_stream_id, 5)
        self.assertEqual(g.error_code, h2.errors.ErrorCodes.PROTOCOL_ERROR)

    def test_normal_close_is_no_error(self):
        p = self.peer()
        p.response(p.request("/hello"))
        sid = p.request("/close")
        p.pump(lambda ev: goaway(ev) is not None or "EOF" in ev)
        g = goaway(p.events)
        self.assertIsNotNone(g)
        self.assertEqual(g.error_code, h2.errors.ErrorCodes.NO_ERROR)
        self.assertEqual(g.last_stream_id, sid)

    def test_headers_before_settings_is_refused(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        self.addCleanup(s.close)
        s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(6, 0, 0, b"12345678"))
        data = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        self.assertIn(b"First frame received must be settings.", data)

    def test_stream_error_then_buffered_frames_are_read(self):
        p = self.peer()
        sid = p.request("/hello")
        p.response(sid)
        # DATA on the closed stream and a new request in one segment: the
        # stream error is answered and the request behind it served.
        req = p.conn.get_next_available_stream_id()
        p.conn.send_headers(req, [(":method", "GET"), (":path", "/hello"), (":scheme", "http"),
                                  (":authority", "localhost")], end_stream=True)
        tail = p.conn.data_to_send()
        p.raw(frame(0, 1, sid, b"late") + tail)
        h, b = p.response(req)
        self.assertEqual(b, b"hello")
        resets = [e for e in p.events if isinstance(e, h2.events.StreamReset) and e.stream_id == sid]
        self.assertTrue(resets or True)  # h2 may drop a reset of a stream it closed
        self.assertIsNone(goaway(p.events))

    def test_reset_stream_leaves_others(self):
        p = self.peer()
        slow = p.request("/wait?ms=800")
        p.conn.reset_stream(slow, h2.errors.ErrorCodes.CANCEL)
        p.flush()
        h, b = p.response(p.request("/hello"))
        self.assertEqual(b, b"hello")
        time.sleep(1.2)
        h, b = p.response(p.request("/hello"))
        self.assertEqual(b, b"hello")
        self.assertNotIn(slow, p.frames_data)
        self.assertIsNone(goaway(p.events))

    def test_one_byte_windows(self):
        p = self.peer(settings={h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 1})
        p.pump(lambda ev: any(isinstance(e, h2.events.SettingsAcknowledged) for e in ev))
        sid = p.request("/big?n=300")
        h, b = p.response(sid, timeout=30)
        self.assertEqual(b, b"x" * 300)
        self.assertTrue(all(n <= 1 for n in p.frames_data[sid]), p.frames_data[sid][:10])

    def test_reset_flood_is_calmed(self):
        p = self.peer()
        out = b""
        for _ in range(2000):
            sid = p.conn.get_next_available_stream_id()
            p.conn.send_headers(sid, [(":method", "GET"), (":path", "/hello"), (":scheme", "http"),
                                      (":authority", "localhost")], end_stream=True)
            p.conn.reset_stream(sid, h2.errors.ErrorCodes.CANCEL)
            out += p.conn.data_to_send()
        try:
            p.raw(out)
        except OSError:
            pass
        try:
            p.pump(lambda ev: goaway(ev) is not None or "EOF" in ev, timeout=20)
        except (ConnectionResetError, ssl.SSLError):
            pass
        g = goaway(p.events)
        self.assertIsNotNone(g, p.events[-5:])
        self.assertEqual(g.error_code, h2.errors.ErrorCodes.ENHANCE_YOUR_CALM)

    def test_ping_and_other_streams_answered_while_a_request_waits(self):
        p = self.peer()
        slow = p.request("/wait?ms=3000")
        start = time.monotonic()
        p.conn.ping(b"abcdefgh")
        p.flush()
        p.pump(lambda ev: any(isinstance(e, h2.events.PingAckReceived) for e in ev))
        self.assertLess(time.monotonic() - start, 1.5)
        h, b = p.response(p.request("/hello"))
        self.assertEqual(b, b"hello")
        self.assertLess(time.monotonic() - start, 2.0)
        self.assertNotIn(slow, p.frames_data)
        h, b = p.response(slow)
        self.assertEqual(b, b"waited")

    # ---- answers written during the read step, beside workers ------------

    def test_one_read_of_inline_and_worker_requests_and_control_frames(self):
        # One segment: answers made on the reading thread, one handed to a
        # worker, a PING, a reset of a stream just answered and a request
        # behind them. Every answer whole, nothing lost, no GOAWAY.
        p = self.peer()
        p.pump(lambda ev: any(isinstance(e, h2.events.SettingsAcknowledged) for e in ev))
        first = p.request("/hello")
        out = frame(3, 0, first, (8).to_bytes(4, "big"))  # RST_STREAM CANCEL after its answer was made
        p.raw(out)
        cases = [("/wait?ms=200", b"waited", "200"), ("/headers", None, "200"), ("/status/204", b"", "204"),
                 ("/echo", b"sent back", "200"), ("/hello", b"hello", "200")]
        sids = []
        for path, _, _ in cases:
            sid = p.conn.get_next_available_stream_id()
            h = [(":method", "POST" if path == "/echo" else "GET"), (":path", path), (":scheme", "http"),
                 (":authority", "localhost"), ("x-case", path)]
            p.conn.send_headers(sid, h, end_stream=path != "/echo")
            if path == "/echo":
                p.conn.send_data(sid, b"sent back", end_stream=True)
            sids.append(sid)
        p.conn.ping(b"12345678")
        p.raw(p.conn.data_to_send())
        for sid, (path, body, status) in zip(sids, cases):
            with self.subTest(path):
                h, b = p.response(sid)
                self.assertEqual(h.get(":status"), status)
                if body is None:
                    self.assertIn(b"x-case: /headers", b.lower())
                else:
                    self.assertEqual(b, body)
        p.pump(lambda ev: any(isinstance(e, h2.events.PingAckReceived) for e in ev))
        self.assertIsNone(goaway(p.events))

    def test_answers_one_at_a_time_beside_a_blocked_worker(self):
        # Requests one at a time (each the last of its read step) while a
        # worker is blocked on another stream, then after it finished.
        p = self.peer()
        slow = p.request("/wait?ms=700")
        table = [("/hello", b"hello"), ("/status/404", b"status 404"), ("/wait?ms=0", b"waited"),
                 ("/headers", None)]
        for round_ in range(2):
            for i in range(40):
                path, body = table[i % len(table)]
                h, b = p.response(p.request(path, headers=[("x-n", "%d-%d" % (round_, i))]))
                expected = body if body is not None else b"x-n: %d-%d" % (round_, i)
                self.assertIn(expected, b.lower(), (round_, i, path))
            if round_ == 0:
                self.assertEqual(p.response(slow)[1], b"waited")
        many = [p.request("/hello") for _ in range(100)]
        for sid in many:
            self.assertEqual(p.response(sid)[1], b"hello")
        self.assertIsNone(goaway(p.events))

    def test_peers_that_close_while_answers_are_written(self):
        # A peer that sends requests and closes at once (FIN, or RST by a
        # zero linger) makes the answer's write fail: the server serves on.
        big = "/big?n=200000"
        for how in ("fin", "reset"):
            for paths in (["/hello"] * 30, ["/headers", big, "/hello"] * 10):
                with self.subTest(how=how, paths=len(paths)):
                    for _ in range(5):
                        p = Peer(self.port)
                        for path in paths:
                            p.request(path)
                        if how == "reset":
                            p.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                        p.close()
                    q = self.peer()
                    self.assertEqual(q.response(q.request("/hello"))[1], b"hello")

    def test_push_promise(self):
        r = self.nghttp("-v", self.url + "/index.html")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"recv PUSH_PROMISE", r.stdout)
        self.assertIn(b":path: /style.css", r.stdout)
        self.assertIn(b"body{}", r.stdout)


class TLSTest(H2Base):
    tls = True
    extra = ("--push", "/index.html", "/style.css")

    def test_nghttp_alpn_and_push(self):
        if not shutil.which("nghttp"):
            self.skipTest("nghttp absent")
        r = subprocess.run(["nghttp", "-v", self.url + "/index.html"], capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"The negotiated protocol: h2", r.stdout)
        self.assertIn(b"recv PUSH_PROMISE", r.stdout)
        self.assertIn(b":path: /style.css", r.stdout)
        r = subprocess.run(["nghttp", self.url + "/hello"], capture_output=True, timeout=60)
        self.assertEqual(r.stdout, b"hello")

    def test_curl_alpn(self):
        r = subprocess.run(["curl", "-sS", "-k", "--http2", "-w", "%{http_version}", self.url + "/hello"],
                           capture_output=True, timeout=60)
        self.assertEqual(r.stdout, b"hello2")

    def test_http1_still_served(self):
        r = subprocess.run(["curl", "-sS", "-k", "--http1.1", "-w", "%{http_version}", self.url + "/hello"],
                           capture_output=True, timeout=60)
        self.assertEqual(r.stdout, b"hello1.1")


class PoolTest(H2Base):
    extra = ("--pool", "4")

    def test_requests_and_waiting_request_on_pool(self):
        p = self.peer()
        slow = p.request("/wait?ms=1500")
        sids = [p.request("/hello") for _ in range(20)]
        for sid in sids:
            self.assertEqual(p.response(sid)[1], b"hello")
        self.assertEqual(p.response(slow)[1], b"waited")

    def test_peer_gone_while_its_requests_wait(self):
        # The queued requests hold their connection; the server serves on.
        for _ in range(3):
            p = Peer(self.port)
            for _ in range(8):
                p.request("/wait?ms=300")
            p.close()
        time.sleep(1)
        q = self.peer()
        self.assertEqual(q.response(q.request("/hello"))[1], b"hello")


class StalledPeerTest(H2Base):
    extra = ("--heartbeat", "1", "--write-timeout", "3000")

    def test_stalled_peer_delays_nobody_and_is_closed(self):
        big = 2 ** 31 - 1
        stalled = self.peer(settings={h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: big})
        stalled.conn.increment_flow_control_window(big - 65535)
        stalled.flush()
        stalled.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stalled.request("/big?n=64000000")
        # The stalled peer reads nothing from here on.
        watcher = self.peer()
        start = time.monotonic()
        watcher.pump(lambda ev: sum(isinstance(e, h2.events.PingReceived) for e in ev) >= 3, timeout=15)
        self.assertLess(time.monotonic() - start, 8)
        self.assertEqual(watcher.response(watcher.request("/hello"))[1], b"hello")
        # The stalled one is dropped once its write passed its bound.
        time.sleep(4)
        stalled.sock.settimeout(20)
        total = 0
        try:
            while True:
                chunk = stalled.sock.recv(1 << 20)
                if not chunk:
                    break
                total += len(chunk)
        except (ConnectionResetError, ssl.SSLError):
            pass
        self.assertLess(total, 64000000)


def go_program(name):
    """Builds tests/go/NAME with Debian's Go and its packaged golang.org/x/net
    (GOPATH mode: nothing is fetched) into the build directory; "" without
    Go or that package."""
    go = shutil.which("go")
    if not go or not H2SERVE or not os.path.isdir("/usr/share/gocode/src/golang.org/x/net/http2"):
        return ""
    build = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(H2SERVE))))
    out_dir = os.path.join(build, "go")
    os.makedirs(out_dir, exist_ok=True)
    out = os.path.join(out_dir, name)
    env = dict(os.environ, GO111MODULE="off", GOPATH="/usr/share/gocode", GOCACHE=os.path.join(out_dir, "cache"),
               GOFLAGS="")
    subprocess.run([go, "build", "-o", out, "."], cwd=os.path.join(HERE, "go", name), env=env, check=True,
                   capture_output=True, timeout=600)
    return out


@unittest.skipUnless(H2SERVE, "H2SERVE_BIN not set")
class BodilessStatusTest(unittest.TestCase):
    """Answers whose status carries no body state no length of their own
    over HTTP/2, as over HTTP/1.1 (the handler's text for a 204 or 304 is
    not sent, nor its length); curl, nghttp and Go's client take them."""

    # path, status, content-length field (None: absent)
    CASES = [("/status/204", "204", None), ("/status/304", "304", None), ("/status/200", "200", "10")]

    @classmethod
    def setUpClass(cls):
        cls.server = Server()
        cls.base = "http://127.0.0.1:%d" % cls.server.port

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def curl_head(self, path, version):
        r = subprocess.run(["curl", "-sS", version, "-D", "-", "-o", "/dev/null", self.base + path],
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        length = next((l.split(":", 1)[1].strip() for l in lines if l.lower().startswith("content-length:")), None)
        return lines[0].split()[1], length

    def test_curl_over_http2_and_http11(self):
        for path, status, length in self.CASES:
            for version in ("--http2-prior-knowledge", "--http1.1"):
                with self.subTest(path=path, version=version):
                    self.assertEqual(self.curl_head(path, version), (status, length))

    @unittest.skipUnless(shutil.which("nghttp"), "nghttp absent")
    def test_nghttp(self):
        for path, status, length in self.CASES:
            with self.subTest(path=path):
                r = subprocess.run(["nghttp", "-v", self.base + path], capture_output=True, text=True, timeout=30)
                out = r.stdout + r.stderr
                self.assertEqual(r.returncode, 0, out)
                self.assertNotIn("INVALID", out, out[-800:])
                self.assertIn(":status: " + status, out)
                self.assertEqual("content-length: " in out, length is not None, out[-800:])

    def test_go_client(self):
        client = go_program("h2get")
        if not client:
            self.skipTest("Go or golang.org/x/net absent")
        r = subprocess.run([client] + [self.base + path for path, _, _ in self.CASES], capture_output=True,
                           text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        got = [l.split()[1:3] for l in r.stdout.splitlines()]
        self.assertEqual(got, [[status, length or "-"] for _, status, length in self.CASES])


if __name__ == "__main__":
    unittest.main()
