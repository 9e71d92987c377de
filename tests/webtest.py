"""Whole-gateway fixture for the web endpoint: the gateway process with
certificates and a gateway.ini, the reference connector installing a web
application, an aiosmtpd mail server, and curl with a cookie jar."""
import base64
import calendar
import hashlib
import hmac
import json
import os
import queue
import subprocess
import threading
import time
import urllib.parse

from gwtest import Installation, free_port

SOURCE = os.environ.get("QIR_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CONNECTOR = os.path.join(SOURCE, "tools", "connector")
DEMO_APP = os.path.join(SOURCE, "tools", "demo-app")
SMTP_SERVER = os.path.join(SOURCE, "tests", "smtp_server.py")
QUEST_KEY = "KORVALIN"
SMTP_USER, SMTP_PASSWORD = "gw", "mailpw"


# Quest-link tokens, written from the token rules alone: expiry "_" random
# "_" signature; Base64Url is base64 with a CR LF after every 76 characters,
# "+" -> "-", "/" -> "_", "=" removed; the signature is Base64Url of the
# lower-case hex HMAC-SHA256 of expiry "_" random.
def b64url(data):
    text = base64.b64encode(data).decode()
    text = "\r\n".join(text[i:i + 76] for i in range(0, len(text), 76))
    return text.replace("+", "-").replace("/", "_").replace("=", "")


def quest_token(ttl, key=QUEST_KEY):
    while True:
        expiry = calendar.timegm(time.localtime()) + ttl
        random = b64url(os.urandom(16))
        payload = "%d_%s" % (expiry, random)
        signature = b64url(hmac.new(key.encode(), payload.encode(), hashlib.sha256).hexdigest().encode())
        if "_" not in random and "_" not in signature:  # such tokens never validate
            return payload + "_" + signature


def quest_link(token):
    return "/ffeb087" + urllib.parse.quote(token, safe="")


class Response:
    def __init__(self, status, headers, body, elapsed):
        self.status, self.headers, self.body, self.elapsed = status, headers, body, elapsed

    @property
    def text(self):
        return self.body.decode("utf-8", "replace")

    def header(self, name):
        return self.headers.get(name.lower(), "")


class Lines:
    """Reads a process's stdout lines on a thread; wait() finds one."""

    def __init__(self, stream):
        self.q = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in iter(stream.readline, b""):
            self.q.put(line.decode("utf-8", "replace").rstrip("\n"))
        self.q.put(None)

    def wait(self, pred, timeout=20.0):
        for line in self.seen:
            if pred(line):
                self.seen.remove(line)
                return line
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            try:
                line = self.q.get(timeout=left)
            except queue.Empty:
                return None
            if line is None:
                return None
            if pred(line):
                return line
            self.seen.append(line)


class WebGateway:
    """A running gateway with its web endpoint; optionally the reference
    connector and the mail server."""

    def __init__(self, ssl=False, apitimeout=1500, connector=True, app_folder=None, title="Demo & \"Co\"",
                 flags="chat,doc", mail=True):
        self.inst = Installation()
        self.procs = []
        try:
            self._start(ssl, apitimeout, connector, app_folder, title, flags, mail)
        except BaseException:
            self.close()
            raise

    def _start(self, ssl, apitimeout, connector, app_folder, title, flags, mail):
        inst = self.inst
        self.ssl = ssl
        self.port, self.wsport = free_port(), free_port()
        # Over TLS by the certificate's name, which curl resolves to 127.0.0.1.
        self.base = ("https://localhost:%d" if ssl else "http://127.0.0.1:%d") % self.port
        self.jar_dir = os.path.join(inst.root, "jars")
        os.makedirs(self.jar_dir)
        smtp = ""
        self.mails = None
        if mail:
            p = subprocess.Popen(["/usr/bin/python3", SMTP_SERVER, SMTP_USER, SMTP_PASSWORD],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            self.procs.append(p)
            self.mails = Lines(p.stdout)
            line = self.mails.wait(lambda l: l.startswith("PORT "))
            assert line, "mail server did not start"
            smtp = "[smtp]\nhost=127.0.0.1\nport=%s\nuser=%s\npassword=%s\n" % (line.split()[1], SMTP_USER,
                                                                               SMTP_PASSWORD)
        inst.write_ini("[logging]\nlevel=trace\n[web]\nwsport=%d\nwstoken=tok\nssl=%s\nport=%d\nip=127.0.0.1\n"
                       "[app]\napitimeout=%d\n%s" % (self.wsport, "1" if ssl else "0", self.port, apitimeout, smtp))
        inst.hold("zelk")
        self.gateway = inst.start()
        assert inst.wait_log("Gateway 5.6.4244 started."), inst.log()
        self.connector = None
        if connector:
            self.start_connector(app_folder or DEMO_APP, title, flags)

    def start_connector(self, app_folder, title="Demo & \"Co\"", flags="chat,doc", version=1):
        args = ["/usr/bin/python3", CONNECTOR, "--port", str(self.wsport), "--token", "tok", "--title", title,
                "--flags", flags, "--version", str(version), "--app-folder", app_folder, "--url", self.base,
                "--control"]
        p = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.procs.append(p)
        self.connector = p
        self.events = Lines(p.stdout)
        assert self.events.wait(lambda l: '"connected"' in l), "connector did not connect"
        # The package is installed while the "auth" is handled.
        deadline = time.monotonic() + 20
        while not os.path.exists(self.inst.path("app", "index.html")):
            assert time.monotonic() < deadline, self.inst.log()
            time.sleep(0.05)

    def control(self, command):
        self.connector.stdin.write((json.dumps(command) + "\n").encode())
        self.connector.stdin.flush()
        assert self.events.wait(lambda l: '"done"' in l), "connector did not take " + json.dumps(command)

    def stop_connector(self):
        count = self.inst.log().count("Disconnecting TAVO Instance")
        self.connector.kill()
        self.connector.wait()
        assert self.inst.wait_log("Disconnecting TAVO Instance", count=count + 1)

    def next_mail(self, timeout=20):
        line = self.mails.wait(lambda l: l.startswith("MAIL "), timeout)
        assert line, "no mail arrived"
        import email
        import email.policy
        return email.message_from_bytes(base64.b64decode(line.split()[-1]), policy=email.policy.default)

    def jar(self, name):
        return os.path.join(self.jar_dir, name)

    def curl(self, path, jar=None, data=None, extra=(), timeout=20):
        out = os.path.join(self.jar_dir, "body")
        head = os.path.join(self.jar_dir, "head")
        cmd = ["curl", "-sS", "--path-as-is", "--http1.1", "-o", out, "-D", head, "-w", "%{http_code}",
               "--max-time", str(timeout)]
        if self.ssl:
            cmd += ["--cacert", self.inst.path("approot.pem"), "--resolve", "localhost:%d:127.0.0.1" % self.port]
        if jar:
            cmd += ["-b", jar, "-c", jar]
        if data is not None:
            cmd += ["--data-raw", data]
        cmd += list(extra) + [self.base + path]
        t0 = time.monotonic()
        r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        elapsed = time.monotonic() - t0
        if r.returncode != 0:
            raise RuntimeError("curl failed (%d): %s" % (r.returncode, r.stderr.decode()))
        headers = {}
        with open(head, "rb") as f:
            for line in f.read().decode("latin-1").split("\r\n")[1:]:
                if ":" in line:
                    k, v = line.split(":", 1)
                    headers[k.strip().lower()] = v.strip()
        with open(out, "rb") as f:
            body = f.read()
        return Response(int(r.stdout), headers, body, elapsed)

    def login(self, jar, user="demo", password="demo"):
        return self.curl("/api", jar=jar, data="user=%s&password=%s" % (user, password))

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait()
            for s in (p.stdin, p.stdout):
                if s:
                    s.close()
        self.inst.close()
