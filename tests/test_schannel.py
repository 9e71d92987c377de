"""The SChannel TLS engine through tools/httpget and tools/wsclient against
openssl s_server -WWW, python3-websockets over wss and nghttpd (HTTP/2), with
certificates made by python3-cryptography (schannel_certs.py) and the
certificate stores in $QIR_CERT_STORES."""

import asyncio
import os
import shutil
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

import websockets

import schannel_certs
from test_wsclient import Lines, free_port, wait_port

HTTPGET = os.environ.get("HTTPGET_BIN", "")
WSCLIENT = os.environ.get("WSCLIENT_BIN", "")


def read(path, mode="rb"):
    with open(path, mode) as f:
        return f.read()


class SServer:
    """openssl s_server -WWW serving the files of `root`."""

    def __init__(self, certs, root, cert="server", extra=()):
        self.port = free_port()
        self.proc = subprocess.Popen(
            ["openssl", "s_server", "-accept", "127.0.0.1:%d" % self.port, "-cert", os.path.join(certs, cert + ".pem"),
             "-key", os.path.join(certs, cert + ".key"), "-WWW", *extra],
            cwd=root, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(self.port)

    def stop(self):
        self.proc.kill()
        self.proc.wait()


class SChannelTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="qir-schannel-")
        cls.certs = os.path.join(cls.dir, "certs")
        schannel_certs.make(cls.certs)
        cls.www = os.path.join(cls.dir, "www")
        os.makedirs(cls.www)
        cls.bodies = {}
        for name, size in (("small.bin", 1), ("odd.bin", 16384 * 3 + 7), ("big.bin", 5 * 1024 * 1024)):
            data = os.urandom(size)
            with open(os.path.join(cls.www, name), "wb") as f:
                f.write(data)
            cls.bodies[name] = data
        os.environ["QIR_CERT_STORES"] = os.path.join(cls.certs, "stores")
        cls.env = dict(os.environ)
        cls.hash = read(os.path.join(cls.certs, "client.sha1"), "r")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def httpget(self, *args, env=None):
        r = subprocess.run([HTTPGET, "--schannel", *args], capture_output=True, timeout=120, env=env or self.env)
        return r.returncode, r.stdout

    def fetch(self, server, name, *args):
        out = os.path.join(self.dir, "out.bin")
        if os.path.exists(out):
            os.remove(out)
        rc, text = self.httpget(*args, "-o", out, "https://localhost:%d/%s" % (server.port, name))
        body = read(out) if os.path.exists(out) else b""
        return rc, text, body

    def test_bodies_byte_exact_at_tls12_and_tls13(self):
        for version in ("-tls1_2", "-tls1_3"):
            s = SServer(self.certs, self.www, extra=(version,))
            try:
                for name, data in self.bodies.items():
                    rc, text, body = self.fetch(s, name, "--verify")
                    self.assertEqual(rc, 0, (version, name, text[-300:]))
                    self.assertEqual(len(body), len(data), (version, name))
                    self.assertTrue(body == data, (version, name))
            finally:
                s.stop()

    def test_client_certificates_against_verify_1(self):
        pfx = os.path.join(self.certs, "client.pfx")
        other = read(os.path.join(self.certs, "other.sha1"), "r")
        empty = os.path.join(self.dir, "nostores")
        os.makedirs(os.path.join(empty, "CurrentUser", "MY"), exist_ok=True)
        cases = (
            ("PFX file", ("--cert", pfx, "--pass", "secret"), None, True),
            ("by hash from MY", ("--cert-hash", self.hash), None, True),
            ("from MY by the issuer list", (), None, True),
            ("hash whose issuer is refused", ("--cert-hash", other), None, False),
            ("no certificate at all", (), dict(self.env, QIR_CERT_STORES=empty), False),
        )
        for version in ("-tls1_2", "-tls1_3"):
            s = SServer(self.certs, self.www,
                        extra=(version, "-Verify", "1", "-verify_return_error", "-CAfile", os.path.join(self.certs, "clientca.pem")))
            try:
                for name, args, env, ok in cases:
                    out = os.path.join(self.dir, "out.bin")
                    if os.path.exists(out):
                        os.remove(out)
                    rc, text = self.httpget(*args, "-o", out, "https://localhost:%d/odd.bin" % s.port, env=env)
                    got = read(out) if os.path.exists(out) else b""
                    if ok:
                        self.assertEqual(rc, 0, (version, name, text[-300:]))
                        self.assertTrue(got == self.bodies["odd.bin"], (version, name))
                    else:
                        self.assertNotEqual(rc, 0, (version, name))
                        self.assertFalse(got, (version, name))
            finally:
                s.stop()
        # Without a certificate in MY the engine names the reason.
        s = SServer(self.certs, self.www, extra=("-Verify", "1", "-verify_return_error", "-CAfile", os.path.join(self.certs, "clientca.pem")))
        try:
            rc, text = self.httpget("https://localhost:%d/small.bin" % s.port,
                                    env=dict(self.env, QIR_CERT_STORES=empty))
            self.assertEqual(rc, 1)
            self.assertIn(b"SChannel initialization error: CertFindChainInStore returns nil", text)
        finally:
            s.stop()

    def test_chain_checks_name_their_status(self):
        # The unknown root comes with its certificate (-cert_chain), except in
        # the case of a certificate whose issuer is nowhere to be found.
        chain = ("-cert_chain", os.path.join(self.certs, "unknown.pem"))
        for cert, extra, status in (("unknown", chain, "800B0109"), ("unknown", (), "800B010A"),
                                    ("wrongname", (), "800B010F"), ("expired", (), "800B0101"),
                                    ("usage", (), "800B0110")):
            s = SServer(self.certs, self.www, cert=cert, extra=extra)
            try:
                rc, text = self.httpget("--verify", "https://localhost:%d/small.bin" % s.port)
                self.assertEqual(rc, 1, cert)
                self.assertIn(("SChannel initialization error: CertVerifyCertificateChainPolicy.vStatus = " +
                               status).encode(), text, cert)
                # Without --verify the engine does not check the chain.
                rc, text = self.httpget("https://localhost:%d/small.bin" % s.port)
                self.assertEqual(rc, 0, (cert, text[-200:]))
            finally:
                s.stop()

    def wss_echo(self, ctx, *args):
        """Runs wsclient --schannel against a python3-websockets echo server with `ctx`."""
        loop = asyncio.new_event_loop()
        port = free_port()
        started = threading.Event()
        stop = loop.create_future()

        async def echo(ws, *_):
            async for m in ws:
                await ws.send(m)

        async def main():
            async with websockets.serve(echo, "127.0.0.1", port, ssl=ctx, max_size=None):
                started.set()
                await stop

        t = threading.Thread(target=lambda: loop.run_until_complete(main()), daemon=True)
        t.start()
        self.assertTrue(started.wait(10))
        try:
            c = Lines([WSCLIENT, "wss://localhost:%d/" % port, "--schannel", *args])
            try:
                c.wait_for("open")
                c.send("over schannel")
                c.wait_for("text over schannel")
                c.send("!bin 100000")
                c.wait_for("binary 100000")
            finally:
                self.assertEqual(c.finish(), 0)
        finally:
            loop.call_soon_threadsafe(stop.set_result, None)
            t.join(10)

    def server_context(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(os.path.join(self.certs, "server.pem"), os.path.join(self.certs, "server.key"))
        return ctx

    def test_wss_with_python_websockets(self):
        self.wss_echo(self.server_context(), "--verify")

    def test_wss_client_certificate_from_pfx(self):
        ctx = self.server_context()
        ctx.verify_mode = ssl.CERT_REQUIRED
        ctx.load_verify_locations(os.path.join(self.certs, "clientca.pem"))
        self.wss_echo(ctx, "--verify", "--cert", os.path.join(self.certs, "client.pfx"), "--pass", "secret")
        self.wss_echo(ctx, "--cert-hash", self.hash)


    def test_http2_request_through_nghttpd(self):
        port = free_port()
        p = subprocess.Popen(["nghttpd", "-d", self.www, "-a", "127.0.0.1", str(port),
                              os.path.join(self.certs, "server.key"), os.path.join(self.certs, "server.pem")],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_port(port)
            for name in ("small.bin", "big.bin"):
                out = os.path.join(self.dir, "h2.bin")
                rc, text = self.httpget("--http2", "--verify", "-o", out, "https://localhost:%d/%s" % (port, name))
                self.assertEqual(rc, 0, text[-300:])
                self.assertTrue(text.startswith(b"HTTP 200"), text[:100])
                self.assertTrue(read(out) == self.bodies[name], name)
        finally:
            p.kill()
            p.wait()


if __name__ == "__main__":
    unittest.main()
