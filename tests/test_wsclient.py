"""The WebSocket client component (tools/wsclient) against real peers:
python3-websockets and Node's ws servers, raw sockets for replies a server
must not give, TLS with a root file, tinyproxy and microsocks; and the
server's traffic log and watchdog monitor (tools/wsecho)."""

import asyncio
import base64
import hashlib
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

import websockets
from gwtest import free_port

WSCLIENT = os.environ.get("WSCLIENT_BIN", "")
WSECHO = os.environ.get("WSECHO_BIN", "")
GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def accept_key(key):
    return base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()


def make_cert(folder, san="DNS:localhost"):
    key, cert = os.path.join(folder, "key.pem"), os.path.join(folder, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=" + san], check=True, capture_output=True)
    return cert, key


def wait_port(port, timeout=10):
    end = time.time() + timeout
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), 0.5).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("port %d not listening" % port)


class Lines:
    """A child process whose output lines are collected."""

    def __init__(self, argv):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, bufsize=1)
        self.lines = []
        self.cv = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cv:
                self.lines.append(line.rstrip("\n"))
                self.cv.notify_all()
        with self.cv:
            self.cv.notify_all()

    def wait_for(self, prefix, timeout=20):
        end = time.time() + timeout
        with self.cv:
            while True:
                for line in self.lines:
                    if line.startswith(prefix):
                        return line
                left = end - time.time()
                if left <= 0:
                    raise AssertionError("no line %r in %r" % (prefix, self.lines[-20:]))
                self.cv.wait(left)

    def count(self, prefix):
        with self.cv:
            return sum(1 for line in self.lines if line.startswith(prefix))

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def finish(self, timeout=20):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        rc = self.proc.wait(timeout)
        time.sleep(0.05)
        return rc

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def client(*args):
    return Lines([WSCLIENT, *args])


def run_client(*args, stdin="", timeout=30):
    p = subprocess.run([WSCLIENT, *args], input=stdin, capture_output=True, text=True, timeout=timeout)
    return p.returncode, p.stdout.splitlines()


def echo_through(test, url, text, *args):
    """Opens, sends text, waits for its echo, closes: the client's output."""
    c = client(url, *args)
    try:
        c.wait_for("open")
        c.send(text)
        c.wait_for("text " + text)
    finally:
        test.assertEqual(c.finish(), 0)
    return c.lines


class PyServer:
    """python3-websockets echo server in a thread. "close:CODE" closes with
    that code, "frag:A,B,C" answers one text message in those fragments,
    "bfrag:N" one binary message of N pieces of 3 bytes. Close codes it
    received are kept."""

    def __init__(self, ssl_context=None):
        self.codes = []
        self.requests = []
        self.loop = asyncio.new_event_loop()
        self.ready = threading.Event()
        self.thread = threading.Thread(target=self._run, args=(ssl_context,), daemon=True)
        self.thread.start()
        self.ready.wait(10)

    def _run(self, ssl_context):
        asyncio.set_event_loop(self.loop)

        async def handler(ws, path=None):
            self.requests.append(ws.request_headers)
            try:
                async for m in ws:
                    if isinstance(m, str) and m.startswith("close:"):
                        await ws.close(int(m[6:]))
                        break
                    if isinstance(m, str) and m.startswith("frag:"):
                        await ws.send(iter(m[5:].split(",")))
                        continue
                    if isinstance(m, str) and m.startswith("bfrag:"):
                        await ws.send(iter([bytes([i, i, i]) for i in range(int(m[6:]))]))
                        continue
                    await ws.send(m)
            finally:
                await ws.wait_closed()
                self.codes.append(ws.close_code)

        async def main():
            self.server = await websockets.serve(handler, "127.0.0.1", 0, subprotocols=["chat", "superchat"],
                                                 max_size=None, ssl=ssl_context)
            self.port = self.server.sockets[0].getsockname()[1]
            self.ready.set()

        self.loop.run_until_complete(main())
        self.loop.run_forever()

    def stop(self):
        async def close():
            self.server.close()
            await self.server.wait_closed()
        asyncio.run_coroutine_threadsafe(close(), self.loop).result(10)
        self.loop.call_soon_threadsafe(self.loop.stop)


class RawServer:
    """Accepts connections and answers each with reply(request_text) (bytes,
    or None to stay silent). Counts connections."""

    def __init__(self, reply, tls=None):
        self.reply = reply
        self.tls = tls
        self.connections = 0
        self.requests = []
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.conns = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.connections += 1
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _serve(self, c):
        try:
            if self.tls:
                c = self.tls.wrap_socket(c, server_side=True)
            self.conns.append(c)
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = c.recv(4096)
                if not chunk:
                    return
                data += chunk
            text = data.decode("latin-1")
            self.requests.append(text)
            answer = self.reply(text)
            if answer is None:
                while c.recv(4096):
                    pass
                return
            c.sendall(answer)
            time.sleep(0.5)
            c.close()
        except OSError:
            pass

    def stop(self):
        self.sock.close()
        for c in self.conns:
            try:
                c.close()
            except OSError:
                pass


def request_key(text):
    for line in text.split("\r\n"):
        if line.lower().startswith("sec-websocket-key:"):
            return line.split(":", 1)[1].strip()
    return ""


def switching(text, accept=None, upgrade=True, connection=True, extra=""):
    key = request_key(text)
    lines = ["HTTP/1.1 101 Switching Protocols"]
    if upgrade:
        lines.append("Upgrade: websocket")
    if connection:
        lines.append("Connection: Upgrade")
    lines.append("Sec-WebSocket-Accept: " + (accept if accept is not None else accept_key(key)))
    return ("\r\n".join(lines) + "\r\n" + extra + "\r\n").encode()


@unittest.skipUnless(WSCLIENT and os.path.exists(WSCLIENT), "WSCLIENT_BIN not set")
class PythonPeer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = PyServer()
        cls.url = "ws://127.0.0.1:%d/echo" % cls.server.port

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_subprotocol_chosen_and_refused(self):
        c = client(self.url, "--protocol", "nochat,superchat")
        try:
            c.wait_for("open superchat")
        finally:
            self.assertEqual(c.finish(), 0)
        rc, out = run_client(self.url, "--protocol", "nochat")
        self.assertEqual(rc, 1)
        self.assertIn("error Protocol not supported .", out)

    def test_text_and_binary_sizes(self):
        c = client(self.url)
        try:
            c.wait_for("open")
            for n in (0, 125, 126, 65535, 65536, 1 << 20):
                c.send("x" * n)
                line = c.wait_for("text " + "x" * n, 30)
                self.assertEqual(len(line), 5 + n)
                c.send("!bin %d" % n)
                data = bytes(i % 256 for i in range(n))
                c.wait_for("binary %d %s" % (n, hashlib.sha256(data).hexdigest()), 30)
        finally:
            self.assertEqual(c.finish(), 0)

    def test_fragmented_messages_arrive_whole(self):
        c = client(self.url)
        try:
            c.wait_for("open")
            c.send("frag:ab,cd,ef")
            c.wait_for("text abcdef")
            c.send("bfrag:4")
            c.wait_for("binary 12 " + hashlib.sha256(bytes([0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3])).hexdigest())
        finally:
            self.assertEqual(c.finish(), 0)

    def test_close_codes_both_ways(self):
        before = len(self.server.codes)
        c = client(self.url)
        c.wait_for("open")
        c.send("!close 4001")
        c.wait_for("closed 4001")
        self.assertEqual(c.finish(), 0)
        end = time.time() + 5
        while len(self.server.codes) == before and time.time() < end:
            time.sleep(0.05)
        self.assertEqual(self.server.codes[-1], 4001)

        c = client(self.url)
        c.wait_for("open")
        c.send("close:4002")
        c.wait_for("closed 4002")
        self.assertEqual(c.finish(), 0)
        end = time.time() + 5
        while len(self.server.codes) < before + 2 and time.time() < end:
            time.sleep(0.05)
        # The client answered the server's close with the same code.
        self.assertEqual(self.server.codes[-1], 4002)

    def test_end_of_input_closes_normally(self):
        before = len(self.server.codes)
        rc, out = run_client(self.url, stdin="")
        self.assertEqual(rc, 0)
        self.assertEqual(out[0], "open ")
        self.assertEqual(out[-1], "closed 1000")
        end = time.time() + 5
        while len(self.server.codes) == before and time.time() < end:
            time.sleep(0.05)
        self.assertEqual(self.server.codes[-1], 1000)

    def test_request_headers_of_each_authentication(self):
        cases = [
            (["--basic", "user:pa ss"], "Authorization", "Basic " + base64.b64encode(b"user:pa ss").decode()),
            (["--bearer", "tok.en"], "Authorization", "Bearer tok.en"),
            (["--origin", "https://app.example"], "Origin", "https://app.example"),
            ([], "Origin", "127.0.0.1"),
        ]
        for args, name, value in cases:
            with self.subTest(args=args):
                rc, out = run_client(self.url, *args)
                self.assertEqual(rc, 0, out)
                self.assertEqual(self.server.requests[-1].get(name), value)
                # Never the credentials in the path.
                self.assertNotIn("auth", self.server.requests[-1].get("Host", ""))


@unittest.skipUnless(WSCLIENT and os.path.exists(WSCLIENT), "WSCLIENT_BIN not set")
class NodePeer(unittest.TestCase):
    SCRIPT = r"""
const { WebSocketServer } = require('ws');
const wss = new WebSocketServer({ host: '127.0.0.1', port: 0, maxPayload: 0,
  handleProtocols: (ps) => ps.has('chat') ? 'chat' : false });
wss.on('listening', () => console.log('port ' + wss.address().port));
wss.on('connection', (ws) => {
  ws.on('message', (m, isBinary) => {
    const t = m.toString();
    if (!isBinary && t.startsWith('close:')) return ws.close(parseInt(t.slice(6)));
    ws.send(m, { binary: isBinary });
  });
  ws.on('close', (code) => console.log('closed ' + code));
});
"""

    @classmethod
    def setUpClass(cls):
        modules = os.environ.get("QIR_NODE_MODULES", "")
        if not shutil.which("node") or not os.path.isdir(os.path.join(modules, "ws")):
            raise unittest.SkipTest("node or its ws package missing")
        env = dict(os.environ, NODE_PATH=modules)
        cls.node = subprocess.Popen(["node", "-e", cls.SCRIPT], stdout=subprocess.PIPE, text=True, env=env, bufsize=1)
        cls.node_lines = []
        first = cls.node.stdout.readline()
        cls.port = int(first.split()[1])
        threading.Thread(target=lambda: [cls.node_lines.append(x.strip()) for x in cls.node.stdout],
                         daemon=True).start()
        cls.url = "ws://127.0.0.1:%d/" % cls.port

    @classmethod
    def tearDownClass(cls):
        cls.node.kill()
        cls.node.wait()

    def test_protocol_sizes_and_close_codes(self):
        c = client(self.url, "--protocol", "chat")
        try:
            c.wait_for("open chat")
            for n in (0, 125, 126, 65535, 65536, 1 << 20):
                c.send("y" * n)
                c.wait_for("text " + "y" * n, 30)
                c.send("!bin %d" % n)
                c.wait_for("binary %d %s" % (n, hashlib.sha256(bytes(i % 256 for i in range(n))).hexdigest()), 30)
            c.send("close:4003")
            c.wait_for("closed 4003")
        finally:
            self.assertEqual(c.finish(), 0)
        c = client(self.url)
        c.wait_for("open ")
        c.send("!close 4004")
        c.wait_for("closed 4004")
        self.assertEqual(c.finish(), 0)
        end = time.time() + 5
        while "closed 4004" not in self.node_lines and time.time() < end:
            time.sleep(0.05)
        self.assertIn("closed 4004", self.node_lines)

    def test_protocol_refused(self):
        rc, out = run_client(self.url, "--protocol", "other")
        self.assertEqual(rc, 1)
        self.assertIn("error Protocol not supported .", out)


@unittest.skipUnless(WSCLIENT and os.path.exists(WSCLIENT), "WSCLIENT_BIN not set")
class BadReplies(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.echo = PyServer()

    @classmethod
    def tearDownClass(cls):
        cls.echo.stop()

    def test_replies_that_are_refused(self):
        cases = [
            ("200", lambda t: b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
             "error Error Decoding Header: Switching Protocols [HTTP/1.1 200 OK]"),
            ("wrong accept", lambda t: switching(t, accept="AAAAAAAAAAAAAAAAAAAAAAAAAAA="),
             "error Handshake Error: Invalid Accept Key"),
            ("no Upgrade", lambda t: switching(t, upgrade=False), "error Error Decoding Header: Upgrade"),
            ("no Connection", lambda t: switching(t, connection=False), "error Error Decoding Header: Upgrade"),
            ("other Upgrade", lambda t: switching(t, upgrade=False, extra="Upgrade: h2c\r\n"),
             "error Error Decoding Header: Upgrade"),
            ("302 without Location", lambda t: b"HTTP/1.1 302 Found\r\n\r\n",
             "error Handshake Error: Invalid Accept Key"),
            ("protocol not asked for", lambda t: switching(t, extra="Sec-WebSocket-Protocol: chat\r\n"),
             "error Protocol not supported chat."),
        ]
        for name, reply, expected in cases:
            with self.subTest(name):
                server = RawServer(reply)
                try:
                    rc, out = run_client("ws://127.0.0.1:%d/x" % server.port)
                finally:
                    server.stop()
                self.assertEqual(rc, 1, out)
                self.assertIn(expected, out)
                self.assertFalse(any(line.startswith("open") for line in out), out)

    def test_a_good_raw_reply_opens(self):
        server = RawServer(lambda t: switching(t))
        try:
            rc, out = run_client("ws://127.0.0.1:%d/x" % server.port)
        finally:
            server.stop()
        self.assertEqual(out[0], "open ", out)

    def test_load_balancer_chooses_the_server(self):
        import http.server
        import json
        echo_port = self.echo.port
        asked = []

        class Balancer(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                asked.append(self.path)
                body = json.dumps({"method": "qir@lb@server@binding", "protocol": "", "host": "127.0.0.1",
                                   "port": echo_port, "ssl": False}).encode()
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        lb = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Balancer)
        threading.Thread(target=lb.serve_forever, daemon=True).start()
        try:
            # The URL's own server does not exist: the balancer's choice is used.
            echo_through(self, "ws://127.0.0.1:%d/" % free_port(), "balanced", "--lb",
                         "127.0.0.1:%d" % lb.server_address[1])
        finally:
            lb.shutdown()
        self.assertEqual(asked, ["/qir@lb@client@get@binding"])
        # A balancer that does not answer leaves the URL's server.
        echo_through(self, "ws://127.0.0.1:%d/" % echo_port, "unbalanced", "--lb", "127.0.0.1:%d" % free_port())

    def test_key_is_sixteen_random_bytes(self):
        keys = []
        server = RawServer(lambda t: keys.append(request_key(t)) or b"HTTP/1.1 403 No\r\n\r\n")
        try:
            for _ in range(5):
                run_client("ws://127.0.0.1:%d/" % server.port)
        finally:
            server.stop()
        self.assertEqual(len(set(keys)), 5)
        for k in keys:
            self.assertEqual(len(base64.b64decode(k)), 16)

    def test_redirect_is_followed(self):
        target = "ws://127.0.0.1:%d/echo" % self.echo.port
        server = RawServer(lambda t: ("HTTP/1.1 302 Found\r\nLocation: %s\r\n\r\n" % target).encode())
        try:
            c = client("ws://127.0.0.1:%d/start" % server.port)
            c.wait_for("open")
            c.send("after redirect")
            c.wait_for("text after redirect")
            self.assertEqual(c.finish(), 0)
        finally:
            server.stop()

    def test_redirect_loop_ends(self):
        holder = {}
        server = RawServer(lambda t: ("HTTP/1.1 302 Found\r\nLocation: ws://127.0.0.1:%d/again\r\n\r\n"
                                      % holder["port"]).encode())
        holder["port"] = server.port
        try:
            rc, out = run_client("ws://127.0.0.1:%d/" % server.port)
        finally:
            server.stop()
        self.assertEqual(rc, 1)
        self.assertTrue(any(line.startswith("error Redirect to: ") and "redirects" in line for line in out), out)
        # The first request and five hops.
        self.assertEqual(server.connections, 6)

    def test_credentials_stay_with_their_host(self):
        # localhost and 127.0.0.1 are different hosts to the client.
        target = "ws://localhost:%d/echo" % self.echo.port
        server = RawServer(lambda t: ("HTTP/1.1 302 Found\r\nLocation: %s\r\n\r\n" % target).encode())
        try:
            rc, out = run_client("ws://127.0.0.1:%d/" % server.port, "--basic", "u:secret")
        finally:
            server.stop()
        self.assertEqual(rc, 0, out)
        self.assertIn("Authorization: Basic", server.requests[0])
        self.assertIsNone(self.echo.requests[-1].get("Authorization"))

    def test_control_characters_refuse_before_anything_is_sent(self):
        server = RawServer(lambda t: switching(t))
        try:
            for args in (["--origin", "a\rb"], ["--bearer", "x\ny"], ["--basic", "u:p\x01"],
                         ["--protocol", "a\tb"]):
                with self.subTest(args=args):
                    rc, out = run_client("ws://127.0.0.1:%d/" % server.port, *args)
                    self.assertEqual(rc, 1, out)
                    self.assertTrue(any(line.startswith("error Invalid character in") for line in out), out)
            rc, out = run_client("ws://127.0.0.1:%d/a%%0d%%0ab" % server.port)
            self.assertEqual(rc, 0, out)
        finally:
            server.stop()
        # Only the last client (escaped CR LF in the path is harmless) connected.
        self.assertEqual(server.connections, 1)

    def test_heartbeat_timeout(self):
        def silent(t):
            return switching(t)

        class Quiet(RawServer):
            def _serve(self, c):
                data = b""
                while b"\r\n\r\n" not in data:
                    chunk = c.recv(4096)
                    if not chunk:
                        return
                    data += chunk
                c.sendall(silent(data.decode()))
                # Reads (and never answers) the pings.
                try:
                    while c.recv(4096):
                        pass
                except OSError:
                    pass

        server = Quiet(silent)
        try:
            c = client("ws://127.0.0.1:%d/" % server.port, "--heartbeat", "1", "2")
            c.wait_for("open")
            c.wait_for("error HeartBeat Timeout exceeded.", 15)
            c.wait_for("closed")
            c.finish()
        finally:
            server.stop()


@unittest.skipUnless(WSCLIENT and os.path.exists(WSCLIENT), "WSCLIENT_BIN not set")
class TlsAndProxies(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        cls.cert, cls.key = make_cert(cls.tmp)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cls.cert, cls.key)
        cls.ctx = ctx
        cls.tls = PyServer(ctx)
        cls.plain = PyServer()

    @classmethod
    def tearDownClass(cls):
        cls.tls.stop()
        cls.plain.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_wss_with_root_file(self):
        echo_through(self, "wss://localhost:%d/" % self.tls.port, "over tls", "--ca", self.cert)
        # The certificate names localhost only.
        rc, out = run_client("wss://127.0.0.1:%d/" % self.tls.port, "--ca", self.cert)
        self.assertEqual(rc, 1, out)
        self.assertTrue(out and out[0].startswith("error "), out)

    def test_wss_redirect_to_ws_is_refused(self):
        server = RawServer(lambda t: ("HTTP/1.1 302 Found\r\nLocation: ws://localhost:%d/\r\n\r\n"
                                      % self.plain.port).encode(), tls=self.ctx)
        try:
            rc, out = run_client("wss://localhost:%d/" % server.port, "--ca", self.cert)
        finally:
            server.stop()
        self.assertEqual(rc, 1, out)
        self.assertTrue(any(line.startswith("error Redirect to: ws://") and "refused" in line for line in out), out)

    def tinyproxy(self):
        if not shutil.which("tinyproxy"):
            self.skipTest("tinyproxy missing")
        port = free_port()
        conf = os.path.join(self.tmp, "tinyproxy%d.conf" % port)
        with open(conf, "w") as f:
            f.write("Port %d\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\nLogLevel Error\n"
                    "MaxClients 20\n" % port)
        proc = subprocess.Popen(["tinyproxy", "-d", "-c", conf], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (proc.kill(), proc.wait()))
        wait_port(port)
        return port

    def test_through_tinyproxy(self):
        port = self.tinyproxy()
        echo_through(self, "ws://localhost:%d/" % self.plain.port, "via http proxy", "--proxy",
                     "http://127.0.0.1:%d" % port)
        # TLS through the tunnel checks the target's name, not the proxy's.
        echo_through(self, "wss://localhost:%d/" % self.tls.port, "tls via proxy", "--ca", self.cert, "--proxy",
                     "http://127.0.0.1:%d" % port)

    def test_through_microsocks(self):
        if not shutil.which("microsocks"):
            self.skipTest("microsocks missing")
        port = free_port()
        proc = subprocess.Popen(["microsocks", "-i", "127.0.0.1", "-p", str(port)], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (proc.kill(), proc.wait()))
        wait_port(port)
        echo_through(self, "ws://127.0.0.1:%d/" % self.plain.port, "via socks", "--proxy",
                     "socks5://127.0.0.1:%d" % port)
        echo_through(self, "wss://localhost:%d/" % self.tls.port, "tls via socks", "--ca", self.cert, "--proxy",
                     "socks5://127.0.0.1:%d" % port)


@unittest.skipUnless(WSCLIENT and WSECHO and os.path.exists(WSECHO), "WSCLIENT_BIN or WSECHO_BIN not set")
class WithOurServer(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def server(self, *args):
        s = Lines([WSECHO, "--port", "0", *args])
        self.addCleanup(s.kill)
        return s, int(s.wait_for("port ").split()[1])

    def test_tcp_session(self):
        s, port = self.server()
        # A plain TCP session: no handshake, bytes as they are.
        raw = RawServer(lambda t: None)
        raw.stop()
        srv = socket.socket()
        srv.bind(("127.0.0.1", 0))
        srv.listen(1)
        got = []

        def serve():
            c, _ = srv.accept()
            data = b""
            while not data.endswith(b"two\n"):
                data += c.recv(100)
            got.append(data)
            c.sendall(b"back")
            time.sleep(0.3)
            c.close()

        t = threading.Thread(target=serve, daemon=True)
        t.start()
        rc, out = run_client("tcp://127.0.0.1:%d/" % srv.getsockname()[1], stdin="one\ntwo\n")
        t.join(10)
        srv.close()
        self.assertEqual(got, [b"one\ntwo\n"])
        self.assertEqual(out[0], "open ")

    def test_server_log_raw_and_decoded(self):
        log = os.path.join(self.tmp, "server.log")
        s, port = self.server("--log", log, "--raw")
        rc, out = run_client("ws://127.0.0.1:%d/" % port, stdin="")
        self.assertEqual(rc, 0, out)
        c = client("ws://127.0.0.1:%d/" % port)
        c.wait_for("open")
        c.send("logged text")
        c.wait_for("text logged text")
        c.finish()
        text = open(log, encoding="latin-1").read()
        peer = "127.0.0.1:"
        self.assertIn(" Recv ", text)
        self.assertIn(" Sent ", text)
        self.assertIn("[qirHexRCV]474554", text)  # "GET" of the upgrade request
        # The hex entry of a block comes before its text entry.
        self.assertLess(text.index("[qirHexRCV]474554"), text.index(": GET /"))
        self.assertIn("<<-- ", text)
        self.assertIn("[text] logged text", text)
        self.assertTrue(all(line.startswith(peer) for line in text.split("\r\n") if " Recv " in line
                            or " Sent " in line))

    def test_client_log_unmasked_and_raw(self):
        s, port = self.server()
        log = os.path.join(self.tmp, "client.log")
        c = client("ws://127.0.0.1:%d/" % port, "--log", log, "--unmask", "--raw")
        c.wait_for("open")
        c.send("client says")
        c.wait_for("text client says")
        self.assertEqual(c.finish(), 0)
        text = open(log, encoding="latin-1").read()
        self.assertIn("Sent ", text)
        self.assertIn("[text] client says", text)
        self.assertIn("[qirHexRCV]", text)
        # The masked frame bytes are not logged raw; the upgrade request is.
        sent_raw = [line for line in text.split("\r\n") if " Sent: " in line]
        self.assertTrue(any("GET / HTTP/1.1" in line for line in sent_raw), sent_raw)
        self.assertFalse(any("[qirHexSND]81" in line for line in sent_raw), sent_raw)

    def test_watchdog_monitor_restarts_a_server_that_stops_answering(self):
        s, port = self.server("--port", "0", "--watchdog", "1", "--monitor", "2", "--max-connections", "1")
        # The server answers its monitor while it has room.
        time.sleep(3)
        self.assertEqual(s.count("port "), 1)
        # One connection fills it: the monitor is turned away and the server
        # restarts (dropping the connection that filled it).
        for _ in range(20):
            # The monitor's own connection may hold the one place just then.
            c = client("ws://127.0.0.1:%d/" % port)
            try:
                c.wait_for("open", 5)
                break
            except AssertionError:
                c.kill()
        c.wait_for("closed", 20)
        c.finish()
        end = time.time() + 20
        while s.count("port ") < 2 and time.time() < end:
            time.sleep(0.1)
        self.assertGreaterEqual(s.count("port "), 2)


if __name__ == "__main__":
    unittest.main()
