"""Attacks on the web endpoint, each against the gateway with the reference
connector: requests whose query the gateway and the connector could read
differently, session fixation, the session cookie's flags and parallel
password and link guessing."""
import http.client
import json
import re
import threading
import time
import unittest

from webtest import WebGateway, quest_link, quest_token

DEFAULT_200 = b"<HTML><BODY><B>200 OK</B></BODY></HTML>"
COOKIE = re.compile(r"^IDHTTPSESSIONID=([0-9A-F]{32}); Path=/; (Secure; )?HttpOnly; SameSite=Lax$")


def session_cookie(r):
    """The session id a response sets, or None."""
    m = COOKIE.match(r.header("Set-Cookie"))
    return m.group(1) if m else None


def drain(events, action, timeout=1.0):
    """How many requests of this action the connector answered since the
    last call."""
    n = 0
    while events.wait(lambda l: '"answered"' in l and '"action": "%s"' % action in l, timeout):
        n += 1
    return n


def request(port, method, path, body=None, source="127.0.0.1", cookie=None):
    """One request from a given source address: (status, body)."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30, source_address=(source, 0))
    try:
        headers = {"Content-Type": "application/x-www-form-urlencoded"} if body else {}
        if cookie:
            headers["Cookie"] = "IDHTTPSESSIONID=" + cookie
        c.request(method, path, body=body, headers=headers)
        r = c.getresponse()
        return r.status, r.read()
    finally:
        c.close()


def parallel(n, fn):
    results = [None] * n

    def run(i):
        results[i] = fn(i)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


class DecodedRulesTest(unittest.TestCase):
    """The gateway decides on the decoded query, as the connector reads it."""

    def setUp(self):
        self.gw = WebGateway()
        self.addCleanup(self.gw.close)

    def test_encoded_reset_request_and_link_reach_no_browser(self):
        gw = self.gw
        # The reset token went to the browser before; now only to the mail.
        r = gw.curl("/api?action=%72esetpw&user=demo&x=walogin1")
        self.assertEqual((r.status, r.body), (200, DEFAULT_200))
        body = gw.next_mail().get_body().get_content()
        token = re.search(r"/c8Hg4p9([0-9a-f]+)", body).group(1)
        self.assertNotIn(token.encode(), r.body)
        self.assertEqual(drain(gw.events, "resetpw"), 1)

        # The reset link through the API: nothing relayed without a login.
        r = gw.curl("/api?action=%72esetpwlink&token=" + token + "&x=walogin1")
        self.assertEqual((r.status, r.body), (200, DEFAULT_200))
        self.assertEqual(drain(gw.events, "resetpwlink"), 0)
        # So the token is still unused: the real link resets the password.
        r = gw.curl("/c8Hg4p9" + token)
        self.assertIn("Das Kennwort wurde zurückgesetzt!", r.text)

    def test_questlink_and_other_actions_need_a_login(self):
        gw = self.gw
        cases = ("/api?action=questlink&token=forged&x=walogin2",
                 "/api?action=questlink&token=forged&x=walogin1",
                 "/api?action=whoami&x=walogin1",
                 "/api?action=getdata&x=LogMeOut%26walogin1")
        for path in cases:
            with self.subTest(path=path):
                jar = gw.jar("q")
                r = gw.curl(path, jar=jar)
                self.assertEqual((r.status, r.body), (200, DEFAULT_200))
                self.assertIn('id="login-form"', gw.curl("/", jar=jar).text)
        self.assertEqual(drain(gw.events, "questlink") + drain(gw.events, "whoami") + drain(gw.events, "getdata"), 0)

    def test_action_given_twice_is_refused(self):
        gw = self.gw
        jar = gw.jar("twice")
        self.assertEqual(gw.login(jar).body, b"1")
        for path in ("/api?action=echo&action=resetpw", "/api?action=walogin2&%61ction=echo"):
            with self.subTest(path=path):
                r = gw.curl(path, jar=jar)
                self.assertEqual((r.status, r.body), (200, b"0"))
                self.assertGreaterEqual(r.elapsed, 0.95)
        self.assertEqual(drain(gw.events, "echo") + drain(gw.events, "walogin2"), 0)

    def test_relayed_query_is_rebuilt_from_decoded_parameters(self):
        gw = self.gw
        jar = gw.jar("relay")
        self.assertEqual(gw.login(jar).body, b"1")
        cases = (
            # A token of the browser never reaches the connector.
            ("/api?action=echo&token=VICTIM", r"^action=echo&token=S[0-9a-f]{32}$"),
            ("/api?action=echo&tok%65n=VICTIM&x=1", r"^action=echo&x=1&token=S[0-9a-f]{32}$"),
            # Names and values arrive as decided on, each encoded.
            ("/api?%61ction=echo&t=a+b%26c%3Dd", r"^action=echo&t=a%20b%26c%3Dd&token=S[0-9a-f]{32}$"),
        )
        for path, expected in cases:
            with self.subTest(path=path):
                r = gw.curl(path, jar=jar)
                self.assertEqual(r.status, 200)
                self.assertRegex(json.loads(r.body)["echo"], expected)


class SessionFixationTest(unittest.TestCase):
    def setUp(self):
        self.gw = WebGateway(mail=False)
        self.addCleanup(self.gw.close)

    def test_planted_session_id_is_worthless_after_login(self):
        gw = self.gw
        # The attacker fetches a session id and plants it in the victim's browser.
        planted = session_cookie(gw.curl("/"))
        self.assertTrue(planted)
        victim = ["-b", "IDHTTPSESSIONID=" + planted]
        r = gw.curl("/api", data="user=demo&password=demo", extra=victim)
        self.assertEqual(r.body, b"1")
        renewed = session_cookie(r)
        self.assertTrue(renewed)
        self.assertNotEqual(renewed, planted)

        # The victim goes on with the new id ...
        r = gw.curl("/", extra=["-b", "IDHTTPSESSIONID=" + renewed])
        self.assertIn("Hallo Demo User!", r.text)
        # ... while the planted one names no session any more. Its answer
        # sets no cookie either: the browser may have sent that request
        # before it had the new id, and such a cookie arriving after the
        # login's would log it out.
        r = gw.curl("/", extra=victim)
        self.assertIn('id="login-form"', r.text)
        self.assertIsNone(session_cookie(r))
        r = gw.curl("/api?action=echo", extra=victim)
        self.assertEqual(r.body, DEFAULT_200)
        self.assertEqual(drain(gw.events, "echo"), 0)

    def test_quest_link_login_renews_the_id(self):
        gw = self.gw
        planted = session_cookie(gw.curl("/"))
        r = gw.curl(quest_link(quest_token(3600)), extra=["-b", "IDHTTPSESSIONID=" + planted])
        self.assertEqual(r.body, b"1")
        self.assertNotIn(session_cookie(r), (None, planted))
        self.assertIn('id="login-form"', gw.curl("/", extra=["-b", "IDHTTPSESSIONID=" + planted]).text)

    def test_plain_cookie_flags(self):
        r = self.gw.curl("/")
        self.assertRegex(r.header("Set-Cookie"), r"; Path=/; HttpOnly; SameSite=Lax$")


class TlsCookieTest(unittest.TestCase):
    def test_cookie_is_secure_over_tls(self):
        gw = WebGateway(ssl=True, mail=False)
        self.addCleanup(gw.close)
        r = gw.login(gw.jar("tls"))
        self.assertEqual(r.body, b"1")
        self.assertRegex(r.header("Set-Cookie"), r"^IDHTTPSESSIONID=[0-9A-F]{32}; Path=/; Secure; HttpOnly; "
                                                 r"SameSite=Lax$")


class GuessingTest(unittest.TestCase):
    """Parallel guesses: the pause after each refusal does not bound them,
    the count of refusals per user name and per address does."""

    def setUp(self):
        self.gw = WebGateway(mail=False)
        self.addCleanup(self.gw.close)

    def test_parallel_password_guessing(self):
        gw = self.gw
        drain(gw.events, "login", 0.2)
        t0 = time.monotonic()
        answers = parallel(40, lambda i: request(gw.port, "POST", "/api", "user=demo&password=guess%d" % i))
        elapsed = time.monotonic() - t0
        self.assertEqual(set(answers), {(200, b"0")})
        # At most the bound reached the connector; each answer paused.
        self.assertLessEqual(drain(gw.events, "login"), 5)
        self.assertGreaterEqual(elapsed, 0.95)
        self.assertTrue(gw.inst.wait_log('[WARN] Too many refused logins'), gw.inst.log())
        log = gw.inst.log()
        self.assertEqual(log.count("[WARN] Too many refused logins for user \"demo\""), 1, log)

        # The right password of the guessed user from another address is
        # refused too until the window passes, without relaying.
        self.assertEqual(request(gw.port, "POST", "/api", "user=demo&password=demo", source="127.0.0.2"),
                         (200, b"0"))
        # Other users from the guessing address as well.
        self.assertEqual(request(gw.port, "POST", "/api", "user=anna&password=x"), (200, b"0"))
        self.assertEqual(drain(gw.events, "login", 0.5), 0)
        self.assertIn("[WARN] Too many refused logins or links from 127.0.0.1", gw.inst.log())

    def test_parallel_link_guessing(self):
        gw = self.gw
        drain(gw.events, "resetpwlink", 0.2)
        answers = parallel(30, lambda i: request(gw.port, "GET", "/c8Hg4p9guess%02d" % i, source="127.0.0.3"))
        self.assertTrue(all(status == 200 for status, _ in answers))
        self.assertLessEqual(drain(gw.events, "resetpwlink"), 5)
        # Quest links from that address are refused without checking them.
        status, body = request(gw.port, "GET", quest_link(quest_token(3600)), source="127.0.0.3")
        self.assertEqual((status, body), (200, b"0"))
        self.assertEqual(drain(gw.events, "questlink", 0.5), 0)
        # Another address is not affected.
        status, body = request(gw.port, "GET", quest_link(quest_token(3600)), source="127.0.0.4")
        self.assertEqual((status, body), (200, b"1"))


if __name__ == "__main__":
    unittest.main()
