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
