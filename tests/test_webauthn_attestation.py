"""Attestation statements checked by webauthn-rp and by python3-fido2's
verifiers: packed with a certificate chain, fido-u2f, apple, android-key and
tpm (RSA and ECC public areas), each against a local metadata BLOB that holds
the root. Certificates are made here; nothing reaches the network."""

import datetime
import hashlib
import json
import os
import shutil
import struct
import subprocess
import tempfile
import unittest

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.x509.oid import NameOID, ObjectIdentifier
from fido2 import cbor
from fido2.attestation import (AppleAttestation, FidoU2FAttestation, PackedAttestation, TpmAttestation)
from fido2.client import ClientData
from fido2.cose import ES256, RS256
from fido2.ctap2 import AttestedCredentialData, AuthenticatorData

from test_webauthn_rp import ORIGIN, RP_BIN, RP_HASH, RelyingParty, b64url, curl

NOT_TRUSTED = "error The Attestation Certificate is not trusted."
NOW = datetime.datetime.now(datetime.timezone.utc)


def name(**parts):
    oids = {"C": NameOID.COUNTRY_NAME, "O": NameOID.ORGANIZATION_NAME,
            "OU": NameOID.ORGANIZATIONAL_UNIT_NAME, "CN": NameOID.COMMON_NAME}
    return x509.Name([x509.NameAttribute(oids[k], v) for k, v in parts.items()])


def make_cert(subject, key, issuer_cert, issuer_key, ca=False, extensions=(), days=(-1, 30)):
    b = (x509.CertificateBuilder().subject_name(subject)
         .issuer_name(issuer_cert.subject if issuer_cert else subject)
         .public_key(key.public_key()).serial_number(x509.random_serial_number())
         .not_valid_before(NOW + datetime.timedelta(days=days[0]))
         .not_valid_after(NOW + datetime.timedelta(days=days[1])))
    if ca is not None:
        b = b.add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True)
    if ca:
        b = b.add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False), critical=True)
    for ext, critical in extensions:
        b = b.add_extension(ext, critical=critical)
    return b.sign(issuer_key or key, hashes.SHA256())


def der(cert):
    return cert.public_bytes(serialization.Encoding.DER)


def aaguid_ext(aaguid):
    return (x509.UnrecognizedExtension(ObjectIdentifier("1.3.6.1.4.1.45724.1.1.4"), b"\x04\x10" + aaguid), False)


def tlv(tag, content):
    n = len(content)
    if n < 0x80:
        return bytes(tag) + bytes([n]) + content
    body = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes(tag) + bytes([0x80 | len(body)]) + body + content


class Authority:
    """A root and an intermediate that signs the attestation certificates."""

    def __init__(self, cn="Attestation Root"):
        self.root_key = ec.generate_private_key(ec.SECP256R1())
        self.root = make_cert(name(CN=cn), self.root_key, None, None, ca=True)
        self.mid_key = ec.generate_private_key(ec.SECP256R1())
        self.mid = make_cert(name(CN=cn + " CA"), self.mid_key, self.root, self.root_key, ca=True)

    def issue(self, subject, key, **kw):
        return make_cert(subject, key, self.mid, self.mid_key, **kw)


def blob(path, entries):
    payload = {"entries": [{"metadataStatement": {"authenticatorGetInfo": {"aaguid": aaguid.hex()},
                                                  "attestationTypes": types,
                                                  "attestationRootCertificates": roots}}
                           for aaguid, types, roots in entries]}
    with open(path, "w") as f:
        f.write("e30." + b64url(json.dumps(payload).encode()) + ".c2ln\n")


class Statement:
    """One registration: credential key, authenticator data, client data and
    the format's statement."""

    def __init__(self, challenge, aaguid, alg="ES256"):
        self.aaguid = aaguid
        self.cred_id = os.urandom(32)
        if alg == "RS256":
            self.key = rsa.generate_private_key(65537, 2048)
            self.cose = RS256.from_cryptography_key(self.key.public_key())
        else:
            self.key = ec.generate_private_key(ec.SECP256R1())
            self.cose = ES256.from_cryptography_key(self.key.public_key())
        self.cd = ClientData(json.dumps({"type": "webauthn.create", "challenge": challenge, "origin": ORIGIN,
                                         "crossOrigin": False}, separators=(",", ":")).encode())
        acd = AttestedCredentialData.create(aaguid, self.cred_id, self.cose)
        self.ad = AuthenticatorData.create(RP_HASH, 0x45, 0, acd)
        self.signed = bytes(self.ad) + self.cd.hash

    def object(self, fmt, stmt):
        return cbor.encode({"fmt": fmt, "attStmt": stmt, "authData": bytes(self.ad)})


# ---- the formats ------------------------------------------------------------------------------

def version1(key, ca):
    """A version 1 certificate (no extensions) by the openssl command."""
    folder = tempfile.mkdtemp()
    try:
        def put(name, data):
            path = os.path.join(folder, name)
            with open(path, "wb") as f:
                f.write(data)
            return path
        pub = put("pub.pem", key.public_key().public_bytes(serialization.Encoding.PEM,
                                                           serialization.PublicFormat.SubjectPublicKeyInfo))
        ca_pem = put("ca.pem", ca.mid.public_bytes(serialization.Encoding.PEM))
        ca_key = put("ca.key", ca.mid_key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                                        serialization.NoEncryption()))
        out = subprocess.run(["openssl", "x509", "-new", "-force_pubkey", pub, "-subj",
                              "/C=US/O=Example/OU=Authenticator Attestation/CN=Batch", "-CA", ca_pem, "-CAkey", ca_key,
                              "-days", "2", "-outform", "DER"], check=True, capture_output=True).stdout
        return x509.load_der_x509_certificate(out)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def packed(st, ca, subject=None, ca_flag=False, days=(-1, 30), v1=False):
    akey = ec.generate_private_key(ec.SECP256R1())
    subject = subject or name(C="US", O="Example", OU="Authenticator Attestation", CN="Batch")
    if v1:
        cert = version1(akey, ca)
    else:
        cert = ca.issue(subject, akey, ca=ca_flag, days=days, extensions=[aaguid_ext(st.aaguid)])
    sig = akey.sign(st.signed, ec.ECDSA(hashes.SHA256()))
    return "packed", {"alg": -7, "sig": sig, "x5c": [der(cert), der(ca.mid)]}, PackedAttestation


def fido_u2f(st, ca):
    akey = ec.generate_private_key(ec.SECP256R1())
    cert = make_cert(name(CN="U2F"), akey, ca.root, ca.root_key)  # "x5c" holds one certificate
    point = st.key.public_key().public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
    sig = akey.sign(b"\0" + RP_HASH + st.cd.hash + st.cred_id + point, ec.ECDSA(hashes.SHA256()))
    return "fido-u2f", {"sig": sig, "x5c": [der(cert)]}, FidoU2FAttestation


def apple(st, ca, nonce=None):
    nonce = nonce or hashlib.sha256(st.signed).digest()
    ext = tlv([0x30], tlv([0xA1], tlv([0x04], nonce)))
    cert = ca.issue(name(CN="Apple"), st.key,
                    extensions=[(x509.UnrecognizedExtension(ObjectIdentifier("1.2.840.113635.100.8.2"), ext), False)])
    return "apple", {"x5c": [der(cert), der(ca.mid)]}, AppleAttestation


def android_key(st, ca, challenge=None, origin=0):
    challenge = challenge if challenge is not None else st.cd.hash
    tee = tlv([0xA1], tlv([0x31], tlv([0x02], b"\x02"))) + tlv([0xBF, 0x85, 0x3E], tlv([0x02], bytes([origin])))
    desc = tlv([0x30], tlv([0x02], b"\x03") + tlv([0x0A], b"\x01") + tlv([0x02], b"\x04") + tlv([0x0A], b"\x01") +
               tlv([0x04], challenge) + tlv([0x04], b"") + tlv([0x30], b"") + tlv([0x30], tee))
    cert = ca.issue(name(CN="Android Keystore"), st.key,
                    extensions=[(x509.UnrecognizedExtension(ObjectIdentifier("1.3.6.1.4.1.11129.2.1.17"), desc),
                                 False)])
    sig = st.key.sign(st.signed, ec.ECDSA(hashes.SHA256()))
    return "android-key", {"alg": -7, "sig": sig, "x5c": [der(cert), der(ca.mid)]}, None


def tpm_pub_area(st, exponent=0):
    attrs = 0x00060472  # fixedTPM fixedParent sensitiveDataOrigin userWithAuth noDA sign
    if isinstance(st.key, rsa.RSAPrivateKey):
        n = st.key.public_key().public_numbers().n.to_bytes(256, "big")
        return (struct.pack(">HHIH", 0x0001, 0x000B, attrs, 0) +
                struct.pack(">HHHI", 0x0010, 0x0010, 2048, exponent) + struct.pack(">H", 256) + n)
    nums = st.key.public_key().public_numbers()
    x, y = nums.x.to_bytes(32, "big"), nums.y.to_bytes(32, "big")
    return (struct.pack(">HHIH", 0x0023, 0x000B, attrs, 0) + struct.pack(">HHHH", 0x0010, 0x0010, 0x0003, 0x0010) +
            struct.pack(">H", 32) + x + struct.pack(">H", 32) + y)


def tpm(st, ca, ver="2.0", manufacturer="id:414D4400", exponent=0, pub=None):
    pub = pub or tpm_pub_area(st, exponent)

    def tpm_name(data):
        return struct.pack(">HH", 34, 0x000B) + hashlib.sha256(data).digest()

    info = (struct.pack(">IH", 0xFF544347, 0x8017) + tpm_name(b"signer") +
            struct.pack(">H", 32) + hashlib.sha256(st.signed).digest() +
            struct.pack(">QIIB", 1000, 1, 2, 1) + struct.pack(">Q", 7) + tpm_name(pub) + tpm_name(b"qualified"))
    aik = ec.generate_private_key(ec.SECP256R1())
    san = x509.SubjectAlternativeName([x509.DirectoryName(x509.Name([
        x509.NameAttribute(ObjectIdentifier("2.23.133.2.1"), manufacturer),
        x509.NameAttribute(ObjectIdentifier("2.23.133.2.2"), "qir-model"),
        x509.NameAttribute(ObjectIdentifier("2.23.133.2.3"), "id:13")]))])
    cert = ca.issue(x509.Name([]), aik, extensions=[
        (san, True), (x509.ExtendedKeyUsage([ObjectIdentifier("2.23.133.8.3")]), False), aaguid_ext(st.aaguid)])
    sig = aik.sign(info, ec.ECDSA(hashes.SHA256()))
    return "tpm", {"ver": ver, "alg": -7, "sig": sig, "x5c": [der(cert), der(ca.mid)],
                   "certInfo": info, "pubArea": pub}, TpmAttestation


@unittest.skipUnless(RP_BIN, "WEBAUTHN_RP_BIN not set")
class AttestationFormats(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp()
        cls.ca = Authority()
        cls.other = Authority("Other Root")
        cls.known = os.urandom(16)   # in the metadata, with our root
        cls.rootless = os.urandom(16)  # in the metadata, with no roots
        cls.foreign = os.urandom(16)  # in the metadata, with another root
        cls.by_mid = os.urandom(16)  # in the metadata, with our intermediate as its root
        cls.by_other_mid = os.urandom(16)  # with another authority's intermediate
        cls.blob = os.path.join(cls.dir, "blob.jwt")
        root = base64_der(cls.ca.root)
        blob(cls.blob, [(cls.known, ["basic_full"], [root]), (bytes(16), ["basic_full"], [root]),
                        (cls.rootless, ["attca"], []), (cls.foreign, ["anonca"], [base64_der(cls.other.root)]),
                        (cls.by_mid, ["basic_full"], [base64_der(cls.ca.mid)]),
                        (cls.by_other_mid, ["basic_full"], [base64_der(cls.other.mid)])])
        cls.rp = RelyingParty("--blob", cls.blob)
        cls.base = "http://127.0.0.1:%d/qirWebAuthn" % cls.rp.port

    @classmethod
    def tearDownClass(cls):
        cls.rp.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def challenge(self):
        # A name of its own each time: a taken name needs its user.
        code, text = curl(self.base + "/Registration/Options",
                          json.dumps({"username": "ann-" + os.urandom(4).hex(), "user_verification": "discouraged"}))
        self.assertEqual(code, 200, text)
        return json.loads(text)["challenge"]

    def register(self, make, aaguid=None, alg="ES256", oracle=True, **kw):
        """Our verdict (the event line) and the fido2 verifier's."""
        st = Statement(self.challenge(), self.known if aaguid is None else aaguid, alg)
        fmt, stmt, verifier = make(st, kw.pop("ca", self.ca), **kw)
        verdict = None
        if verifier and oracle:
            try:
                verifier().verify(stmt, st.ad, st.cd.hash)
                verdict = True
            except Exception:
                verdict = False
        body = {"id": b64url(st.cred_id), "rawId": b64url(st.cred_id), "type": "public-key",
                "response": {"clientDataJSON": b64url(st.cd), "attestationObject": b64url(st.object(fmt, stmt))}}
        code, _ = curl(self.base + "/Registration/Verify", json.dumps(body))
        event = self.rp.event()
        self.assertEqual(code == 200, event.startswith("registered "), event)
        return event, verdict

    def test_formats_register(self):
        for make, alg in ((packed, "ES256"), (packed, "RS256"), (fido_u2f, "ES256"), (apple, "ES256"),
                          (android_key, "ES256"), (tpm, "ES256"), (tpm, "RS256")):
            with self.subTest(fmt=make.__name__, alg=alg):
                aaguid = bytes(16) if make is fido_u2f else None
                # fido2 0.9 fails on every ECC public area (a missing method).
                event, verdict = self.register(make, aaguid, alg, oracle=not (make is tpm and alg == "ES256"))
                self.assertTrue(event.startswith("registered "), event)
                self.assertIn(verdict, (True, None))

    def test_refusals(self):
        # (case, format, arguments, our event, fido2's verdict or None)
        cases = [
            ("wrong OU", packed, {"subject": name(C="US", O="Example", OU="Other", CN="Batch")},
             "error Invalid Attestation_Packed.Certificate.Subject.OU [Other] Value. Expected Value "
             "Authenticator Attestation.", False),
            ("CA flag", packed, {"ca_flag": True}, "error Invalid Basic Extension [true] Value. Expected Value false.", False),
            ("version 1", packed, {"v1": True},
             "error Invalid Attestation_Packed.Certificate [0] Value. Expected Value 2.", False),
            ("expired", packed, {"days": (-30, -1)}, NOT_TRUSTED, True),
            ("other root", packed, {"ca": "other"}, NOT_TRUSTED, True),
            ("apple nonce", apple, {"nonce": bytes(32)},
             "error Invalid value of the OID 1.2.840.113635.100.8.2 in credCert Value.", False),
            ("android challenge", android_key, {"challenge": bytes(32)},
             "error Object ValidateAttChallengeIdemClientDataHash not found.", None),
            ("android origin", android_key, {"origin": 1},
             "error Error in method ValidateOriginAndPurpose.teeEnforced.", None),
            ("tpm version", tpm, {"ver": "1.2"}, "error Invalid aAttSmt.Ver [1.2] Value. Expected Value 2.0.", False),
            ("tpm manufacturer", tpm, {"manufacturer": "id:414d4400"}, "error Invalid Manufacturer id:414d4400 Value.",
             False),
        ]
        for case, make, kw, expected, oracle in cases:
            with self.subTest(case=case):
                if kw.get("ca") == "other":
                    kw = {"ca": self.other}
                event, verdict = self.register(make, **kw)
                self.assertEqual(event, expected)
                if oracle is not None:
                    self.assertEqual(verdict, oracle, case)

    def test_rsa_exponent_must_match(self):
        # The public area says 3; the credential key has 65537.
        event, verdict = self.register(tpm, alg="RS256", exponent=3)
        self.assertEqual(event, "error Invalid PubArea.Parameters.RSA.Exponent Value.")
        self.assertFalse(verdict)

    def test_roots_from_metadata(self):
        # No roots listed, or another model's root: not trusted. A model the
        # metadata does not know keeps the type none and registers.
        for aaguid, expected in ((self.rootless, NOT_TRUSTED), (self.foreign, NOT_TRUSTED),
                                 (os.urandom(16), "registered ")):
            with self.subTest(aaguid=aaguid.hex()):
                event, _ = self.register(packed, aaguid)
                self.assertTrue(event.startswith(expected), event)

    def test_listed_intermediate_is_trusted(self):
        # The metadata may list an intermediate CA as the model's root: it is
        # an anchor with or without the statement's copy of it. An unrelated
        # CA is not, nor is a root that only the statement carries.
        def leaf_only(st, ca):
            fmt, stmt, v = packed(st, ca)
            stmt["x5c"] = stmt["x5c"][:1]
            return fmt, stmt, v

        def with_own_root(st, ca):
            fmt, stmt, v = packed(st, ca)
            stmt["x5c"].append(der(ca.root))
            return fmt, stmt, v

        cases = [("root listed", packed, self.known, "registered "),
                 ("intermediate listed", packed, self.by_mid, "registered "),
                 ("intermediate listed, leaf only", leaf_only, self.by_mid, "registered "),
                 ("unrelated root listed", packed, self.foreign, NOT_TRUSTED),
                 ("unrelated intermediate listed", packed, self.by_other_mid, NOT_TRUSTED),
                 ("root only in the statement", with_own_root, self.foreign, NOT_TRUSTED)]
        for case, make, aaguid, expected in cases:
            with self.subTest(case=case):
                event, _ = self.register(make, aaguid)
                self.assertTrue(event.startswith(expected), event)

    def test_intermediates_from_x5c(self):
        # Without the statement's second certificate the chain cannot be built.
        def leaf_only(st, ca):
            fmt, stmt, v = packed(st, ca)
            stmt["x5c"] = stmt["x5c"][:1]
            return fmt, stmt, v
        event, _ = self.register(leaf_only)
        self.assertEqual(event, NOT_TRUSTED)


def base64_der(cert):
    import base64
    return base64.b64encode(der(cert)).decode()


if __name__ == "__main__":
    unittest.main()
