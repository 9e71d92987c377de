"""The authentication cores through tools/authcheck, against outside peers:
python3-cbor2 and python3-fido2 as CBOR encoders, python3's json as the
reader of everything the JSON model writes, `openssl asn1parse` as the DER
oracle and `openssl verify` as the chain oracle (certificates made here with
the openssl command)."""

import base64
import json
import os
import random
import re
import resource
import shutil
import subprocess
import tempfile
import unittest

import cbor2
from cryptography import x509

AUTHCHECK = os.environ.get("AUTHCHECK_BIN", "")
OPENSSL = shutil.which("openssl")


def run(*args, data=b""):
    return subprocess.run([AUTHCHECK, *args], input=data, capture_output=True, timeout=120)


def b64url(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


def expected_json(value):
    """What the decoder makes of a CBOR value: byte strings as base64url,
    map keys as member names."""
    if isinstance(value, bytes):
        return b64url(value)
    if isinstance(value, list):
        return [expected_json(v) for v in value]
    if isinstance(value, dict):
        return [(key_name(k), expected_json(v)) for k, v in value.items()]
    return value


def key_name(k):
    if isinstance(k, bytes):
        return b64url(k)
    return str(k)


def pairs_json(text):
    """JSON read with objects as ordered pair lists, so member order counts."""
    return json.loads(text, object_pairs_hook=lambda pairs: list(pairs))


class Random:
    def __init__(self, seed):
        self.r = random.Random(seed)

    def text(self):
        alphabet = "abcXYZ09 \"\\/\n\t\x01\x1f{}[]:,#\u00e9\u20ac\U0001f600\u2028"
        return "".join(self.r.choice(alphabet) for _ in range(self.r.randint(0, 12)))

    def integer(self):
        return self.r.choice([
            self.r.randint(0, 23), self.r.randint(24, 255), self.r.randint(256, 65535),
            self.r.randint(65536, 2**32 - 1), self.r.randint(2**32, 2**64 - 1),
            -self.r.randint(1, 24), -self.r.randint(25, 2**32), -self.r.randint(2**32, 2**64),
        ])

    def scalar(self):
        kind = self.r.randint(0, 2)
        if kind == 0:
            return self.integer()
        if kind == 1:
            return bytes(self.r.randrange(256) for _ in range(self.r.choice([0, 1, 16, 32, 65, 300])))
        return self.text()

    def value(self, depth):
        if depth >= 4 or self.r.random() < 0.6:
            return self.scalar()
        if self.r.random() < 0.5:
            return [self.value(depth + 1) for _ in range(self.r.randint(0, 5))]
        return self.webauthn_map(depth + 1)

    def webauthn_map(self, depth=0):
        """A map with text or integer keys, as attestation objects, COSE keys
        and extensions have them."""
        out = {}
        for _ in range(self.r.randint(0, 7)):
            key = self.r.choice([self.text(), self.r.randint(-300, 300)])
            out[key] = self.value(depth)
        return out


@unittest.skipUnless(AUTHCHECK, "AUTHCHECK_BIN not set")
class Cbor(unittest.TestCase):
    def decode(self, data):
        p = run("cbor", data=data)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        return p.stdout.decode()

    def test_random_webauthn_maps_match_cbor2(self):
        gen = Random(8949)
        values = [gen.webauthn_map() for _ in range(400)]
        # One CBOR sequence: each item starts where the previous one ended.
        # (split at "\n" only: U+2028 in a string is a line end to splitlines)
        lines = self.decode(b"".join(cbor2.dumps(v) for v in values)).split("\n")[:-1]
        self.assertEqual(len(lines), len(values))
        for i, (line, value) in enumerate(zip(lines, values)):
            with self.subTest(i=i, hex=cbor2.dumps(value).hex()):
                self.assertEqual(pairs_json(line), expected_json(value))

    def test_every_truncation_is_refused(self):
        data = cbor2.dumps({"fmt": "packed", "attStmt": {"alg": -7, "sig": bytes(70), "x5c": [bytes(40)]},
                            "authData": bytes(37)})
        for n in list(range(1, 20)) + list(range(20, len(data), 11)):
            p = run("cbor", data=data[:n])
            self.assertEqual(p.returncode, 1, n)
            self.assertTrue(p.stdout.startswith(b"error"), p.stdout)

    def test_refused_items(self):
        for hex_text in ["f5", "a16176f6", "a161765f4101ff", "a16176fa3fc00000", "a161615affffffff00"]:
            p = run("cbor", data=bytes.fromhex(hex_text))
            self.assertEqual(p.returncode, 1, hex_text)
            self.assertTrue(p.stdout.startswith(b"error: Error: "), p.stdout)

    def test_published_style_example_keys(self):
        # EC2 public keys with text key ids, in the shape of the COSE
        # examples; compared with cbor2, not with a published text.
        keys = [
            {1: 2, 2: b"meriadoc.brandybuck@buckland.example", -1: 1,
             -2: bytes.fromhex("65eda5a12577c2bae829437fe338701a10aaa375e1bb5b5de108de439c08551d"),
             -3: bytes.fromhex("1e52ed75701163f7f9e40ddf9f341b3dc9ba860af7e0ca7ca7e9eecd0084d19c")},
            {1: 2, 2: b"11", -1: 1,
             -2: bytes.fromhex("bac5b11cad8f99f9c72b05cf4b9e26d244dc189f745228255a219a86d6a09eff"),
             -3: bytes.fromhex("20138bf82dc1b6d562be0fa54ab7804a3a64b6d72ccfed6b6fb6ed28bbfc117e")},
        ]
        for key in keys:
            got = json.loads(self.decode(cbor2.dumps(key)))
            self.assertEqual(got["1"], 2)
            self.assertEqual(got["-1"], 1)
            self.assertEqual(base64.urlsafe_b64decode(got["-2"] + "=="), key[-2])
            self.assertEqual(base64.urlsafe_b64decode(got["2"] + "=="), key[2])


@unittest.skipUnless(AUTHCHECK, "AUTHCHECK_BIN not set")
class Fido2Objects(unittest.TestCase):
    """Attestation objects and COSE keys built by python3-fido2."""

    def setUp(self):
        try:
            from cryptography.hazmat.primitives.asymmetric import ec, ed25519, rsa  # noqa: F401
            from fido2 import cose  # noqa: F401
            from fido2.ctap2 import base  # noqa: F401
        except ImportError as e:
            self.skipTest("python3-fido2 missing: %s" % e)

    def cose_keys(self):
        from cryptography.hazmat.primitives.asymmetric import ec, ed25519, rsa
        from fido2 import cose
        return [
            cose.ES256.from_cryptography_key(ec.generate_private_key(ec.SECP256R1()).public_key()),
            cose.RS256.from_cryptography_key(rsa.generate_private_key(65537, 2048).public_key()),
            cose.EdDSA.from_cryptography_key(ed25519.Ed25519PrivateKey.generate().public_key()),
        ]

    def test_attestation_objects(self):
        from fido2 import cbor as fcbor
        from fido2.ctap2.base import AttestationObject, AttestedCredentialData, AuthenticatorData
        for key in self.cose_keys():
            cred = AttestedCredentialData.create(os.urandom(16), os.urandom(32), key)
            ext = {"credProtect": 2, "largeBlobKey": os.urandom(32)}
            auth = AuthenticatorData.create(os.urandom(32), 0x45 | 0x80, 7, cred, ext)
            att = AttestationObject.create("packed", auth, {"alg": -7, "sig": os.urandom(71),
                                                            "x5c": [os.urandom(400), os.urandom(300)]})
            data = bytes(att.with_string_keys())
            p = run("cbor", data=data)
            self.assertEqual(p.returncode, 0, p.stdout)
            got = json.loads(p.stdout)
            self.assertEqual(got["fmt"], "packed")
            self.assertEqual(got["authData"], b64url(bytes(auth)))
            self.assertEqual(got["attStmt"]["alg"], -7)
            self.assertEqual(got["attStmt"]["sig"], b64url(att.att_statement["sig"]))
            self.assertEqual(got["attStmt"]["x5c"], [b64url(c) for c in att.att_statement["x5c"]])

            # The credential public key inside the authenticator data, with
            # the extensions map after it: only the key is decoded.
            key_bytes = fcbor.encode(dict(key))
            rest = fcbor.encode(ext)
            p = run("cbor", data=key_bytes + rest)
            self.assertEqual(p.returncode, 0, p.stdout)
            key_line, ext_line = p.stdout.split(b"\n")[:-1]
            self.assertEqual(pairs_json(key_line), expected_json(cbor2.loads(key_bytes)))
            self.assertEqual(json.loads(ext_line), {"credProtect": 2, "largeBlobKey": b64url(ext["largeBlobKey"])})


@unittest.skipUnless(AUTHCHECK, "AUTHCHECK_BIN not set")
class Json(unittest.TestCase):
    def roundtrip(self, text):
        p = run("json", data=text.encode())
        self.assertEqual(p.returncode, 0, p.stdout)
        return p.stdout.decode().rstrip("\n")

    def test_lenient_inputs(self):
        cases = [
            ('{"a":1,"b":"x"}', {"a": 1, "b": "x"}),
            ('{"a":1 "b":2}', {"a": 1, "b": 2}),
            ('{"a":[1,2,],}', {"a": [1, 2]}),
            ('{\n# comment\n"a":1 # to the end of the line\n}', {"a": 1}),
            ('{"a":TRUE,"b":False,"c":NULL}', {"a": True, "b": False, "c": None}),
            ('{"a":+1,"b":007,"c":-00.5e+2}', {"a": 1, "b": 7, "c": -50.0}),
            ('{"a":"x\\"y","b":"\\u00e9\\/\\\\"}', {"a": 'x"y', "b": "\u00e9/\\"}),
            ('{"a":"raw\ttab"}', {"a": "raw\ttab"}),
            ('{"a":{"b":[{"c":[]},{}]}} tail', {"a": {"b": [{"c": []}, {}]}}),
            ('{"a":1,"b":}', {"a": 1}),
            ('{"a":"x\\"}', {}),
            ('  [1]', {}),
            ('[1 2 "x" null]', [1, 2, "x", None]),
            ('', {}),
        ]
        for text, value in cases:
            with self.subTest(text=text):
                self.assertEqual(json.loads(self.roundtrip(text)), value)

    def test_random_documents_read_back_by_python(self):
        gen = Random(8259)

        def doc(depth):
            if depth >= 4 or gen.r.random() < 0.5:
                kind = gen.r.randint(0, 4)
                return [gen.text(), gen.r.randint(-2**63, 2**63), gen.r.random() * 1e6, None,
                        gen.r.random() < 0.5][kind]
            if gen.r.random() < 0.5:
                return [doc(depth + 1) for _ in range(gen.r.randint(0, 4))]
            return {gen.text(): doc(depth + 1) for _ in range(gen.r.randint(0, 4))}

        # Many documents in one array, and in one object, per run.
        for i in range(4):
            items = [doc(0) for _ in range(60)]
            value = {"v%d" % n: item for n, item in enumerate(items)} if i % 2 else items
            text = json.dumps(value, ensure_ascii=i < 2)
            with self.subTest(text=text):
                out = self.roundtrip(text)
                self.assertEqual(json.loads(out), value)
                self.assertEqual(self.roundtrip(out), out)

    def test_added_strings_are_quoted_and_escaped(self):
        gen = Random(7159)
        values = ['{"x":1}', "[1,2]", '"quoted"', "back\\slash", "line\nbreak\x01", "\u00e9\u20ac\U0001f600",
                  "", "null", "1"]
        pairs = [(name, value) for value in values for name in ["n", 'a"b', "\\", "{}"]]
        pairs += [(gen.text(), gen.text()) for _ in range(12)]
        for name, value in pairs:
            with self.subTest(name=name, value=value):
                p = run("json-pair", name, value)
                self.assertEqual(p.returncode, 0)
                self.assertEqual(json.loads(p.stdout), {name: value})


ASN1PARSE_TAGS = {
    "SEQUENCE": "asn1Sequence", "SET": "asn1Set", "INTEGER": "asn1Integer", "OBJECT": "ans1OID",
    "NULL": "asn1Null", "BOOLEAN": "asn1Boolean", "BIT STRING": "asn1BitString",
    "OCTET STRING": "asn1OctetString", "UTF8STRING": "asn1UTF8String",
    "PRINTABLESTRING": "asn1PrintableString", "IA5STRING": "asn1IA5String", "UTCTIME": "asn1UTCTime",
    "GENERALIZEDTIME": "asn1GeneralizedTime", "BMPSTRING": "asn1BMPString", "ENUMERATED": "asn1Enumerated",
}


def asn1parse_nodes(der_path):
    out = subprocess.run([OPENSSL, "asn1parse", "-inform", "DER", "-in", der_path],
                         capture_output=True, text=True, check=True).stdout
    nodes = []
    for line in out.splitlines():
        m = re.match(r"\s*\d+:d=(\d+)\s+hl=\s*\d+\s+l=\s*(\d+)\s+(?:prim|cons):\s+(.*?)\s*(?::|$)", line)
        if not m:
            continue
        name = re.sub(r"\s*\[HEX DUMP\]", "", m.group(3)).strip()
        tag = "asn1ContextSpecific" if name.startswith("cont [") else ASN1PARSE_TAGS.get(name, "asn1Unknown")
        nodes.append("%s %s %s" % (m.group(1), tag, m.group(2)))
    return nodes


class Certs:
    """Keys and certificates made with the openssl command in a folder."""

    def __init__(self, folder):
        self.d = folder

    def path(self, name):
        return os.path.join(self.d, name)

    def sh(self, *args):
        subprocess.run([OPENSSL, *args], check=True, capture_output=True)

    @staticmethod
    def key(kind="ec"):
        if kind == "ec":
            return ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"]
        return ["-newkey", "rsa:2048"]

    def root(self, name, kind="ec", subj=None, ext=("basicConstraints=critical,CA:TRUE",
                                                    "keyUsage=critical,keyCertSign,cRLSign")):
        args = ["req", "-x509", *self.key(kind), "-nodes", "-keyout", self.path(name + ".key"),
                "-out", self.path(name + ".pem"), "-days", "30", "-subj", subj or "/CN=" + name, "-utf8"]
        for e in ext:
            args += ["-addext", e]
        self.sh(*args)
        return self.path(name + ".pem")

    def issued(self, name, issuer, ext_lines, kind="ec", subj=None, days="30"):
        self.sh("req", "-new", *self.key(kind), "-nodes", "-keyout", self.path(name + ".key"),
                "-out", self.path(name + ".csr"), "-subj", subj or "/CN=" + name, "-utf8")
        args = ["x509", "-req", "-in", self.path(name + ".csr"), "-CA", self.path(issuer + ".pem"),
                "-CAkey", self.path(issuer + ".key"), "-set_serial", str(random.randrange(1, 2**63)),
                "-days", days, "-out", self.path(name + ".pem")]
        if ext_lines is not None:
            with open(self.path(name + ".ext"), "w") as f:
                f.write("\n".join(ext_lines) + "\n")
            args += ["-extfile", self.path(name + ".ext")]
        self.sh(*args)
        return self.path(name + ".pem")

    def der(self, name):
        self.sh("x509", "-in", self.path(name + ".pem"), "-outform", "DER", "-out", self.path(name + ".der"))
        return self.path(name + ".der")

    def bundle(self, out, *names):
        with open(self.path(out), "w") as f:
            for n in names:
                with open(self.path(n + ".pem")) as g:
                    f.write(g.read())
        return self.path(out)


@unittest.skipUnless(AUTHCHECK and OPENSSL, "AUTHCHECK_BIN or openssl missing")
class Asn1AndX509(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        random.seed(5107)
        cls.tmp = tempfile.TemporaryDirectory()
        c = cls.c = Certs(cls.tmp.name)
        c.root("root", subj="/CN=Root \u00e9/O=Example/C=DE")
        c.root("rsaroot", kind="rsa")
        c.root("other")
        c.issued("mid", "root", ["basicConstraints=critical,CA:TRUE,pathlen:0",
                                 "keyUsage=critical,keyCertSign", "subjectKeyIdentifier=hash",
                                 "authorityKeyIdentifier=keyid"])
        c.issued("leaf", "mid", ["basicConstraints=critical,CA:FALSE", "keyUsage=digitalSignature",
                                 "extendedKeyUsage=serverAuth,clientAuth",
                                 "subjectAltName=DNS:example.com,IP:127.0.0.1,email:a@example.com",
                                 "1.3.6.1.4.1.45724.1.1.4=DER:04:10:00:01:02:03:04:05:06:07:08:09:0a:0b:0c:0d:0e:0f",
                                 "1.3.6.1.4.1.45724.2.1.1=DER:03:02:05:20"])
        c.issued("rsaleaf", "rsaroot", ["basicConstraints=CA:FALSE"], kind="rsa")
        c.issued("notca", "root", ["basicConstraints=critical,CA:FALSE"])
        c.issued("undernotca", "notca", ["basicConstraints=CA:FALSE"])
        c.issued("v1mid", "root", None)
        c.issued("underv1", "v1mid", ["basicConstraints=CA:FALSE"])
        c.issued("nokeyusage", "root", ["basicConstraints=critical,CA:TRUE", "keyUsage=critical,digitalSignature"])
        c.issued("underku", "nokeyusage", ["basicConstraints=CA:FALSE"])
        c.issued("deepleaf", "leaf", ["basicConstraints=CA:FALSE"])

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_asn1_nodes_match_asn1parse(self):
        for name in ["root", "rsaroot", "mid", "leaf", "rsaleaf", "v1mid", "underv1"]:
            der = self.c.der(name)
            with self.subTest(cert=name):
                with open(der, "rb") as f:
                    p = run("asn1", data=f.read())
                self.assertEqual(p.returncode, 0, p.stdout)
                oracle = asn1parse_nodes(der)
                self.assertGreater(len(oracle), 20)
                self.assertEqual(p.stdout.decode().splitlines(), oracle)

    def test_asn1_refuses_cut_input(self):
        with open(self.c.der("leaf"), "rb") as f:
            der = f.read()
        for n in list(range(0, 40)) + list(range(40, len(der), 37)):
            p = run("asn1", data=der[:n])
            self.assertEqual(p.returncode, 1, n)
            self.assertTrue(p.stdout.startswith(b"error"), p.stdout)
        # A length that runs past the data inside an otherwise whole element.
        bad = bytearray(der)
        self.assertEqual(bad[5], 0x82)
        bad[6:8] = b"\xff\xff"
        p = run("asn1", data=bytes(bad))
        self.assertEqual(p.returncode, 1)

    def test_der_rules_match_python_cryptography(self):
        # python3-cryptography reads certificates as strict DER: each form
        # that breaks a rule is refused by both readers.
        with open(self.c.der("leaf"), "rb") as f:
            der = f.read()
        self.assertEqual(der[:2], b"\x30\x82")
        n = int.from_bytes(der[2:4], "big")
        tbs = der[4:]
        self.assertEqual(tbs[:2], b"\x30\x82")
        cases = {
            "as made": (der, True),
            "a byte after it": (der + b"\x00", False),
            "a NULL after it": (der + b"\x05\x00", False),
            "indefinite length": (b"\x30\x80" + tbs + b"\x00\x00", False),
            "three length octets": (b"\x30\x83\x00" + der[2:], False),
            "inner length too long": (b"\x30\x82" + (n + 1).to_bytes(2, "big") + b"\x30\x83\x00" + tbs[2:], False),
        }
        for case, (data, good) in cases.items():
            with self.subTest(case=case):
                try:
                    x509.load_der_x509_certificate(data)
                    theirs = True
                except ValueError:
                    theirs = False
                p = run("asn1", data=data)
                self.assertEqual((p.returncode == 0, theirs), (good, good), p.stdout[-200:])

    def verify(self, roots, cert, chain=()):
        c = self.c
        roots_pem = c.bundle("roots.pem", *roots)
        cert_pem = c.bundle("cert.pem", cert, *chain)
        ours = run("x509-verify", roots_pem, cert_pem)
        self.assertEqual(ours.returncode, 0, ours.stdout)
        # Every listed certificate is an anchor, as with -partial_chain.
        args = [OPENSSL, "verify", "-partial_chain", "-no-CApath", "-no-CAstore", "-CAfile", roots_pem]
        if chain:
            args += ["-untrusted", c.bundle("chain.pem", *chain)]
        oracle = subprocess.run(args + [c.path(cert + ".pem")], capture_output=True)
        return ours.stdout.decode().strip(), "ok" if oracle.returncode == 0 else "fail"

    def test_chains_match_openssl_verify(self):
        cases = [
            (["root"], "leaf", ["mid"], "ok"),
            (["other", "root"], "leaf", ["mid"], "ok"),
            (["root"], "mid", [], "ok"),
            (["root"], "root", [], "ok"),
            (["rsaroot"], "rsaleaf", [], "ok"),
            (["root"], "leaf", [], "fail"),
            (["other"], "leaf", ["mid"], "fail"),
            (["rsaroot"], "leaf", ["mid"], "fail"),
            (["root"], "undernotca", ["notca"], "fail"),
            (["root"], "underv1", ["v1mid"], "fail"),
            (["root"], "underku", ["nokeyusage"], "fail"),
            (["root"], "deepleaf", ["leaf", "mid"], "fail"),
            # A listed intermediate anchors the chain; an unrelated CA does not.
            (["mid"], "leaf", [], "ok"),
            (["mid"], "leaf", ["mid"], "ok"),
            (["other", "mid"], "leaf", [], "ok"),
            (["other"], "leaf", ["mid", "root"], "fail"),
            (["notca"], "undernotca", [], "fail"),
        ]
        for roots, cert, chain, want in cases:
            with self.subTest(roots=roots, cert=cert, chain=chain):
                ours, oracle = self.verify(roots, cert, chain)
                self.assertEqual(ours, oracle)
                self.assertEqual(ours, want)

    def test_empty_roots_fail(self):
        empty = self.c.path("empty.pem")
        open(empty, "w").close()
        p = run("x509-verify", empty, self.c.bundle("cert.pem", "leaf", "mid"))
        self.assertEqual(p.stdout.strip(), b"fail")

    def maxrss_kb(self, *args):
        proc = subprocess.Popen([AUTHCHECK, *args], stdout=subprocess.PIPE)
        with proc.stdout:
            out = proc.stdout.read()
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(out.strip(), b"ok")
        return usage.ru_maxrss

    def test_verification_frees_what_it_makes(self):
        c = self.c
        roots = c.bundle("leakroots.pem", "other", "root")
        cert = c.bundle("leakcert.pem", "leaf", "mid")
        env_before = os.environ.get("ASAN_OPTIONS")
        # Under AddressSanitizer, leak detection reports any object left over,
        # and without a quarantine freed memory is reused as usual.
        os.environ["ASAN_OPTIONS"] = "detect_leaks=1:quarantine_size_mb=0:thread_local_quarantine_size_kb=0"
        try:
            few = self.maxrss_kb("x509-verify", roots, cert, "10")
            many = self.maxrss_kb("x509-verify", roots, cert, "3000")
        finally:
            if env_before is None:
                del os.environ["ASAN_OPTIONS"]
            else:
                os.environ["ASAN_OPTIONS"] = env_before
        # Three certificates, a stack and a store kept per call would be well
        # over 20 MB after 3000 calls.
        self.assertLess(many - few, 8 * 1024, (few, many))


if __name__ == "__main__":
    unittest.main()
