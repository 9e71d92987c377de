import os
import re
import shutil
import socket
import subprocess
import time
import unittest

from gwtest import Installation, free_port


def wait_port(port, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def curl(*args):
    r = subprocess.run(["curl", "-s", "-i", "--max-time", "20", *args], capture_output=True, timeout=30)
    return r.returncode, r.stdout.decode("utf-8", "replace")


@unittest.skipUnless(shutil.which("curl"), "curl missing")
class GatewayWebEndpointTest(unittest.TestCase):
    def setUp(self):
        self.inst = Installation()
        self.addCleanup(self.inst.close)
        self.port = free_port()
        self.inst.hold("zelk")
        # Both endpoints take their certificate from the program folder.
        self.ca = self.inst.path("approot.pem")
        subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=localhost",
             "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
             "-keyout", self.inst.path("appkey.pem"), "-out", self.inst.path("appcert.pem")],
            check=True, capture_output=True)
        shutil.copy(self.inst.path("appcert.pem"), self.ca)

    def start(self, extra=""):
        self.inst.write_ini("[web]\nport=%d\nwsport=%d\n%s" % (self.port, free_port(), extra))
        self.proc = self.inst.start()
        self.assertTrue(wait_port(self.port), self.inst.log())

    def test_plain_http_answers_404_until_the_web_handler(self):
        self.start()
        for version in ("--http1.1", "--http1.0"):
            rc, out = curl(version, "http://127.0.0.1:%d/index.html" % self.port)
            self.assertEqual(rc, 0, out)
            self.assertRegex(out, r"^HTTP/1\.[01] 404 ")
            # Keep-alive is off and sessions start by themselves.
            self.assertIn("Connection: close", out)
            self.assertRegex(out, r"Set-Cookie: IDHTTPSESSIONID=[^;\r]+")
        self.assertIsNone(self.proc.poll())

    def test_tls13_only(self):
        ca = self.ca
        self.start("ssl=1\n")
        url = "https://127.0.0.1:%d/x" % self.port
        rc, out = curl("--cacert", ca, url)
        self.assertEqual(rc, 0, out)
        self.assertRegex(out, r"^HTTP/2 404 ")  # ALPN offers "h2"
        rc, out = curl("--cacert", ca, "--http1.1", url)
        self.assertRegex(out, r"^HTTP/1\.1 404 ")
        rc, out = curl("--cacert", ca, "--http1.0", url)
        self.assertRegex(out, r"^HTTP/1\.0 404 |^HTTP/1\.1 404 ")
        rc, _ = curl("--cacert", ca, "--tls-max", "1.2", url)
        self.assertNotEqual(rc, 0)  # TLS 1.2 is refused
        rc, _ = curl("http://127.0.0.1:%d/x" % self.port)
        self.assertNotEqual(rc, 0)  # plain HTTP is not spoken on the TLS port


if __name__ == "__main__":
    unittest.main()
