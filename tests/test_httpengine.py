"""The WebSocket+HTTP server on the engine scheduler (iohIOCP) against real
peers: curl and wrk for HTTP/1.1 with keep-alive on and off, plain and TLS,
on several engine shapes; WebSocket clients (python3-websockets, Node's ws)
on the same server; slow heads beside fast peers; many connects and closes.

The server is tools/wsecho --http --io iocp: other GETs answer 200,
text/plain, with the path as body."""

import asyncio
import os
import re
import shutil
import socket
import ssl
import subprocess
import tempfile
import time
import unittest

import websockets

from test_wsserver import WSECHO, HERE, Server, make_certs, run

CURL = shutil.which("curl")
WRK = shutil.which("wrk")
SHAPES = [(1, 0), (4, 4), (16, 0)]  # engine threads, work threads


def client_ssl():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def warm_up(server, tls=False):
    """One request first: what the server opens once stays out of the counts."""
    s = socket.create_connection(("127.0.0.1", server.port), timeout=20)
    if tls:
        s = client_ssl().wrap_socket(s)
    s.sendall(b"GET /warm HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    while s.recv(4096):
        pass
    s.close()
    time.sleep(0.5)


class EngineHttpBase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not WSECHO:
            raise unittest.SkipTest("WSECHO_BIN not set")
        cls.tmp = tempfile.TemporaryDirectory()
        cls.cert, cls.key = make_certs(cls.tmp.name)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def server(self, tls=False, keep_alive=True, threads=2, workops=0, *extra):
        args = ["--http", "--io", "iocp", "--io-threads", str(threads), "--workop-threads", str(workops)]
        if keep_alive:
            args.append("--keep-alive")
        if tls:
            args += ["--tls", self.cert, self.key]
        return Server(*args, *extra)

    def base(self, server, tls):
        return "%s://127.0.0.1:%d" % ("https" if tls else "http", server.port)


@unittest.skipUnless(CURL, "curl missing")
class EngineHttpCurlTest(EngineHttpBase):
    def curl(self, *args):
        p = subprocess.run([CURL, "-sS", "-k", "--http1.1", "--max-time", "30", *args], capture_output=True,
                           timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        return p.stdout.decode()

    def test_keep_alive_on_and_off(self):
        fmt = "%{http_code} %{num_connects} %{content_type} [%{size_download}]\\n"
        for tls in (False, True):
            for keep in (True, False):
                for threads, workops in SHAPES:
                    with self.subTest(tls=tls, keep_alive=keep, threads=threads, workops=workops):
                        server = self.server(tls, keep, threads, workops)
                        try:
                            base = self.base(server, tls)
                            urls = [base + "/a", base + "/bb/c?q=1", base + "/" + "d" * 3000]
                            out = self.curl("-w", fmt, *urls)
                        finally:
                            server.close()
                        lines = re.findall(r"(\S*)(\d{3}) (\d) (\S+) \[(\d+)\]", out)
                        self.assertEqual(len(lines), 3, out)
                        bodies = [body for body, _, _, _, _ in lines]
                        self.assertEqual(bodies, ["/a", "/bb/c", "/" + "d" * 3000])
                        self.assertEqual([code for _, code, _, _, _ in lines], ["200"] * 3)
                        self.assertTrue(all(t.startswith("text/plain") for _, _, _, t, _ in lines), out)
                        # One connection for all three with keep-alive, one each without.
                        self.assertEqual([n for _, _, n, _, _ in lines], ["1", "0", "0"] if keep else ["1"] * 3)
                        self.assertFalse([l for l in server.lines if l.startswith("exception")])

    def test_post_bodies_head_and_chunked_upload(self):
        for tls in (False, True):
            with self.subTest(tls=tls):
                server = self.server(tls, True, 2, 0)
                try:
                    base = self.base(server, tls)
                    body = os.path.join(self.tmp.name, "body")
                    with open(body, "wb") as f:
                        f.write(os.urandom(300000))
                    self.assertEqual(self.curl("--data-binary", "@" + body, base + "/post"), "/post")
                    self.assertEqual(self.curl("-H", "Transfer-Encoding: chunked", "--data-binary", "@" + body,
                                               base + "/chunked"), "/chunked")
                    self.assertEqual(self.curl("-H", "Expect: 100-continue", "--data-binary", "@" + body,
                                               base + "/continue"), "/continue")
                    head = self.curl("-I", base + "/head")
                    self.assertTrue(head.startswith("HTTP/1.1 200"), head)
                    self.assertIn("Content-Length: 5", head)
                finally:
                    server.close()

    def test_slow_head_beside_curl_on_one_thread(self):
        for tls in (False, True):
            with self.subTest(tls=tls):
                server = self.server(tls, True, 1, 0)
                try:
                    s = socket.create_connection(("127.0.0.1", server.port), timeout=20)
                    if tls:
                        s = client_ssl().wrap_socket(s)
                    head = b"GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"
                    for ch in head[:12]:  # half a head, a byte per 100 ms
                        s.sendall(bytes([ch]))
                        time.sleep(0.1)
                    t0 = time.monotonic()
                    base = self.base(server, tls)
                    out = self.curl(*[base + "/fast%d" % i for i in range(20)])
                    self.assertEqual(out, "".join("/fast%d" % i for i in range(20)))
                    self.assertLess(time.monotonic() - t0, 5)
                    s.sendall(head[12:])
                    reply = b""
                    while not reply.endswith(b"/slow"):
                        chunk = s.recv(4096)
                        self.assertTrue(chunk, reply)
                        reply += chunk
                    self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK\r\n"), reply)
                    s.close()
                finally:
                    server.close()


@unittest.skipUnless(WRK, "wrk missing")
class EngineHttpWrkTest(EngineHttpBase):
    def wrk(self, url, *extra):
        p = subprocess.run([WRK, "-t2", "-c32", "-d2s", *extra, url], capture_output=True, text=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        m = re.search(r"(\d+) requests in", p.stdout)
        self.assertTrue(m, p.stdout)
        return int(m.group(1)), p.stdout

    def test_wrk_keep_alive_on_and_off(self):
        for tls in (False, True):
            for keep in (True, False):
                with self.subTest(tls=tls, keep_alive=keep):
                    server = self.server(tls, keep, 4, 0)
                    try:
                        pid = server.proc.pid
                        warm_up(server, tls)
                        fds = fd_count(pid)
                        extra = () if keep else ("-H", "Connection: close")
                        n, out = self.wrk(self.base(server, tls) + "/wrk", *extra)
                        self.assertGreater(n, 100, out)
                        self.assertNotIn("Non-2xx", out)
                        self.assertNotIn("Socket errors", out)
                        # Every connection went away again.
                        deadline = time.monotonic() + 10
                        while fd_count(pid) > fds and time.monotonic() < deadline:
                            time.sleep(0.1)
                        self.assertLessEqual(fd_count(pid), fds)
                    finally:
                        server.close()
                    self.assertFalse([l for l in server.lines if l.startswith("exception")])


class EngineHttpAndWebSocketTest(EngineHttpBase):
    def test_websocket_and_http_on_one_engine(self):
        for tls in (False, True):
            with self.subTest(tls=tls):
                server = self.server(tls, True, 2, 0)
                try:
                    url = "%s://127.0.0.1:%d/" % ("wss" if tls else "ws", server.port)

                    async def ws_client():
                        async with websockets.connect(url, ssl=client_ssl() if tls else None, max_size=None,
                                                      compression=None) as ws:
                            for n in (0, 125, 126, 65536, 1 << 20):
                                data = os.urandom(n)
                                await ws.send(data)
                                self.assertEqual(await ws.recv(), data)

                    async def http_client(i):
                        r, w = await asyncio.open_connection("127.0.0.1", server.port,
                                                             ssl=client_ssl() if tls else None)
                        for j in range(10):
                            w.write(b"GET /h%d-%d HTTP/1.1\r\nHost: x\r\n\r\n" % (i, j))
                            head = await r.readuntil(b"\r\n\r\n")
                            self.assertTrue(head.startswith(b"HTTP/1.1 200 OK"), head)
                            length = int(re.search(rb"Content-Length: (\d+)", head).group(1))
                            self.assertEqual(await r.readexactly(length), b"/h%d-%d" % (i, j))
                        w.close()

                    async def go():
                        await asyncio.gather(*(ws_client() for _ in range(4)), *(http_client(i) for i in range(8)))
                    run(go())
                finally:
                    server.close()
                self.assertEqual(len([l for l in server.lines if l.startswith("connect ")]), 4)
                self.assertEqual(len([l for l in server.lines if l.startswith("disconnect ")]), 4)

    def test_node_ws_on_the_http_server(self):
        node = shutil.which("node")
        modules = os.environ.get("QIR_NODE_MODULES", "")
        if not node or not modules or not os.path.isdir(os.path.join(modules, "ws")):
            self.skipTest("node with the ws package not available")
        for tls in (False, True):
            with self.subTest(tls=tls):
                server = self.server(tls, True, 4, 4, "--protocols", "a,b")
                try:
                    env = dict(os.environ, NODE_PATH=modules, NODE_TLS_REJECT_UNAUTHORIZED="0")
                    url = "%s://127.0.0.1:%d/" % ("wss" if tls else "ws", server.port)
                    p = subprocess.run([node, os.path.join(HERE, "ws_node_client.js"), url], capture_output=True,
                                       text=True, timeout=60, env=env)
                    self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
                    self.assertIn("protocol b", p.stdout)
                    self.assertIn("done", p.stdout)
                finally:
                    server.close()

    def test_connects_and_closes_leave_nothing_behind(self):
        server = self.server(False, True, 2, 0)
        try:
            pid = server.proc.pid
            warm_up(server)
            fds = fd_count(pid)
            requests = [b"", b"GET /x HTTP/1.1\r\nHo", b"GET /y HTTP/1.1\r\n\r\n",
                        b"GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"]
            for i in range(2000):
                s = socket.create_connection(("127.0.0.1", server.port), timeout=20)
                s.sendall(requests[i % len(requests)])
                if i % 3 == 0:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\0\0\0\0\0\0\0")  # a reset
                s.close()
            deadline = time.monotonic() + 20
            while True:
                mark = server.mark()
                server.command("count")
                line = server.wait_for("count ", 10, mark)
                if (line == "count 0" and fd_count(pid) <= fds) or time.monotonic() > deadline:
                    break
                time.sleep(0.2)
            self.assertEqual(line, "count 0")
            self.assertLessEqual(fd_count(pid), fds)
            out = subprocess.run([CURL, "-sS", "http://127.0.0.1:%d/after" % server.port], capture_output=True,
                                 timeout=30).stdout if CURL else b"/after"
            self.assertEqual(out, b"/after")
        finally:
            server.close()
        self.assertFalse([l for l in server.lines if l.startswith("exception")])


if __name__ == "__main__":
    unittest.main()
