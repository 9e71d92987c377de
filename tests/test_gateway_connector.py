"""The gateway process with the reference connector (tools/connector, on
python3-websockets) over TLS 1.2: tokens, the single connector slot,
malformed messages, package installation, the authentication deadline and
"mail" messages against aiosmtpd."""
import base64
import io
import json
import os
import queue
import subprocess
import threading
import time
import unittest
import zipfile

from gwtest import Installation, free_port

HERE = os.path.dirname(os.path.abspath(__file__))
CONNECTOR = os.path.join(HERE, "..", "tools", "connector")


class Connector:
    """tools/connector as a child process; its event lines are collected."""

    def __init__(self, port, *args):
        self.proc = subprocess.Popen(["/usr/bin/python3", CONNECTOR, "--port", str(port), "--control", *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True, bufsize=1)
        self.events = []
        self.cv = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cv:
                self.events.append(json.loads(line))
                self.cv.notify_all()
        with self.cv:
            self.events.append({"event": "eof"})
            self.cv.notify_all()

    def wait(self, kind, timeout=20, **match):
        deadline = time.monotonic() + timeout
        with self.cv:
            while True:
                for ev in self.events:
                    if ev["event"] == kind and all(ev.get(k) == v for k, v in match.items()):
                        return ev
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no %s event in %r" % (kind, self.events[-10:]))
                self.cv.wait(left)

    def closed(self, timeout=20):
        return self.wait("closed", timeout)

    def is_closed(self):
        with self.cv:
            return any(ev["event"] in ("closed", "eof") for ev in self.events)

    def command(self, **cmd):
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdin.close()
        self.proc.stdout.close()


def zip_bytes(entries):
    """entries: (name, data) or (name, data, "link") for a symbolic link."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for entry in entries:
            info = zipfile.ZipInfo(entry[0])
            info.compress_type = zipfile.ZIP_DEFLATED
            if len(entry) > 2:
                info.create_system = 3
                info.external_attr = (0o120777 << 16)
            z.writestr(info, entry[1])
    return buf.getvalue()


class GatewayConnectorTest(unittest.TestCase):
    def setUp(self):
        self.inst = Installation()
        self.addCleanup(self.inst.close)
        self.wsport = free_port()
        self.conns = []

    def tearDown(self):
        for c in self.conns:
            c.stop()

    def start(self, extra=""):
        inst = self.inst
        inst.write_ini("[logging]\nlevel=trace\n[web]\nwsport=%d\nport=%d\nwstoken=geheim\n[app]\nfolder=%s\n%s"
                       % (self.wsport, free_port(), inst.path("web", "app"), extra))
        inst.hold("zelk")
        self.proc = inst.start()
        self.assertTrue(inst.wait_log("started."), inst.log())

    def connector(self, *args):
        c = Connector(self.wsport, "--token", "geheim", *args)
        self.conns.append(c)
        c.wait("connected")
        return c

    def web(self, *parts):
        return self.inst.path("web", "app", *parts)

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def app_zip(self, entries):
        path = os.path.join(self.inst.root, "pkg%d.zip" % len(os.listdir(self.inst.root)))
        with open(path, "wb") as f:
            f.write(zip_bytes(entries))
        return path

    def lines(self):
        """Log messages without time stamps."""
        return [l[20:] for l in self.inst.log().split("\r\n") if l]

    def test_good_and_bad_token(self):
        self.start()
        bad = self.connector("--token", "Geheim", "--version", "1", "--app-zip", self.app_zip([("a.txt", "A")]))
        bad.closed()
        self.assertTrue(self.inst.wait_log("Disconnecting TAVO Instance"))
        self.assertFalse(os.path.exists(self.web("a.txt")))

        good = self.connector("--version", "1", "--app-zip", self.app_zip([("a.txt", "A")]))
        self.assertTrue(self._wait_file(self.web("a.txt")))
        self.assertEqual(self.read(self.web("a.txt")), b"A")
        self.assertFalse(good.is_closed())
        self.assertEqual(self.lines()[1:], ["[TRACE] TAVO Instance connecting", "[TRACE] Disconnecting TAVO Instance",
                                            "[TRACE] TAVO Instance connecting"])

    def _wait_file(self, path, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if os.path.exists(path):
                return True
            time.sleep(0.05)
        return False

    def test_second_connector_refused_first_keeps_working(self):
        self.start()
        first = self.connector("--version", "1", "--app-zip", self.app_zip([("v.txt", "1")]))
        self.assertTrue(self._wait_file(self.web("v.txt")))
        second = self.connector()
        second.closed()
        self.assertTrue(self.inst.wait_log("Disconnecting TAVO Instance"))
        self.assertEqual(self.lines()[1:], ["[TRACE] TAVO Instance connecting",
                                            "[TRACE] TAVO Instance connecting",
                                            "[TRACE] Already have connection, disconnecting new connection",
                                            "[TRACE] Disconnecting TAVO Instance"])
        # The first still counts: a newer package from it is installed.
        first.command(auth={"token": "geheim", "version": 2,
                            "app": base64.b64encode(zip_bytes([("v.txt", "2")])).decode()})
        deadline = time.monotonic() + 20
        while self.read(self.web("v.txt")) != b"2" and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.read(self.web("v.txt")), b"2")
        self.assertFalse(first.is_closed())

    def test_array_or_invalid_json_drops_the_connection(self):
        self.start()
        for n, text in enumerate(("[1,2,3]", "{\"type\":\"auth\",", "no json at all"), start=1):
            c = self.connector()
            c.command(send=text)
            c.closed()
            self.assertTrue(self.inst.wait_log("Disconnecting TAVO Instance", count=n), text)
        # The slot is free again afterwards.
        c = self.connector("--version", "5", "--app-zip", self.app_zip([("ok.txt", "ok")]))
        self.assertTrue(self._wait_file(self.web("ok.txt")))

    def test_versions_and_custom_zip(self):
        with open(self.inst.path("custom.zip"), "wb") as f:
            f.write(zip_bytes([("logo.png", "custom"), ("custom/x.css", "x")]))
        self.start("version=3\n")
        pkg = self.app_zip([("index.html", "v4"), ("logo.png", "package"), ("js\\app.js", "js")])
        c = self.connector("--version", "3", "--app-zip", pkg)  # equal: nothing
        c.command(auth={"token": "geheim", "apptitle": "X"})  # no version: nothing
        c.command(auth={"token": "geheim", "version": 4, "app": base64.b64encode(self.read(pkg)).decode()})
        self.assertTrue(self._wait_file(self.inst.path("vytAppGateway.ini")))
        self.assertEqual(self.read(self.web("index.html")), b"v4")
        self.assertEqual(self.read(self.web("js", "app.js")), b"js")
        self.assertEqual(self.read(self.web("logo.png")), b"custom")
        self.assertEqual(self.read(self.web("custom", "x.css")), b"x")
        self.assertIn(b"version=4", self.read(self.inst.path("vytAppGateway.ini")))
        self.assertEqual(sorted(os.listdir(self.inst.path("web"))), ["app"])
        self.assertNotIn("[ERROR]", self.inst.log())

    def test_hostile_archives_stay_inside_and_keep_old_root(self):
        self.start()
        c = self.connector("--version", "1", "--app-zip", self.app_zip([("index.html", "old")]))
        self.assertTrue(self._wait_file(self.web("index.html")))
        # A damaged package leaves the old web root and version as they are.
        c.command(auth={"token": "geheim", "version": 2, "app": base64.b64encode(b"PK\x03\x04broken").decode()})
        self.assertTrue(self.inst.wait_log("[ERROR] Parsing configuration failed: "))
        self.assertEqual(self.read(self.web("index.html")), b"old")
        self.assertIn(b"version=1", self.read(self.inst.path("vytAppGateway.ini")))
        # Hostile entries are not written anywhere; the rest is installed.
        hostile = zip_bytes([("../../gateway.ini", "pwned"), ("..\\app\\index.html", "pwned"),
                             ("/tmp/qir-hostile.txt", "pwned"), ("C:/x.txt", "pwned"),
                             ("link", "/etc", "link"), ("new.html", "new")])
        ini = self.read(self.inst.path("gateway.ini"))
        c.command(auth={"token": "geheim", "version": 3, "app": base64.b64encode(hostile).decode()})
        self.assertTrue(self._wait_file(self.web("new.html")))
        self.assertEqual(self.read(self.inst.path("gateway.ini")), ini)
        self.assertFalse(os.path.exists("/tmp/qir-hostile.txt"))
        self.assertEqual(sorted(os.listdir(self.web())), ["new.html"])
        self.assertEqual(sorted(os.listdir(self.inst.path("web"))), ["app"])

    def test_unauthenticated_connector_is_closed_after_ten_seconds(self):
        # (That an authenticated one stays is checked in the unit tests with
        # a short deadline.)
        self.start()
        c = self.connector("--no-auth")
        t0 = time.monotonic()
        # What it sends before authenticating is not acted on.
        c.command(mail=json.dumps({"pw": "x", "email": "a@example.org", "name": "A"}))
        c.closed(timeout=30)
        self.assertGreater(time.monotonic() - t0, 8)
        self.assertTrue(self.inst.wait_log("Disconnecting TAVO Instance"))
        self.assertNotIn("[ERROR]", self.inst.log())


class GatewayMailTest(unittest.TestCase):
    def setUp(self):
        self.inst = Installation()
        self.addCleanup(self.inst.close)
        self.sink = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "smtp_server.py"), "mailer", "pw",
                                      "--tls12-only"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(self._stop_sink)
        self.sink_lines = queue.Queue()
        threading.Thread(target=lambda: [self.sink_lines.put(l) for l in self.sink.stdout], daemon=True).start()
        self.smtp_port = int(self.sink_line().split()[1])
        self.wsport = free_port()

    def sink_line(self):
        return self.sink_lines.get(timeout=30)

    def _stop_sink(self):
        self.sink.stdin.close()
        self.sink.wait(20)
        self.sink.stdout.close()

    def run_gateway(self, password):
        self.inst.write_ini("[web]\nwsport=%d\nport=%d\nwstoken=t\n[smtp]\nhost=127.0.0.1\nport=%d\nuser=mailer\n"
                            "password=%s\n" % (self.wsport, free_port(), self.smtp_port, password))
        self.inst.hold("zelk")
        self.inst.start()
        deadline = time.monotonic() + 20
        while True:
            c = Connector(self.wsport, "--token", "t", "--title", "Praxis Süd")
            try:
                c.wait("connected", timeout=5)
                return c
            except AssertionError:
                c.stop()
                self.assertLess(time.monotonic(), deadline)

    def test_mail_message_sends_and_failures_are_logged(self):
        c = self.run_gateway("pw")
        try:
            c.command(mail=json.dumps({"pw": ".x", "email": "a@example.org", "name": "Anna"}))
            line = self.sink_line().split()
            self.assertEqual(line[:5], ["MAIL", "LOGIN", "mailer", "noreply@localhost", "a@example.org"])
            data = base64.b64decode(line[5])
            self.assertIn(b"\r\n\r\n.x\r\n\r\n", data)
            self.assertIn(b"Content-Transfer-Encoding: 8bit\r\n", data)
            c.command(mail="")
            c.command(mail="{broken")
            self.assertTrue(self.inst.wait_log("[ERROR] Fehler beim Mailversand: "))
        finally:
            c.stop()

    def test_refused_login_is_logged(self):
        c = self.run_gateway("wrong")
        try:
            c.command(mail=json.dumps({"pw": "x", "email": "a@example.org", "name": "Anna"}))
            self.assertTrue(self.inst.wait_log("[ERROR] Fehler beim Mailversand: "))
            self.assertEqual(self.sink_line().split(), ["REFUSED", "LOGIN", "mailer"])
        finally:
            c.stop()


if __name__ == "__main__":
    unittest.main()
