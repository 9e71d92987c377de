"""WebAuthn structures through tools/authcheck against outside builders:
authenticator data and attestation objects made by python3-fido2 (its CBOR
encoder and COSE keys, with keys from python3-cryptography), credential
records read back by python3's json."""

import base64
import hashlib
import json
import os
import subprocess
import unittest

from cryptography.hazmat.primitives.asymmetric import ec, rsa
from fido2 import cbor
from fido2.cose import ES256, RS256
from fido2.ctap2 import AttestationObject, AttestedCredentialData, AuthenticatorData

AUTHCHECK = os.environ.get("AUTHCHECK_BIN", "")


def run(*args, data=b""):
    return subprocess.run([AUTHCHECK, *args], input=data, capture_output=True, timeout=120)


def b64url(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


def ec_cose(curve, crv, alg):
    nums = ec.generate_private_key(curve).public_key().public_numbers()
    size = (curve.key_size + 7) // 8
    return {1: 2, 3: alg, -1: crv, -2: nums.x.to_bytes(size, "big"), -3: nums.y.to_bytes(size, "big")}


def rsa_cose(alg):
    nums = rsa.generate_private_key(public_exponent=65537, key_size=2048).public_key().public_numbers()
    return {1: 3, 3: alg, -1: nums.n.to_bytes(256, "big"), -2: nums.e.to_bytes(3, "big")}


KEYS = [
    ("es256", ec_cose(ec.SECP256R1(), 1, -7)),
    ("es384", ec_cose(ec.SECP384R1(), 2, -35)),
    ("es512", ec_cose(ec.SECP521R1(), 3, -36)),
    ("rs256", rsa_cose(-257)),
    ("rs1", rsa_cose(-65535)),
]
RP_HASH = hashlib.sha256(b"localhost").digest()
AAGUID = bytes(range(16))


def cose_json(key):
    return {str(k): (b64url(v) if isinstance(v, bytes) else v) for k, v in key.items()}


class AuthDataTest(unittest.TestCase):
    def check_flags(self, out, flags):
        for name, bit in (("UP", 0x01), ("UV", 0x04), ("BE", 0x08), ("BS", 0x10), ("AT", 0x40), ("ED", 0x80)):
            self.assertIs(out[name], bool(flags & bit), name)

    def test_assertion_flags(self):
        for flags in (0x00, 0x01, 0x05, 0x1D, 0x04, 0x02 | 0x20):
            for counter in (0, 1, 0x7FFFFFFF, 0xFFFFFFFF):
                ad = AuthenticatorData.create(RP_HASH, flags, counter)
                p = run("authdata", data=b64url(ad).encode())
                self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
                out = json.loads(p.stdout)
                self.check_flags(out, flags)
                self.assertEqual(out["signCount"], counter)
                self.assertEqual(out["rpIdHash"], RP_HASH.hex())
                self.assertNotIn("aaguid", out)

    def test_attestation_objects(self):
        for name, key in KEYS:
            for flags in (0x41, 0x45, 0x5D, 0xC5):
                cred_id = os.urandom(1023 if flags == 0x5D else 16)
                acd = AttestedCredentialData.create(AAGUID, cred_id, key)
                ext = {"credProtect": 2} if flags & 0x80 else None
                ad = AuthenticatorData.create(RP_HASH, flags, 7, acd, ext)
                att = AttestationObject.create("none", ad, {}).with_string_keys()
                p = run("attobj", data=b64url(att).encode())
                self.assertEqual(p.returncode, 0, (name, flags, p.stdout + p.stderr))
                out = json.loads(p.stdout)
                self.assertEqual(out["fmt"], "none")
                self.check_flags(out, flags)
                self.assertEqual(out["signCount"], 7)
                self.assertEqual(out["aaguid"], AAGUID.hex())
                self.assertEqual(out["credentialId"], b64url(cred_id))
                self.assertEqual(out["credentialPublicKey"], cose_json(key))
                self.assertEqual(out["alg"], "" if name == "rs1" else name)
                if ext:
                    self.assertEqual(out["extensions"], ext)

    def test_fido2_cose_keys(self):
        # fido2's own COSE builders from cryptography keys.
        keys = [
            ES256.from_cryptography_key(ec.generate_private_key(ec.SECP256R1()).public_key()),
            RS256.from_cryptography_key(rsa.generate_private_key(65537, 2048).public_key()),
        ]
        for key in keys:
            ad = AuthenticatorData.create(RP_HASH, 0x45, 1, AttestedCredentialData.create(AAGUID, b"\x01\x02", key))
            p = run("authdata", data=b64url(ad).encode())
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
            self.assertEqual(json.loads(p.stdout)["credentialPublicKey"], cose_json(dict(key)))

    def test_refused(self):
        key = KEYS[0][1]
        good = AuthenticatorData.create(RP_HASH, 0x41, 1, AttestedCredentialData.create(AAGUID, b"id", key))
        cases = [
            ("short", bytes(good[:36])),
            ("cut credential id", bytes(good[:56])),
            ("credential id past the end", bytes(good[:53]) + b"\xff\xff" + b"x" * 10),
            ("trailing bytes without ED", bytes(good) + b"\xa0"),
            ("ED without extensions", bytes(good[:32]) + b"\xc1" + bytes(good[33:])),
            ("ED on a bare assertion", bytes(good[:32]) + b"\x81" + bytes(good[33:37])),
            ("extensions that are no map", bytes(good[:32]) + b"\xc1" + bytes(good[33:]) + b"\x01"),
            ("unknown alg", bytes(AuthenticatorData.create(
                RP_HASH, 0x41, 1, AttestedCredentialData.create(AAGUID, b"id", {1: 2, 3: -8, -1: 1}))))]
        for name, data in cases:
            p = run("authdata", data=b64url(data).encode())
            self.assertEqual(p.returncode, 1, name)
            self.assertTrue(p.stdout.startswith(b"error: "), (name, p.stdout))
        p = run("authdata", data=b64url(bytes(good[:36])).encode())
        self.assertIn(b"The Buffer is too small!!!.", p.stdout)
        for missing in ("fmt", "attStmt", "authData"):
            m = {"fmt": "none", "attStmt": {}, "authData": bytes(good)}
            del m[missing]
            p = run("attobj", data=b64url(cbor.encode(m)).encode())
            self.assertEqual(p.returncode, 1, missing)


class RecordTest(unittest.TestCase):
    def record(self, **kw):
        rec = {
            "CredentialType": "public-key",
            "CredentialId": "AAEC",
            "PublicKey": {"1": 2, "3": -7, "-1": 1, "-2": "eA", "-3": "eQ"},
            "PublicKeyAlgorithm": -7,
            "SignCount": 4294967295,
            "UVInitialized": True,
            "Transports": "usb,nfc",
            "BackupEligible": False,
            "BackupState": True,
            "AttestationObject": "o2Nm",
            "AttestationClientDataJSON": "eyJ0",
            "UserId": "0123456789abcdef0123456789abcdef",
            "UserName": 'Ann "the admin" \\ <b>\u00e9\U0001F600\n',
        }
        rec.update(kw)
        return rec

    def test_round_trip(self):
        for rec in (self.record(), self.record(PublicKeyAlgorithm=-257, SignCount=0, UserName="")):
            p = run("record", data=json.dumps(rec).encode())
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
            text = p.stdout.decode().strip()
            self.assertEqual(list(json.loads(text).keys()), list(rec.keys()))
            self.assertEqual(json.loads(text), rec)
            # Written back, it reads to the same text again.
            self.assertEqual(run("record", data=text.encode()).stdout.decode().strip(), text)

    def test_refused(self):
        for name, rec in (
            ("sign count too big", self.record(SignCount=4294967296)),
            ("negative sign count", self.record(SignCount=-1)),
            ("unknown algorithm", self.record(PublicKeyAlgorithm=-8)),
            ("public key not an object", self.record(PublicKey="pQECAyYgAQ")),
            ("sign count as text", self.record(SignCount="5")),
        ):
            p = run("record", data=json.dumps(rec).encode())
            self.assertEqual(p.returncode, 1, name)
        for key in self.record():
            rec = self.record()
            del rec[key]
            p = run("record", data=json.dumps(rec).encode())
            self.assertEqual(p.returncode, 1, key)


if __name__ == "__main__":
    unittest.main()


# ---- signatures: openssl and python3-cryptography as signers ----------------

import datetime
import shutil
import tempfile

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.x509.oid import NameOID

OPENSSL = shutil.which("openssl")
EC_CURVES = {"es256": (ec.SECP256R1(), 1, -7, hashes.SHA256(), "sha256"),
             "es384": (ec.SECP384R1(), 2, -35, hashes.SHA384(), "sha384"),
             "es512": (ec.SECP521R1(), 3, -36, hashes.SHA512(), "sha512")}
RSA_ALGS = {"rs256": (-257, hashes.SHA256(), "sha256"), "rs384": (-258, hashes.SHA384(), "sha384"),
            "rs512": (-259, hashes.SHA512(), "sha512"), "rs1": (-65535, hashes.SHA1(), "sha1")}


def key_cose(alg, pub):
    if alg in EC_CURVES:
        curve, crv, num, _, _ = EC_CURVES[alg]
        size = (curve.key_size + 7) // 8
        n = pub.public_numbers()
        return {"1": 2, "3": num, "-1": crv, "-2": b64url(n.x.to_bytes(size, "big")),
                "-3": b64url(n.y.to_bytes(size, "big"))}
    n = pub.public_numbers()
    return {"1": 3, "3": RSA_ALGS[alg][0], "-1": b64url(n.n.to_bytes((n.n.bit_length() + 7) // 8, "big")),
            "-2": b64url(n.e.to_bytes(3, "big"))}


def self_signed(priv):
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "webauthn test")])
    now = datetime.datetime.utcnow()
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(priv.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=1)).sign(priv, hashes.SHA256()))
    return cert.public_bytes(serialization.Encoding.PEM)


def ec_key_with_leading_zero_x():
    while True:
        k = ec.generate_private_key(ec.SECP256R1())
        if k.public_key().public_numbers().x < (1 << 248):
            return k


class SignatureTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp()
        cls.keys = {alg: ec.generate_private_key(EC_CURVES[alg][0]) for alg in EC_CURVES}
        rsa_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        cls.keys.update({alg: rsa_key for alg in RSA_ALGS})
        cls.keys["es256-zero-x"] = ec_key_with_leading_zero_x()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def write(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
        return path

    def sign_cryptography(self, alg, priv, data):
        if alg in EC_CURVES:
            return priv.sign(data, ec.ECDSA(EC_CURVES[alg][3]))
        return priv.sign(data, padding.PKCS1v15(), RSA_ALGS[alg][1])

    def sign_openssl(self, alg, priv, data):
        key = self.write("key.pem", priv.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                                       serialization.NoEncryption()))
        data_path = self.write("sig-data", data)
        md = EC_CURVES[alg][4] if alg in EC_CURVES else RSA_ALGS[alg][2]
        p = subprocess.run([OPENSSL, "dgst", "-" + md, "-sign", key, data_path], capture_output=True, check=True)
        return p.stdout

    def check(self, cmd, alg, key_path, data, sig, expected):
        p = run(cmd, alg, key_path, self.write("data", data), self.write("sig", sig))
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertEqual(p.stdout.decode().strip(), expected, (cmd, alg))

    def test_verify(self):
        data = b"authenticator data || client data hash \x00\xff"
        for name, priv in self.keys.items():
            alg = name.split("-")[0]
            cose = self.write("key.json", json.dumps(key_cose(alg, priv.public_key())))
            cert = self.write("cert.pem", self_signed(priv))
            for signer in (self.sign_cryptography, self.sign_openssl):
                sig = signer(alg, priv, data)
                bad = bytearray(sig)
                bad[-3] ^= 0x01
                for cmd, key_path in (("cose-verify", cose), ("cert-verify", cert)):
                    self.check(cmd, alg, key_path, data, sig, "ok")
                    self.check(cmd, alg, key_path, data + b"x", sig, "fail")
                    self.check(cmd, alg, key_path, data, bytes(bad), "fail")

    def test_key_equals(self):
        other = ec.generate_private_key(ec.SECP256R1())
        for name, priv in self.keys.items():
            alg = name.split("-")[0]
            cose = key_cose(alg, priv.public_key())
            cert = self.write("cert.pem", self_signed(priv))
            p = run("key-equals", alg, self.write("key.json", json.dumps(cose)), cert)
            self.assertEqual(p.stdout.decode().strip(), "equal", (name, p.stdout + p.stderr))
            wrong_alg = dict(cose, **{"3": -36 if alg != "es512" else -7})
            p = run("key-equals", alg, self.write("key.json", json.dumps(wrong_alg)), cert)
            self.assertEqual(p.stdout.decode().strip(), "different", name)
        cose = key_cose("es256", other.public_key())
        p = run("key-equals", "es256", self.write("key.json", json.dumps(cose)),
                self.write("cert.pem", self_signed(self.keys["es256"])))
        self.assertEqual(p.stdout.decode().strip(), "different")

    def test_refused_keys(self):
        data = b"data"
        p256 = self.keys["es256"]
        sig = self.sign_cryptography("es256", p256, data)
        cose = key_cose("es256", p256.public_key())
        # P-256 coordinates under a P-384 curve label give no key.
        p = run("cose-verify", "es256", self.write("key.json", json.dumps(dict(cose, **{"-1": 2}))),
                self.write("data", data), self.write("sig", sig))
        self.assertEqual(p.returncode, 1)
        self.assertIn(b"Failed to extract EC key from public key.", p.stdout)
        # An EC certificate for an RSA check.
        p = run("cert-verify", "rs256", self.write("cert.pem", self_signed(p256)), self.write("data", data),
                self.write("sig", sig))
        self.assertEqual(p.returncode, 1)
        self.assertIn(b"Failed to extract public RSA key from certificate.", p.stdout)
        p = run("cert-verify", "es256", self.write("cert.pem", b"not a certificate"), self.write("data", data),
                self.write("sig", sig))
        self.assertIn(b"Failed to parse PEM certificate.", p.stdout)


# ---- options replies in headless Chromium ------------------------------------

import asyncio
import http.server
import threading

from chromium import CHROMIUM, Chromium, DevTools


class _Page(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"<!doctype html><title>webauthn</title>"
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@unittest.skipIf(CHROMIUM is None, "chromium is not installed")
class ChromiumOptionsTest(unittest.TestCase):
    def test_parse_options(self):
        reg_requests = [
            {"username": "ann"},
            {"username": 'Ann "the admin" \\ <b>\u00e9\U0001F600', "hints": ["security-key", "hybrid"],
             "attachment": "cross-platform", "discoverable_credential": "required",
             "user_verification": "required", "attestation": "direct", "algorithms": ["es256", "es512", "rs256"]},
        ]
        replies = []
        for req in reg_requests:
            p = run("reg-options", data=json.dumps(req).encode())
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
            replies.append(("create", req, p.stdout.decode().strip()))
        records = "\n".join(json.dumps(RecordTest().record(CredentialId=cid, Transports=tr))
                            for cid, tr in (("AAEC", "usb,nfc"), ("AQID", "")))
        p = run("auth-options", data=records.encode())
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        replies.append(("get", None, p.stdout.decode().strip()))

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Page)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            with Chromium() as browser:
                results = asyncio.run(self.drive(browser.page_socket(), server.server_address[1], replies))
        finally:
            server.shutdown()
            server.server_close()
        for (kind, req, text), got in zip(replies, results):
            self.assertNotIn("error", got, (kind, got))
            if kind == "create":
                self.assertEqual(got["userName"], req["username"])
                self.assertEqual(got["challengeLength"], 48)  # 64 base64url characters
                self.assertEqual(got["algs"], [int(p["alg"]) for p in json.loads(text)["pubKeyCredParams"]])
            else:
                self.assertEqual(got["allow"], [["AAEC", ["usb", "nfc"]], ["AQID", None]])

    async def drive(self, url, port, replies):
        import websockets
        async with websockets.connect(url, max_size=None) as ws:
            page = DevTools(ws)
            await page.call("Page.navigate", url="http://127.0.0.1:%d/" % port)
            self.assertTrue(await page.wait_for("document.title === 'webauthn' && window.isSecureContext"))
            results = []
            for kind, _, text in replies:
                if kind == "create":
                    script = """(() => { try {
                        const o = PublicKeyCredential.parseCreationOptionsFromJSON(%s);
                        return {userName: o.user.name, challengeLength: o.challenge.byteLength,
                                algs: o.pubKeyCredParams.map(p => p.alg)};
                      } catch (e) { return {error: String(e)}; } })()""" % text
                else:
                    script = """(() => { try {
                        const o = PublicKeyCredential.parseRequestOptionsFromJSON(%s);
                        const b64 = b => btoa(String.fromCharCode(...new Uint8Array(b)))
                            .replace(/\\+/g, '-').replace(/\\//g, '_').replace(/=+$/, '');
                        return {allow: o.allowCredentials.map(c => [b64(c.id), c.transports ?? null])};
                      } catch (e) { return {error: String(e)}; } })()""" % text
                results.append(await page.eval(script))
            return results


# ---- W3C WebAuthn Level 3 test vectors ------------------------------------------

W3C_FLAGS = {
    # name: (registration flags, authentication flags) as UP, UV, BE, BS, AT, ED
    "none.ES256": ((1, 0, 1, 1, 1, 0), (1, 0, 1, 1, 0, 0)),
    "packed-self.ES256": ((1, 1, 1, 1, 1, 0), (1, 0, 1, 0, 0, 0)),
    "none.ES256.crossOrigin": ((1, 1, 0, 0, 1, 0), (1, 1, 0, 0, 0, 0)),
    "none.ES256.topOrigin": ((1, 0, 0, 0, 1, 0), (1, 1, 0, 0, 0, 0)),
    "none.ES256.long-credential-id": ((1, 0, 1, 0, 1, 0), (1, 1, 1, 0, 0, 0)),
    "packed.ES256": ((1, 1, 1, 0, 1, 0), (1, 1, 1, 0, 0, 0)),
    "packed.ES384": ((1, 0, 1, 1, 1, 0), (1, 1, 1, 0, 0, 0)),
    "packed.ES512": ((1, 1, 1, 0, 1, 0), (1, 0, 1, 1, 0, 0)),
    "packed.RS256": ((1, 1, 1, 1, 1, 0), (1, 0, 1, 1, 0, 0)),
}
# name: (algorithm text, COSE kty, COSE alg, curve or None)
W3C_KEYS = {
    "packed.ES384": ("es384", 2, -35, 2),
    "packed.ES512": ("es512", 2, -36, 3),
    "packed.RS256": ("rs256", 3, -257, None),
}


class W3CVectorTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "webauthn_w3c_vectors.json")) as f:
            doc = json.load(f)
        cls.vectors = doc["vectors"]
        cls.root = doc["attestation_ca_cert"]
        cls.dir = tempfile.mkdtemp()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def flags_of(self, out):
        return tuple(int(out[k]) for k in ("UP", "UV", "BE", "BS", "AT", "ED"))

    def test_vectors(self):
        rp_hash = hashlib.sha256(b"example.org").hexdigest()
        for v in self.vectors:
            reg_flags, auth_flags = W3C_FLAGS[v["name"]]
            p = run("attobj", data=b64url(bytes.fromhex(v["attestation_object"])).encode())
            self.assertEqual(p.returncode, 0, p.stdout)
            att = json.loads(p.stdout)
            self.assertEqual(att["fmt"], v["fmt"])
            self.assertEqual(att["rpIdHash"], rp_hash)
            self.assertEqual(self.flags_of(att), reg_flags, v["name"])
            self.assertEqual(att["signCount"], 0)
            self.assertEqual(att["aaguid"], v["aaguid"])
            self.assertEqual(att["credentialId"], b64url(bytes.fromhex(v["credential_id"])))
            alg, kty, cose_alg, crv = W3C_KEYS.get(v["name"], ("es256", 2, -7, 1))
            self.assertEqual(att["alg"], alg)
            key = att["credentialPublicKey"]
            self.assertEqual((key["1"], key["3"], key.get("-1") if crv else None), (kty, cose_alg, crv))
            if kty == 3:
                self.assertEqual(len(base64.urlsafe_b64decode(key["-1"] + "==")), 436)  # (2^1279-1)(2^2203-1)
                self.assertEqual(key["-2"], "AQAB")

            # Packed attestation: the statement's signature verifies with its
            # certificate, which the vectors' root signed.
            stmt = cbor.decode(bytes.fromhex(v["attestation_object"]))["attStmt"]
            if "x5c" in stmt:
                cert = x509.load_der_x509_certificate(stmt["x5c"][0])
                root = x509.load_der_x509_certificate(bytes.fromhex(self.root))
                root.public_key().verify(cert.signature, cert.tbs_certificate_bytes, ec.ECDSA(hashes.SHA256()))
                paths = [os.path.join(self.dir, n) for n in ("att.pem", "att.data", "att.sig")]
                signed = cbor.decode(bytes.fromhex(v["attestation_object"]))["authData"] + hashlib.sha256(
                    bytes.fromhex(v["registration_client_data"])).digest()
                for path, data in zip(paths, (cert.public_bytes(serialization.Encoding.PEM), signed, stmt["sig"])):
                    with open(path, "wb") as f:
                        f.write(data)
                p = run("cert-verify", "es256", *paths)
                self.assertEqual(p.stdout.decode().strip(), "ok", v["name"])

            ad = bytes.fromhex(v["authenticator_data"])
            p = run("authdata", data=b64url(ad).encode())
            self.assertEqual(p.returncode, 0, p.stdout)
            out = json.loads(p.stdout)
            self.assertEqual(self.flags_of(out), auth_flags, v["name"])
            self.assertNotIn("credentialId", out)

            # The assertion signature covers the authenticator data and the
            # hash of the client data bytes as sent.
            key_path = os.path.join(self.dir, "key.json")
            with open(key_path, "w") as f:
                json.dump(key, f)
            data = ad + hashlib.sha256(bytes.fromhex(v["client_data"])).digest()
            for payload, expected in ((data, "ok"), (data[:-1] + bytes([data[-1] ^ 1]), "fail")):
                with open(os.path.join(self.dir, "data"), "wb") as f:
                    f.write(payload)
                with open(os.path.join(self.dir, "sig"), "wb") as f:
                    f.write(bytes.fromhex(v["signature"]))
                p = run("cose-verify", alg, key_path, os.path.join(self.dir, "data"), os.path.join(self.dir, "sig"))
                self.assertEqual(p.stdout.decode().strip(), expected, (v["name"], p.stdout))
