"""The HTTP/1.x client through tools/httpget against real peers: python3
http.server and python3-aiohttp origins (curl as oracle), TLS from
`openssl s_server -WWW` and python ssl, tinyproxy and microsocks proxies,
server-sent events in small pieces, and forwarding through tools/httpforward
compared with direct answers."""

import asyncio
import http.server
import json
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

from aiohttp import web
from gwtest import free_port

HTTPGET = os.environ.get("HTTPGET_BIN", "")
HTTPFORWARD = os.environ.get("HTTPFORWARD_BIN", "")
CURL = shutil.which("curl")
OPENSSL = shutil.which("openssl")
TINYPROXY = shutil.which("tinyproxy")
MICROSOCKS = shutil.which("microsocks")

SIZES = [0, 1, 65535, 65537, 5 * 1024 * 1024]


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
    return r.returncode, r.stdout


def split_answer(out):
    head, _, body = out.partition(b"\n\n")
    lines = head.decode().split("\n")
    return lines[0], lines[1:], body


def curl(*args):
    return subprocess.run([CURL, "-s", *args], capture_output=True, timeout=60).stdout


def ossl(*args, cwd=None):
    subprocess.run([OPENSSL, *args], check=True, capture_output=True, cwd=cwd)


class Handler(http.server.SimpleHTTPRequestHandler):
    """Files of the test folder (Content-Length), plus test paths."""

    protocol_version = "HTTP/1.1"
    ports = []  # client ports, one per request

    def log_message(self, *a):
        pass

    def do_GET(self):
        Handler.ports.append(self.client_address[1])
        p = self.path
        if p.startswith("/close/"):  # HTTP/1.0 answer, body up to the close
            data = self.server.files[p[7:]]
            self.wfile.write(b"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" + data)
            self.close_connection = True
            return
        if p == "/204":
            self.send_response(204)
            self.end_headers()
            return
        if p == "/304":
            self.send_response(304)
            self.end_headers()
            return
        if p.startswith("/hop/"):  # /hop/N redirects N more times, then the file "1"
            n = int(p[5:])
            self.send_response(302)
            self.send_header("Location", f"/hop/{n - 1}" if n > 1 else "/f/1")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if p == "/loop":
            self.send_response(302)
            self.send_header("Location", "/loop")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if p.startswith("/away/"):  # to another port
            self.send_response(302)
            self.send_header("Location", f"http://127.0.0.1:{p[6:]}/echo")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if p == "/home":
            self.send_response(301)
            self.send_header("Location", "/echo")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if p == "/echo":
            self.answer_echo(b"")
            return
        if p.startswith("/json404"):
            body = b'{"error":"not found","code":404}'
            self.send_response(404)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        if p.startswith("/f/"):
            data = self.server.files[p[3:]]
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return
        super().do_GET()

    def do_HEAD(self):
        if self.path.startswith("/f/"):
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(self.server.files[self.path[3:]])))
            self.end_headers()
            return
        super().do_HEAD()

    def answer_echo(self, body):
        out = json.dumps({"method": self.command, "path": self.path, "headers": dict(self.headers.items()),
                          "body": body.decode("utf-8", "replace")}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)

    def read_body(self):
        n = int(self.headers.get("Content-Length", "0"))
        return self.rfile.read(n) if n else b""

    def do_POST(self):
        self.answer_echo(self.read_body())

    do_PUT = do_POST
    do_PATCH = do_POST
    do_DELETE = do_POST


def start_http_server(files, tls_context=None):
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    srv.daemon_threads = True
    srv.files = files
    if tls_context:
        srv.socket = tls_context.wrap_socket(srv.socket, server_side=True)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv


class Aio:
    """aiohttp origin on a thread of its own: chunked bodies, events, echo."""

    def __init__(self, files):
        self.files = files
        self.loop = asyncio.new_event_loop()
        self.port = free_port()
        ready = threading.Event()

        async def chunked(request):
            data = self.files[request.match_info["name"]]
            r = web.StreamResponse(headers={"Content-Type": "application/octet-stream"})
            r.enable_chunked_encoding()
            await r.prepare(request)
            for i in range(0, len(data), 100000):
                await r.write(data[i:i + 100000])
            await r.write_eof()
            return r

        async def events(request):
            r = web.StreamResponse(headers={"Content-Type": "text/event-stream"})
            await r.prepare(request)
            for piece in SSE_PIECES:
                await r.write(piece)
                await asyncio.sleep(0.02)
            await r.write_eof()
            return r

        async def echo(request):
            body = await request.read()
            return web.json_response({"method": request.method, "headers": dict(request.headers),
                                      "body_hex": body.hex()})

        async def notfound(request):
            return web.json_response({"error": "missing"}, status=404)

        app = web.Application()
        app.router.add_get("/chunked/{name}", chunked)
        app.router.add_get("/events", events)
        app.router.add_post("/events", events)
        app.router.add_route("*", "/echo", echo)
        app.router.add_get("/missing", notfound)

        def run():
            asyncio.set_event_loop(self.loop)
            runner = web.AppRunner(app)
            self.loop.run_until_complete(runner.setup())
            self.loop.run_until_complete(web.TCPSite(runner, "127.0.0.1", self.port).start())
            ready.set()
            self.loop.run_forever()

        threading.Thread(target=run, daemon=True).start()
        ready.wait(10)

    def stop(self):
        self.loop.call_soon_threadsafe(self.loop.stop)
        time.sleep(0.1)
        if not self.loop.is_running():
            self.loop.close()


# Events written in small pieces: several in one write, one split across
# writes (inside a UTF-8 character and between CR and LF), multi-line data,
# every line end.
SSE_STREAM = ("event: first\ndata: one\n\n"
              "data: two\r\n\r\ndata: three\rdata: 3b\r\r"
              "event: long\ndata: caf\u00e9 \u20ac \U0001F600\ndata: line 2\n\n"
              ": comment\nid: 9\nevent: last\ndata: end\n\n").encode()
SSE_PIECES = [SSE_STREAM[0:5], SSE_STREAM[5:60], SSE_STREAM[60:77]]
_cut = SSE_STREAM.index("\u20ac".encode()) + 1  # inside the euro sign
_cr = SSE_STREAM.index(b"\r\n") + 1  # between CR and LF
SSE_PIECES = [SSE_STREAM[:_cr], SSE_STREAM[_cr:_cut], SSE_STREAM[_cut:_cut + 2], SSE_STREAM[_cut + 2:]]
SSE_WANT = [{"event": "first", "data": "one"}, {"event": "", "data": "two"}, {"event": "", "data": "three\n3b"},
            {"event": "long", "data": "caf\u00e9 \u20ac \U0001F600\nline 2"}, {"event": "last", "data": "end"}]


class Certs:
    """A CA, a server certificate for localhost only, an unknown CA, and a
    client certificate with an encrypted key."""

    @classmethod
    def make(cls, d):
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        for ca in ("ca", "other"):
            ossl("req", "-x509", *ec, "-keyout", f"{ca}.key", "-out", f"{ca}.pem", "-days", "2", "-subj", f"/CN={ca}",
                 "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=keyCertSign,cRLSign", cwd=d)
        with open(f"{d}/ext.cnf", "w") as f:
            f.write("subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n")
        for name in ("server", "client"):
            ossl("req", *ec, "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={name}", cwd=d)
            ossl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                 "-out", f"{name}.pem", "-days", "2", "-extfile", "ext.cnf", cwd=d)
        ossl("pkey", "-in", "client.key", "-aes256", "-passout", "pass:secret", "-out", "client.enc.key", cwd=d)


@unittest.skipUnless(HTTPGET and CURL and OPENSSL, "httpget, curl and openssl needed")
class HttpClientTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name
        cls.files = {str(n): os.urandom(n) for n in SIZES}
        for n, data in cls.files.items():
            with open(f"{cls.dir}/{n}.bin", "wb") as f:
                f.write(data)
        Certs.make(cls.dir)
        cls.http = start_http_server(cls.files)
        cls.hport = cls.http.server_address[1]
        cls.other = start_http_server(cls.files)
        cls.oport = cls.other.server_address[1]
        cls.aio = Aio(cls.files)
        cls.procs = []

    @classmethod
    def tearDownClass(cls):
        for p in cls.procs:
            p.kill()
            p.wait()
            for pipe in (p.stdin, p.stdout):
                if pipe:
                    pipe.close()
        for srv in (cls.http, cls.other):
            srv.shutdown()
            srv.server_close()
        cls.aio.stop()
        cls.tmp.cleanup()

    def spawn(self, *args, cwd=None, port=None):
        p = subprocess.Popen(list(args), cwd=cwd, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        self.procs.append(p)
        if port:
            wait_port(port)
        return p

    def H(self, path):
        return f"http://127.0.0.1:{self.hport}{path}"

    # ---- origins --------------------------------------------------------------

    def test_bodies_of_every_framing_match_curl(self):
        out = f"{self.dir}/out.bin"
        for n in SIZES:
            for url in (self.H(f"/f/{n}"), self.H(f"/close/{n}"), f"http://127.0.0.1:{self.aio.port}/chunked/{n}"):
                with self.subTest(size=n, url=url):
                    rc, text = httpget("-o", out, url)
                    self.assertEqual(rc, 0, text)
                    self.assertTrue(text.startswith(b"HTTP 200 OK\n"), text[:100])
                    with open(out, "rb") as f:
                        got = f.read()
                    self.assertEqual(got, self.files[str(n)])
                    self.assertEqual(got, curl(url))
        # Without -o the body follows the blank line.
        rc, text = httpget(self.H("/f/65535"))
        status, headers, body = split_answer(text)
        self.assertEqual(status, "HTTP 200 OK")
        self.assertIn("Content-Length: 65535", headers)
        self.assertEqual(body, self.files["65535"])

    def test_head_204_304(self):
        for args, want in ((["-X", "HEAD", self.H("/f/65537")], "HTTP 200 OK"), ([self.H("/204")], "HTTP 204 No Content"),
                           ([self.H("/304")], "HTTP 304 Not Modified")):
            rc, text = httpget(*args)
            self.assertEqual(rc, 0, text)
            status, headers, body = split_answer(text)
            self.assertEqual(status, want)
            self.assertEqual(body, b"")
        rc, text = httpget("-X", "HEAD", self.H("/f/65537"))
        self.assertIn("Content-Length: 65537", split_answer(text)[1])

    def test_redirects_keep_alive_loops_and_credentials(self):
        # Three redirects on the origin ride one kept connection.
        Handler.ports.clear()
        rc, text = httpget("--rest", self.H("/hop/3"))
        self.assertEqual((rc, text), (0, self.files["1"]))
        self.assertEqual(len(Handler.ports), 4)
        self.assertEqual(len(set(Handler.ports)), 1, Handler.ports)
        # A loop ends with an error.
        rc, text = httpget("--rest", self.H("/loop"))
        self.assertEqual(rc, 1)
        self.assertTrue(text.startswith(b"error Too many redirects"), text)
        # Credentials follow a redirect on the same origin only.
        creds = ["-H", "Authorization: Bearer s3cret", "-H", "Cookie: sid=42", "-H", "X-Other: kept"]
        rc, text = httpget("--rest", *creds, self.H("/home"))
        seen = json.loads(text)["headers"]
        self.assertEqual(seen.get("Authorization"), "Bearer s3cret")
        self.assertEqual(seen.get("Cookie"), "sid=42")
        rc, text = httpget("--rest", *creds, self.H(f"/away/{self.oport}"))
        self.assertEqual(rc, 0, text)
        seen = json.loads(text)["headers"]
        self.assertNotIn("Authorization", seen)
        self.assertNotIn("Cookie", seen)
        self.assertEqual(seen.get("X-Other"), "kept")
        self.assertEqual(seen.get("Host"), f"127.0.0.1:{self.oport}")

    def test_rest_errors_carry_the_body(self):
        for url, body in ((self.H("/json404"), b'{"error":"not found","code":404}'),
                          (f"http://127.0.0.1:{self.aio.port}/missing", b'{"error": "missing"}')):
            rc, text = httpget("--rest", url)
            self.assertEqual(rc, 1)
            self.assertTrue(text.startswith(b"error HTTP/1.1 404 "), text)
            self.assertTrue(text.rstrip(b"\n").endswith(b". " + body), text)
            self.assertEqual(curl(url), body)
            # The plain client shows the answer like curl.
            rc, text = httpget(url)
            self.assertEqual(rc, 0)
            self.assertEqual(split_answer(text)[2], body)

    def test_text_bodies_are_utf8_for_every_method(self):
        text = "caf\u00e9 \u20ac \U0001F600 \u4e2d"
        src = f"{self.dir}/body.txt"
        with open(src, "w", encoding="utf-8") as f:
            f.write(text)
        url = f"http://127.0.0.1:{self.aio.port}/echo"
        for method in ("POST", "PUT", "PATCH", "DELETE"):
            for data in (text, "@" + src):
                with self.subTest(method=method, data=data[:1]):
                    rc, out = httpget("--rest", "-X", method, "-d", data, url)
                    self.assertEqual(rc, 0, out)
                    echo = json.loads(out)
                    self.assertEqual(echo["method"], method)
                    self.assertEqual(bytes.fromhex(echo["body_hex"]), text.encode())
        rc, out = httpget("--rest", "-X", "DELETE", url)
        echo = json.loads(out)
        self.assertEqual(echo["body_hex"], "")
        self.assertNotIn("Content-Length", echo["headers"])
        # Header lines reach the origin as given; CR/LF in one is refused.
        rc, out = httpget("-H", "X-Test: a b", url)
        self.assertEqual(json.loads(split_answer(out)[2])["headers"]["X-Test"], "a b")
        rc, out = httpget("-H", "X-Test: a\r\nX-Injected: 1", url)
        self.assertEqual(rc, 1)
        self.assertTrue(out.startswith(b"error CR or LF"), out)

    # ---- server-sent events ------------------------------------------------------

    def test_sse_events_whole_and_once(self):
        url = f"http://127.0.0.1:{self.aio.port}/events"
        for args in ([], ["-d", "{}"]):
            rc, out = httpget("--sse", *args, url)
            self.assertEqual(rc, 0, out)
            got = [json.loads(line) for line in out.decode().splitlines()]
            self.assertEqual(got, SSE_WANT)

    # ---- TLS ------------------------------------------------------------------------

    def s_server(self, *extra):
        port = free_port()
        self.spawn(OPENSSL, "s_server", "-WWW", "-accept", str(port), "-cert", "server.pem", "-key", "server.key",
                   "-quiet", *extra, cwd=self.dir, port=port)
        return port

    def test_tls_with_openssl_s_server(self):
        for version in ("-tls1_2", "-tls1_3"):
            port = self.s_server(version)
            url = f"https://localhost:{port}/65537.bin"
            with self.subTest(version=version):
                out = f"{self.dir}/tls.bin"
                rc, text = httpget("--ca", f"{self.dir}/ca.pem", "-o", out, url)
                self.assertEqual(rc, 0, text)
                with open(out, "rb") as f:
                    self.assertEqual(f.read(), self.files["65537"])
                # The certificate names localhost only.
                rc, text = httpget("--ca", f"{self.dir}/ca.pem", f"https://127.0.0.1:{port}/1.bin")
                self.assertEqual(rc, 1, text)
                self.assertTrue(text.startswith(b"error "), text)
                # A root that did not sign it.
                rc, text = httpget("--ca", f"{self.dir}/other.pem", url)
                self.assertEqual(rc, 1, text)
                # Without --ca nothing is verified.
                rc, text = httpget(f"https://127.0.0.1:{port}/1.bin")
                self.assertEqual(rc, 0, text)

    def python_tls_server(self, version, client_ca=None):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(f"{self.dir}/server.pem", f"{self.dir}/server.key")
        ctx.minimum_version = ctx.maximum_version = version
        if client_ca:
            ctx.verify_mode = ssl.CERT_REQUIRED
            ctx.load_verify_locations(client_ca)
        srv = start_http_server(self.files, ctx)
        self.addCleanup(srv.server_close)
        self.addCleanup(srv.shutdown)
        return srv.server_address[1]

    def test_tls_with_python_ssl_and_client_certificates(self):
        for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
            with self.subTest(version=version):
                port = self.python_tls_server(version, client_ca=f"{self.dir}/ca.pem")
                url = f"https://localhost:{port}/f/65535"
                ca = ["--ca", f"{self.dir}/ca.pem"]
                rc, text = httpget(*ca, url)
                self.assertEqual(rc, 1, text[:200])  # no client certificate
                cert = ["--cert", f"{self.dir}/client.pem", "--key", f"{self.dir}/client.enc.key"]
                rc, text = httpget(*ca, *cert, "--pass", "secret", url)
                self.assertEqual(rc, 0, text[:200])
                self.assertEqual(split_answer(text)[2], self.files["65535"])
                rc, text = httpget(*ca, *cert, "--pass", "wrong", url)
                self.assertEqual(rc, 1)
                rc, text = httpget("--rest", *ca, *cert, "--pass", "secret", url)
                self.assertEqual((rc, text), (0, self.files["65535"]))

    # ---- proxies -----------------------------------------------------------------------

    @unittest.skipUnless(TINYPROXY, "tinyproxy needed")
    def test_tinyproxy_absolute_uri_and_connect(self):
        port = free_port()
        conf = f"{self.dir}/tinyproxy.conf"
        with open(conf, "w") as f:
            f.write(f"Port {port}\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\nMaxClients 20\n"
                    f"LogFile \"{self.dir}/tinyproxy.log\"\nLogLevel Connect\n")
        self.spawn(TINYPROXY, "-d", "-c", conf, port=port)
        proxy = ["--proxy", f"http://127.0.0.1:{port}"]
        rc, text = httpget(*proxy, f"http://127.0.0.1:{self.aio.port}/echo")
        self.assertEqual(rc, 0, text)
        seen = json.loads(split_answer(text)[2])["headers"]
        self.assertIn("tinyproxy", seen.get("Via", ""))  # went through the proxy as an absolute URI
        tls_port = self.s_server()
        rc, text = httpget(*proxy, "--ca", f"{self.dir}/ca.pem", f"https://localhost:{tls_port}/65537.bin")
        self.assertEqual(rc, 0, text[:200])
        self.assertEqual(split_answer(text)[2], self.files["65537"])
        with open(f"{self.dir}/tinyproxy.log") as f:
            self.assertIn("CONNECT", f.read())

    @unittest.skipUnless(MICROSOCKS, "microsocks needed")
    def test_microsocks_socks5(self):
        port = free_port()
        self.spawn(MICROSOCKS, "-i", "127.0.0.1", "-p", str(port), port=port)
        proxy = ["--proxy", f"socks5://127.0.0.1:{port}"]
        rc, text = httpget(*proxy, self.H("/f/65537"))
        self.assertEqual(rc, 0, text[:200])
        self.assertEqual(split_answer(text)[2], self.files["65537"])
        tls_port = self.s_server()
        rc, text = httpget(*proxy, "--ca", f"{self.dir}/ca.pem", f"https://localhost:{tls_port}/1.bin")
        self.assertEqual(rc, 0, text[:200])
        self.assertEqual(split_answer(text)[2], self.files["1"])
        rc, text = httpget("--proxy", f"socks5://127.0.0.1:{free_port()}", self.H("/f/1"))
        self.assertEqual(rc, 1)

    # ---- forwarding ------------------------------------------------------------------------

    @unittest.skipUnless(HTTPFORWARD, "httpforward needed")
    def test_forwarding_matches_direct_answers(self):
        fwd = subprocess.Popen([HTTPFORWARD, f"http://127.0.0.1:{self.hport}"], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True)
        self.procs.append(fwd)
        line = fwd.stdout.readline().split()
        self.assertEqual(line[0], "port")
        fport = int(line[1])

        def both(*args, path):
            direct = subprocess.run([CURL, "-s", "-i", *args, self.H(path)], capture_output=True).stdout
            via = subprocess.run([CURL, "-s", "-i", *args, f"http://127.0.0.1:{fport}{path}"],
                                 capture_output=True).stdout
            return direct, via

        def status_and_body(raw):
            head, _, body = raw.partition(b"\r\n\r\n")
            return head.split(b"\r\n")[0].split(b" ")[1], body

        for path in ("/f/0", "/f/65537", f"/f/{5 * 1024 * 1024}", "/json404", "/204", "/65535.bin"):
            with self.subTest(path=path):
                direct, via = both(path=path)
                self.assertEqual(status_and_body(via), status_and_body(direct))
        direct, via = both("-I", path="/f/65537")
        self.assertEqual(status_and_body(via)[0], b"200")
        self.assertIn(b"Content-Length: 65537", via)
        # Bodies and fields travel; the origin sees where the request came from.
        direct, via = both("-X", "PUT", "-H", "Content-Type: text/plain", "--data-binary", "caf\u00e9", path="/echo")
        d = json.loads(status_and_body(direct)[1])
        v = json.loads(status_and_body(via)[1])
        self.assertEqual(v["body"], d["body"])
        self.assertEqual(v["method"], "PUT")
        self.assertEqual(v["headers"]["Content-Type"], "text/plain")
        self.assertEqual(v["headers"]["X-Forwarded-For"], "127.0.0.1")
        self.assertEqual(v["headers"]["X-Forwarded-Host"], f"127.0.0.1:{fport}")
        self.assertEqual(v["headers"]["Cache-Control"], "no-cache, no-store, must-revalidate")
        # An origin that is gone: 500.
        gone = subprocess.Popen([HTTPFORWARD, f"http://127.0.0.1:{free_port()}"], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True)
        self.procs.append(gone)
        gport = int(gone.stdout.readline().split()[1])
        raw = subprocess.run([CURL, "-s", "-i", f"http://127.0.0.1:{gport}/x"], capture_output=True).stdout
        self.assertEqual(status_and_body(raw)[0], b"500")


if __name__ == "__main__":
    unittest.main()
