"""A flood of cookieless requests (each starts a session) past the gateway's
session cap, against a logged-in browser: the login stays, sessions that
hold nothing make room."""
import subprocess
import time
import unittest

from webtest import WebGateway

# The web endpoint keeps at most this many sessions.
SESSION_CAP = 100000


class SessionFloodTest(unittest.TestCase):
    def setUp(self):
        self.gw = WebGateway(mail=False)
        self.addCleanup(self.gw.close)

    def test_cookieless_flood_keeps_the_login(self):
        gw = self.gw
        jar = gw.jar("user")
        self.assertEqual(gw.login(jar).body, b"1")
        early = gw.jar("early")
        gw.curl("/x.png", jar=early)  # a session that holds nothing

        # curl without a cookie jar sends no cookie: every request is a new
        # connection (no keep-alive) and a new session.
        count = SESSION_CAP + 2000
        t0 = time.monotonic()
        r = subprocess.run(["curl", "-s", "--parallel", "--parallel-max", "48", "-o", "/dev/null", "-w",
                            "%{http_code}\n", "http://127.0.0.1:%d/x[1-%d].png" % (gw.port, count)],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        codes = r.stdout.split()
        print("flood: %d requests in %.1f s" % (len(codes), time.monotonic() - t0))
        self.assertEqual(len(codes), count)
        self.assertEqual(set(codes), {b"404"})

        # The login survived; the idle session of before the flood made room.
        r = gw.curl("/", jar=jar)
        self.assertIn("Hallo Demo User!", r.text)
        self.assertEqual(r.header("Set-Cookie"), "")
        r = gw.curl("/x.png", jar=early)
        self.assertRegex(r.header("Set-Cookie"), r"^IDHTTPSESSIONID=")


if __name__ == "__main__":
    unittest.main()
