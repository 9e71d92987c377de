"""What HTTP/1.1 peers can make tools/h2serve and tools/httpforward hold or
answer: slow readers of large answers (raw sockets with a small receive
window, and slowhttptest -X), a peer that takes nothing, two Host lines and
request targets in absolute and asterisk form (curl). Memory is read from
/proc/<pid>/status."""

import os
import shutil
import socket
import subprocess
import threading
import time
import unittest

from test_h2bounds import MIB, reset_peak, sanitized, status_kib
from test_h2server import H2SERVE, Server

HTTPFORWARD = os.environ.get("HTTPFORWARD_BIN", "")
MEASURABLE = not sanitized(H2SERVE) and not sanitized(HTTPFORWARD)
CURL = shutil.which("curl")
SLOWHTTPTEST = shutil.which("slowhttptest")


class Forwarder:
    """httpforward as a child process in front of `origin`."""

    def __init__(self, origin, *args):
        self.proc = subprocess.Popen([HTTPFORWARD, "--port", "0", *args, origin], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        line = self.proc.stdout.readline().split()
        if line[:1] != ["port"]:
            self.proc.kill()
            raise AssertionError("httpforward did not start: %r" % line)
        self.port = int(line[1])
        # Its per-request lines must not fill the pipe.
        threading.Thread(target=lambda: [None for _ in self.proc.stdout], daemon=True).start()

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def slow_reader(port, path, window=4096):
    """A connection that asks for `path` and reads nothing: returned once the
    answer has begun to arrive (the server holds it from then on)."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, window)
    s.settimeout(60)
    s.connect(("127.0.0.1", port))
    s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % path.encode())
    s.recv(1, socket.MSG_PEEK)
    return s


def drain(s):
    """Every byte the connection still delivers, until it ends."""
    n = 0
    s.settimeout(30)
    try:
        while True:
            b = s.recv(1 << 16)
            if not b:
                break
            n += len(b)
    except (ConnectionResetError, socket.timeout):
        pass
    return n


def curl(*args):
    r = subprocess.run([CURL, "-s", "-o", "-", "-w", "\n%{http_code}", "--max-time", "60", *args],
                       capture_output=True, timeout=90)
    body, _, code = r.stdout.rpartition(b"\n")
    return int(code or 0), body


def raw_status(port, request):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(request)
        head = b""
        while b"\r\n" not in head:
            try:
                b = s.recv(4096)
            except ConnectionResetError:
                break
            if not b:
                break
            head += b
    return int(head.split(b" ")[1]) if head.startswith(b"HTTP/1.1 ") else 0


class Programs(unittest.TestCase):
    def setUp(self):
        if not H2SERVE or not HTTPFORWARD:
            self.skipTest("H2SERVE_BIN and HTTPFORWARD_BIN needed")
        if not CURL:
            self.skipTest("curl needed")

    def h2serve(self, *args):
        s = Server("--quiet", *args)
        self.addCleanup(s.close)
        return s

    def forwarder(self, *args):
        origin = self.h2serve()
        f = Forwarder("http://127.0.0.1:%d" % origin.port, *args)
        self.addCleanup(f.close)
        return f

    def programs(self, *args):
        """h2serve itself, and httpforward in front of another one."""
        return [("h2serve", self.h2serve(*args)), ("httpforward", self.forwarder(*args))]


class SlowReaderTest(Programs):
    ANSWER = 8 * MIB
    BOUND = 24 * MIB
    READERS = 20

    def test_slow_readers_hold_at_most_the_answer_memory(self):
        # Twenty readers of 8 MiB answers against 24 MiB for answers: each
        # answer held once, and the readers that waited longest give way.
        # Held whole and copied, they took 16 MiB each (320 MiB).
        for name, prog in self.programs("--max-answer-memory", str(self.BOUND)):
            with self.subTest(program=name):
                pid = prog.proc.pid
                self.assertEqual(curl("http://127.0.0.1:%d/big?n=%d" % (prog.port, MIB))[1], b"x" * MIB)
                base = status_kib(pid, "VmRSS")
                reset_peak(pid)
                readers = []
                try:
                    for _ in range(self.READERS):
                        readers.append(slow_reader(prog.port, "/big?n=%d" % self.ANSWER))
                    # Another client is answered in full meanwhile.
                    code, body = curl("http://127.0.0.1:%d/big?n=%d" % (prog.port, 2 * MIB))
                    self.assertEqual((code, len(body)), (200, 2 * MIB))
                    self.assertEqual(curl("http://127.0.0.1:%d/hello" % prog.port), (200, b"hello"))
                    grown = (status_kib(pid, "VmHWM") - base) * 1024
                    # The first reader was cut before its answer was out.
                    self.assertLess(drain(readers[0]), self.ANSWER)
                finally:
                    for s in readers:
                        s.close()
                if MEASURABLE:
                    self.assertLess(grown, self.BOUND + 64 * MIB, "peak grew by %d MiB" % (grown // MIB))

    @unittest.skipUnless(SLOWHTTPTEST, "slowhttptest needed")
    def test_slowhttptest_slow_read(self):
        # slowhttptest's slow read: 60 connections asking twice each for
        # 4 MiB through a window of at most 64 bytes, read 32 bytes at a time.
        bound = 16 * MIB
        server = self.h2serve("--max-answer-memory", str(bound))
        pid = server.proc.pid
        curl("http://127.0.0.1:%d/big?n=%d" % (server.port, MIB))
        base = status_kib(pid, "VmRSS")
        reset_peak(pid)
        attack = subprocess.Popen(
            [SLOWHTTPTEST, "-X", "-c", "60", "-r", "30", "-l", "15", "-k", "2", "-w", "16", "-y", "64", "-n", "2",
             "-z", "32", "-p", "20", "-u", "http://127.0.0.1:%d/big?n=%d" % (server.port, 4 * MIB)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: attack.poll() is None and (attack.kill(), attack.wait()))
        time.sleep(6)
        code, body = curl("http://127.0.0.1:%d/big?n=%d" % (server.port, MIB))
        self.assertEqual((code, len(body)), (200, MIB))
        attack.wait(120)
        grown = (status_kib(pid, "VmHWM") - base) * 1024
        if MEASURABLE:
            self.assertLess(grown, bound + 64 * MIB, "peak grew by %d MiB" % (grown // MIB))


class WriteTimeOutTest(Programs):
    def test_a_peer_that_takes_nothing_is_closed(self):
        # Without --write-timeout the default (30 s) applies; with it, its
        # value. The time counts from the last byte the socket took, and the
        # kernel may still find room once after it: all cases run at once.
        cases = self.programs() + [("h2serve --write-timeout 1000", self.h2serve("--write-timeout", "1000"))]
        waiting = []
        for name, prog in cases:
            curl("http://127.0.0.1:%d/hello" % prog.port)
        time.sleep(0.5)
        for name, prog in cases:
            idle = fd_count(prog.proc.pid)
            s = slow_reader(prog.port, "/big?n=%d" % (32 * MIB), window=1024)
            self.addCleanup(s.close)
            waiting.append((name, prog.proc.pid, idle, s))
        deadline = time.monotonic() + 150
        while any(fd_count(pid) > idle for _, pid, idle, _ in waiting) and time.monotonic() < deadline:
            time.sleep(0.5)
        for name, pid, idle, s in waiting:
            with self.subTest(program=name):
                self.assertEqual(fd_count(pid), idle, "the connection is still open")
                self.assertLess(drain(s), 32 * MIB)


class RequestFormTest(Programs):
    def test_two_host_lines_get_400(self):
        for name, prog in self.programs():
            with self.subTest(program=name):
                two = b"GET /hello HTTP/1.1\r\nHost: a.example\r\nHost: b.example\r\n\r\n"
                self.assertEqual(raw_status(prog.port, two), 400)
                one = b"GET /hello HTTP/1.1\r\nHost: a.example\r\nConnection: close\r\n\r\n"
                self.assertEqual(raw_status(prog.port, one), 200)
        # A WebSocket upgrade with two Host lines is refused (no 101).
        upgrade = (b"GET /ws HTTP/1.1\r\n%sUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
        port = self.h2serve().port
        self.assertEqual(raw_status(port, upgrade % b"Host: a\r\n"), 101)
        self.assertNotEqual(raw_status(port, upgrade % b"Host: a\r\nHost: b\r\n"), 101)

    def test_absolute_form_target_is_forwarded_by_its_path(self):
        f = self.forwarder()
        url = "http://127.0.0.1:%d/" % f.port
        self.assertEqual(curl("--request-target", "http://elsewhere.example/hello", url), (200, b"hello"))
        self.assertEqual(curl("--request-target", "http://elsewhere.example:81/big?n=5", url), (200, b"xxxxx"))
        self.assertEqual(curl("--request-target", "http://elsewhere.example", url)[0], 404)
        # A target that is no path cannot follow the origin's URL.
        self.assertEqual(curl("-X", "OPTIONS", "--request-target", "*", url)[0], 400)


if __name__ == "__main__":
    unittest.main()
