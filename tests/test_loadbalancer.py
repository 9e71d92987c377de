"""The load-balancer link with a live balancer: two wsecho servers joined to
the test balancer of lb_balancer.py (python3-websockets), python3-websockets
clients on both, and wsclient choosing its server through the balancer."""

import asyncio
import json
import os
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import websockets

from lb_balancer import Balancer, Loop
from test_wsserver import Server, make_certs
from gwtest import free_port

WSCLIENT = os.environ.get("WSCLIENT_BIN", "")


def request(guid="", channel="", protocol="", include="", exclude="", text=""):
    header = json.dumps({"guid": guid, "channel": channel, "protocol": protocol, "include": include,
                         "exclude": exclude}, separators=(",", ":"))
    return "%03d%s%s" % (len(header), header, text)


def connection(active, guid, channel=""):
    return json.dumps({"method": "qir@lb@client@connection", "active": active, "guid": guid, "ip": "127.0.0.1",
                       "channel": channel, "protocol": ""}, separators=(",", ":"))


def binding(protocol, host, port, ssl):
    return json.dumps({"method": "qir@lb@server@binding", "protocol": protocol, "host": host, "port": port,
                       "ssl": ssl}, separators=(",", ":"))


class Peer:
    """A python3-websockets client on the shared loop; what it receives is
    collected."""

    def __init__(self, loop, server):
        self.loop = loop
        self.got = []
        self.cv = threading.Condition()
        mark = server.mark()
        self.ws = loop.call(self._open(server.port))
        self.guid = server.wait_for("connect ", start=mark).split()[1]
        self.reader = loop.spawn(self._read())

    @staticmethod
    async def _open(port):
        return await websockets.connect("ws://127.0.0.1:%d/" % port, ping_interval=None)

    async def _read(self):
        try:
            async for m in self.ws:
                with self.cv:
                    self.got.append(m)
                    self.cv.notify_all()
        except websockets.exceptions.ConnectionClosed:
            pass

    def send(self, message):
        self.loop.call(self.ws.send(message))

    def wait(self, count, timeout=20):
        with self.cv:
            self.cv.wait_for(lambda: len(self.got) >= count, timeout)
            return list(self.got)

    def settled(self, count):
        """The messages once aCount came and nothing more followed for a while."""
        self.wait(count)
        time.sleep(0.5)
        with self.cv:
            return list(self.got)

    def close(self):
        try:
            self.loop.call(self.ws.close())
        except Exception:
            pass


class LoadBalancerLink(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.loop = Loop()
        cls.lb = Balancer(cls.loop)
        cls.lb.start()
        common = ["--lb", "127.0.0.1:%d" % cls.lb.port, "--lb-restart", "1", "--bind", "127.0.0.1",
                  "--lb-autoregister"]
        cls.a = Server(*common, "--lb-guid", "srvA", "--lb-bind", "wss://a.example", "--lb-bind", "not a url")
        cls.b = Server(*common, "--http", "--lb-guid", "srvB", "--lb-bind", "http://b.example:8080")
        cls.lb.ready_link("srvA")
        cls.lb.ready_link("srvB")

    @classmethod
    def tearDownClass(cls):
        cls.a.close()
        cls.b.close()
        cls.lb.stop()
        cls.loop.close()

    def setUp(self):
        self.peers = []

    def tearDown(self):
        for p in self.peers:
            p.close()
        self.assertEqual(self.lb.errors, [])

    def peer(self, server):
        p = Peer(self.loop, server)
        self.peers.append(p)
        return p

    def wait_announced(self, guid, server_guid):
        """The link of server_guid that holds the connection guid."""
        self.lb.wait(lambda: any(guid in l.connections for l in self.lb.links
                                 if l.guid == server_guid and not l.closed))
        return self.lb.holder(guid)

    def test_announcements_byte_for_byte_and_after_a_balancer_restart(self):
        c = self.peer(self.a)
        self.wait_announced(c.guid, "srvA")
        # Commands run in order: once the write is answered the channel is
        # subscribed.
        c.send('subscribe:x"}{')
        c.send("write:%s:sync" % c.guid)
        self.assertEqual(c.wait(2), ["sync", "written true"])
        before = len(self.lb.links)
        self.lb.stop()
        self.lb.start(self.lb.port)
        try:
            link = self.lb.ready_link("srvA", after=before)
            self.lb.ready_link("srvB", after=before)
            self.assertEqual(link.log, [
                '{"method":"qir@lb@server@data","guid":"srvA"}',
                binding("websocket", "127.0.0.1", self.a.port, False),
                binding("websocket", "a.example", 443, True),
                connection(True, c.guid, 'x"}{'),
                "qir@lb@server@ready",
            ])
            # The channel reached the balancer as valid JSON, with the
            # connection's own Guid.
            self.assertEqual(link.connections[c.guid]["channel"], 'x"}{')
            self.assertIn('"channel":"x\\"}{"', link.log[3])
            self.assertTrue(self.a.wait_for("lb connect"))
        finally:
            self.lb.ready_link("srvA")

    def test_connection_messages_on_connect_and_disconnect(self):
        c = self.peer(self.b)
        link = self.wait_announced(c.guid, "srvB")
        # The WebSocket+HTTP server announces its own binding as "http".
        server_messages = [m for m in link.log if "qir@lb@client@connection" not in m]
        self.assertEqual(server_messages[:4], [
            '{"method":"qir@lb@server@data","guid":"srvB"}',
            binding("http", "127.0.0.1", self.b.port, False),
            binding("http", "b.example", 8080, False),
            "qir@lb@server@ready",
        ])
        c.close()
        self.lb.wait(lambda: c.guid not in link.connections)
        mine = [m for m in link.log if c.guid in m]
        self.assertEqual(mine, [connection(True, c.guid), connection(False, c.guid)])

    def test_broadcast_across_servers_once_each(self):
        c1, c2 = self.peer(self.a), self.peer(self.b)
        self.wait_announced(c1.guid, "srvA")
        self.wait_announced(c2.guid, "srvB")
        c1.send("broadcast:hello all")
        self.assertEqual(c1.settled(1), ["hello all"])
        self.assertEqual(c2.settled(1), ["hello all"])
        # A channel broadcast: the 068 request, only the subscriber gets it.
        c2.send("subscribe:news")
        c2.send("write:%s:subscribed" % c2.guid)
        self.assertEqual(c2.wait(3)[1:], ["subscribed", "written true"])
        c1.send("chbroadcast:news:hi")
        self.assertEqual(c2.settled(4)[3:], ["hi"])
        self.assertEqual(c1.settled(1), ["hello all"])
        link = self.lb.holder(c1.guid)
        self.assertIn('068{"guid":"","channel":"news","protocol":"","include":"","exclude":""}hi', link.log)

    def test_binary_broadcast_from_the_balancer(self):
        c1, c2 = self.peer(self.a), self.peer(self.b)
        self.wait_announced(c1.guid, "srvA")
        self.wait_announced(c2.guid, "srvB")
        self.lb.inject(b"0000000000" + b"\x00\x01pq")
        self.assertEqual(c1.settled(1), [b"\x00\x01pq"])
        self.assertEqual(c2.settled(1), [b"\x00\x01pq"])

    def test_writes_across_servers(self):
        c1, c2 = self.peer(self.a), self.peer(self.b)
        self.wait_announced(c1.guid, "srvA")
        self.wait_announced(c2.guid, "srvB")
        cases = [
            # (message from c1, what c2 receives)
            ("write:%s:hello there" % c2.guid, "hello there"),
            ("binwrite:%s:xyz" % c2.guid, b"xyz"),
            ('write:%s:{"forged":1}' % c2.guid, '{"forged":1}'),
        ]
        for i, (message, received) in enumerate(cases):
            with self.subTest(message):
                c1.send(message)
                self.assertEqual(c1.wait(i + 1)[i], "written true")
                self.assertEqual(c2.wait(i + 1)[i], received)
        self.assertEqual(len(c1.settled(len(cases))), len(cases))
        self.assertEqual(len(c2.settled(len(cases))), len(cases))

    def test_requests_byte_for_byte(self):
        c = self.peer(self.a)
        link = self.wait_announced(c.guid, "srvA")
        cases = [
            ("write:g1:hello", '066{"guid":"g1","channel":"","protocol":"","include":"","exclude":""}hello'),
            ("binwrite:ab:xyz", b"0000000002abxyz"),
        ]
        for i, (message, raw) in enumerate(cases):
            with self.subTest(message):
                c.send(message)
                # Nobody holds the Guid: the balancer drops it, the sender
                # hears that the link took it.
                self.assertEqual(c.wait(i + 1)[i], "written true")
                self.lb.wait(lambda: raw in link.log)

    def test_write_to_a_local_connection_stays_local(self):
        c1, c2 = self.peer(self.a), self.peer(self.a)
        link = self.wait_announced(c2.guid, "srvA")
        n = len(link.log)
        c1.send("write:%s:next door" % c2.guid)
        self.assertEqual(c1.wait(1), ["written true"])
        self.assertEqual(c2.wait(1), ["next door"])
        time.sleep(0.3)
        # Connections of other tests may still come and go; no request went.
        self.assertEqual([m for m in link.log[n:] if "qir@lb@client@connection" not in m], [])


class TLSBindings(unittest.TestCase):
    def test_a_tls_server_announces_its_bindings_with_tls(self):
        with tempfile.TemporaryDirectory() as folder:
            cert, key = make_certs(folder)
            loop = Loop()
            lb = Balancer(loop)
            lb.start()
            s = Server("--tls", cert, key, "--bind", "127.0.0.1", "--lb", "127.0.0.1:%d" % lb.port,
                       "--lb-autoregister", "--lb-guid", "tls", "--lb-bind", "ws://plain.example")
            try:
                link = lb.ready_link("tls")
                self.assertEqual(link.log[1:3], [binding("websocket", "127.0.0.1", s.port, True),
                                                 binding("websocket", "plain.example", 80, False)])
            finally:
                s.close()
                lb.stop()
                loop.close()


class WithoutBalancer(unittest.TestCase):
    def test_sends_stay_local(self):
        s = Server("--lb", "127.0.0.1:%d" % free_port(), "--bind", "127.0.0.1")
        loop = Loop()
        try:
            c = Peer(loop, s)
            cases = [
                ("write:nobody:x", ["written false"]),
                ("binwrite:nobody:x", ["written false"]),
                ("write:%s:self" % c.guid, ["self", "written true"]),
                ("broadcast:to all", ["to all"]),
            ]
            count = 0
            for message, want in cases:
                with self.subTest(message):
                    c.send(message)
                    count += len(want)
                    self.assertEqual(c.wait(count)[count - len(want):], want)
            c.close()
        finally:
            s.close()
            loop.close()


class ClientChoosesItsServer(unittest.TestCase):
    def run_client(self, *args):
        p = subprocess.run([WSCLIENT, *args], input="through\n", capture_output=True, text=True, timeout=60)
        return p.returncode, p.stdout.splitlines()

    def test_from_the_binding_then_from_servers(self):
        loop = Loop()
        lb = Balancer(loop)
        lb.start()
        a = Server("--lb", "127.0.0.1:%d" % lb.port, "--bind", "127.0.0.1", "--lb-autoregister", "--lb-guid", "srvA")
        b = Server("--bind", "127.0.0.1")
        try:
            lb.ready_link("srvA")
            # The URL's own server does not exist: the balancer's binding is used.
            rc, out = self.run_client("ws://127.0.0.1:%d/" % free_port(), "--lb", "127.0.0.1:%d" % lb.port)
            self.assertEqual(rc, 0, out)
            self.assertIn("text through", out)
            self.assertEqual(lb.asked, ["/qir@lb@client@get@binding"])
            a.wait_for("connect ")
            # A balancer that does not answer: one of the listed servers.
            lb.stop()
            rc, out = self.run_client("ws://127.0.0.1:%d/" % free_port(), "--lb", "127.0.0.1:%d" % lb.port,
                                      "--lb-server", "ws://127.0.0.1:%d" % b.port)
            self.assertEqual(rc, 0, out)
            self.assertIn("text through", out)
            b.wait_for("connect ")
        finally:
            a.close()
            b.close()
            loop.close()


if __name__ == "__main__":
    unittest.main()
