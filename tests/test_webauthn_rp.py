"""The WebAuthn relying party (tools/webauthn-rp) against outside peers:
python3-fido2's Fido2Server as a differential oracle on soft-authenticator
ceremonies, curl for the endpoints' error replies, and headless Chromium with
a virtual authenticator driving the test page over TLS."""

import asyncio
import base64
import hashlib
import http.client
import json
import os
import queue
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from fido2 import cbor
from fido2.client import ClientData
from fido2.cose import ES256
from fido2.ctap2 import AttestationObject, AttestedCredentialData, AuthenticatorData
from fido2.server import Fido2Server
from fido2.webauthn import PublicKeyCredentialRpEntity

from chromium import CHROMIUM, Chromium, DevTools
from gwtest import measurable, status_kib

RP_BIN = os.environ.get("WEBAUTHN_RP_BIN", "")
ORIGIN = "https://localhost"
RP_HASH = hashlib.sha256(b"localhost").digest()


def b64url(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


def b64(b):
    """DevTools' binary fields: standard base64."""
    return base64.b64encode(b).decode()


def unb64url(s):
    return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))


def make_cert(folder):
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost"], check=True, capture_output=True)
    return cert, key


def empty_blob(folder):
    path = os.path.join(folder, "blob.jwt")
    with open(path, "w") as f:
        f.write("e30." + b64url(json.dumps({"entries": []}).encode()) + ".c2ln\n")
    return path


class RelyingParty:
    """webauthn-rp on a free port; events are read from its output."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([RP_BIN, "--rp", "localhost", *args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        first = self.proc.stdout.readline().split()
        assert first and first[0] == "port", first
        self.port = int(first[1])
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))

    def event(self, timeout=20):
        return self.lines.get(timeout=timeout)

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def close(self):
        if self.proc.poll() is None:
            self.send("quit")
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.proc.stdin.close()


def curl(url, body=None, method="POST", extra=()):
    args = ["curl", "-sk", "-X", method, "-w", "\n%{http_code}", url, *extra]
    if body is not None:
        args += ["-H", "Content-Type: application/json", "--data-binary", body]
    out = subprocess.run(args, capture_output=True, text=True, timeout=30).stdout
    text, _, code = out.rpartition("\n")
    return int(code), text


@unittest.skipUnless(RP_BIN, "WEBAUTHN_RP_BIN not set")
class EndpointErrors(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rp = RelyingParty()
        cls.base = "http://127.0.0.1:%d" % cls.rp.port

    @classmethod
    def tearDownClass(cls):
        cls.rp.close()

    def test_errors(self):
        cases = [
            # path, body, code, reply
            ("/qirWebAuthn/Authentication/Verify", "", 400, {"error": "The Payload cannot be empty."}),
            ("/qirWebAuthn/Registration/Options", "", 400, {"error": {"error": "Please enter a username to register."}}),
            ("/qirWebAuthn/Registration/Options", '{"username":"ann","algorithms":["ES256"]}', 400,
             {"error": "Unknown Algorithm"}),
            ("/qirWebAuthn/Authentication/Options", '{"username":"nobody"}', 400, {"error": "Unauthorized HTTP Request."}),
            ("/qirWebAuthn/Registration/Verify", "{not json", 400, None),
            ("/qirWebAuthn/Authentication/Verify", '{"response":{"clientDataJSON":"e30"}}', 400,
             {"error": "The Field response.challenge cannot be empty."}),
        ]
        for path, body, code, reply in cases:
            with self.subTest(path=path, body=body):
                got_code, text = curl(self.base + path, body)
                self.assertEqual(got_code, code, text)
                doc = json.loads(text)  # always JSON
                self.assertIn("error", doc)
                if reply is not None:
                    self.assertEqual(doc, reply)

    def test_paths(self):
        # Matched ignoring case; the query string is not part of the path.
        code, text = curl(self.base + "/QIRWEBAUTHN/REGISTRATION/OPTIONS?x=1", '{"username":"ann"}')
        self.assertEqual(code, 200, text)
        self.assertEqual(json.loads(text)["rp"], {"name": "localhost", "id": "localhost"})
        # The test page is off: the request goes on to the application.
        code, text = curl(self.base + "/qirWebAuthn.html", method="GET")
        self.assertEqual((code, text), (404, "not here"))
        code, text = curl(self.base + "/qirWebAuthn.js", method="GET")
        self.assertEqual(code, 200)
        self.assertIn("qirWebAuthn", text)


class SoftAuthenticator:
    def __init__(self, cred_id=None):
        self.key = ec.generate_private_key(ec.SECP256R1())
        self.cose = ES256.from_cryptography_key(self.key.public_key())
        self.cred_id = cred_id or os.urandom(32)
        self.counter = 0

    def make(self, challenge, flags, with_cred=True):
        cd = ClientData(json.dumps({"type": "webauthn.create", "challenge": challenge, "origin": ORIGIN,
                                    "crossOrigin": False}, separators=(",", ":")).encode())
        acd = AttestedCredentialData.create(bytes(16), self.cred_id, self.cose) if with_cred else b""
        ad = AuthenticatorData.create(RP_HASH, flags, 0, acd)
        return cd, AttestationObject.create("none", ad, {}).with_string_keys()

    def make_raw(self, challenge, flags, extensions):
        """Registration data written byte by byte, whatever the flags say;
        extensions (CBOR) follow the credential data when given."""
        cd = ClientData(json.dumps({"type": "webauthn.create", "challenge": challenge, "origin": ORIGIN,
                                    "crossOrigin": False}, separators=(",", ":")).encode())
        acd = AttestedCredentialData.create(bytes(16), self.cred_id, self.cose)
        ad = raw_auth_data(flags, 0, acd, extensions)
        return cd, cbor.encode({"fmt": "none", "attStmt": {}, "authData": ad}), ad

    def get(self, challenge, flags, extensions=None):
        self.counter += 1
        cd = ClientData(json.dumps({"type": "webauthn.get", "challenge": challenge, "origin": ORIGIN,
                                    "crossOrigin": False}, separators=(",", ":")).encode())
        if extensions is None and not flags & 0x80:
            ad = AuthenticatorData.create(RP_HASH, flags, self.counter)
        else:
            ad = raw_auth_data(flags, self.counter, b"", extensions)
        sig = self.key.sign(ad + cd.hash, ec.ECDSA(hashes.SHA256()))
        return cd, ad, sig


def raw_auth_data(flags, counter, acd, extensions):
    return RP_HASH + struct.pack(">BI", flags, counter) + acd + (b"" if extensions is None else cbor.encode(extensions))


def parses(ad):
    """Whether python-fido2 takes the authenticator data."""
    try:
        AuthenticatorData(ad)
        return True
    except Exception:
        return False


@unittest.skipUnless(RP_BIN, "WEBAUTHN_RP_BIN not set")
class Fido2Oracle(unittest.TestCase):
    """The same ceremonies judged by webauthn-rp and by Fido2Server."""

    def setUp(self):
        self.rp = RelyingParty()
        self.base = "http://127.0.0.1:%d/qirWebAuthn" % self.rp.port
        self.oracle = Fido2Server(PublicKeyCredentialRpEntity("localhost", "localhost"))

    def tearDown(self):
        self.rp.close()

    def options(self, user):
        code, text = curl(self.base + "/Registration/Options",
                          json.dumps({"username": user, "user_verification": "discouraged"}))
        self.assertEqual(code, 200, text)
        return json.loads(text)["challenge"]

    def register(self, auth, flags, with_cred=True, wrong_id=False, user="ann", challenge=None):
        challenge = challenge or self.options(user)
        cd, att = auth.make(challenge, flags, with_cred)
        try:
            ad = self.oracle.register_complete({"challenge": challenge, "user_verification": "discouraged"}, cd, att)
            oracle = ad.credential_data is not None
        except ValueError:
            oracle = False
        sent_id = b64url(os.urandom(32) if wrong_id else auth.cred_id)
        body = {"id": sent_id, "rawId": sent_id, "type": "public-key",
                "response": {"clientDataJSON": b64url(cd), "attestationObject": b64url(att)}}
        code, text = curl(self.base + "/Registration/Verify", json.dumps(body))
        ours = code == 200
        event = self.rp.event()
        return ours, oracle, event

    def test_registration_flags(self):
        for flags, with_cred, expected in ((0x41, True, True), (0x45, True, True), (0x5D, True, True),
                                           (0x01, False, False), (0x05, False, False),
                                           (0x00 | 0x40, True, False), (0x51, True, False)):
            with self.subTest(flags=hex(flags), with_cred=with_cred):
                user = "user-%x-%d" % (flags, with_cred)
                ours, oracle, event = self.register(SoftAuthenticator(), flags, with_cred, user=user)
                self.assertEqual(ours, expected, event)
                if flags != 0x51:  # fido2 0.9 does not check the backup flags
                    self.assertEqual(ours, oracle, event)
                if ours:
                    record = json.loads(event.split(" ", 1)[1])
                    self.assertEqual(record["UVInitialized"], bool(flags & 0x04))
                    self.assertEqual((record["BackupEligible"], record["BackupState"]),
                                     (bool(flags & 0x08), bool(flags & 0x10)))
                elif not with_cred:
                    self.assertEqual(event, "error Invalid AuthData.Flags.AttestedCredentialData [false] Value. "
                                            "Expected Value true.")

    def test_a_stranger_cannot_register_under_an_existing_name(self):
        # Options given out before ann registered, then used after.
        stale = self.options("ann")
        ours, _, event = self.register(SoftAuthenticator(), 0x45)
        self.assertTrue(ours, event)
        code, text = curl(self.base + "/Registration/Options", json.dumps({"username": "ann"}))
        self.assertEqual((code, json.loads(text)), (400, {"error": "The user name is registered already."}))
        ours, _, event = self.register(SoftAuthenticator(), 0x45, challenge=stale)
        self.assertFalse(ours)
        self.assertEqual(event, "error The user name is registered already.")
        # Only ann's credential signs in as ann.
        code, text = curl(self.base + "/Authentication/Options", json.dumps({"username": "ann"}))
        self.assertEqual(code, 200, text)

    def test_mismatched_id(self):
        # Fido2Server does not see the browser's id; webauthn-rp refuses an id
        # that is not the attested one.
        ours, oracle, event = self.register(SoftAuthenticator(), 0x45, wrong_id=True)
        self.assertTrue(oracle)
        self.assertFalse(ours)
        self.assertTrue(event.startswith("error Invalid id ["), event)

    def test_assertions(self):
        auth = SoftAuthenticator()
        ours, oracle, event = self.register(auth, 0x45)
        self.assertTrue(ours and oracle, event)
        record = json.loads(event.split(" ", 1)[1])
        from fido2.ctap2 import AttestedCredentialData as ACD
        stored = ACD.create(bytes(16), auth.cred_id, auth.cose)
        for flags, expected in ((0x01, True), (0x05, True), (0x00, False), (0x04, False)):
            with self.subTest(flags=hex(flags)):
                code, text = curl(self.base + "/Authentication/Options", json.dumps({"username": "ann"}))
                self.assertEqual(code, 200, text)
                challenge = json.loads(text)["challenge"]
                cd, ad, sig = auth.get(challenge, flags)
                try:
                    self.oracle.authenticate_complete({"challenge": challenge, "user_verification": "preferred"},
                                                      [stored], auth.cred_id, cd, ad, sig)
                    oracle = True
                except ValueError:
                    oracle = False
                body = {"id": record["CredentialId"], "rawId": record["CredentialId"], "type": "public-key",
                        "response": {"clientDataJSON": b64url(cd), "authenticatorData": b64url(ad),
                                     "signature": b64url(sig), "userHandle": record["UserId"]}}
                code, text = curl(self.base + "/Authentication/Verify", json.dumps(body))
                self.assertEqual(code == 200, expected, text)
                self.assertEqual(code == 200, oracle, text)
                event = self.rp.event()
                if expected:
                    self.assertEqual(event, "authenticated %s %d" % (record["CredentialId"], auth.counter))
                # The same assertion again is refused: the challenge was used.
                if expected:
                    code, text = curl(self.base + "/Authentication/Verify", json.dumps(body))
                    self.assertEqual(json.loads(text), {"error": "Invalid State [authentication_verify] Value. "
                                                                 "Expected Value authentication_options."})
                    self.rp.event()

    def test_extension_flag_needs_extensions(self):
        # ED (0x80) says extensions follow the credential data or the
        # counter; without them the authenticator data is malformed.
        auth = SoftAuthenticator()
        ext = {"credProtect": 1}
        for flags, extensions, expected in ((0xC5, None, False), (0xC5, ext, True), (0x45, ext, False)):
            with self.subTest(flags=hex(flags), extensions=extensions):
                challenge = self.options("ed-%x-%d" % (flags, extensions is not None))
                cd, att, ad = auth.make_raw(challenge, flags, extensions)
                self.assertEqual(parses(ad), expected)
                cred = b64url(auth.cred_id)
                code, text = curl(self.base + "/Registration/Verify", json.dumps(
                    {"id": cred, "rawId": cred, "type": "public-key",
                     "response": {"clientDataJSON": b64url(cd), "attestationObject": b64url(att)}}))
                event = self.rp.event()
                self.assertEqual(code == 200, expected, text)
                if expected:
                    record = json.loads(event.split(" ", 1)[1])
                else:
                    self.assertTrue(event.startswith("error Authenticator data: "), event)
        for flags, extensions, expected in ((0x85, None, False), (0x85, ext, True), (0x05, ext, False)):
            with self.subTest(assertion=hex(flags), extensions=extensions):
                code, text = curl(self.base + "/Authentication/Options", json.dumps({"username": record["UserName"]}))
                self.assertEqual(code, 200, text)
                cd, ad, sig = auth.get(json.loads(text)["challenge"], flags, extensions)
                self.assertEqual(parses(ad), expected)
                body = {"id": record["CredentialId"], "rawId": record["CredentialId"], "type": "public-key",
                        "response": {"clientDataJSON": b64url(cd), "authenticatorData": b64url(ad),
                                     "signature": b64url(sig), "userHandle": record["UserId"]}}
                code, text = curl(self.base + "/Authentication/Verify", json.dumps(body))
                event = self.rp.event()
                self.assertEqual(code == 200, expected, text)
                self.assertEqual(event.startswith("authenticated "), expected, event)
                if not expected:
                    self.assertTrue(event.startswith("error Authenticator data: "), event)

@unittest.skipUnless(RP_BIN, "WEBAUTHN_RP_BIN not set")
class PendingFlood(unittest.TestCase):
    """Unauthenticated options requests from one address fill no list for
    everyone (scaled down: at most 40 pending, 5 per address)."""

    def setUp(self):
        self.rp = RelyingParty("--max-pending", "40", "--max-pending-per-client", "5")
        self.base = "http://127.0.0.1:%d/qirWebAuthn" % self.rp.port

    def tearDown(self):
        self.rp.close()

    def post(self, path, body, source):
        conn = http.client.HTTPConnection("127.0.0.1", self.rp.port, timeout=20, source_address=(source, 0))
        try:
            conn.request("POST", "/qirWebAuthn" + path, json.dumps(body), {"Content-Type": "application/json"})
            r = conn.getresponse()
            return r.status, json.loads(r.read())
        finally:
            conn.close()

    def test_options_flood_locks_nobody_out(self):
        auth = SoftAuthenticator()
        code, text = curl(self.base + "/Registration/Options", json.dumps({"username": "ann"}))
        challenge = json.loads(text)["challenge"]
        cd, att = auth.make(challenge, 0x45)
        cred = b64url(auth.cred_id)
        code, text = curl(self.base + "/Registration/Verify", json.dumps(
            {"id": cred, "rawId": cred, "type": "public-key",
             "response": {"clientDataJSON": b64url(cd), "attestationObject": b64url(att)}}))
        self.assertEqual(code, 200, text)
        record = json.loads(self.rp.event().split(" ", 1)[1])
        # Ann asks for a challenge, then a flood from one address and from
        # many: ann's challenge survives the first, newcomers the second.
        status, ann = self.post("/Authentication/Options", {"username": "ann"}, "127.0.0.2")
        self.assertEqual(status, 200, ann)
        first = None
        for i in range(300):
            status, body = self.post("/Authentication/Options", {"username": "ann"}, "127.0.0.3")
            self.assertEqual(status, 200, body)
            first = first or body["challenge"]

        def verify(challenge):
            cd, ad, sig = auth.get(challenge, 0x05)
            body = {"id": record["CredentialId"], "rawId": record["CredentialId"], "type": "public-key",
                    "response": {"clientDataJSON": b64url(cd), "authenticatorData": b64url(ad),
                                 "signature": b64url(sig), "userHandle": record["UserId"]}}
            code, text = curl(self.base + "/Authentication/Verify", json.dumps(body))
            self.rp.event()
            return code

        self.assertEqual(verify(ann["challenge"]), 200)
        self.assertEqual(verify(first), 400)  # the flood's oldest went first
        for i in range(60):
            status, body = self.post("/Authentication/Options", {"username": "ann"}, "127.0.1.%d" % i)
            self.assertEqual(status, 200, body)
        self.assertEqual(verify(body["challenge"]), 200)


MIB = 1024 * 1024


def declared_body_status(port, path, length):
    """The status of a POST that declares a body of `length` bytes and sends
    one byte of it."""
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        s.sendall(b"POST %s HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                  b"Content-Length: %d\r\n\r\n{" % (path.encode(), length))
        return int(s.recv(4096).split()[1])


@unittest.skipUnless(RP_BIN, "WEBAUTHN_RP_BIN not set")
class PendingBounds(unittest.TestCase):
    """What options requests can make the relying party hold: user names are
    short texts, the pending list is bounded in bytes and frees expired
    entries by itself (scaled down: a 3 s timeout)."""

    def setUp(self):
        self.rp = RelyingParty("--timeout", "3000")
        self.base = "http://127.0.0.1:%d/qirWebAuthn" % self.rp.port
        self.pid = self.rp.proc.pid

    def tearDown(self):
        self.rp.close()

    def post(self, path, body, source="127.0.0.1"):
        conn = http.client.HTTPConnection("127.0.0.1", self.rp.port, timeout=60, source_address=(source, 0))
        try:
            conn.request("POST", "/qirWebAuthn" + path, body, {"Content-Type": "application/json"})
            r = conn.getresponse()
            return r.status, json.loads(r.read())
        finally:
            conn.close()

    def test_a_declared_body_beyond_the_limit_is_not_read(self):
        for path in ("/Registration/Options", "/Authentication/Verify"):
            with self.subTest(path=path):
                self.assertEqual(declared_body_status(self.rp.port, "/qirWebAuthn" + path, 64 * MIB), 413)

    def test_user_names_are_short_texts(self):
        too_long = {"error": "The user name is longer than 256 bytes."}
        not_text = {"error": "Invalid username Value."}
        cases = [
            ({"username": "u" * 257}, too_long),
            ({"username": "\u00e9" * 129}, too_long),  # 258 bytes of UTF-8
            ({"username": 5}, not_text),
            ({"username": True}, not_text),
            ({"username": ["ann"]}, not_text),
            ({"username": {"name": "ann"}}, not_text),
            ({"username": None}, not_text),
        ]
        for path in ("/Registration/Options", "/Authentication/Options"):
            for body, reply in cases:
                with self.subTest(path=path, body=json.dumps(body)[:40]):
                    code, text = curl(self.base + path, json.dumps(body))
                    self.assertEqual(code, 400, text[:200])
                    self.assertEqual(json.loads(text), reply)
        code, text = curl(self.base + "/Registration/Options", json.dumps({"username": "u" * 256}))
        self.assertEqual(code, 200, text)
        self.assertEqual(json.loads(text)["user"]["displayName"], "u" * 256)

    def test_long_user_names_hold_no_memory(self):
        body = json.dumps({"username": "u" * MIB})
        before = status_kib(self.pid, "VmRSS")
        for path in ("/Registration/Options", "/Authentication/Options") * 15:
            status, reply = self.post(path, body)
            # (no diff: a reply echoing the name would fill the log)
            self.assertTrue((status, reply) == (400, {"error": "The user name is longer than 256 bytes."}), status)
        if measurable(RP_BIN):
            self.assertLess((status_kib(self.pid, "VmHWM") - before) * 1024, 40 * MIB)

    def test_pending_list_is_bounded_in_bytes_and_time(self):
        # Hints are kept with the ceremony: 64 requests of 400 KB from four
        # addresses would hold 50 MB and more unbounded.
        body = json.dumps({"username": "ann", "hints": ["h" * 100] * 4000})
        before = status_kib(self.pid, "VmRSS")
        for i in range(64):
            status, _ = self.post("/Registration/Options", body, "127.0.0.%d" % (2 + i % 4))
            self.assertEqual(status, 200)
        if measurable(RP_BIN):
            self.assertLess((status_kib(self.pid, "VmHWM") - before) * 1024, 40 * MIB)
        # A full list drops its oldest entries: a newcomer still registers.
        auth = SoftAuthenticator()
        status, options = self.post("/Registration/Options", json.dumps({"username": "bob"}), "127.0.0.9")
        self.assertEqual(status, 200, options)
        cd, att = auth.make(options["challenge"], 0x45)
        cred = b64url(auth.cred_id)
        code, text = curl(self.base + "/Registration/Verify", json.dumps(
            {"id": cred, "rawId": cred, "type": "public-key",
             "response": {"clientDataJSON": b64url(cd), "attestationObject": b64url(att)}}))
        self.assertEqual(code, 200, text)
        if not measurable(RP_BIN):
            return
        # Expired (3 s) and past their grace (3 s more), the entries are freed
        # without another request coming.
        held = (status_kib(self.pid, "VmRSS") - before) * 1024
        deadline = time.monotonic() + 30
        while (status_kib(self.pid, "VmRSS") - before) * 1024 > 8 * MIB and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertLess((status_kib(self.pid, "VmRSS") - before) * 1024, 8 * MIB, "held %d" % held)

@unittest.skipUnless(RP_BIN and CHROMIUM, "needs webauthn-rp and chromium")
class ChromiumVirtualAuthenticator(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp()
        cls.cert, cls.key = make_cert(cls.dir)
        cls.blob = empty_blob(cls.dir)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        self.rp = RelyingParty("--tls", self.cert, self.key, "--test-page", "--blob", self.blob)
        self.page_url = "https://localhost:%d/qirWebAuthn.html" % self.rp.port

    def tearDown(self):
        self.rp.close()

    def drive(self, steps, authenticator, user="ann"):
        async def run(url):
            import websockets
            async with websockets.connect(url, max_size=None) as ws:
                page = DevTools(ws)
                await page.call("WebAuthn.enable")
                a = await page.call("WebAuthn.addVirtualAuthenticator", options=authenticator)
                await page.call("Page.navigate", url=self.page_url)
                self.assertTrue(await page.wait_for("typeof qirRegister === 'function'"))
                await page.eval("document.getElementById('username').value = %s" % json.dumps(user))
                return await steps(page, a["authenticatorId"])

        with Chromium("--ignore-certificate-errors") as browser:
            return asyncio.run(run(browser.page_socket()))

    async def status(self, page, call):
        await page.eval(call)
        return await page.eval("document.getElementById('status').textContent")

    def test_registration_attestation_formats(self):
        # The virtual authenticators attest with certificates ("packed" for
        # CTAP2; U2F devices cannot verify the user, which "preferred"
        # requires). Chromium's attestation certificate is checked, but its
        # model is not in the metadata: the type stays none, which the policy
        # allows, so no chain to a root is asked for and it registers.
        cases = [
            ({"protocol": "ctap2", "transport": "internal", "hasResidentKey": True, "hasUserVerification": True,
              "isUserVerified": True, "automaticPresenceSimulation": True},
             "registered", "registered {"),
            ({"protocol": "u2f", "transport": "usb", "hasResidentKey": False, "hasUserVerification": False,
              "automaticPresenceSimulation": True},
             "Invalid AuthData.Flags.UserVerified [false] Value. Expected Value true.",
             "error Invalid AuthData.Flags.UserVerified [false] Value. Expected Value true."),
        ]
        for authenticator, status, event in cases:
            with self.subTest(protocol=authenticator["protocol"]):
                async def steps(page, _):
                    return await self.status(page, "qirRegister()")
                self.assertEqual(self.drive(steps, authenticator, user="ann-" + authenticator["protocol"]), status)
                self.assertTrue(self.rp.event().startswith(event))

    def test_authentication_and_counter(self):
        key = ec.generate_private_key(ec.SECP256R1())
        nums = key.public_key().public_numbers()
        cred_id = os.urandom(32)
        user_id = "0123456789abcdef0123456789abcdef"
        record = {"CredentialType": "public-key", "CredentialId": b64url(cred_id),
                  "PublicKey": {"1": 2, "3": -7, "-1": 1, "-2": b64url(nums.x.to_bytes(32, "big")),
                                "-3": b64url(nums.y.to_bytes(32, "big"))},
                  "PublicKeyAlgorithm": -7, "SignCount": 5, "UVInitialized": True, "Transports": "internal",
                  "BackupEligible": False, "BackupState": False, "AttestationObject": "",
                  "AttestationClientDataJSON": "", "UserId": user_id, "UserName": "ann"}
        pkcs8 = b64(key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                                         serialization.NoEncryption()))
        authenticator = {"protocol": "ctap2", "transport": "internal", "hasResidentKey": True,
                         "hasUserVerification": True, "isUserVerified": True, "automaticPresenceSimulation": True}
        # The authenticator's counter grows by one per assertion; the stored
        # value is 5.
        for start, expected, event in (
                (4, "The value of authData.Signcount: 5 is equal or less than credentialRecord.Signcount: 5.",
                 "error The value of authData.Signcount: 5 is equal or less than credentialRecord.Signcount: 5."),
                (9, "authenticated", "authenticated %s 10" % b64url(cred_id))):
            with self.subTest(start=start):
                self.rp.send("add " + json.dumps(record))
                self.assertEqual(self.rp.event(), "added")

                async def steps(page, authenticator_id):
                    await page.call("WebAuthn.addCredential", authenticatorId=authenticator_id, credential={
                        "credentialId": b64(cred_id), "isResidentCredential": True, "rpId": "localhost",
                        "privateKey": pkcs8, "userHandle": b64(unb64url(user_id)), "signCount": start})
                    return await self.status(page, "qirLogin()")
                self.assertEqual(self.drive(steps, authenticator), expected)
                self.assertEqual(self.rp.event(), event)


if __name__ == "__main__":
    unittest.main()
