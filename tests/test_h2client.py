"""The HTTP/2 client through tools/httpget against nghttpd (TLS and h2c),
with curl --http2 as oracle: one synchronous request printed like an
HTTP/1.1 answer, --async with many URLs and pushed answers, the request
fields nghttpd -v shows, and --mds downloading into a file once."""

import hashlib
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
from gwtest import free_port

HTTPGET = os.environ.get("HTTPGET_BIN", "")
NGHTTPD = shutil.which("nghttpd")
CURL = shutil.which("curl")
OPENSSL = shutil.which("openssl")

SIZES = {"f0": 0, "f1": 1, "f16k": 16384, "f1m": 1 << 20}


def wait_port(port, timeout=10):
    end = time.time() + timeout
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port}")


def httpget(*args, timeout=60):
    r = subprocess.run([HTTPGET, *args], capture_output=True, timeout=timeout)
    return r.returncode, r.stdout, r.stderr


@unittest.skipUnless(HTTPGET and NGHTTPD and CURL and OPENSSL, "httpget, nghttpd, curl and openssl needed")
class H2ClientTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        d = cls.tmp.name
        cls.www = os.path.join(d, "www")
        os.mkdir(cls.www)
        for name, size in SIZES.items():
            with open(os.path.join(cls.www, name), "wb") as f:
                f.write(os.urandom(size))
        cls.key, cls.cert = os.path.join(d, "key.pem"), os.path.join(d, "cert.pem")
        subprocess.run([OPENSSL, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", cls.key, "-out", cls.cert, "-days", "2", "-subj", "/CN=localhost",
                        "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"], check=True, capture_output=True)
        cls.servers = []

    @classmethod
    def tearDownClass(cls):
        for p in cls.servers:
            p.kill()
            p.wait()
        cls.tmp.cleanup()

    def nghttpd(self, *opts, tls=True):
        port = free_port()
        args = [NGHTTPD, "-d", self.www, *opts, str(port)]
        if tls:
            args += [self.key, self.cert]
        else:
            args.insert(1, "--no-tls")
        fd, log = tempfile.mkstemp(dir=self.tmp.name)
        p = subprocess.Popen(args, stdout=fd, stderr=subprocess.STDOUT)
        os.close(fd)
        self.servers.append(p)
        wait_port(port)
        return ("https" if tls else "http") + f"://127.0.0.1:{port}", log

    def curl(self, url):
        r = subprocess.run([CURL, "-s", "--http2-prior-knowledge" if url.startswith("http:") else "--http2",
                            "--cacert", self.cert, "-D", "-", url], capture_output=True, check=True)
        head, _, body = r.stdout.partition(b"\r\n\r\n")
        return head.decode().split("\r\n")[0].strip(), body

    def test_sync_files_match_curl(self):
        for tls in (True, False):
            base, _ = self.nghttpd(tls=tls)
            for name in SIZES:
                with self.subTest(tls=tls, name=name):
                    rc, out, err = httpget("--http2", "--ca", self.cert, base + "/" + name)
                    self.assertEqual(rc, 0, err)
                    head, _, body = out.partition(b"\n\n")
                    lines = head.decode().split("\n")
                    status, oracle = self.curl(base + "/" + name)
                    self.assertEqual(status, "HTTP/2 200")
                    self.assertEqual(lines[0], "HTTP 200 OK")
                    self.assertIn(f"content-length: {SIZES[name]}", lines)
                    self.assertEqual(body, oracle)
                    with open(os.path.join(self.www, name), "rb") as f:
                        self.assertEqual(body, f.read())

    def test_error_status_printed_like_http11(self):
        base, _ = self.nghttpd(tls=False)
        rc, out, _ = httpget("--http2", base + "/missing")
        self.assertEqual(rc, 0)
        self.assertTrue(out.startswith(b"HTTP 404 Not Found\n"), out[:60])
        self.assertEqual(out.partition(b"\n\n")[2], self.curl(base + "/missing")[1])

    def test_fields_nghttpd_shows(self):
        base, log = self.nghttpd("-v", tls=False)
        rc, _, err = httpget("--http2", "-H", "If-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT",
                             "-H", "Connection: close", "-H", "X-Custom: 1", base + "/f1")
        self.assertEqual(rc, 0, err)
        time.sleep(0.2)
        with open(log, encoding="utf-8", errors="replace") as f:
            text = f.read()
        recv = [m.group(1) for m in re.finditer(r"recv \(stream_id=1\) (\S+: .*)", text)]
        port = base.rsplit(":", 1)[1]
        self.assertEqual(recv[:4], [":method: GET", ":scheme: http", ":path: /f1", f":authority: 127.0.0.1:{port}"])
        self.assertIn("if-modified-since: Sat, 01 Jan 2000 00:00:00 GMT", recv)
        self.assertIn("x-custom: 1", recv)
        self.assertFalse([r for r in recv if r.startswith("connection")], recv)
        self.assertFalse([r for r in recv if re.match(r"[^:]*[A-Z]", r.split(":")[0] or "x")], recv)

    def test_tls_default_port_authority(self):
        # https without a port goes to 443: nothing listens there, so the
        # failure names the connection.
        rc, out, _ = httpget("--http2", "https://127.0.0.1/")
        self.assertEqual(rc, 1)
        self.assertTrue(out.startswith(b"error Cannot connect to server."), out)

    def test_async_many_urls_each_once(self):
        base, _ = self.nghttpd("--push=/f1=/f16k", tls=True)
        urls = [base + "/f16k"] * 100 + [base + "/f1"]
        start = time.time()
        rc, out, err = httpget("--async", "--ca", self.cert, *urls, timeout=60)
        elapsed = time.time() - start
        self.assertEqual(rc, 0, err)
        lines = out.decode().splitlines()
        digest = {}
        for n in SIZES:
            with open(os.path.join(self.www, n), "rb") as f:
                digest[n] = hashlib.sha256(f.read()).hexdigest()
        f16k = f"response 200 /f16k 16384 {digest['f16k']}"
        f1 = f"response 200 /f1 1 {digest['f1']}"
        # 100 asked, and one more pushed with /f1.
        self.assertEqual(lines.count(f16k), 101, lines[:3])
        self.assertEqual(lines.count(f1), 1)
        self.assertEqual(len(lines), 102)
        # It ends about a second after the last answer.
        self.assertGreaterEqual(elapsed, 1.0)
        self.assertLess(elapsed, 10)

    def test_mds_download_once(self):
        base, log = self.nghttpd("-v", tls=True)
        target = os.path.join(self.tmp.name, "mds", "blob.jwt")
        os.makedirs(os.path.dirname(target), exist_ok=True)
        rc, out, err = httpget("--mds", target, "--ca", self.cert, base + "/f16k")
        self.assertEqual((rc, out), (0, b"downloaded\n"), err)
        with open(target, "rb") as a, open(os.path.join(self.www, "f16k"), "rb") as b:
            self.assertEqual(a.read(), b.read())
        rc, out, _ = httpget("--mds", target, "--ca", self.cert, base + "/f16k")
        self.assertEqual((rc, out), (0, b"present\n"))
        time.sleep(0.2)
        with open(log, errors="replace") as f:
            self.assertEqual(f.read().count(":path: /f16k"), 1)
        missing = os.path.join(self.tmp.name, "mds", "none.jwt")
        rc, out, _ = httpget("--mds", missing, "--ca", self.cert, base + "/nothing-here")
        self.assertEqual(rc, 1)
        self.assertIn(b"answered 404", out)
        self.assertFalse(os.path.exists(missing))
        self.assertEqual(sorted(os.listdir(os.path.dirname(target))), ["blob.jwt"])


if __name__ == "__main__":
    unittest.main()
