"""The gateway's app-connector endpoint after start-up: TLS 1.2 WebSocket on
[web] wsport of every interface with the fixed cipher list, as a connector
reaches it (python3-websockets) and as openssl s_client probes it."""

import asyncio
import fcntl
import hashlib
import os
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time
import unittest

import websockets
from gwtest import free_port

GATEWAY = os.environ.get("GATEWAY_BIN", "")


class AppConnectorEndpointTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not GATEWAY:
            raise unittest.SkipTest("GATEWAY_BIN not set")
        cls.tmp = tempfile.TemporaryDirectory()
        root = cls.tmp.name
        prog = os.path.join(root, "prog")
        os.makedirs(prog)
        exe = os.path.join(prog, "gateway")
        shutil.copy(GATEWAY, exe)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                        "-keyout", os.path.join(prog, "appkey.pem"), "-out", os.path.join(prog, "appcert.pem"),
                        "-days", "2", "-subj", "/CN=localhost"], check=True, capture_output=True)
        shutil.copy(os.path.join(prog, "appcert.pem"), os.path.join(prog, "approot.pem"))
        cls.wsport, webport = free_port(), free_port()
        with open(os.path.join(prog, "gateway.ini"), "w") as f:
            f.write("[web]\nwsport=%d\nport=%d\n" % (cls.wsport, webport))
        # The watchdog's lock, held by this test so the gateway keeps running.
        tmpdir = os.path.join(root, "tmp")
        os.makedirs(os.path.join(tmpdir, "vytlock"))
        suffix = hashlib.sha256((prog + "/").encode()).hexdigest()[:10]
        cls.zelk = open(os.path.join(tmpdir, "vytlock", "zelk_" + suffix), "w")
        fcntl.flock(cls.zelk, fcntl.LOCK_EX | fcntl.LOCK_NB)
        env = dict(os.environ, TMPDIR=tmpdir)
        cls.proc = subprocess.Popen([exe], cwd=prog, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 20
        while True:
            try:
                socket.create_connection(("127.0.0.1", cls.wsport), timeout=1).close()
                break
            except OSError:
                if cls.proc.poll() is not None or time.monotonic() > deadline:
                    out = cls.proc.stdout.read().decode(errors="replace") if cls.proc.poll() is not None else ""
                    raise AssertionError("gateway did not listen: " + out)
                time.sleep(0.05)

    @classmethod
    def tearDownClass(cls):
        cls.proc.send_signal(signal.SIGTERM)
        try:
            cls.proc.wait(20)
        except subprocess.TimeoutExpired:
            cls.proc.kill()
            cls.proc.wait()
        cls.proc.stdout.close()
        cls.zelk.close()
        cls.tmp.cleanup()

    def s_client(self, *args):
        p = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % self.wsport, *args],
                           input=b"", capture_output=True, timeout=30)
        return p.returncode, p.stdout.decode(errors="replace") + p.stderr.decode(errors="replace")

    def test_connector_upgrades_over_tls12(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE

        async def go():
            async with websockets.connect("wss://127.0.0.1:%d/" % self.wsport, ssl=ctx) as ws:
                self.assertEqual(ws.transport.get_extra_info("ssl_object").version(), "TLSv1.2")
                await ws.ping()
        asyncio.run(asyncio.wait_for(go(), 30))

    def test_tls13_only_and_foreign_ciphers_refused(self):
        rc, out = self.s_client("-tls1_3")
        self.assertNotEqual(rc, 0, out)
        rc, out = self.s_client("-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305")
        self.assertNotEqual(rc, 0, out)
        rc, out = self.s_client("-tls1_2")
        self.assertEqual(rc, 0, out)


if __name__ == "__main__":
    unittest.main()
