"""TPM attestation from a real TPM: swtpm with tpm2-tools makes an attestation
key and RSA and ECC credential keys, TPM2_Certify (sent to swtpm over its
socket) attests each under the registration's data, and the `openssl` command
issues the attestation key's certificate. webauthn-rp checks the statement
against a local metadata BLOB holding the root."""

import hashlib
import json
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import unittest

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature
from fido2 import cbor
from fido2.cose import CoseKey
from fido2.ctap2 import AttestedCredentialData, AuthenticatorData

from test_webauthn_attestation import Statement, blob
from test_webauthn_rp import RP_BIN, RelyingParty, b64url, curl
from gwtest import free_port

HAVE_TPM = shutil.which("swtpm") and shutil.which("tpm2_create") and shutil.which("openssl")
AK, RSA_KEY, ECC_KEY = 0x81000010, 0x81000011, 0x81000012

EXT = """basicConstraints=critical,CA:FALSE
extendedKeyUsage=2.23.133.8.3
subjectAltName=critical,dirName:tpm_dn
[tpm_dn]
1.2.23.133.2.1={manufacturer}
2.2.23.133.2.2=swtpm
3.2.23.133.2.3=id:20170619
"""


class SoftwareTPM:
    def __init__(self, folder):
        self.dir = folder
        os.makedirs(os.path.join(folder, "state"))
        for _ in range(20):
            self.port = free_port(2)
            self.proc = subprocess.Popen(["swtpm", "socket", "--tpmstate", "dir=" + os.path.join(folder, "state"),
                                          "--tpm2", "--server", "type=tcp,port=%d" % self.port,
                                          "--ctrl", "type=tcp,port=%d" % (self.port + 1),  # where the TCTI looks
                                          "--flags", "not-need-init,startup-clear"],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for _ in range(50):
                try:
                    socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                    return
                except OSError:
                    if self.proc.poll() is not None:
                        break
                    time.sleep(0.1)
            self.stop()
        raise RuntimeError("swtpm did not start")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)

    def tool(self, *args):
        env = dict(os.environ, TPM2TOOLS_TCTI="swtpm:host=127.0.0.1,port=%d" % self.port)
        done = subprocess.run(list(args), cwd=self.dir, env=env, capture_output=True, text=True, timeout=60)
        if done.returncode != 0:
            raise RuntimeError(" ".join(args) + ": " + done.stderr)
        subprocess.run(["tpm2_flushcontext", "-t"], cwd=self.dir, env=env, check=True, capture_output=True,
                       timeout=60)

    def key(self, name, kind, attributes, handle):
        self.tool("tpm2_create", "-Q", "-C", "primary.ctx", "-G", kind, "-a", attributes,
                  "-u", name + ".pub", "-r", name + ".priv", "-c", name + ".ctx")
        self.tool("tpm2_readpublic", "-Q", "-c", name + ".ctx", "-f", "pem", "-o", name + ".pem")
        self.tool("tpm2_evictcontrol", "-Q", "-C", "o", "-c", name + ".ctx", "0x%08x" % handle)
        with open(os.path.join(self.dir, name + ".pub"), "rb") as f:
            return f.read()[2:]  # TPMT_PUBLIC without its TPM2B size

    def certify(self, key, signer, qualifying):
        """TPM2_Certify with empty password sessions: (certifyInfo, DER signature)."""
        pw = struct.pack(">IHBH", 0x40000009, 0, 0, 0)
        body = (struct.pack(">II", key, signer) + struct.pack(">I", 2 * len(pw)) + pw + pw +
                struct.pack(">H", len(qualifying)) + qualifying + struct.pack(">H", 0x0010))
        cmd = struct.pack(">HII", 0x8002, 10 + len(body), 0x00000148) + body
        with socket.create_connection(("127.0.0.1", self.port), timeout=30) as s:
            s.sendall(cmd)
            head = b""
            while len(head) < 10:
                head += s.recv(10 - len(head))
            _, size, rc = struct.unpack(">HII", head)
            rest = b""
            while len(rest) < size - 10:
                rest += s.recv(size - 10 - len(rest))
        if rc != 0:
            raise RuntimeError("TPM2_Certify: 0x%x" % rc)
        p = 4  # parameterSize
        (n,) = struct.unpack_from(">H", rest, p)
        info = rest[p + 2:p + 2 + n]
        p += 2 + n
        alg, _hash = struct.unpack_from(">HH", rest, p)
        assert alg == 0x0018, hex(alg)  # ECDSA
        p += 4
        (n,) = struct.unpack_from(">H", rest, p)
        r = int.from_bytes(rest[p + 2:p + 2 + n], "big")
        p += 2 + n
        (n,) = struct.unpack_from(">H", rest, p)
        s_ = int.from_bytes(rest[p + 2:p + 2 + n], "big")
        return info, encode_dss_signature(r, s_)


@unittest.skipUnless(RP_BIN and HAVE_TPM, "needs webauthn-rp, swtpm, tpm2-tools and openssl")
class RealTPM(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp()
        cls.tpm = SoftwareTPM(os.path.join(cls.dir, "tpm"))
        t = cls.tpm
        t.tool("tpm2_createprimary", "-Q", "-C", "o", "-g", "sha256", "-G", "ecc", "-c", "primary.ctx")
        t.key("ak", "ecc256:ecdsa-sha256:null", "fixedtpm|fixedparent|sensitivedataorigin|userwithauth|restricted|sign",
              AK)
        attrs = "fixedtpm|fixedparent|sensitivedataorigin|userwithauth|sign|noda"
        cls.pub = {"RS256": (t.key("rsa", "rsa2048:null:null", attrs, RSA_KEY), "rsa", RSA_KEY),
                   "ES256": (t.key("ecc", "ecc256:null:null", attrs, ECC_KEY), "ecc", ECC_KEY)}
        # The root and the attestation key's certificates, by the openssl command.
        cls.ca_key, cls.ca = os.path.join(cls.dir, "ca.key"), os.path.join(cls.dir, "ca.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", cls.ca_key, "-out", cls.ca, "-days", "2", "-subj", "/CN=TPM Root"],
                       check=True, capture_output=True)
        cls.aik = {m: cls.issue(m) for m in ("id:49424D00", "id:49424d00")}
        with open(cls.ca, "rb") as f:
            root = f.read().decode()
        root = "".join(line for line in root.splitlines() if not line.startswith("-----"))
        cls.aaguid = os.urandom(16)
        cls.blob = os.path.join(cls.dir, "blob.jwt")
        blob(cls.blob, [(cls.aaguid, ["attca"], [root])])
        cls.rp = RelyingParty("--blob", cls.blob)
        cls.base = "http://127.0.0.1:%d/qirWebAuthn" % cls.rp.port

    @classmethod
    def issue(cls, manufacturer):
        ext = os.path.join(cls.dir, "ext.cnf")
        with open(ext, "w") as f:
            f.write(EXT.format(manufacturer=manufacturer))
        out = os.path.join(cls.dir, "aik.der")
        subprocess.run(["openssl", "x509", "-new", "-force_pubkey", os.path.join(cls.tpm.dir, "ak.pem"), "-subj", "/",
                        "-CA", cls.ca, "-CAkey", cls.ca_key, "-extfile", ext, "-days", "2", "-outform", "DER",
                        "-out", out], check=True, capture_output=True)
        with open(out, "rb") as f:
            return f.read()

    @classmethod
    def tearDownClass(cls):
        cls.rp.close()
        cls.tpm.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def register(self, alg, manufacturer="id:49424D00", ver="2.0"):
        # A name of its own each time: a taken name needs its user.
        code, text = curl(self.base + "/Registration/Options",
                          json.dumps({"username": "ann-" + os.urandom(4).hex(), "user_verification": "discouraged"}))
        self.assertEqual(code, 200, text)
        pub, name, handle = self.pub[alg]
        st = Statement(json.loads(text)["challenge"], self.aaguid)
        # The credential key is the TPM's.
        with open(os.path.join(self.tpm.dir, name + ".pem"), "rb") as f:
            key = serialization.load_pem_public_key(f.read())
        st.cose = CoseKey.for_name(alg).from_cryptography_key(key)
        st.ad = AuthenticatorData.create(st.ad.rp_id_hash, 0x45, 0,
                                         AttestedCredentialData.create(self.aaguid, st.cred_id, st.cose))
        st.signed = bytes(st.ad) + st.cd.hash
        info, sig = self.tpm.certify(handle, AK, hashlib.sha256(st.signed).digest())
        stmt = {"ver": ver, "alg": -7, "sig": sig, "x5c": [self.aik[manufacturer]], "certInfo": info, "pubArea": pub}
        att = cbor.encode({"fmt": "tpm", "attStmt": stmt, "authData": bytes(st.ad)})
        body = {"id": b64url(st.cred_id), "rawId": b64url(st.cred_id), "type": "public-key",
                "response": {"clientDataJSON": b64url(st.cd), "attestationObject": b64url(att)}}
        curl(self.base + "/Registration/Verify", json.dumps(body))
        return self.rp.event()

    def test_rsa_and_ecc_keys_register(self):
        for alg in ("RS256", "ES256"):
            with self.subTest(alg=alg):
                event = self.register(alg)
                self.assertTrue(event.startswith("registered "), event)

    def test_refusals(self):
        for alg, kw, expected in (
                ("ES256", {"manufacturer": "id:49424d00"}, "error Invalid Manufacturer id:49424d00 Value."),
                ("RS256", {"ver": "1.2"}, "error Invalid aAttSmt.Ver [1.2] Value. Expected Value 2.0.")):
            with self.subTest(alg=alg, **kw):
                self.assertEqual(self.register(alg, **kw), expected)


if __name__ == "__main__":
    unittest.main()
