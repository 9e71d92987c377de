"""What WebSocket peers can make tools/wsecho hold: compressed messages that
inflate towards the message limit, many connections that each announce a
large message at once, and large messages echoed. Raw sockets with Python's
zlib for the compressed payloads, python3-websockets for the echoes; memory
read from /proc/<pid>/status."""

import asyncio
import os
import socket
import struct
import threading
import time
import unittest
import zlib

import websockets

from test_wsdeflate import DeflateClient, bomb, inflate, mask
from gwtest import reset_peak, sanitized, status_kib
from test_wsserver import WSECHO, RawClient, Server

MIB = 1 << 20
MEASURABLE = not sanitized(WSECHO)


def header(opcode, n, rsv1=False, fin=True):
    first = (0x80 if fin else 0) | (0x40 if rsv1 else 0) | opcode
    if n < 126:
        return struct.pack("!BB", first, 0x80 | n)
    if n < 65536:
        return struct.pack("!BBH", first, 0x80 | 126, n)
    return struct.pack("!BBQ", first, 0x80 | 127, n)


def refused(server, client, mark, timeout=20):
    """The server ended the connection as for an oversized message (its
    close frame, when it sends one, carries 1009)."""
    client.sock.settimeout(timeout)
    try:
        while True:
            b0, payload = client.read()
            if b0 & 0x0F == 0x8:
                if struct.unpack("!H", payload[:2])[0] != 1009:
                    return False
    except (ConnectionError, OSError):
        pass
    server.wait_for("error Message too big", start=mark)
    return True


class Announced:
    """A connection that announced one masked binary frame of n bytes and
    sent part of it; finish() sends the rest."""

    def __init__(self, port, n, first):
        self.c = DeflateClient(port, "permessage-deflate")
        self.key = os.urandom(4)
        self.payload = os.urandom(n)
        self.masked = mask(self.payload, self.key)
        self.sent = first
        self.c.sock.sendall(header(0x2, n) + self.key + self.masked[:first])

    def finish(self):
        self.c.sock.sendall(self.masked[self.sent:])

    def close(self):
        self.c.close()


def wait_memory(server, at_least, timeout=20):
    """Waits until the connections hold at least that many bytes in
    messages being read (wsecho's "memory" command)."""
    deadline = time.monotonic() + timeout
    while True:
        mark = server.mark()
        server.command("memory")
        used = int(server.wait_for("memory ", start=mark).split()[1])
        if used >= at_least:
            return used
        if time.monotonic() > deadline:
            raise AssertionError("only %d bytes held" % used)
        time.sleep(0.05)


@unittest.skipUnless(WSECHO, "WSECHO_BIN not set")
class SharedMessageMemoryTest(unittest.TestCase):
    """The bytes all connections hold in messages being read are bounded:
    the connection that would pass the bound closes with 1009, and what a
    message held is given back once it is delivered."""

    def setUp(self):
        self.server = Server("--deflate", "--max-message", str(8 * MIB), "--max-message-memory", str(20 * MIB))
        self.addCleanup(self.server.close)

    def test_the_connection_that_would_pass_the_bound_is_closed(self):
        # Three announced messages of 6 MiB fit in 20 MiB, a fourth does not.
        held = []
        for _ in range(3):
            a = Announced(self.server.port, 6 * MIB, 1000)
            self.addCleanup(a.close)
            held.append(a)
        self.assertEqual(wait_memory(self.server, 18 * MIB), 18 * MIB)
        mark = self.server.mark()
        fourth = Announced(self.server.port, 6 * MIB, 1000)
        self.addCleanup(fourth.close)
        self.assertTrue(refused(self.server, fourth.c, mark))
        # The others are still being read: finishing one gets it echoed.
        held[0].finish()
        b0, payload = held[0].c.read()
        self.assertEqual(b0 & 0x0F, 0x2)
        got = inflate(zlib.decompressobj(wbits=-15), payload) if b0 & 0x40 else payload
        self.assertEqual(got, held[0].payload)
        # Given back once delivered: another 6 MiB message fits again.
        again = Announced(self.server.port, 6 * MIB, 1000)
        self.addCleanup(again.close)
        again.finish()
        b0, payload = again.c.read()
        got = inflate(zlib.decompressobj(wbits=-15), payload) if b0 & 0x40 else payload
        self.assertEqual(got, again.payload)

    def test_inflated_output_counts_against_the_bound(self):
        # 18 MiB held by three announced messages; a small compressed
        # message that inflates to 4 MiB would pass the 20 MiB bound.
        for _ in range(3):
            a = Announced(self.server.port, 6 * MIB, 1000)
            self.addCleanup(a.close)
        wait_memory(self.server, 18 * MIB)
        payload, size = bomb(4 * MIB)
        mark = self.server.mark()
        c = DeflateClient(self.server.port, "permessage-deflate")
        self.addCleanup(c.close)
        c.send(0x2, payload, rsv1=True)
        self.assertTrue(refused(self.server, c, mark))
        # A small one still fits.
        c = DeflateClient(self.server.port, "permessage-deflate")
        self.addCleanup(c.close)
        small, n = bomb(1 * MIB)
        c.send(0x2, small, rsv1=True)
        b0, echoed = c.read()
        self.assertEqual(len(inflate(zlib.decompressobj(wbits=-15), echoed)), n)


@unittest.skipUnless(WSECHO, "WSECHO_BIN not set")
class SharedMessageMemoryAtOnceTest(unittest.TestCase):
    """Many connections announce a large message at the same moment while
    the engine's threads take their bytes from the shared bound at once: the
    bytes held never pass the bound, the refused connections close with
    1009, the held messages are echoed whole, and everything goes back."""

    LIMIT = 20 * MIB
    SIZE = 2 * MIB
    PEERS = 40

    def test_the_total_holds(self):
        for args in ((), ("--io", "iocp", "--io-threads", "4")):
            with self.subTest(args=args):
                self.run_peers(args)

    def run_peers(self, args):
        server = Server("--max-message", str(8 * MIB), "--max-message-memory", str(self.LIMIT), *args)
        self.addCleanup(server.close)
        start = threading.Barrier(self.PEERS)
        peers = [None] * self.PEERS
        errors = []

        def announce(i):
            try:
                c = DeflateClient(server.port, "permessage-deflate")
                key = os.urandom(4)
                payload = os.urandom(self.SIZE)
                masked = mask(payload, key)
                start.wait(30)
                c.sock.sendall(header(0x2, self.SIZE) + key + masked[:1000])
                peers[i] = (c, payload, masked)
            except Exception as e:  # reported below
                errors.append(e)

        threads = [threading.Thread(target=announce, args=(i,)) for i in range(self.PEERS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])
        for c, _, _ in peers:
            self.addCleanup(c.close)
        # Each connection is either refused (a 1009 close, or the end) or
        # holds its announced message: settled once the bytes held are
        # those of every connection not refused.
        waiting, refused_n = list(peers), 0
        deadline = time.monotonic() + 60
        while True:
            still = []
            for c, payload, masked in waiting:
                c.sock.settimeout(0.05)
                try:
                    b0, data = c.read()
                    self.assertEqual(b0 & 0x0F, 0x8)
                    self.assertEqual(struct.unpack("!H", data[:2])[0], 1009)
                    refused_n += 1
                except socket.timeout:
                    still.append((c, payload, masked))
                except (ConnectionError, OSError):
                    refused_n += 1
            waiting = still
            mark = server.mark()
            server.command("memory")
            used = int(server.wait_for("memory ", start=mark).split()[1])
            self.assertLessEqual(used, self.LIMIT)
            if used == len(waiting) * self.SIZE:
                break
            self.assertLess(time.monotonic(), deadline, "%d held, %d bytes" % (len(waiting), used))
        held = waiting
        # The bound was reached, and the room was given out (one message
        # may lose its place to bytes taken while it was refused).
        self.assertGreater(refused_n, 0)
        self.assertGreaterEqual(len(held), self.LIMIT // self.SIZE - 1)
        for c, payload, masked in held:
            c.sock.settimeout(30)
            c.sock.sendall(masked[1000:])
            b0, echoed = c.read()
            got = inflate(zlib.decompressobj(wbits=-15), echoed) if b0 & 0x40 else echoed
            self.assertEqual(got, payload)
        # Given back once delivered (just after the echo went out).
        deadline = time.monotonic() + 20
        while True:
            mark = server.mark()
            server.command("memory")
            line = server.wait_for("memory ", start=mark)
            if line == "memory 0" or time.monotonic() > deadline:
                break
            time.sleep(0.02)
        self.assertEqual(line, "memory 0")


@unittest.skipUnless(WSECHO, "WSECHO_BIN not set")
class InflateBoundTest(unittest.TestCase):
    """One compressed message: counted while it inflates, its buffer made
    once at its size, and the memory given back afterwards."""

    LIMIT = 32 * MIB

    def setUp(self):
        self.server = Server("--deflate", "--max-message", str(self.LIMIT))
        self.addCleanup(self.server.close)
        self.pid = self.server.proc.pid
        # One round trip first, so start-up allocations are done.
        c = DeflateClient(self.server.port, "permessage-deflate")
        c.send(0x1, b"warm")
        c.read()
        c.close()

    def test_a_message_past_the_limit_is_refused_before_it_is_held(self):
        payload, size = bomb(self.LIMIT + MIB)
        reset_peak(self.pid)
        before = status_kib(self.pid, "VmRSS")
        mark = self.server.mark()
        c = DeflateClient(self.server.port, "permessage-deflate")
        self.addCleanup(c.close)
        c.send(0x2, payload, rsv1=True)
        self.assertTrue(refused(self.server, c, mark))
        grown = (status_kib(self.pid, "VmHWM") - before) * 1024
        # Counted on a small scratch buffer: nothing near the message size.
        if MEASURABLE:
            self.assertLess(grown, 4 * MIB)

    def test_a_message_near_the_limit_is_held_once_and_given_back(self):
        payload, size = bomb(self.LIMIT - MIB)
        reset_peak(self.pid)
        before = status_kib(self.pid, "VmRSS")
        c = DeflateClient(self.server.port, "permessage-deflate")
        c.send(0x1, payload, rsv1=True)
        b0, echoed = c.read()
        self.assertEqual(len(inflate(zlib.decompressobj(wbits=-15), echoed)), size)
        c.close()
        grown = (status_kib(self.pid, "VmHWM") - before) * 1024
        # Read: the inflated text once and the copy a connection keeps of its
        # last message; echoed: the text encoded, copied and compressed.
        # Without a doubling buffer or a second copy of what was read.
        if not MEASURABLE:
            return
        self.assertLess(grown, 5.6 * size)
        # Closed connections hold nothing: the memory went back.
        deadline = time.monotonic() + 20
        while (status_kib(self.pid, "VmRSS") - before) * 1024 > 8 * MIB and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertLess((status_kib(self.pid, "VmRSS") - before) * 1024, 8 * MIB)

@unittest.skipUnless(WSECHO, "WSECHO_BIN not set")
class EchoMemoryTest(unittest.TestCase):
    """Echoing large messages through python3-websockets, one connection and
    several at once: with permessage-deflate a connection holds the message
    and its compressed reply at its peak, without it the message; no other
    whole copy."""

    SIZE = 16 * MIB

    def test_peak_per_echoed_message(self):
        # Text: records that repeat with changes, about a third after deflate.
        records = "".join('{"id":%d,"tag":"%s"},' % (i, os.urandom(6).hex()) for i in range(4096))
        text, binary = (records * (self.SIZE // len(records) + 1))[:self.SIZE], os.urandom(self.SIZE)
        # Times the messages' size: the compressed reply of noise is as large
        # as the message, that of text about a third of it.
        for deflate, bounds in ((True, {text: 2.0, binary: 2.6}), (False, {text: 1.5, binary: 1.5})):
            server = Server(*(("--deflate",) if deflate else ()))
            self.addCleanup(server.close)
            for message, bound in bounds.items():
                for n in (1, 3):
                    with self.subTest(deflate=deflate, binary=message is binary, connections=n):
                        grown = self.echo_peak(server, message, n, deflate)
                        if MEASURABLE:
                            self.assertLess(grown, bound * self.SIZE * n,
                                            "%.2f x the messages" % (grown / (self.SIZE * n)))

    def echo_peak(self, server, message, n, deflate):
        """Bytes the server's peak grew by while n connections echo message."""
        uri = "ws://127.0.0.1:%d/" % server.port
        options = dict(max_size=None, ping_interval=None, compression="deflate" if deflate else None)

        async def echo(ws):
            await ws.send(message)
            self.assertEqual(await ws.recv(), message)

        async def go():
            peers = [await websockets.connect(uri, **options) for _ in range(n)]
            try:
                if deflate:
                    self.assertEqual([p.extensions[0].name for p in peers], ["permessage-deflate"] * n)
                await echo(peers[0])  # start-up allocations done
                reset_peak(server.proc.pid)
                before = status_kib(server.proc.pid, "VmRSS")
                await asyncio.wait_for(asyncio.gather(*map(echo, peers)), 240)
                return (status_kib(server.proc.pid, "VmHWM") - before) * 1024
            finally:
                for p in peers:
                    await p.close()

        return asyncio.run(go())


if __name__ == "__main__":
    unittest.main()
