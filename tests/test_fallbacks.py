"""Fallback transports, session ids, server groups and Socket.IO of the
server components against real peers: curl, python3-websockets, headless
Chromium and npm socket.io-client 4 (the last two skip when absent).

The server is tools/wsecho, as the WebSocket server and (--http) as the
WebSocket+HTTP server."""

import asyncio
import base64
import http.client
import json
import os
import re
import shutil
import socket
import subprocess
import threading
import time
import unittest

import websockets
import websockets.exceptions

import test_wsserver
from chromium import CHROMIUM, Chromium, DevTools

WSECHO = test_wsserver.WSECHO
HERE = os.path.dirname(os.path.abspath(__file__))
CURL = shutil.which("curl")
POLICY = (b'<cross-domain-policy><allow-access-from domain="*" to-ports="*" /></cross-domain-policy>'
          b"\x00\r\n")
KINDS = {"ws": (), "http": ("--http",)}


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 60))


def curl(*args, timeout=30):
    p = subprocess.run([CURL, "-s", "--max-time", "20", *args], capture_output=True, timeout=timeout)
    return p


def raw_exchange(port, data, timeout=10):
    """Sends data on a plain socket and answers what arrives until the server closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        out = b""
        while True:
            try:
                chunk = s.recv(65536)
            except (ConnectionResetError, socket.timeout):
                break
            if not chunk:
                break
            out += chunk
        return out


class EventStream:
    """curl -N holding an event stream open; its "data:" values and retry
    lines are collected as they arrive."""

    def __init__(self, port, path="/events"):
        self.proc = subprocess.Popen([CURL, "-s", "-N", "-H", "Accept: text/event-stream",
                                      "http://127.0.0.1:%d%s" % (port, path)], stdout=subprocess.PIPE)
        self.lines = []
        self.cv = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.decode().rstrip("\r\n")
            if line:
                with self.cv:
                    self.lines.append(line)
                    self.cv.notify_all()

    def wait_lines(self, n, timeout=15):
        deadline = time.monotonic() + timeout
        with self.cv:
            while len(self.lines) < n:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("only %r" % self.lines)
                self.cv.wait(left)
            return list(self.lines)

    def close(self):
        self.proc.kill()
        self.proc.wait()
        self.reader.join(10)
        self.proc.stdout.close()


@unittest.skipUnless(WSECHO and CURL, "wsecho or curl missing")
class SessionRequest(unittest.TestCase):
    """GET /qir/req/auth/session/USER/PASSWORD issues an id for one upgrade."""

    def each_server(self, body):
        for kind, args in KINDS.items():
            with self.subTest(server=kind):
                server = test_wsserver.Server(*args, "--auth", "ann=pa:ss:w0rd")
                try:
                    body(server)
                finally:
                    server.close()

    def session_id(self, server, user="ann", password="pa:ss:w0rd"):
        p = curl("-i", "http://127.0.0.1:%d/qir/req/auth/session/%s/%s" % (server.port, user, password))
        return p.stdout

    def test_answer_is_three_crlf_lines(self):
        def body(server):
            reply = self.session_id(server)
            head, _, text = reply.partition(b"\r\n\r\n")
            self.assertTrue(head.startswith(b"HTTP/1.1 200"), reply)
            self.assertIn(b"Content-Type: text/plain", head)
            self.assertRegex(text, rb"^[0-9A-F]{32}\r\n\r\n\r\n$")
            # The password with its ":" is the one that authenticates.
            for wrong in ("pa", "pa:ss", "pa%3Ass%3Aw0rd"):
                reply = self.session_id(server, password=wrong)
                self.assertTrue(reply.startswith(b"HTTP/1.1 404 Not Found"), (wrong, reply))
            self.assertTrue(self.session_id(server, user="bob").startswith(b"HTTP/1.1 404"))
            # No password part: an empty password, refused.
            p = curl("-i", "http://127.0.0.1:%d/qir/req/auth/session/ann" % server.port)
            self.assertTrue(p.stdout.startswith(b"HTTP/1.1 404 Not Found"), p.stdout)
        self.each_server(body)

    def test_id_upgrades_once(self):
        def body(server):
            sid = self.session_id(server).split(b"\r\n\r\n", 1)[1].split(b"\r\n")[0].decode()
            url = "ws://127.0.0.1:%d/qir/auth/session/%s" % (server.port, sid)

            async def go():
                mark = server.mark()
                async with websockets.connect(url) as ws:
                    await ws.send("first")
                    self.assertEqual(await ws.recv(), "first")
                # The stored password keeps its ":".
                self.assertRegex(server.wait_for("user ", start=mark), r"^user [0-9A-F]{32} ann pa:ss:w0rd$")
                with self.assertRaises((websockets.exceptions.InvalidHandshake, ConnectionError, EOFError,
                                        websockets.exceptions.ConnectionClosed)):
                    async with websockets.connect(url, open_timeout=10) as ws:
                        await ws.send("again")
                        await asyncio.wait_for(ws.recv(), 5)
            run(go())
        self.each_server(body)

    def test_racing_upgrades_give_one_connection(self):
        def body(server):
            for _ in range(5):
                sid = self.session_id(server).split(b"\r\n\r\n", 1)[1].split(b"\r\n")[0].decode()
                url = "ws://127.0.0.1:%d/qir/auth/session/%s" % (server.port, sid)

                async def one(i):
                    try:
                        async with websockets.connect(url, open_timeout=10) as ws:
                            await ws.send("race%d" % i)
                            return await asyncio.wait_for(ws.recv(), 5) == "race%d" % i
                    except Exception:
                        return False

                async def go():
                    return await asyncio.gather(*(one(i) for i in range(4)))
                self.assertEqual(sum(run(go())), 1)
        self.each_server(body)


@unittest.skipUnless(WSECHO and CURL, "wsecho or curl missing")
class FlashPolicy(unittest.TestCase):
    def test_policy_bytes(self):
        for kind, args in KINDS.items():
            with self.subTest(server=kind):
                server = test_wsserver.Server(*args, "--flash")
                try:
                    p = subprocess.run([CURL, "-s", "--max-time", "3", "telnet://127.0.0.1:%d" % server.port],
                                       input=b"<policy-file-request/>\x00", capture_output=True, timeout=30)
                    self.assertEqual(p.stdout[:len(POLICY)], POLICY)
                    self.assertEqual(raw_exchange(server.port, b"<policy-file-request/>\x00", 3)[:len(POLICY)],
                                     POLICY)
                finally:
                    server.close()

    def test_off_without_the_option(self):
        server = test_wsserver.Server("--http")
        try:
            self.assertNotIn(b"cross-domain", raw_exchange(server.port, b"<policy-file-request/>\x00", 3))
        finally:
            server.close()


@unittest.skipUnless(WSECHO and CURL, "wsecho or curl missing")
class EventStreamAndXHR(unittest.TestCase):
    # The engine serves a post from what it gathered with the head, so it
    # runs these too.
    SERVERS = dict(KINDS, engine=("--http", "--io", "iocp"))

    def each_server(self, body, *extra):
        for kind, args in self.SERVERS.items():
            with self.subTest(server=kind):
                server = test_wsserver.Server(*args, *extra)
                try:
                    body(server)
                finally:
                    server.close()

    def post(self, server, guid, data, *args):
        return curl("-i", "--data-binary", data, *args, "http://127.0.0.1:%d/qir/xhr/%s" % (server.port, guid))

    def test_stream_greeting_and_xhr_echo(self):
        def body(server):
            es = EventStream(server.port)
            try:
                lines = es.wait_lines(2)
                self.assertEqual(lines[0], "retry: 3000")
                self.assertRegex(lines[1], r"^data: [0-9A-F]{32}$")
                guid = lines[1][6:]
                server.wait_for("connect " + guid)
                p = self.post(server, guid, "hello")
                self.assertTrue(p.stdout.startswith(b"HTTP/1.1 200"), p.stdout)
                self.assertIn(b"Content-Type: text/html", p.stdout)
                # The connection id came once: the echo is the next line.
                self.assertEqual(es.wait_lines(3)[2], "data: hello")
                # Content-Length 0: an empty text message, echoed as such.
                p = curl("-i", "-X", "POST", "-H", "Content-Length: 0",
                         "http://127.0.0.1:%d/qir/xhr/%s" % (server.port, guid))
                self.assertTrue(p.stdout.startswith(b"HTTP/1.1 200"), p.stdout)
                self.assertEqual(es.wait_lines(4)[3], "data: ")
                mark = server.mark()
                self.post(server, guid, "say:via xhr")
                server.wait_for("said via xhr", start=mark)
            finally:
                es.close()
        self.each_server(body, "--sse")

    def test_retry_counts_seconds(self):
        server = test_wsserver.Server("--sse", "5")
        try:
            es = EventStream(server.port)
            try:
                self.assertEqual(es.wait_lines(1)[0], "retry: 5000")
            finally:
                es.close()
        finally:
            server.close()

    def test_xhr_to_a_websocket_guid_is_ignored(self):
        def body(server):
            async def go():
                mark = server.mark()
                async with websockets.connect("ws://127.0.0.1:%d/" % server.port) as ws:
                    guid = server.wait_for("connect ", start=mark).split()[1]
                    mark = server.mark()
                    p = self.post(server, guid, "say:injected")
                    self.assertFalse(p.stdout.startswith(b"HTTP/1.1 200"), p.stdout)
                    p = self.post(server, "0" * 32, "say:injected")
                    self.assertFalse(p.stdout.startswith(b"HTTP/1.1 200"), p.stdout)
                    with self.assertRaises(asyncio.TimeoutError):
                        await asyncio.wait_for(ws.recv(), 1)
                    await ws.send("say:still here")
                    server.wait_for("said still here", start=mark)
                    self.assertNotIn("said injected", server.lines[mark:])
            run(go())
        self.each_server(body, "--sse")

    def test_oversized_bodies_are_refused(self):
        def body(server):
            es = EventStream(server.port)
            try:
                guid = es.wait_lines(2)[1][6:]
                for path in ("/qir/xhr/" + guid, "/qir/protocol/chat/x"):
                    for length in (17 * 1024 * 1024, 2 ** 62):
                        head = ("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n"
                                % (path, length)).encode()
                        reply = raw_exchange(server.port, head + b"x" * 100)
                        self.assertTrue(reply.startswith(b"HTTP/1.1 413"), (path, length, reply))
                # A body just within the limit still arrives.
                big = b"y" * (1024 * 1024)
                reply = raw_exchange(server.port, ("POST /qir/xhr/%s HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                   "Content-Length: %d\r\n\r\n" % (guid, len(big))).encode() + big,
                                     timeout=30)
                self.assertTrue(reply.startswith(b"HTTP/1.1 200"), reply[:100])
                self.assertTrue(es.wait_lines(3, timeout=30)[2] == "data: " + "y" * len(big), "the big body")
                # A protocol post with a body in bounds is answered.
                p = curl("-i", "--data-binary", "ping", "http://127.0.0.1:%d/qir/protocol/chat/x/y" % server.port)
                self.assertTrue(p.stdout.startswith(b"HTTP/1.1 200"), p.stdout)
            finally:
                es.close()
        self.each_server(body, "--sse", "--protocols", "chat")

    def test_a_body_that_stops_short_is_not_delivered(self):
        server = test_wsserver.Server("--sse")
        try:
            es = EventStream(server.port)
            try:
                guid = es.wait_lines(2)[1][6:]
                mark = server.mark()
                head = ("POST /qir/xhr/%s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n" % guid).encode()
                with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
                    s.sendall(head + b"say:short")
                    s.shutdown(socket.SHUT_WR)
                    self.assertEqual(s.recv(100), b"")
                self.post(server, guid, "say:after")
                server.wait_for("said after", start=mark)
                self.assertNotIn("said short", server.lines[mark:])
            finally:
                es.close()
        finally:
            server.close()


@unittest.skipUnless(WSECHO, "wsecho missing")
class Groups(unittest.TestCase):
    def setUp(self):
        self.server = test_wsserver.Server()

    def tearDown(self):
        self.server.close()

    async def member(self, *groups):
        mark = self.server.mark()
        ws = await websockets.connect("ws://127.0.0.1:%d/" % self.server.port)
        guid = self.server.wait_for("connect ", start=mark).split()[1]
        for g in groups:
            await self.join(ws, guid, g)
        return ws, guid

    async def join(self, ws, guid, group):
        mark = self.server.mark()
        await ws.send("join:" + group)
        return self.server.wait_for("joined %s %s" % (guid, group), start=mark)

    async def silent(self, ws, timeout=0.5):
        try:
            msg = await asyncio.wait_for(ws.recv(), timeout)
        except asyncio.TimeoutError:
            return True
        self.fail("unexpected %r" % msg)

    def test_masks(self):
        async def go():
            names = ["room1", "room2", "r0om1", "lobby"]
            members = {n: (await self.member(n))[0] for n in names}
            sender = members["lobby"]
            for mask, reached in (("room*", {"room1", "room2"}), ("r?om1", {"room1", "r0om1"}),
                                  ("ROOM2", {"room2"}), ("nothing", set())):
                await sender.send("group:%s:to %s" % (mask, mask))
                for n, ws in members.items():
                    if n in reached:
                        self.assertEqual(await asyncio.wait_for(ws.recv(), 10), "to " + mask)
                for n, ws in members.items():
                    if n not in reached:
                        await self.silent(ws, 0.3)
            for ws in members.values():
                await ws.close()
        run(go())

    def test_joined_twice_counts_once(self):
        async def go():
            ws, guid = await self.member("room1")
            self.assertEqual(await self.join(ws, guid, "room1"), "joined %s room1 again" % guid)
            await ws.send("group:room1:once")
            self.assertEqual(await asyncio.wait_for(ws.recv(), 10), "once")
            await self.silent(ws)
            await ws.close()
        run(go())

    def test_closing_member_leaves_every_group(self):
        async def go():
            ws, guid = await self.member("g1", "g2", "g3")
            other, _ = await self.member("g2")
            mark = self.server.mark()
            await ws.close()
            self.server.wait_for("disconnect " + guid, start=mark)
            removed = sorted(l for l in self.server.lines[mark:] if l.startswith("removed " + guid))
            self.assertEqual(removed, ["removed %s g1" % guid, "removed %s g2" % guid, "removed %s g3" % guid])
            await other.send("group:g*:after")
            self.assertEqual(await asyncio.wait_for(other.recv(), 10), "after")
            await other.close()
        run(go())

    def test_leave_command(self):
        async def go():
            ws, guid = await self.member("a", "b")
            mark = self.server.mark()
            await ws.send("leave")
            self.server.wait_for("left " + guid, start=mark)
            self.assertEqual(len([l for l in self.server.lines[mark:] if l.startswith("removed " + guid)]), 2)
            await ws.send("group:*:nobody")
            await self.silent(ws)
            await ws.close()
        run(go())

    def test_dead_member_does_not_stop_the_others(self):
        async def go():
            first, _ = await self.member("room")
            # A member whose socket is reset without a close frame.
            mark = self.server.mark()
            raw = test_wsserver.RawClient(self.server.port)
            dead = self.server.wait_for("connect ", start=mark).split()[1]
            mark = self.server.mark()
            raw.send_frame(1, b"join:room")
            self.server.wait_for("joined %s room" % dead, start=mark)
            last, _ = await self.member("room")
            raw.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            raw.sock.close()
            for i in range(3):
                await first.send("group:room:hello %d" % i)
                self.assertEqual(await asyncio.wait_for(first.recv(), 10), "hello %d" % i)
                self.assertEqual(await asyncio.wait_for(last.recv(), 10), "hello %d" % i)
            await first.close()
            await last.close()
        run(go())


def node_modules(package):
    """npm modules under the build folder with package installed on first
    use; None when node or npm is missing or the install fails."""
    modules = os.environ.get("QIR_NODE_MODULES", "")
    node, npm = shutil.which("node"), shutil.which("npm")
    if not modules or not node or not npm:
        return None
    name = package.rsplit("@", 1)[0]
    if not os.path.isdir(os.path.join(modules, name)):
        subprocess.run([npm, "install", "--silent", "--no-audit", "--no-fund", "--prefix",
                        os.path.dirname(modules), package], capture_output=True, timeout=300)
    return modules if os.path.isdir(os.path.join(modules, name)) else None


@unittest.skipUnless(WSECHO, "wsecho missing")
class SocketIO(unittest.TestCase):
    def test_socketio_client_websocket(self):
        modules = node_modules("socket.io-client@4")
        if not modules:
            self.skipTest("npm socket.io-client not available")
        for kind, args in KINDS.items():
            with self.subTest(server=kind):
                server = test_wsserver.Server(*args, "--socketio", "--ping-interval", "1000",
                                              "--ping-timeout", "1000")
                try:
                    env = dict(os.environ, NODE_PATH=modules)
                    p = subprocess.run([shutil.which("node"), os.path.join(HERE, "socketio_node_client.js"),
                                        "http://127.0.0.1:%d" % server.port, "3500"],
                                       capture_output=True, text=True, timeout=60, env=env)
                    self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
                    self.assertRegex(p.stdout, r"connect [0-9A-F]{20}\n")
                    self.assertIn('chat ["hello",{"n":42}]', p.stdout)
                    m = re.search(r"connected after 3500 pings (\d+)", p.stdout)
                    self.assertTrue(m, p.stdout)
                    self.assertGreaterEqual(int(m.group(1)), 2)
                    server.wait_for('event 42 ["chat","hello",{"n":42}]')
                finally:
                    server.close()

    def test_raw_websocket_packets(self):
        server = test_wsserver.Server("--socketio", "--ping-interval", "25000", "--ping-timeout", "5000")
        try:
            async def go():
                async with websockets.connect("ws://127.0.0.1:%d/socket.io/?EIO=4&transport=websocket"
                                              % server.port) as ws:
                    opened = await ws.recv()
                    self.assertEqual(opened[0], "0")
                    self.assertEqual(json.loads(opened[1:])["upgrades"], [])
                    self.assertEqual(json.loads(opened[1:])["pingInterval"], 25000)
                    for sent, answer in (("2probe", "3probe"), ("2", "3")):
                        await ws.send(sent)
                        self.assertEqual(await ws.recv(), answer)
                    await ws.send("40")
                    sid = json.loads((await ws.recv())[2:])["sid"]
                    self.assertRegex(sid, r"^[0-9A-F]{20}$")
                    await ws.send('42/chat,["x",1]')
                    self.assertEqual(await ws.recv(), '42/chat,["x",1]')
            run(go())
        finally:
            server.close()

    @unittest.skipUnless(CURL, "curl missing")
    def test_polling_handshake_with_curl(self):
        # A sid lives for ping interval plus time-out after its last use: long
        # enough for the polls below to reach it on a loaded machine.
        server = test_wsserver.Server("--http", "--socketio", "--ping-interval", "3000", "--ping-timeout", "3000")
        try:
            base = "http://127.0.0.1:%d/socket.io/?EIO=4&transport=polling" % server.port
            p = curl("-i", base)
            head, _, text = p.stdout.partition(b"\r\n\r\n")
            self.assertTrue(head.startswith(b"HTTP/1.1 200"), p.stdout)
            self.assertIn(b"text/plain; charset=UTF-8", head)
            m = re.fullmatch(rb"(\d+):0(\{.*\})2:40", text)
            self.assertTrue(m, text)
            self.assertEqual(int(m.group(1)), len(m.group(2)) + 1)
            j = json.loads(m.group(2))
            self.assertEqual(j["upgrades"], ["websocket"])
            self.assertEqual((j["pingInterval"], j["pingTimeout"]), (3000, 3000))
            self.assertEqual(curl(base + "&sid=" + j["sid"]).stdout, b"1:6")
            # An unknown sid gets a whole error answer, as Engine.IO servers give it.
            p = curl("-i", base + "&sid=UNKNOWN")
            self.assertEqual(p.returncode, 0, p)
            head, _, text = p.stdout.partition(b"\r\n\r\n")
            self.assertTrue(head.startswith(b"HTTP/1.1 400"), p.stdout)
            self.assertIn(b"Content-Length: %d" % len(text), head)
            self.assertEqual(json.loads(text), {"code": 1, "message": "Session ID unknown"})
            self.assertEqual(curl(base + "&sid=" + j["sid"]).stdout, b"1:6")
            # Unused for ping interval plus time-out: the sid is gone.
            time.sleep(6.5)
            self.assertNotEqual(curl(base + "&sid=" + j["sid"]).stdout, b"1:6")
        finally:
            server.close()


    def test_a_handshake_flood_from_one_address_holds_its_share(self):
        server = test_wsserver.Server("--http", "--socketio", "--ping-interval", "60000", "--ping-timeout", "60000")
        try:
            target = "/socket.io/?EIO=4&transport=polling"

            def handshake(conn):
                conn.request("GET", target)
                r = conn.getresponse()
                body = r.read()
                self.assertEqual(r.status, 200, body)
                return json.loads(re.fullmatch(rb"\d+:0(\{.*\})2:40", body).group(1))["sid"]

            def poll(sid, source):
                conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=20, source_address=(source, 0))
                try:
                    conn.request("GET", target + "&sid=" + sid)
                    r = conn.getresponse()
                    return r.status, r.read()
                except (http.client.HTTPException, ConnectionError):
                    return 0, b""
                finally:
                    conn.close()

            sids = []
            conn = None
            for _ in range(600):
                if conn is None:
                    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=20,
                                                      source_address=("127.0.0.1", 0))
                try:
                    sids.append(handshake(conn))
                except (http.client.HTTPException, ConnectionError):
                    conn.close()
                    conn = None
            if conn:
                conn.close()
            self.assertGreater(len(sids), 500)
            # Another client is answered at once, and its sid works.
            other = http.client.HTTPConnection("127.0.0.1", server.port, timeout=20, source_address=("127.0.0.2", 0))
            try:
                sid = handshake(other)
            finally:
                other.close()
            self.assertEqual(poll(sid, "127.0.0.2"), (200, b"1:6"))
            # The flood kept only its newest share: its first sids are gone.
            self.assertEqual(poll(sids[-1], "127.0.0.1"), (200, b"1:6"))
            self.assertNotEqual(poll(sids[0], "127.0.0.1")[1], b"1:6")
        finally:
            server.close()


@unittest.skipUnless(WSECHO and CHROMIUM, "wsecho or chromium missing")
class BrowserEventSource(unittest.TestCase):
    def test_eventsource_and_fetch(self):
        for kind, args in KINDS.items():
            with self.subTest(server=kind):
                server = test_wsserver.Server(*args, "--sse")
                try:
                    origin = "http://127.0.0.1:%d" % server.port

                    async def drive(url):
                        async with websockets.connect(url, max_size=None) as ws:
                            page = DevTools(ws)
                            await page.call("Page.enable")
                            await page.call("Page.navigate", url=origin + "/qirWebSockets.js")
                            self.assertTrue(await page.wait_for("location.href.endsWith('qirWebSockets.js')"))
                            await page.eval("window.got = []; window.es = new EventSource('/events');"
                                            "es.onmessage = e => got.push(e.data); 1")
                            self.assertTrue(await page.wait_for("got.length >= 1"))
                            guid = await page.eval("got[0]")
                            self.assertRegex(guid, r"^[0-9A-F]{32}$")
                            status = await page.eval("fetch('/qir/xhr/' + got[0], {method: 'POST', "
                                                     "body: 'from the browser'}).then(r => r.status)")
                            self.assertEqual(status, 200)
                            self.assertTrue(await page.wait_for("got.includes('from the browser')"))
                            # Lines of a message stay one message, in the browser's own parser.
                            await page.eval("fetch('/qir/xhr/' + got[0], {method: 'POST', "
                                            "body: 'line1\\nline2\\r\\nline3'}).then(r => r.status)")
                            self.assertTrue(await page.wait_for("got.includes('line1\\nline2\\nline3')"))
                            self.assertEqual(await page.eval("got.filter(d => d === got[0]).length"), 1)
                            mark = server.mark()
                            await page.eval("fetch('/qir/xhr/' + got[0], {method: 'POST', body: 'say:browser'})"
                                            ".then(r => r.status)")
                            server.wait_for("said browser", start=mark)
                            await page.eval("es.close(); 1")

                    with Chromium() as browser:
                        asyncio.run(asyncio.wait_for(drive(browser.page_socket()), 90))
                finally:
                    server.close()


def event_stream_events(data):
    """The messages an EventSource dispatches for these bytes, by the HTML
    standard's rules for interpreting an event stream (message events only)."""
    text = data.decode("utf-8", "replace")
    if text.startswith("\ufeff"):
        text = text[1:]
    events, buf = [], ""
    lines = re.split(r"\r\n|\r|\n", text)
    # The last piece is an incomplete line: not interpreted.
    for line in lines[:-1]:
        if line == "":
            if buf:
                events.append(buf[:-1] if buf.endswith("\n") else buf)
            buf = ""
            continue
        if line.startswith(":"):
            continue
        field, colon, value = line.partition(":")
        if colon and value.startswith(" "):
            value = value[1:]
        if field == "data":
            buf += value + "\n"
    return events


@unittest.skipUnless(WSECHO and CURL, "wsecho or curl missing")
class EventStreamMessages(unittest.TestCase):
    """What a browser's EventSource makes of our stream: the connection id
    once, then every posted message whole, line breaks of any kind kept as
    LF."""

    MESSAGES = [b"line1\nline2", b"a\r\nb\rc", b"trailing\n", b"\n\nlead", b"data: raw field", b"plain"]

    def test_lines_of_a_message(self):
        for kind, args in KINDS.items():
            with self.subTest(server=kind):
                server = test_wsserver.Server(*args, "--sse")
                try:
                    with socket.create_connection(("127.0.0.1", server.port), timeout=15) as s:
                        s.sendall(b"GET /events HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n\r\n")
                        data = b""
                        while not re.search(rb"data: ([0-9A-F]{32})\r\n\r\n", data):
                            data += s.recv(4096)
                        guid = re.search(rb"data: ([0-9A-F]{32})", data).group(1).decode()
                        for m in self.MESSAGES:
                            p = subprocess.run([CURL, "-s", "--max-time", "20", "--data-binary", "@-",
                                                "http://127.0.0.1:%d/qir/xhr/%s" % (server.port, guid)],
                                               input=m, capture_output=True, timeout=30)
                            self.assertEqual(p.returncode, 0)
                        want = [guid, "line1\nline2", "a\nb\nc", "trailing\n", "\n\nlead", "raw field", "plain"]
                        while len(event_stream_events(data.partition(b"\r\n\r\n")[2])) < len(want):
                            chunk = s.recv(4096)
                            self.assertTrue(chunk, data)
                            data += chunk
                        self.assertEqual(event_stream_events(data.partition(b"\r\n\r\n")[2]), want)
                finally:
                    server.close()


@unittest.skipUnless(WSECHO and CURL, "wsecho or curl missing")
class FallbackAuthentication(unittest.TestCase):
    """With authentication on, the event stream and a raw protocol connection
    pass the same check as a WebSocket upgrade: without and with wrong
    credentials nothing connects, with right ones the user is known."""

    GOOD, BAD = "ann:s3cret", "ann:wrong"

    def basic(self, creds):
        return "Authorization: Basic %s\r\n" % base64.b64encode(creds.encode()).decode() if creds else ""

    def websocket(self, server, creds):
        try:
            raw = test_wsserver.RawClient(server.port, extra=self.basic(creds))
        except (ConnectionError, OSError):
            return False
        raw.close()
        return " 101 " in raw.reply.split("\r\n")[0]

    def event_stream(self, server, creds):
        head = raw_exchange_until(server.port, ("GET /events HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n%s"
                                               "\r\n" % self.basic(creds)).encode(), rb"data: [0-9A-F]{32}\r\n")
        if head.startswith(b"HTTP/1.1 401"):
            self.assertIn(b"Content-Length: 0", head)
            return False
        return head.startswith(b"HTTP/1.1 200")

    def raw_protocol(self, server, creds):
        out = raw_exchange_until(server.port, ("HELLO\r\n%s\r\n" % self.basic(creds)).encode(), b"HELLO")
        return out.startswith(b"HELLO")

    def test_every_transport(self):
        for kind, args in KINDS.items():
            server = test_wsserver.Server(*args, "--auth", "ann=s3cret", "--sse", "--accept-unknown")
            try:
                for name, attempt in (("websocket", self.websocket), ("event stream", self.event_stream),
                                      ("raw protocol", self.raw_protocol)):
                    for creds in (None, self.BAD, self.GOOD):
                        with self.subTest(server=kind, transport=name, credentials=creds):
                            mark = server.mark()
                            self.assertEqual(attempt(server, creds), creds == self.GOOD)
                            if creds == self.GOOD:
                                line = server.wait_for("user ", start=mark)
                                self.assertTrue(line.endswith(" ann s3cret"), line)
                                # Only this attempt connected since the mark.
                                self.assertEqual(sum(1 for l in server.lines[mark:] if l.startswith("connect ")), 1)
            finally:
                server.close()


def raw_exchange_until(port, data, pattern, timeout=10):
    """Sends data and collects the answer until pattern is in it or the
    server closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        out = b""
        while not re.search(pattern, out):
            try:
                chunk = s.recv(65536)
            except (ConnectionResetError, socket.timeout):
                break
            if not chunk:
                break
            out += chunk
        return out


if __name__ == "__main__":
    unittest.main()
