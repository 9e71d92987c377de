"""HTTP/2 on the library's HTTP server (tools/h2serve) with every connection
served in steps on the event engine: h2spec strict, the cases of
test_h2server on the engine, and files of a folder under load from h2load
and nghttp in both I/O modes."""
import os
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import unittest

from test_h2server import (H2SERVE, H2Base, Peer, PlainTest, PoolTest, Server, StalledPeerTest, TLSTest, find_h2spec,
                           make_certs)

# Every connection served in steps on a few engine threads.
ENGINE = ("--io", "iocp", "--io-threads", "2")


class H2SpecEngineTest(unittest.TestCase):
    def test_h2spec_strict(self):
        h2spec = find_h2spec()
        if not h2spec or not H2SERVE:
            self.skipTest("h2spec or h2serve absent")
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder, True)
        cert, key = make_certs(folder)
        plain = Server("--quiet", *ENGINE)
        self.addCleanup(plain.close)
        secure = Server("--quiet", "--tls", cert, key, *ENGINE)
        self.addCleanup(secure.close)
        for name, port, extra in (("plain strict", plain.port, ["-S"]),
                                  ("tls strict", secure.port, ["-t", "-k", "-S"])):
            with self.subTest(name):
                r = subprocess.run([h2spec, "-h", "127.0.0.1", "-p", str(port), "--timeout", "3", *extra],
                                   capture_output=True, text=True, timeout=600)
                m = re.search(r"(\d+) tests, (\d+) passed, (\d+) skipped, (\d+) failed", r.stdout)
                self.assertIsNotNone(m, r.stdout[-3000:])
                self.assertEqual(m.group(4), "0", r.stdout[-6000:])


class EnginePlainTest(PlainTest):
    """The same cases with every connection served in steps on the engine."""
    extra = PlainTest.extra + ENGINE


class EngineTLSTest(TLSTest):
    extra = TLSTest.extra + ENGINE


class EnginePoolTest(PoolTest):
    extra = PoolTest.extra + ENGINE


class FilesTest(H2Base):
    """Files of a folder, served on the connection's thread, under load from
    h2load and nghttp: every byte and every stream right, in both I/O modes
    and both transports."""

    @classmethod
    def setUpClass(cls):
        if not H2SERVE:
            raise unittest.SkipTest("H2SERVE_BIN not set")
        cls.dir = tempfile.mkdtemp()
        cls.cert, cls.key = make_certs(cls.dir)
        cls.root = os.path.join(cls.dir, "root")
        os.mkdir(cls.root)
        # "large" passes the reply slice: its DATA waits for the window on a worker.
        cls.files = {"small": os.urandom(1024), "empty": b"", "framed": os.urandom(70000),
                     "large": os.urandom(600000)}
        for name, data in cls.files.items():
            with open(os.path.join(cls.root, name), "wb") as f:
                f.write(data)
        cls.servers = {}
        for mode, io in (("threads", ()), ("engine", ENGINE)):
            for tls in (False, True):
                args = ["--quiet", "--root", cls.root, *io] + (["--tls", cls.cert, cls.key] if tls else [])
                cls.servers[(mode, tls)] = Server(*args)

    @classmethod
    def tearDownClass(cls):
        for s in cls.servers.values():
            s.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_files_under_load(self):
        if not shutil.which("h2load") or not shutil.which("nghttp"):
            self.skipTest("nghttp2 clients absent")
        for (mode, tls), server in self.servers.items():
            url = "%s://127.0.0.1:%d" % ("https" if tls else "http", server.port)
            with self.subTest(mode=mode, tls=tls):
                for name, data in self.files.items():
                    r = subprocess.run(["nghttp", url + "/" + name], capture_output=True, timeout=60)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(r.stdout, data, name)
                r = subprocess.run(["nghttp", "-s", url + "/missing"], capture_output=True, timeout=60)
                self.assertIn(b"404", r.stdout + r.stderr)
                r = subprocess.run(["h2load", "-n", "4000", "-c", "8", "-m", "32", "-t", "2",
                                    url + "/small", url + "/framed"], capture_output=True, text=True, timeout=120)
                m = re.search(r"requests: (\d+) total, \d+ started, (\d+) done, (\d+) succeeded, (\d+) failed",
                              r.stdout)
                self.assertIsNotNone(m, r.stdout + r.stderr)
                self.assertEqual((m.group(3), m.group(4)), ("4000", "0"), r.stdout)
                self.assertIn("4000 2xx", r.stdout)
                # 1024 and 70000 bytes, alternating.
                m = re.search(r"traffic: .* (\d+) \(\d+\) data|, ([\d.]+\w*B) \((\d+)\) data", r.stdout)
                self.assertIsNotNone(m, r.stdout)
                self.assertEqual(int(m.group(3)), 2000 * (1024 + 70000), r.stdout)


class WaitingHandlersTest(unittest.TestCase):
    """Handlers that wait, one per connection, each served by the engine
    thread that read it: the engine hands that thread's place and its
    connections on, so a new connection's request is answered at once."""

    def test_new_connections_answered_beside_waiting_handlers(self):
        if not H2SERVE or not shutil.which("h2load"):
            self.skipTest("h2serve or h2load absent")
        server = Server("--quiet", "--io", "iocp")
        self.addCleanup(server.close)
        url = "http://127.0.0.1:%d" % server.port
        load = subprocess.Popen(["h2load", "-D", "6", "-c", "16", "-m", "1", "-t", "2", url + "/wait?ms=400"],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.addCleanup(load.kill)
        time.sleep(1)
        took = []
        for i in range(20):
            start = time.monotonic()
            p = Peer(server.port)
            h, b = p.response(p.request("/hello"), timeout=20)
            took.append(time.monotonic() - start)
            self.assertEqual(b, b"hello")
            p.close()
            time.sleep(0.1)
        out, _ = load.communicate(timeout=60)
        m = re.search(r"requests: \d+ total, \d+ started, (\d+) done, (\d+) succeeded, (\d+) failed", out)
        self.assertIsNotNone(m, out)
        self.assertEqual(m.group(3), "0", out)
        # Each waiting handler held its engine thread for 400 ms before.
        self.assertLess(max(took), 0.3, took)

    def test_a_reply_to_a_closed_peer_frees_the_engine_thread(self):
        # The only engine thread writes a reply larger than the peer's
        # window; the peer closes instead of opening it. The reply gives up
        # once the close is read, not after the write time-out.
        if not H2SERVE:
            self.skipTest("h2serve absent")
        server = Server("--quiet", "--io", "iocp", "--io-threads", "1")
        self.addCleanup(server.close)
        for how in ("fin", "reset"):
            with self.subTest(how=how):
                p = Peer(server.port)
                p.request("/big?n=200000")
                time.sleep(0.3)
                if how == "reset":
                    p.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                p.close()
                start = time.monotonic()
                q = Peer(server.port)
                h, b = q.response(q.request("/hello"), timeout=20)
                self.assertEqual(b, b"hello")
                self.assertLess(time.monotonic() - start, 3.0)
                q.close()


class EngineStalledPeerTest(StalledPeerTest):
    extra = StalledPeerTest.extra + ENGINE


# The cases of test_h2server run again here, on the engine; unittest must
# not collect the imported originals a second time.
del PlainTest, TLSTest, PoolTest, StalledPeerTest

if __name__ == "__main__":
    unittest.main()
