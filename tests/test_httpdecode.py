"""gzip and deflate bodies through tools/httpget (HTTP/1.1, REST and HTTP/2
clients) from servers that compress by themselves: nginx and h2o with gzip
on, and a python server for every wrapper, chunked pieces, corrupt, cut and
oversized (bomb) bodies and relative redirects. The clients offer the
codings, decode what comes and refuse what does not decode."""

import gzip
import http.server
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import zlib
from gwtest import free_port

HTTPGET = os.environ.get("HTTPGET_BIN", "")
HTTPFORWARD = os.environ.get("HTTPFORWARD_BIN", "")
NGINX = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)
H2O = shutil.which("h2o") or ("/usr/sbin/h2o" if os.path.exists("/usr/sbin/h2o") else None)
OPENSSL = shutil.which("openssl")
CURL = shutil.which("curl")

TEXT = "".join('{"id":%d,"name":"user %d","tags":["a","b"]}\n' % (i, i % 97) for i in range(20000)).encode()


def wait_port(port, proc=None, timeout=15):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError("the server ended: %s" % proc.returncode)
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nothing listens on %d" % port)


def httpget(*args, timeout=120):
    r = subprocess.run([HTTPGET, *args], capture_output=True, timeout=timeout)
    return r.returncode, r.stdout


def answer(out):
    """(status line, lower-cased header lines, body) of httpget's output."""
    head, _, body = out.partition(b"\n\n")
    lines = head.decode("latin-1").split("\n")
    return lines[0], [l.lower() for l in lines[1:]], body


def gzip_bomb(size):
    c = zlib.compressobj(1, zlib.DEFLATED, 31)
    block = bytes(1 << 20)
    return b"".join(c.compress(block) for _ in range(size >> 20)) + c.flush()


def raw_deflate(data):
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


class Origin(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    seen = []
    bomb = b""

    def log_message(self, *args):
        pass

    def send(self, body, coding=None, status=200, extra=()):
        self.send_response(status)
        if coding:
            self.send_header("Content-Encoding", coding)
        for k, v in extra:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        Origin.seen.append((self.path, self.headers.get("Accept-Encoding", "")))
        gz = gzip.compress(TEXT)
        path = self.path
        if path == "/gzip":
            self.send(gz, "gzip")
        elif path == "/x-gzip":
            self.send(gz, "x-gzip")
        elif path == "/deflate":
            self.send(zlib.compress(TEXT), "deflate")
        elif path == "/rawdeflate":
            self.send(raw_deflate(TEXT), "deflate")
        elif path == "/identity":
            self.send(TEXT)
        elif path == "/chunked-gzip":
            self.send_response(200)
            self.send_header("Content-Encoding", "gzip")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(0, len(gz), 777):
                piece = gz[i:i + 777]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
        elif path == "/corrupt":
            bad = bytearray(gz)
            bad[len(bad) // 2] ^= 0x5A
            self.send(bytes(bad), "gzip")
        elif path == "/truncated":
            self.send(gz[:len(gz) // 2], "gzip")
        elif path == "/bomb":
            self.send(Origin.bomb, "gzip")
        elif path == "/rel/a/b":
            self.send(b"", extra=[("Location", "../c?x=1")], status=302)
        elif path.startswith("/rel/"):
            self.send(b"at " + path.encode())
        else:
            self.send(b"no", status=404)


@unittest.skipUnless(HTTPGET, "HTTPGET_BIN not set")
class PythonOrigin(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        Origin.bomb = gzip_bomb(256 << 20)
        cls.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Origin)
        cls.port = cls.server.server_address[1]
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        cls.server.server_close()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def test_every_wrapper_is_decoded_and_offered(self):
        for path in ("/gzip", "/x-gzip", "/deflate", "/rawdeflate", "/chunked-gzip", "/identity"):
            for mode in ((), ("--rest",)):
                with self.subTest(path=path, mode=mode):
                    Origin.seen.clear()
                    rc, out = httpget(*mode, self.url(path))
                    self.assertEqual(rc, 0, out[:300])
                    if mode:
                        self.assertIn(TEXT, out)
                    else:
                        self.assertEqual(answer(out)[2], TEXT)
                    offered = Origin.seen[-1][1].lower()
                    self.assertIn("gzip", offered)
                    self.assertIn("deflate", offered)

    def test_bodies_that_do_not_decode(self):
        cases = [("/corrupt", "Corrupt gzip body"), ("/truncated", "ends before its stream does"),
                 ("/bomb", "decodes to more than 67108864 bytes")]
        for path, message in cases:
            for mode in ((), ("--rest",)):
                with self.subTest(path=path, mode=mode):
                    rc, out = httpget(*mode, self.url(path))
                    self.assertEqual(rc, 1, out[:300])
                    self.assertTrue(out.startswith(b"error "), out[:300])
                    self.assertIn(message.encode(), out)
        # The bomb (256 MiB in about 250 KiB) was never held whole.
        p = subprocess.Popen([HTTPGET, self.url("/bomb")], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
        self.assertEqual(p.returncode, 1)
        # The decoded limit (64 MiB) and the program; sanitizers add their own.
        self.assertLess(usage.ru_maxrss * 1024, (320 if "ASAN_OPTIONS" in os.environ else 160) << 20)

    def test_relative_redirect_removes_dot_segments(self):
        # The REST client follows redirects.
        rc, out = httpget("--rest", self.url("/rel/a/b"))
        self.assertEqual(rc, 0, out)
        self.assertIn(b"at /rel/c?x=1", out)


@unittest.skipUnless(HTTPFORWARD and CURL, "httpforward and curl needed")
class Forwarding(unittest.TestCase):
    """A forwarding server hands a gzip answer on as it came."""

    def test_gzip_passes_through(self):
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Origin)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        fwd = subprocess.Popen([HTTPFORWARD, "--port", "0", "http://127.0.0.1:%d" % server.server_address[1]],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            port = int(fwd.stdout.readline().split()[1])
            p = subprocess.run([CURL, "-s", "-D", "-", "-H", "Accept-Encoding: gzip",
                                "http://127.0.0.1:%d/gzip" % port], capture_output=True, timeout=60)
            head, _, body = p.stdout.partition(b"\r\n\r\n")
            self.assertIn(b"content-encoding: gzip", head.lower())
            self.assertEqual(gzip.decompress(body), TEXT)
        finally:
            fwd.stdin.close()
            fwd.wait(20)
            fwd.stdout.close()
            server.shutdown()
            server.server_close()


@unittest.skipUnless(HTTPGET and NGINX, "httpget and nginx needed")
class Nginx(unittest.TestCase):
    """nginx compresses by itself (gzip on) for clients that offer gzip."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="qirnginx.")
        www = os.path.join(cls.dir, "www")
        os.mkdir(www)
        with open(os.path.join(www, "data.json"), "wb") as f:
            f.write(TEXT)
        cls.port = free_port()
        d = cls.dir
        conf = os.path.join(d, "nginx.conf")
        with open(conf, "w") as f:
            f.write("""daemon off; master_process off; pid %(d)s/nginx.pid; error_log %(d)s/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path %(d)s/body; proxy_temp_path %(d)s/proxy; fastcgi_temp_path %(d)s/fcgi;
  uwsgi_temp_path %(d)s/uwsgi; scgi_temp_path %(d)s/scgi;
  types { application/json json; }
  server {
    listen 127.0.0.1:%(port)d;
    root %(d)s/www;
    gzip on; gzip_types application/json; gzip_min_length 1;
    absolute_redirect off;
    location /moved/a/ { return 302 ../../data.json; }
  }
}
""" % {"d": d, "port": cls.port})
        cls.proc = subprocess.Popen([NGINX, "-p", d, "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(cls.port, cls.proc)

    @classmethod
    def tearDownClass(cls):
        cls.proc.terminate()
        cls.proc.wait(20)
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_gzip_from_nginx(self):
        url = "http://127.0.0.1:%d/data.json" % self.port
        rc, out = httpget(url)
        self.assertEqual(rc, 0, out[:300])
        status, headers, body = answer(out)
        self.assertIn(" 200", status)
        self.assertIn("content-encoding: gzip", headers)
        self.assertEqual(body, TEXT)
        rc, out = httpget("--rest", url)
        self.assertEqual(rc, 0, out[:300])
        self.assertIn(TEXT, out)

    def test_relative_redirect_from_nginx(self):
        rc, out = httpget("--rest", "http://127.0.0.1:%d/moved/a/x" % self.port)
        self.assertEqual(rc, 0, out[:300])
        self.assertIn(TEXT, out)


@unittest.skipUnless(HTTPGET and H2O and OPENSSL, "httpget, h2o and openssl needed")
class H2o(unittest.TestCase):
    """h2o compresses by itself (compress: ON) over HTTP/2 and HTTP/1.1."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="qirh2o.")
        os.chmod(cls.dir, 0o755)
        www = os.path.join(cls.dir, "www")
        os.mkdir(www)
        with open(os.path.join(www, "data.json"), "wb") as f:
            f.write(TEXT)
        key, cert = os.path.join(cls.dir, "key.pem"), os.path.join(cls.dir, "cert.pem")
        subprocess.run([OPENSSL, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost"],
                       check=True, capture_output=True)
        cls.tls_port, cls.plain_port = free_port(), free_port()
        conf = os.path.join(cls.dir, "h2o.conf")
        with open(conf, "w") as f:
            f.write("""%(user)s
error-log: %(d)s/error.log
hosts:
  default:
    listen:
      host: 127.0.0.1
      port: %(tls)d
      ssl:
        certificate-file: %(cert)s
        key-file: %(key)s
        ocsp-update-interval: 0
    listen:
      host: 127.0.0.1
      port: %(plain)d
    paths:
      /:
        file.dir: %(d)s/www
        compress: ON
    access-log: /dev/null
""" % {"d": cls.dir, "tls": cls.tls_port, "plain": cls.plain_port, "cert": cert, "key": key,
                "user": "user: nobody" if os.getuid() == 0 else ""})
        cls.proc = subprocess.Popen([H2O, "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(cls.tls_port, cls.proc)
        wait_port(cls.plain_port, cls.proc)

    @classmethod
    def tearDownClass(cls):
        cls.proc.terminate()
        cls.proc.wait(20)
        shutil.rmtree(cls.dir, ignore_errors=True)

    def check(self, *args):
        rc, out = httpget(*args)
        self.assertEqual(rc, 0, out[:300])
        status, headers, body = answer(out)
        self.assertIn("200", status)
        self.assertIn("content-encoding: gzip", headers)
        self.assertEqual(body, TEXT)

    def test_http2_over_tls(self):
        self.check("--http2", "https://127.0.0.1:%d/data.json" % self.tls_port)

    def test_http2_plain_url_speaks_cleartext(self):
        # An http:// URL is spoken without TLS (prior knowledge).
        self.check("--http2", "http://127.0.0.1:%d/data.json" % self.plain_port)

    def test_http11_over_tls(self):
        self.check("https://127.0.0.1:%d/data.json" % self.tls_port)


if __name__ == "__main__":
    unittest.main()
