"""JSON Web Tokens through tools/jwt against outside peers: python3-jwt
signs what `jwt verify` checks and verifies what `jwt sign` makes (keys made
with the openssl command); python3-jwcrypto signs headers and claims sets
that name a member twice; `jwt serve` is asked by curl and by
python3-websockets."""

import asyncio
import base64
import hashlib
import hmac
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import jwt as pyjwt
import websockets

try:
    from jwcrypto import jwk as jc_jwk, jws as jc_jws, jwt as jc_jwt
except ImportError:  # python3-jwcrypto is in scripts/setup.sh
    jc_jwk = None
import websockets.exceptions

JWT = os.environ.get("JWT_BIN", "")
OPENSSL = shutil.which("openssl")
CURL = shutil.which("curl")

ALGS = ["HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "ES256", "ES384", "ES512"]
CURVES = {"ES256": "P-256", "ES384": "P-384", "ES512": "P-521"}


def run(*args, data=""):
    return subprocess.run([JWT, *args], input=data, capture_output=True, text=True, timeout=60)


def b64url(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


class Keys:
    """Keys for every algorithm, made with the openssl command."""

    @classmethod
    def make_keys(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        d = cls.tmp.name

        def ossl(*a):
            subprocess.run([OPENSSL, *a], check=True, capture_output=True)

        cls.files = {}
        ossl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", f"{d}/rsa.pem")
        ossl("pkey", "-in", f"{d}/rsa.pem", "-pubout", "-out", f"{d}/rsa.pub")
        ossl("rsa", "-in", f"{d}/rsa.pem", "-RSAPublicKey_out", "-out", f"{d}/rsa1.pub")
        for alg, curve in CURVES.items():
            ossl("genpkey", "-algorithm", "EC", "-pkeyopt", f"ec_paramgen_curve:{curve}", "-out", f"{d}/{alg}.pem")
            ossl("pkey", "-in", f"{d}/{alg}.pem", "-pubout", "-out", f"{d}/{alg}.pub")
        with open(f"{d}/secret", "w") as f:
            f.write("a shared secret of some length")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.tmp.name, name)

    def read(self, name):
        with open(self.path(name)) as f:
            return f.read()

    def sign_key(self, alg):
        if alg.startswith("HS"):
            return ["--secret-file", self.path("secret")], self.read("secret")
        name = "rsa.pem" if alg.startswith("RS") else f"{alg}.pem"
        return ["--key", self.path(name)], self.read(name)

    def verify_args(self, alg, pkcs1=False):
        if alg.startswith("HS"):
            return ["--secret-file", self.path("secret")], self.read("secret")
        if alg.startswith("RS"):
            name = "rsa1.pub" if pkcs1 else "rsa.pub"
            return ["--rs-key", self.path(name)], self.read("rsa.pub")
        return ["--es-key", self.path(f"{alg}.pub")], self.read(f"{alg}.pub")


@unittest.skipUnless(JWT and OPENSSL, "jwt tool or openssl missing")
class JWTPeers(Keys, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.make_keys()

    def test_python_verifies_what_jwt_signs(self):
        now = int(time.time())
        for alg in ALGS:
            with self.subTest(alg=alg):
                args, _ = self.sign_key(alg)
                r = run("sign", "--alg", alg, *args, "--kid", "k1", "--iss", "me", "--sub", "you", "--aud", "them",
                        "--jti", "id-1", "--iat", str(now), "--exp", str(now + 600), "--nbf", str(now - 5),
                        "--claim", "n=42", "--claim", "b=true", "--claim", "f=false", "--claim", "s=text \"q\" é")
                self.assertEqual(r.returncode, 0, r.stderr)
                token = r.stdout.strip()
                _, key = self.verify_args(alg)
                claims = pyjwt.decode(token, key, algorithms=[alg], audience="them", issuer="me")
                self.assertEqual(claims, {"iss": "me", "sub": "you", "aud": "them", "jti": "id-1", "iat": now,
                                          "exp": now + 600, "nbf": now - 5, "n": 42, "b": True, "f": False,
                                          "s": "text \"q\" é"})
                self.assertEqual(pyjwt.get_unverified_header(token), {"alg": alg, "typ": "JWT", "kid": "k1"})

    def test_jwt_verifies_what_python_signs(self):
        now = int(time.time())
        claims = {"sub": "x", "iat": now, "exp": now + 60, "admin": True, "n": 7, "extra": {"a": [1, 2]}}
        for alg in ALGS:
            for pkcs1 in ([False, True] if alg.startswith("RS") else [False]):
                with self.subTest(alg=alg, pkcs1=pkcs1):
                    _, key = self.sign_key(alg)
                    token = pyjwt.encode(claims, key, algorithm=alg)
                    args, _ = self.verify_args(alg, pkcs1)
                    r = run("verify", *args, data=token + "\n")
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                    lines = r.stdout.splitlines()
                    self.assertEqual(lines[0], "valid")
                    self.assertEqual(json.loads(lines[1]), claims)
                    # One changed character of the signature fails.
                    h, p, s = token.split(".")
                    bad = f"{h}.{p}.{s[:4]}{'A' if s[4] != 'A' else 'B'}{s[5:]}"
                    r = run("verify", *args, data=bad + "\n")
                    self.assertEqual(r.returncode, 1)
                    self.assertTrue(r.stdout.startswith("invalid: "), r.stdout)

    def test_claims_set_must_be_an_object(self):
        # Correctly signed by PyJWS over payloads that are not a JSON object:
        # PyJWT's own decode refuses each, and so must we, with and without
        # the time checks.
        payloads = [b"[1,2]", b'"sub"', b"42", b"null", b"not json", b"", b'{"sub":"x"} trailing',
                    b'{"sub":"x"', b"[{}]"]
        for alg in ("HS256", "RS256", "ES256"):
            _, key = self.sign_key(alg)
            args, pub = self.verify_args(alg)
            for payload in payloads:
                with self.subTest(alg=alg, payload=payload):
                    token = pyjwt.api_jws.encode(payload, key, algorithm=alg)
                    with self.assertRaises(pyjwt.DecodeError):
                        pyjwt.decode(token, pub, algorithms=[alg])
                    for extra in ([], ["--no-time"]):
                        r = run("verify", *args, *extra, data=token + "\n")
                        self.assertEqual(r.stdout, "invalid: JWT is invalid, claims set is not a JSON object.\n")
            # The same signer with an object verifies.
            token = pyjwt.api_jws.encode(b' {"sub":"x"} ', key, algorithm=alg)
            self.assertEqual(run("verify", *args, data=token + "\n").returncode, 0)

    def test_unknown_critical_header_is_refused(self):
        _, key = self.sign_key("HS256")
        args, _ = self.verify_args("HS256")
        for crit in (["exp"], ["b64"], ["http://example.com/ext"], [], "exp"):
            with self.subTest(crit=crit):
                token = pyjwt.encode({"sub": "x"}, key, algorithm="HS256", headers={"crit": crit, "exp": 1})
                for extra in ([], ["--no-time"]):
                    r = run("verify", *args, *extra, data=token + "\n")
                    self.assertEqual(r.stdout, "invalid: JWT is invalid, critical header parameter not supported.\n")
        # A header that is not a JSON object, correctly signed.
        header = b64url(b'["HS256"]') + "." + b64url(b'{"sub":"x"}')
        sig = b64url(hmac.new(key.encode(), header.encode(), hashlib.sha256).digest())
        r = run("verify", *args, data=f"{header}.{sig}\n")
        self.assertEqual(r.stdout, "invalid: JWT is invalid, header is not a JSON object.\n")

    def test_verify_errors_and_no_time(self):
        key = self.read("secret")
        args = ["--secret-file", self.path("secret")]
        expired = pyjwt.encode({"exp": int(time.time()) - 100}, key, algorithm="HS256")
        r = run("verify", *args, data=expired)
        self.assertEqual(r.stdout, "invalid: Invalid exp value. \n")
        r = run("verify", *args, "--leeway", "200", data=expired)
        self.assertEqual(r.returncode, 0)
        r = run("verify", *args, "--no-time", data=expired)
        self.assertEqual(r.returncode, 0)
        r = run("verify", *args, data="a.b")
        self.assertEqual(r.stdout, "invalid: JWT is invalid, cannot be splitted.\n")
        none = b64url(b'{"alg":"none"}') + "." + b64url(b"{}") + "."
        r = run("verify", *args, data=none)
        self.assertEqual(r.stdout, "invalid: JWT cannot be validated\n")
        # A server that holds only an RS key refuses HS256 signed with that
        # key's PEM text and with the empty key.
        pem = self.read("rsa.pub")
        for hs_key in (pem, ""):
            header = b64url(b'{"alg":"HS256","typ":"JWT"}') + "." + b64url(b'{"sub":"x"}')
            sig = b64url(hmac.new(hs_key.encode(), header.encode(), hashlib.sha256).digest())
            r = run("verify", "--rs-key", self.path("rsa.pub"), data=f"{header}.{sig}")
            self.assertEqual(r.returncode, 1, r.stdout)


def jwcrypto_key(alg, text):
    """A jwcrypto key for signing with alg from the secret or PEM text."""
    if alg.startswith("HS"):
        return jc_jwk.JWK(kty="oct", k=b64url(text.encode()))
    return jc_jwk.JWK.from_pem(text.encode())


@unittest.skipUnless(JWT and OPENSSL, "jwt tool or openssl missing")
@unittest.skipUnless(jc_jwk, "python3-jwcrypto missing")
class JWTDuplicatesAndClock(Keys, unittest.TestCase):
    """Tokens signed by jwcrypto (and PyJWS) whose header or claims set name
    a member twice, and tokens just past their time."""

    @classmethod
    def setUpClass(cls):
        cls.make_keys()

    def jwcrypto_raw(self, alg, header, payload):
        """A compact token over the header and payload texts as given."""
        _, key = self.sign_key(alg)
        token = jc_jws.JWS(payload.encode())
        token.add_signature(jwcrypto_key(alg, key), None, protected=header)
        return token.serialize(compact=True)

    def test_repeated_member_names_are_refused(self):
        now = int(time.time())
        future, past = now + 3600, now - 3600
        for alg in ("HS256", "RS256", "ES256"):
            args, pub = self.verify_args(alg)
            hdr = '{"alg":"%s","typ":"JWT"}' % alg
            cases = [
                # (header, claims, the part refused)
                (hdr, '{"exp":%d,"exp":%d}' % (future, past), "claims set"),
                (hdr, '{"exp":%d,"exp":%d}' % (past, future), "claims set"),
                (hdr, '{"sub":"alice","\\u0073ub":"admin"}', "claims set"),
                (hdr, '{"sub":"a","ctx":{"role":"user","role":"admin"}}', "claims set"),
                ('{"alg":"%s","alg":"%s"}' % (alg, alg), '{"sub":"a"}', "header"),
                ('{"alg":"%s","typ":"JWT","kid":"1","kid":"2"}' % alg, '{"sub":"a"}', "header"),
            ]
            for header, claims, part in cases:
                with self.subTest(alg=alg, header=header, claims=claims):
                    token = self.jwcrypto_raw(alg, header, claims)
                    for extra in ([], ["--no-time"]):
                        r = run("verify", *args, *extra, data=token + "\n")
                        self.assertEqual(r.stdout, f"invalid: JWT is invalid, {part} has a duplicate member.\n")
            # PyJWS signs the same claims; the signer is sound: without the
            # repeated member the token verifies.
            _, key = self.sign_key(alg)
            token = pyjwt.api_jws.encode(b'{"exp":%d,"exp":%d}' % (future, past), key, algorithm=alg)
            r = run("verify", *args, data=token + "\n")
            self.assertEqual(r.stdout, "invalid: JWT is invalid, claims set has a duplicate member.\n")
            token = self.jwcrypto_raw(alg, hdr, '{"exp":%d,"sub":"a","ctx":{"role":"user"}}' % future)
            self.assertEqual(run("verify", *args, data=token + "\n").returncode, 0)

    def test_no_clock_leeway_unless_asked(self):
        args, _ = self.verify_args("HS256")
        _, key = self.sign_key("HS256")
        now = int(time.time())
        expired = pyjwt.encode({"sub": "x", "exp": now - 20}, key, algorithm="HS256")
        early = jc_jwt.JWT(header={"alg": "HS256"}, claims={"sub": "x", "nbf": now + 20})
        early.make_signed_token(jwcrypto_key("HS256", key))
        early = early.serialize()
        stale = jc_jwt.JWT(header={"alg": "ES256"}, claims={"sub": "x", "exp": now - 20})
        stale.make_signed_token(jwcrypto_key("ES256", self.sign_key("ES256")[1]))
        stale = stale.serialize()
        es_args, _ = self.verify_args("ES256")
        cases = [(args, expired, "Invalid exp value. "), (args, early, "Invalid nbf value. "),
                 (es_args, stale, "Invalid exp value. ")]
        for a, token, why in cases:
            with self.subTest(why=why, token=token):
                r = run("verify", *a, data=token + "\n")
                self.assertEqual(r.stdout, f"invalid: {why}\n")
                # A leeway given on purpose covers the 20 s (and the test's
                # own running time).
                r = run("verify", *a, "--leeway", "120", data=token + "\n")
                self.assertEqual(r.returncode, 0, r.stdout)


def jose_modules():
    """npm jose under the build folder, installed on first use; None when
    node or npm is missing or the install fails."""
    modules = os.environ.get("QIR_NODE_MODULES", "")
    node, npm = shutil.which("node"), shutil.which("npm")
    if not modules or not node or not npm:
        return None
    if not os.path.isdir(os.path.join(modules, "jose")):
        subprocess.run([npm, "install", "--silent", "--no-audit", "--no-fund", "--prefix",
                        os.path.dirname(modules), "jose@5"], capture_output=True, timeout=300)
    return modules if os.path.isdir(os.path.join(modules, "jose")) else None


@unittest.skipUnless(JWT and OPENSSL, "jwt tool or openssl missing")
class JWTJose(Keys, unittest.TestCase):
    """The same exchanges with npm jose (SignJWT, jwtVerify)."""

    @classmethod
    def setUpClass(cls):
        cls.modules = jose_modules()
        if not cls.modules:
            raise unittest.SkipTest("node, npm or npm jose not available")
        cls.make_keys()

    def jose(self, **req):
        env = dict(os.environ, NODE_PATH=self.modules)
        here = os.path.dirname(os.path.abspath(__file__))
        r = subprocess.run(["node", os.path.join(here, "jwt_jose.js")], input=json.dumps(req), text=True,
                           capture_output=True, timeout=60, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def test_jose_verifies_what_jwt_signs(self):
        now = int(time.time())
        for alg in ALGS:
            with self.subTest(alg=alg):
                args, _ = self.sign_key(alg)
                r = run("sign", "--alg", alg, *args, "--sub", "you", "--iat", str(now), "--exp", str(now + 600),
                        "--claim", "n=42", "--claim", "b=true", "--claim", "s=text")
                self.assertEqual(r.returncode, 0, r.stderr)
                _, key = self.verify_args(alg)
                payload = json.loads(self.jose(mode="verify", alg=alg, key=key, token=r.stdout.strip()))
                self.assertEqual(payload, {"sub": "you", "iat": now, "exp": now + 600, "n": 42, "b": True,
                                           "s": "text"})

    def test_jose_token_just_expired(self):
        # jose's own jwtVerify allows no clock tolerance unless told; neither
        # do we.
        now = int(time.time())
        for alg, claims, why in (("HS256", {"sub": "x", "exp": now - 20}, "Invalid exp value. "),
                                 ("ES384", {"sub": "x", "nbf": now + 20}, "Invalid nbf value. ")):
            with self.subTest(alg=alg, why=why):
                _, key = self.sign_key(alg)
                token = self.jose(mode="sign", alg=alg, key=key, claims=claims)
                args, _ = self.verify_args(alg)
                self.assertEqual(run("verify", *args, data=token).stdout, f"invalid: {why}\n")
                self.assertEqual(run("verify", *args, "--leeway", "120", data=token).returncode, 0)

    def test_jwt_verifies_what_jose_signs(self):
        now = int(time.time())
        claims = {"sub": "x", "iat": now, "exp": now + 60, "admin": False, "n": 7, "extra": ["a", 1]}
        for alg in ALGS:
            with self.subTest(alg=alg):
                _, key = self.sign_key(alg)
                token = self.jose(mode="sign", alg=alg, key=key, claims=claims)
                args, _ = self.verify_args(alg)
                r = run("verify", *args, data=token)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertEqual(json.loads(r.stdout.splitlines()[1]), claims)


@unittest.skipUnless(JWT and CURL, "jwt tool or curl missing")
class JWTServe(unittest.TestCase):
    SECRET = "serve secret"

    def setUp(self):
        self.proc = subprocess.Popen([JWT, "serve", "--secret", self.SECRET], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        self.assertTrue(line.startswith("port "), line)
        self.port = int(line.split()[1])

    def tearDown(self):
        self.proc.stdin.write("quit\n")
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()

    def curl(self, *headers):
        args = [CURL, "-s", "--max-time", "20", "-o", "-", "-w", "\n%{http_code}"]
        for h in headers:
            args += ["-H", h]
        r = subprocess.run(args + [f"http://127.0.0.1:{self.port}/"], capture_output=True, text=True, timeout=30)
        body, _, code = r.stdout.rpartition("\n")
        return int(code), body

    def test_curl(self):
        now = int(time.time())
        good = pyjwt.encode({"sub": "a", "exp": now + 60}, self.SECRET, algorithm="HS256")
        expired = pyjwt.encode({"sub": "a", "exp": now - 120}, self.SECRET, algorithm="HS256")
        none = b64url(b'{"alg":"none"}') + "." + b64url(b'{"sub":"a"}') + "."
        # Just expired, and an expiry given twice (the later one past).
        stale = pyjwt.encode({"sub": "a", "exp": now - 20}, self.SECRET, algorithm="HS256")
        twice = pyjwt.api_jws.encode(b'{"sub":"a","exp":%d,"exp":%d}' % (now + 600, now - 600), self.SECRET,
                                     algorithm="HS256")
        self.assertEqual(self.curl(f"Authorization: Bearer {good}"), (200, "ok"))
        self.assertEqual(self.curl()[0], 401)
        self.assertEqual(self.curl(f"Authorization: Bearer {expired}")[0], 401)
        self.assertEqual(self.curl(f"Authorization: Bearer {none}")[0], 401)
        self.assertEqual(self.curl(f"Authorization: Bearer {stale}")[0], 401)
        self.assertEqual(self.curl(f"Authorization: Bearer {twice}")[0], 401)

    def test_websocket_upgrade(self):
        uri = f"ws://127.0.0.1:{self.port}/"
        good = pyjwt.encode({"sub": "a"}, self.SECRET, algorithm="HS256")
        none = b64url(b'{"alg":"none"}') + "." + b64url(b'{"sub":"a"}') + "."

        async def talk(token):
            async with websockets.connect(uri, extra_headers={"Authorization": f"Bearer {token}"},
                                          open_timeout=20) as ws:
                await ws.send("hello")
                return await asyncio.wait_for(ws.recv(), 20)

        self.assertEqual(asyncio.run(talk(good)), "hello")
        with self.assertRaises((websockets.exceptions.InvalidHandshake, ConnectionError, EOFError)):
            asyncio.run(talk(none))


if __name__ == "__main__":
    unittest.main()
