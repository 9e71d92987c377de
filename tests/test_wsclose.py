"""The closing handshake a server starts, driven by python3-wsproto on a raw
socket against tools/wsecho (plain and --http, each with threads per
connection and on the I/O engine): the server's close frame is followed by
the TCP close only after our answering close, or after a bounded wait when
we never answer; what we send between the two is not answered."""

import os
import socket
import time
import unittest

from wsproto import ConnectionType, WSConnection
from wsproto.events import AcceptConnection, CloseConnection, Message, Request, TextMessage

from test_wsserver import WSECHO, Server

SERVERS = ((), ("--http",), ("--io", "iocp"), ("--http", "--io", "iocp"))


class Peer:
    """A wsproto client on a plain socket."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=20)
        self.ws = WSConnection(ConnectionType.CLIENT)
        self.eof = False
        self.sock.sendall(self.ws.send(Request(host="127.0.0.1:%d" % port, target="/")))
        events = self.until(lambda e: isinstance(e, AcceptConnection))
        assert isinstance(events[-1], AcceptConnection), events

    def send(self, event):
        self.sock.sendall(self.ws.send(event))

    def until(self, done, timeout=20):
        """Events until one satisfies done (or the peer closes TCP)."""
        events = []
        self.sock.settimeout(timeout)
        while not self.eof:
            data = self.sock.recv(65536)
            if not data:
                self.eof = True
                self.ws.receive_data(None)
            else:
                self.ws.receive_data(data)
            for e in self.ws.events():
                events.append(e)
                if done(e):
                    return events
        return events

    def closed_within(self, seconds):
        """True when the server closes TCP within that many seconds (what it
        sends meanwhile is returned through events)."""
        self.events = []
        deadline = time.monotonic() + seconds
        while not self.eof:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            try:
                self.events += self.until(lambda e: False, left)
            except socket.timeout:
                return False
            except ConnectionResetError:
                self.eof = True
        return True

    def close(self):
        self.sock.close()


@unittest.skipUnless(WSECHO, "WSECHO_BIN not set")
class ServerCloseWaitsForAnswerTest(unittest.TestCase):
    def server(self, args):
        s = Server(*args)
        self.addCleanup(s.close)
        return s

    def server_closes(self, server, *after):
        """A connection whose server has sent its close frame (4000); the
        messages `after` follow our request for it at once, and nothing is
        answered to them."""
        p = Peer(server.port)
        self.addCleanup(p.close)
        for text in ("close:4000",) + after:
            p.send(Message(data=text))
        events = p.until(lambda e: isinstance(e, CloseConnection))
        self.assertIsInstance(events[-1], CloseConnection, events)
        self.assertEqual(events[-1].code, 4000)
        self.assertEqual([e for e in events if isinstance(e, TextMessage)], [])
        return p, events[-1]

    def test_tcp_closes_after_our_answer(self):
        for args in SERVERS:
            with self.subTest(args=args):
                server = self.server(args)
                mark = server.mark()
                p, close = self.server_closes(server, "late", "say:late")
                # Unanswered, the socket stays open.
                self.assertFalse(p.closed_within(1.0), "closed before our close frame")
                p.send(close.response())
                self.assertTrue(p.closed_within(20), "still open after our close frame")
                self.assertEqual([e for e in p.events if isinstance(e, TextMessage)], [])
                server.wait_for("disconnect ", start=mark)
                self.assertNotIn("said late", server.lines)

    def test_tcp_closes_when_we_never_answer(self):
        for args in SERVERS:
            with self.subTest(args=args):
                server = self.server(args)
                p, _ = self.server_closes(server)
                start = time.monotonic()
                self.assertTrue(p.closed_within(60), "the close wait has no end")
                self.assertGreater(time.monotonic() - start, 1.0)
                # The server goes on serving.
                again = Peer(server.port)
                self.addCleanup(again.close)
                again.send(Message(data="ok"))
                events = again.until(lambda e: isinstance(e, TextMessage))
                self.assertEqual(events[-1].data, "ok")


if __name__ == "__main__":
    unittest.main()
