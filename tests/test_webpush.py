"""Web Push with real peers: the RFC 8291 example, npm http_ece decrypting
the sender's bodies, python3-jwt and npm jose verifying the VAPID token, a
local push-service stand-in that decrypts what it receives, curl on the
subscription API of tools/webpush serve, and node --check on its scripts."""
import base64
import datetime
import http.server
import json
import os
import queue
import select
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.x509.oid import NameOID

try:
    import jwt as pyjwt
except ImportError:  # python3-jwt is in scripts/setup.sh
    pyjwt = None

WEBPUSH = os.environ.get("WEBPUSH_BIN", "")
HERE = os.path.dirname(os.path.abspath(__file__))
CURL = shutil.which("curl")
NODE = shutil.which("node")


def b64u(data):
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


def unb64u(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def run(*args, timeout=60):
    return subprocess.run([WEBPUSH, *args], capture_output=True, text=True, timeout=timeout)


def node_modules(*packages):
    """npm packages under the build folder, installed on first use; None when
    node or npm is missing or the install fails."""
    modules = os.environ.get("QIR_NODE_MODULES", "")
    npm = shutil.which("npm")
    if not modules or not NODE or not npm:
        return None
    missing = [p for p in packages if not os.path.isdir(os.path.join(modules, p.split("@")[0]))]
    if missing:
        subprocess.run([npm, "install", "--silent", "--no-audit", "--no-fund", "--prefix",
                        os.path.dirname(modules), *missing], capture_output=True, timeout=300)
    ok = all(os.path.isdir(os.path.join(modules, p.split("@")[0])) for p in packages)
    return modules if ok else None


class Subscriber:
    """A browser's side: its P-256 key pair and auth secret."""

    def __init__(self):
        self.key = ec.generate_private_key(ec.SECP256R1())
        self.public = self.key.public_key().public_bytes(serialization.Encoding.X962,
                                                         serialization.PublicFormat.UncompressedPoint)
        self.auth = os.urandom(16)
        self.p256dh, self.auth_b64 = b64u(self.public), b64u(self.auth)
        priv = self.key.private_numbers().private_value.to_bytes(32, "big")
        self.private_b64 = b64u(priv)

    def decrypt(self, body):
        """RFC 8291 on the receiving side; the plaintext with its delimiter."""
        salt, rs, idlen = body[:16], int.from_bytes(body[16:20], "big"), body[20]
        as_public = body[21:21 + idlen]
        record = body[21 + idlen:]
        assert rs == 4096 and idlen == 65, (rs, idlen)
        peer = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), as_public)
        ecdh = self.key.exchange(ec.ECDH(), peer)
        ikm = HKDF(hashes.SHA256(), 32, self.auth, b"WebPush: info\0" + self.public + as_public).derive(ecdh)
        prk_hkdf = HKDF(hashes.SHA256(), 16, salt, b"Content-Encoding: aes128gcm\0")
        cek = prk_hkdf.derive(ikm)
        nonce = HKDF(hashes.SHA256(), 12, salt, b"Content-Encoding: nonce\0").derive(ikm)
        return AESGCM(cek).decrypt(nonce, record, None), salt, as_public


class PushService:
    """Push-service stand-in: records every POST and answers the code
    scripted for its path (201 unless told otherwise); over https with
    tls=(certificate PEM path, key PEM path)."""

    def __init__(self, tls=None):
        self.requests = queue.Queue()
        self.codes = {}
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                n = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(n)
                owner.requests.put({"path": self.path, "headers": dict(self.headers.items()), "body": body})
                code = owner.codes.get(self.path, 201)
                self.send_response(code)
                if 300 <= code < 400:
                    self.send_header("Location", "/moved" + self.path)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            def handle_error(self, request, client_address):
                pass  # refused handshakes are what the TLS tests expect

        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.origin = f"http://127.0.0.1:{self.port}"
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(*tls)
            self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True,
                                                 do_handshake_on_connect=False)
            self.origin = f"https://127.0.0.1:{self.port}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    def take(self, timeout=10):
        return self.requests.get(timeout=timeout)


def make_vapid(folder):
    key = ec.generate_private_key(ec.SECP256R1())
    path = os.path.join(folder, "vapid.pem")
    with open(path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    public_pem = key.public_key().public_bytes(serialization.Encoding.PEM,
                                               serialization.PublicFormat.SubjectPublicKeyInfo).decode()
    point = key.public_key().public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
    return path, public_pem, b64u(point)


RFC = {
    "plain": "When I grow up, I want to be a watermelon",
    "as_private": "yfWPiYE-n46HLnH0KqZOF1fJJU3MYrct3AELtAQ-oRw",
    "as_public": "BP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3jl7A8",
    "ua_private": "q1dXpw3UpT5VOmu_cf_v6ih07Aems3njxI-JWgLcM94",
    "ua_public": "BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4",
    "auth": "BTBZMqHH6r4Tts7J_aSIgg",
    "salt": "DGv6ra1nlYgDCS1FRnbzlw",
    "body": "DGv6ra1nlYgDCS1FRnbzlwAAEABBBP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8w"
            "EqKK6PBru3jl7A_yl95bQpu6cVPTpK4Mqgkf1CXztLVBSt2Ks3oZwbuwXPXLWyouBWLVWGNWQexSgSxsj_Qulcy4a-fN",
}


@unittest.skipUnless(WEBPUSH, "webpush tool missing")
class Encryption(unittest.TestCase):
    def encrypt(self, sub, text):
        r = run("encrypt", "--ua-public", sub.p256dh, "--auth", sub.auth_b64, text)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.strip()

    def test_rfc8291_example_byte_for_byte(self):
        r = run("encrypt", "--ua-public", RFC["ua_public"], "--auth", RFC["auth"], "--as-private", RFC["as_private"],
                "--as-public", RFC["as_public"], "--salt", RFC["salt"], RFC["plain"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.strip(), RFC["body"])

    def test_http_ece_decrypts_fresh_messages(self):
        modules = node_modules("http_ece")
        if not modules:
            self.skipTest("node, npm or npm http_ece not available")
        sub = Subscriber()
        texts = ["", "a", "é" * 50, "z" * 3993]
        bodies = [self.encrypt(sub, t) for t in texts]
        for t, b in zip(texts, bodies):
            self.assertEqual(len(unb64u(b)), 86 + len(t.encode()) + 17)
            self.assertEqual(sub.decrypt(unb64u(b))[0], t.encode() + b"\x02")
        req = {"privateKey": sub.private_b64, "authSecret": sub.auth_b64, "bodies": bodies}
        r = subprocess.run([NODE, os.path.join(HERE, "webpush_ece.js")], input=json.dumps(req), text=True,
                           capture_output=True, timeout=60, env=dict(os.environ, NODE_PATH=modules))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual([unb64u(p).decode() for p in json.loads(r.stdout)], texts)

    def test_payload_above_3993_bytes_is_refused(self):
        sub = Subscriber()
        for text in ["z" * 3994, "é" * 1997]:
            r = run("encrypt", "--ua-public", sub.p256dh, "--auth", sub.auth_b64, text)
            self.assertNotEqual(r.returncode, 0)
            self.assertEqual(r.stdout, "")

    def test_messages_never_share_salt_or_key(self):
        sub = Subscriber()
        seen_salts, seen_keys = set(), set()
        for _ in range(20):
            plain, salt, as_public = sub.decrypt(unb64u(self.encrypt(sub, "same")))
            self.assertEqual(plain, b"same\x02")
            seen_salts.add(salt)
            seen_keys.add(as_public)
        self.assertEqual((len(seen_salts), len(seen_keys)), (20, 20))


def tls_push_service(folder):
    """A push service over https with a certificate for 127.0.0.1 from a CA
    of the test's own; (service, CA PEM path)."""
    ca = make_ca(folder, "Push CA")
    ip = x509.IPAddress(__import__("ipaddress").ip_address("127.0.0.1"))
    return PushService(make_server_cert(folder, "push", ca, [ip])), ca[2]


@unittest.skipUnless(WEBPUSH, "webpush tool missing")
class Sending(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.vapid, cls.vapid_pub_pem, cls.vapid_point = make_vapid(cls.tmp.name)
        cls.push, cls.ca_file = tls_push_service(cls.tmp.name)

    @classmethod
    def tearDownClass(cls):
        cls.push.close()
        cls.tmp.cleanup()

    def send(self, sub, path, text, *extra, origin=None):
        return run("send", "--endpoint", (origin or self.push.origin) + path, "--p256dh", sub.p256dh, "--auth",
                   sub.auth_b64, "--vapid-key", self.vapid, "--ca-file", self.ca_file, *extra, text)

    def test_plain_http_endpoint_is_refused_before_connecting(self):
        # A listener that never accepts: a connection attempt would sit in
        # its backlog and make it readable.
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        port = listener.getsockname()[1]
        try:
            sub = Subscriber()
            for origin in (f"http://127.0.0.1:{port}", f"HTTP://127.0.0.1:{port}", f"http://localhost:{port}"):
                with self.subTest(origin=origin):
                    r = self.send(sub, "/push/plain", "secret text", origin=origin)
                    self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                    self.assertEqual(r.stdout.strip(),
                                     "error Push Subscription Endpoint is not an https URL: nothing is sent in clear.")
                    readable, _, _ = select.select([listener], [], [], 1.0)
                    self.assertEqual(readable, [], "the sender connected to the plain endpoint")
        finally:
            listener.close()

    def test_redirect_is_not_reported_as_delivered(self):
        sub = Subscriber()
        for code in (301, 302, 303, 307, 308):
            with self.subTest(code=code):
                self.push.codes[f"/push/{code}"] = code
                r = self.send(sub, f"/push/{code}", "x")
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertTrue(r.stdout.startswith(f"error HTTP/1.1 {code} "), r.stdout)
                self.assertEqual(self.push.take()["path"], f"/push/{code}")
                # The redirect was not followed.
                with self.assertRaises(queue.Empty):
                    self.push.take(timeout=1)

    def test_request_fields_body_and_vapid_token(self):
        sub = Subscriber()
        r = self.send(sub, "/push/abc", '{"title":"Hi"}', "--mailto", "ops@example.org")
        self.assertEqual(r.stdout.strip(), "sent", r.stderr)
        got = self.push.take()
        h = {k.lower(): v for k, v in got["headers"].items()}
        self.assertEqual(got["path"], "/push/abc")
        self.assertEqual(h["ttl"], "60")
        self.assertEqual(h["content-encoding"], "aes128gcm")
        self.assertEqual(h["content-type"], "application/octet-stream")
        self.assertEqual(h["crypto-key"], "p256ecdsa=" + self.vapid_point)
        self.assertEqual(sub.decrypt(got["body"])[0], b'{"title":"Hi"}\x02')
        scheme, token = h["authorization"].split(" ", 1)
        self.assertEqual(scheme, "WebPush")
        self.check_token(token, "mailto:ops@example.org")

    def check_token(self, token, sub):
        now = time.time()
        if pyjwt:
            claims = pyjwt.decode(token, self.vapid_pub_pem, algorithms=["ES256"], audience=self.push.origin)
            self.assertEqual(claims["sub"], sub)
            self.assertEqual(claims["aud"], self.push.origin)  # with its port
            self.assertTrue(now < claims["exp"] <= now + 24 * 3600, claims)
            self.assertEqual(pyjwt.get_unverified_header(token)["alg"], "ES256")
        modules = node_modules("jose@5")
        if modules:
            req = {"mode": "verify", "alg": "ES256", "key": self.vapid_pub_pem, "token": token}
            r = subprocess.run([NODE, os.path.join(HERE, "jwt_jose.js")], input=json.dumps(req), text=True,
                               capture_output=True, timeout=60, env=dict(os.environ, NODE_PATH=modules))
            self.assertEqual(r.returncode, 0, r.stderr)
            claims = json.loads(r.stdout)
            self.assertEqual((claims["aud"], claims["sub"]), (self.push.origin, sub))
        if not pyjwt and not modules:
            self.skipTest("neither python3-jwt nor npm jose available")

    def test_empty_mailto_still_sends_mailto_subject(self):
        sub = Subscriber()
        r = self.send(sub, "/push/empty", "x", "--mailto", "")
        self.assertEqual(r.stdout.strip(), "sent", r.stderr)
        token = self.push.take()["headers"]["Authorization"].split(" ", 1)[1]
        self.check_token(token, "mailto:")

    def test_push_service_refusals_are_errors(self):
        sub = Subscriber()
        for code in (404, 410, 413):
            with self.subTest(code=code):
                self.push.codes[f"/push/{code}"] = code
                r = self.send(sub, f"/push/{code}", "x")
                self.assertEqual(r.returncode, 1)
                self.assertTrue(r.stdout.startswith("error "), r.stdout)
                self.assertIn(str(code), r.stdout)
                self.push.take()


def write_pem(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return path


def make_ca(folder, name):
    """A CA certificate and key; returns (cert, key, PEM path)."""
    key = ec.generate_private_key(ec.SECP256R1())
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(subject).issuer_name(subject).public_key(key.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .sign(key, hashes.SHA256()))
    return cert, key, write_pem(os.path.join(folder, name + ".pem"), cert.public_bytes(serialization.Encoding.PEM))


def make_server_cert(folder, name, ca, san):
    """A server certificate for the names in san, issued by ca; returns the
    (certificate, key) PEM paths for PushService."""
    ca_cert, ca_key, _ = ca
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)]))
            .issuer_name(ca_cert.subject).public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.SubjectAlternativeName(san), critical=False).sign(ca_key, hashes.SHA256()))
    return (write_pem(os.path.join(folder, name + ".crt"), cert.public_bytes(serialization.Encoding.PEM)),
            write_pem(os.path.join(folder, name + ".key"),
                      key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                        serialization.NoEncryption())))


@unittest.skipUnless(WEBPUSH, "webpush tool missing")
class PushServiceTLS(unittest.TestCase):
    """The sender checks the push service's certificate before it sends the
    VAPID token or the message: python's ssl serves a chain from a CA of the
    test's own, which only --ca-file makes trusted."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        d = cls.tmp.name
        cls.vapid, _, _ = make_vapid(d)
        cls.ca = make_ca(d, "Push Test CA")
        cls.stranger = make_ca(d, "Stranger CA")
        ip = x509.IPAddress(__import__("ipaddress").ip_address("127.0.0.1"))
        cls.good = PushService(make_server_cert(d, "push-ip", cls.ca, [ip]))
        cls.wrong_name = PushService(make_server_cert(d, "push-name", cls.ca, [x509.DNSName("push.example")]))

    @classmethod
    def tearDownClass(cls):
        cls.good.close()
        cls.wrong_name.close()
        cls.tmp.cleanup()

    def send(self, push, *extra):
        sub = Subscriber()
        return run("send", "--endpoint", push.origin + "/push/tls", "--p256dh", sub.p256dh, "--auth", sub.auth_b64,
                   "--vapid-key", self.vapid, *extra, "secret text")

    def test_chain_and_host_name_are_checked(self):
        cases = [
            ("no extra CA", self.good, [], "unable to get local issuer certificate"),
            ("unrelated CA", self.good, ["--ca-file", self.stranger[2]], "unable to get local issuer certificate"),
            ("name not in the certificate", self.wrong_name, ["--ca-file", self.ca[2]], "IP address mismatch"),
        ]
        for case, push, extra, reason in cases:
            with self.subTest(case=case):
                r = self.send(push, *extra)
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertTrue(r.stdout.startswith(f"error Push service {push.origin} failed the TLS check: "),
                                r.stdout)
                self.assertIn(reason, r.stdout)
                self.assertTrue(push.requests.empty(), "the push service received the request")
        r = self.send(self.good, "--ca-file", self.ca[2])
        self.assertEqual(r.stdout.strip(), "sent", r.stdout + r.stderr)
        got = self.good.take()
        self.assertTrue(got["headers"]["Authorization"].startswith("WebPush "))

    def test_server_api_sends_only_to_a_verified_push_service(self):
        if not CURL:
            self.skipTest("curl missing")
        endpoint = self.good.origin + "/push/api"
        for extra, trusted in (([], False), (["--ca-file", self.ca[2]], True)):
            with self.subTest(trusted=trusted):
                # A loopback push service passes the endpoint rules only as a trusted origin.
                server = Server(self.vapid, "--trust-origin", self.good.origin, *extra)
                try:
                    sub = Subscriber()
                    self.assertEqual(server.curl("/qirWebPush/subscription", subscription(endpoint, sub))[0], 200)
                    server.expect("subscribed ")
                    server.say('broadcast {"title":"tls"}')
                    if trusted:
                        server.expect("broadcast done")
                        self.assertEqual(sub.decrypt(self.good.take()["body"])[0], b'{"title":"tls"}\x02')
                    else:
                        line = server.expect("send-error ")
                        self.assertIn(f"Push service {self.good.origin} failed the TLS check: ", line)
                        server.expect("broadcast done")
                        self.assertTrue(self.good.requests.empty())
                finally:
                    server.close()

    def test_missing_ca_file_is_a_clear_error(self):
        r = self.send(self.good, "--ca-file", os.path.join(self.tmp.name, "absent.pem"))
        self.assertEqual(r.returncode, 1)
        self.assertIn("absent.pem", r.stdout)
        self.assertTrue(self.good.requests.empty())


class Server:
    """tools/webpush serve on a free port."""

    def __init__(self, vapid, *extra):
        self.proc = subprocess.Popen([WEBPUSH, "serve", "--vapid-key", vapid, *extra], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        first = self.expect("port ")
        self.base = f"http://127.0.0.1:{first.split()[1]}"

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))

    def expect(self, prefix, timeout=15):
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                line = self.lines.get(timeout=max(0.1, deadline - time.time()))
            except queue.Empty:
                break
            if line.startswith(prefix):
                return line
        raise AssertionError(f"no line starting with {prefix!r}")

    def say(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def close(self):
        try:
            self.say("quit")
            self.proc.wait(timeout=15)
        except Exception:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdin.close()
        self.proc.stdout.close()

    def curl(self, path, body=None, extra=()):
        """(code, body) of one request."""
        args = [CURL, "-s", "-o", "-", "-w", "\n%{http_code}", self.base + path, *extra]
        if body is not None:
            args += ["-H", "Content-Type: application/json", "--data-binary", body]
        r = subprocess.run(args, capture_output=True, text=True, timeout=30)
        text, _, code = r.stdout.rpartition("\n")
        return int(code), text


def subscription(endpoint, sub):
    return json.dumps({"subscription": {"endpoint": endpoint, "expirationTime": None,
                                        "keys": {"p256dh": sub.p256dh, "auth": sub.auth_b64}}})


@unittest.skipUnless(WEBPUSH and CURL, "webpush tool or curl missing")
class SubscriptionAPI(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.vapid, cls.vapid_pub_pem, cls.vapid_point = make_vapid(cls.tmp.name)
        cls.push, cls.ca_file = tls_push_service(cls.tmp.name)
        cls.plain_origin = cls.push.origin.replace("https://", "http://")

    @classmethod
    def tearDownClass(cls):
        cls.push.close()
        cls.tmp.cleanup()

    def setUp(self):
        # The local push service is on loopback: trusted by name (its plain
        # http form as well, which must not make http acceptable).
        self.server = Server(self.vapid, "--trust-origin", self.push.origin + "," + self.plain_origin,
                             "--ca-file", self.ca_file)

    def tearDown(self):
        self.server.close()

    def test_page_script_worker_and_key(self):
        s = self.server
        code, page = s.curl("/QIRWEBPUSH.HTML")
        self.assertEqual(code, 200)
        self.assertIn('<script src="/qirWebPush.js"></script>', page)
        code, script = s.curl("/qirWebPush.js")
        self.assertEqual(code, 200)
        self.assertNotIn("<#", script)
        for path in ("'/qirWebPushServiceWorker.js'", "'/qirWebPush/key/public'", "'/qirWebPush/subscription'",
                     "'/qirWebPush/unsubscription'"):
            self.assertIn(path, script)
        code, worker = s.curl("/qirWebPushServiceWorker.js")
        self.assertEqual(code, 200)
        self.assertEqual(s.curl("/qirWebPush/key/public"), (200, self.vapid_point))
        if NODE:
            for name, text in (("script.js", script), ("worker.js", worker)):
                path = os.path.join(self.tmp.name, name)
                with open(path, "w") as f:
                    f.write(text)
                r = subprocess.run([NODE, "--check", path], capture_output=True, text=True, timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr)

    def test_refusals_answer_400_and_record_nothing(self):
        sub = Subscriber()
        bad = [
            subscription("file:///etc/passwd", sub),
            subscription("push.example.net/x", sub),
            json.dumps({"subscription": {"endpoint": self.push.origin + "/x"}}),
            json.dumps({"subscription": {"endpoint": self.push.origin + "/x",
                                         "keys": {"p256dh": sub.p256dh[:-4], "auth": sub.auth_b64}}}),
            json.dumps({"subscription": {"endpoint": self.push.origin + "/x",
                                         "keys": {"p256dh": sub.p256dh, "auth": b64u(os.urandom(15))}}}),
            "{not json",
            # Endpoints that would make the server post into its own network.
            subscription("http://169.254.169.254/latest/meta-data/", sub),
            subscription("http://10.0.0.1:6379/", sub),
            subscription("http://127.0.0.1:22/", sub),
            subscription("http://[::1]:9989/api?action=resetpw", sub),
            subscription("http://0x7f000001/", sub),
            subscription("https://0x7f000001/", sub),
            subscription("https://2130706433/", sub),
            subscription("https://127.1/", sub),
            subscription("https://[::ffff:127.0.0.1]/", sub),
            subscription("https://[fd00::1]/", sub),
            subscription("https://user:pw@93.184.216.34/x", sub),
            subscription(self.push.origin.replace("127.0.0.1", "localhost") + "/x", sub),
            subscription(self.plain_origin + "/x", sub),
            subscription("https://93.184.216.34/" + "a" * 8192, sub),
        ]
        for body in bad:
            with self.subTest(body=body[:60]):
                self.assertEqual(self.server.curl("/qirWebPush/subscription", body)[0], 400)
        self.server.say("count")
        self.assertEqual(self.server.expect("subscriptions "), "subscriptions 0")

    def test_broadcast_drops_gone_subscription_and_delivers_to_the_others(self):
        subs = [Subscriber() for _ in range(3)]
        paths = ["/b/1", "/b/2", "/b/3"]
        self.push.codes["/b/2"] = 410
        for p, sub in zip(paths, subs):
            self.assertEqual(self.server.curl("/qirWebPush/subscription", subscription(self.push.origin + p, sub))[0],
                             200)
            self.assertEqual(self.server.expect("subscribed "), "subscribed " + self.push.origin + p)
        # The same endpoint again keeps the first keys.
        self.assertEqual(self.server.curl("/qirWebPush/subscription",
                                          subscription(self.push.origin + "/b/1", Subscriber()))[0], 200)
        self.server.say("count")
        self.assertEqual(self.server.expect("subscriptions "), "subscriptions 3")
        self.server.say('broadcast {"title":"all"}')
        line = self.server.expect("send-error ")
        self.assertTrue(line.startswith("send-error " + self.push.origin + "/b/2 "), line)
        self.server.expect("broadcast done")
        got = {}
        for _ in range(3):
            r = self.push.take()
            got[r["path"]] = r["body"]
        self.assertEqual(sorted(got), paths)
        for p, sub in zip(paths, subs):
            self.assertEqual(sub.decrypt(got[p])[0], b'{"title":"all"}\x02')
        self.server.say("count")
        self.assertEqual(self.server.expect("subscriptions "), "subscriptions 2")
        # Unsubscribing removes one more.
        self.assertEqual(self.server.curl("/qirWebPush/unsubscription",
                                          subscription(self.push.origin + "/b/3", subs[2]))[0], 200)
        self.assertEqual(self.server.expect("unsubscribed "), "unsubscribed " + self.push.origin + "/b/3")
        self.server.say("count")
        self.assertEqual(self.server.expect("subscriptions "), "subscriptions 1")


@unittest.skipUnless(WEBPUSH and CURL, "webpush tool or curl missing")
class RefusingApplication(unittest.TestCase):
    def test_event_code_403_leaves_subscription_out(self):
        with tempfile.TemporaryDirectory() as tmp:
            vapid, _, _ = make_vapid(tmp)
            server = Server(vapid, "--refuse-code", "403")
            try:
                # A public address literal: checked without a name server,
                # never posted to.
                body = subscription("https://93.184.216.34/x", Subscriber())
                self.assertEqual(server.curl("/qirWebPush/subscription", body)[0], 403)
                server.expect("refused https://93.184.216.34/x")
                server.say("count")
                self.assertEqual(server.expect("subscriptions "), "subscriptions 0")
            finally:
                server.close()


@unittest.skipUnless(WEBPUSH and CURL, "webpush tool or curl missing")
class AuthenticatedServer(unittest.TestCase):
    def test_subscriptions_need_the_servers_authentication(self):
        with tempfile.TemporaryDirectory() as tmp:
            vapid, _, _ = make_vapid(tmp)
            server = Server(vapid, "--basic", "ann:pw")
            try:
                body = subscription("https://93.184.216.34/x", Subscriber())
                for extra, code in (((), 401), (("-u", "ann:wrong"), 401), (("-u", "ann:pw"), 200)):
                    with self.subTest(extra=extra):
                        self.assertEqual(server.curl("/qirWebPush/subscription", body, extra)[0], code)
                server.expect("subscribed https://93.184.216.34/x")
                server.say("count")
                self.assertEqual(server.expect("subscriptions "), "subscriptions 1")
            finally:
                server.close()


if __name__ == "__main__":
    unittest.main()
