"""The gateway's web endpoint end to end: curl with a cookie jar against the
gateway process, the reference connector and an aiosmtpd mail server."""
import json
import os
import re
import shutil
import socket
import ssl
import tempfile
import unittest

from webtest import DEMO_APP, WebGateway, quest_link, quest_token

DEFAULT_200 = b"<HTML><BODY><B>200 OK</B></BODY></HTML>"
NEVER_CACHE = "no-cache, no-store, must-revalidate"


def make_app(folder):
    """The demo application plus a page whose name holds "install", a page
    in a folder and a binary file."""
    app = os.path.join(folder, "app-src")
    shutil.copytree(DEMO_APP, app)
    with open(os.path.join(app, "installieren.html"), "w") as f:
        f.write("<p>Installationshilfe</p>")
    os.makedirs(os.path.join(app, "hilfe"))
    with open(os.path.join(app, "hilfe", "kontakt.html"), "w") as f:
        f.write("<p>Kontakt</p>")
    blob = bytes(range(256)) * 40 + b"\r\n\x00end"
    with open(os.path.join(app, "data.bin"), "wb") as f:
        f.write(blob)
    return app, blob


class WebEndpointTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="qirweb.")
        cls.app, cls.blob = make_app(cls.tmp)
        cls.gw = WebGateway(app_folder=cls.app)

    @classmethod
    def tearDownClass(cls):
        cls.gw.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_login_page_then_main_page_then_logout(self):
        gw, jar = self.gw, self.gw.jar("flow")
        r = gw.curl("/", jar=jar)
        self.assertEqual(r.status, 200)
        self.assertIn('id="login-form"', r.text)
        self.assertIn("<title>Demo &amp; &quot;Co&quot;</title>", r.text)  # the title, HTML-escaped
        self.assertIn("Version 1", r.text)
        self.assertEqual(r.header("Content-Type"), "text/html; charset=utf-8")
        self.assertEqual(r.header("Cache-Control"), NEVER_CACHE)
        self.assertEqual(r.header("Pragma"), "no-cache")
        self.assertIn("1899", r.header("Expires"))

        r = gw.login(jar)
        self.assertEqual((r.status, r.body), (200, b"1"))
        r = gw.curl("/", jar=jar)
        self.assertIn("Hallo Demo User!", r.text)
        self.assertIn('<span class="xappchatx">Chat</span>', r.text)  # enabled feature
        self.assertIn('<span class="hideme">Labor</span>', r.text)  # disabled feature
        self.assertIn('<main>\n<section id="main">', r.text)  # inside the frame

        r = gw.curl("/api?LogMeOut=1", jar=jar)
        self.assertEqual((r.status, r.body), (200, DEFAULT_200))
        r = gw.curl("/", jar=jar)
        self.assertIn('id="login-form"', r.text)

    def test_refused_login_answers_after_a_second(self):
        gw, jar = self.gw, self.gw.jar("refused")
        r = gw.login(jar, password="wrong")
        self.assertEqual((r.status, r.body), (200, b"0"))
        self.assertGreaterEqual(r.elapsed, 0.95)
        self.assertLess(r.elapsed, 10)
        self.assertIn('id="login-form"', gw.curl("/", jar=jar).text)

    def test_pages_without_session(self):
        gw = self.gw
        for path, marker in (("/resetpw", 'id="resetpw-form"'), ("/installieren", "Installationshilfe"),
                             ("/main", 'id="login-form"'), ("/hilfe/kontakt", 'id="login-form"'),
                             ("/gibtsnicht", 'id="login-form"')):
            with self.subTest(path=path):
                r = gw.curl(path)
                self.assertEqual(r.status, 200)
                self.assertIn(marker, r.text)

    def test_pages_with_session(self):
        gw, jar = self.gw, self.gw.jar("pages")
        self.assertEqual(gw.login(jar).body, b"1")
        self.assertIn("Kontakt", gw.curl("/hilfe/kontakt", jar=jar).text)
        for path in ("/index.html", "/Main.HTML", "/main.html", "/gibtsnicht", "/hilfe"):
            with self.subTest(path=path):
                r = gw.curl(path, jar=jar)
                self.assertEqual(r.status, 404)
                self.assertIn(b"404", r.body)

    def test_manifest_is_filled_and_never_cached(self):
        gw, jar = self.gw, self.gw.jar("manifest")
        self.assertEqual(gw.login(jar).body, b"1")
        r = gw.curl("/manifest.json", jar=jar)
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("Content-Type"), "application/json")
        self.assertEqual(r.header("Cache-Control"), NEVER_CACHE)
        self.assertEqual(r.header("Pragma"), "no-cache")
        self.assertTrue(r.header("Expires"))
        doc = json.loads(r.body)  # JSON-escaped values keep it valid
        self.assertEqual(doc["name"], 'Demo & "Co"')
        self.assertEqual(doc["description"], 'Demo & "Co", Version 1, für Demo User')

    def test_static_files(self):
        gw = self.gw
        r = gw.curl("/data.bin")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.body, self.blob)
        self.assertEqual(r.header("Content-Type"), "application/octet-stream")
        with open(os.path.join(DEMO_APP, "logo.png"), "rb") as f:
            png = f.read()
        r = gw.curl("/logo.png")
        self.assertEqual((r.status, r.body, r.header("Content-Type")), (200, png, "image/png"))
        self.assertEqual(r.header("Cache-Control"), "")
        r = gw.curl("/style.css")
        self.assertEqual(r.header("Content-Type"), "text/css; charset=utf-8")
        self.assertEqual(gw.curl("/nichtda.png").status, 404)

    def test_traversal_attempts(self):
        gw = self.gw
        # gateway.ini lies beside the web root.
        for path in ("/../gateway.ini", "/%2e%2e/gateway.ini", "/..%2fgateway.ini", "/..%5cgateway.ini",
                     "/..\\gateway.ini", "//etc/passwd", "/%2fetc/passwd", "/app/../../gateway.ini",
                     "/C:/Windows/win.ini", "/data.bin%00.png", "/./data.bin"):
            with self.subTest(path=path):
                r = gw.curl(path)
                self.assertEqual(r.status, 404)
                self.assertNotIn(b"wsport", r.body)

    def test_generic_relay_appends_the_session_token(self):
        gw, jar = self.gw, self.gw.jar("relay")
        r = gw.curl("/api?action=echo&text=hallo", jar=jar)
        self.assertEqual((r.status, r.body), (200, DEFAULT_200))  # no session token: nothing relayed
        self.assertEqual(r.header("Content-Type"), "text/html; charset=utf-8")
        self.assertEqual(gw.login(jar).body, b"1")
        r = gw.curl("/api?action=echo&text=hallo", jar=jar)
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("Content-Type"), "application/json; charset=utf-8")
        echo = json.loads(r.body)["echo"]
        self.assertRegex(echo, r"^action=echo&text=hallo&token=S[0-9a-f]{32}$")
        # A form body is relayed the same way.
        r = gw.curl("/api", jar=jar, data="action=echo&x=1")
        self.assertRegex(json.loads(r.body)["echo"], r"^action=echo&x=1&token=S[0-9a-f]{32}$")

    def test_quest_links(self):
        gw = self.gw
        jar = gw.jar("quest")
        r = gw.curl(quest_link(quest_token(3600)), jar=jar)
        self.assertEqual((r.status, r.body), (200, b"1"))
        self.assertIn("Hallo Demo User!", gw.curl("/", jar=jar).text)

        cases = (("expired", quest_link(quest_token(-60)), "abgelaufen"),
                 ("forged", quest_link(quest_token(3600, key="OTHERKEY")), "ungültig"),
                 ("garbage", "/ffeb087abc_def_ghi", "ungültig"))
        for what, path, text in cases:
            with self.subTest(what):
                jar = gw.jar("quest-" + what)
                r = gw.curl(path, jar=jar)
                self.assertEqual(r.status, 200)
                self.assertIn(text, r.text)
                self.assertGreaterEqual(r.elapsed, 0.95)
                self.assertIn('id="login-form"', gw.curl("/", jar=jar).text)

    def test_reset_link_token_cannot_add_parameters(self):
        gw = self.gw
        r = gw.curl("/c8Hg4p9abc%26action%3Dlogin")
        self.assertIn("ungültig oder abgelaufen", r.text)


class PasswordResetTest(unittest.TestCase):
    """Changes the demo user's password: a gateway of its own."""

    def setUp(self):
        self.gw = WebGateway()
        self.addCleanup(self.gw.close)

    def test_password_reset_by_mail(self):
        gw = self.gw
        r = gw.curl("/api", data="action=resetpw&user=nobody")
        self.assertEqual((r.status, r.body), (200, DEFAULT_200))
        self.assertGreaterEqual(r.elapsed, 0.95)

        r = gw.curl("/api", data="action=resetpw&user=demo")
        self.assertEqual((r.status, r.body), (200, DEFAULT_200))  # the reset token stays out of the answer
        mail = gw.next_mail()
        self.assertTrue(mail["Subject"].startswith('Rücksetzen des Kennworts für Demo & "Co"'))
        body = mail.get_body().get_content()
        link = re.search(re.escape(gw.base) + r"(/c8Hg4p9[0-9a-f]+)", body).group(1)
        self.assertNotIn(link[8:].encode(), r.body)

        r = gw.curl(link)
        self.assertEqual(r.status, 200)
        self.assertIn("Das Kennwort wurde zurückgesetzt!", r.text)
        mail = gw.next_mail()
        self.assertTrue(mail["Subject"].startswith('Kennwort für Demo & "Co"'))
        lines = mail.get_body().get_content().replace("\r\n", "\n").split("\n")
        password = lines[lines.index('es wurde folgendes Kennwort für Ihre Demo & "Co" gesetzt:') + 2]

        r = gw.curl(link)  # used up
        self.assertIn("ungültig oder abgelaufen", r.text)
        self.assertGreaterEqual(r.elapsed, 0.95)
        jar = gw.jar("reset")
        self.assertEqual(gw.login(jar, password=password).body, b"1")
        self.assertEqual(gw.login(gw.jar("old"), password="demo").body, b"0")


class WithoutConnectorTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.gw = WebGateway(connector=False, mail=False)

    @classmethod
    def tearDownClass(cls):
        cls.gw.close()

    def test_login_without_connector(self):
        r = self.gw.login(self.gw.jar("a"))
        self.assertEqual((r.status, r.body), (500, b"3"))

    def test_links_without_connector(self):
        r = self.gw.curl(quest_link(quest_token(3600)))
        self.assertEqual((r.status, r.body), (200, b"0"))
        self.assertGreaterEqual(r.elapsed, 0.95)
        r = self.gw.curl("/c8Hg4p9abc")
        self.assertIn("ungültig oder abgelaufen", r.text)

    def test_empty_web_root(self):
        r = self.gw.curl("/")
        self.assertEqual(r.status, 404)


class ConnectorFailureTest(unittest.TestCase):
    def setUp(self):
        self.gw = WebGateway(apitimeout=800, mail=False)
        self.addCleanup(self.gw.close)

    def test_time_out_then_lost_connector(self):
        gw, jar = self.gw, self.gw.jar("f")
        self.assertEqual(gw.login(jar).body, b"1")
        gw.control({"set": {"delay": {"echo": 3000}}})
        r = gw.curl("/api?action=echo", jar=jar)
        self.assertEqual((r.status, r.body), (200, DEFAULT_200))  # 408: empty answer
        self.assertGreaterEqual(r.elapsed, 0.75)
        gw.control({"set": {"delay": {}, "empty": ["echo"]}})
        r = gw.curl("/api?action=echo", jar=jar)
        self.assertEqual((r.status, r.body), (200, DEFAULT_200))

        gw.stop_connector()
        r = gw.curl("/api?action=echo", jar=jar)
        self.assertEqual(r.status, 200)
        self.assertEqual(json.loads(r.body),
                         {"error": "Keine gültige Antwort vom App-Connector. Würden Sie es bitte nochmal versuchen?"})
        self.assertTrue(gw.inst.wait_log("[WARN] API: Keine gültige Antwort vom App-Connector."))
        # A login now fails with "3" and is not remembered.
        r = gw.login(gw.jar("g"))
        self.assertEqual((r.status, r.body), (500, b"3"))


class TlsEndpointTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.gw = WebGateway(ssl=True, mail=False)

    @classmethod
    def tearDownClass(cls):
        cls.gw.close()

    def test_http11_over_tls13(self):
        gw, jar = self.gw, self.gw.jar("tls")
        self.assertEqual(gw.login(jar).body, b"1")
        r = gw.curl("/", jar=jar)
        self.assertIn("Hallo Demo User!", r.text)

    def test_only_tls13(self):
        ctx = ssl.create_default_context(cafile=self.gw.inst.path("approot.pem"))
        with socket.create_connection(("127.0.0.1", self.gw.port)) as raw:
            with ctx.wrap_socket(raw, server_hostname="localhost") as s:
                self.assertEqual(s.version(), "TLSv1.3")
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        with socket.create_connection(("127.0.0.1", self.gw.port)) as raw:
            with self.assertRaises(ssl.SSLError):
                ctx.wrap_socket(raw, server_hostname="localhost")


if __name__ == "__main__":
    unittest.main()
