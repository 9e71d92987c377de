"""A server deployment, done with the commands of README.md's section
"Running it on a server".

The test reads the section's shell blocks and runs each of them with bash
(the build block excepted: the suite's own build ran it): into a temporary
program folder (with a blank in its path, so that every unquoted "$P"
shows), with a temporary unit folder and stand-ins for systemctl and
journalctl on PATH. The systemctl stand-in records its calls and, for
"start", runs the unit's ExecStart in its WorkingDirectory and waits for
READY=1 on a notify socket, as systemd would; "stop" sends SIGTERM and waits
for the process to end. TMPDIR and HOME point into the test's folder, so
neither lock files nor keys meet a real installation.
"""

import fcntl
import hashlib
import http.client
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time
import unittest

from gwtest import free_port

SRC = os.environ.get("QIR_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("QIR_BINARY_DIR", "")
TIMEOUT = 30
HOST = "gateway.example.test"
NAME = "main"
UNIT = "vytZelkor_" + NAME

SYSTEMCTL = r'''#!/usr/bin/python3
import os, shlex, signal, socket, subprocess, sys, time
state = os.environ["DEPLOY_STATE"]
args = sys.argv[1:]
with open(os.path.join(state, "calls"), "a") as f:
    f.write(" ".join(args) + "\n")

def unit_file(name):
    return os.path.join(os.environ["QIR_UNIT_FOLDER"], name.removesuffix(".service") + ".service")

def ended(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except OSError:
        return True

cmd = args[0] if args else ""
if cmd == "start":
    name = args[1].removesuffix(".service")
    argv, cwd = None, None
    with open(unit_file(name)) as f:
        for line in f.read().splitlines():
            if line.startswith("ExecStart="):
                argv = shlex.split(line[len("ExecStart="):])
            elif line.startswith("WorkingDirectory="):
                cwd = line[len("WorkingDirectory="):]
    path = os.path.join(state, "notify")
    if os.path.exists(path):
        os.unlink(path)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(path)
    sock.settimeout(0.05)
    with open(os.path.join(state, name + ".journal"), "ab") as journal:
        p = subprocess.Popen(argv, cwd=cwd, env=dict(os.environ, NOTIFY_SOCKET=path), stdin=subprocess.DEVNULL,
                             stdout=journal, stderr=journal, start_new_session=True)
    with open(os.path.join(state, name + ".pid"), "w") as f:
        f.write(str(p.pid))
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            if sock.recv(64) == b"READY=1":
                sys.exit(0)
        except socket.timeout:
            pass
        if p.poll() is not None:
            break
    sys.exit(1)
elif cmd == "stop":
    name = args[1].removesuffix(".service")
    with open(os.path.join(state, name + ".pid")) as f:
        pid = int(f.read())
    if not ended(pid):
        os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + 30
    while not ended(pid):
        if time.monotonic() > deadline:
            sys.exit(1)
        time.sleep(0.05)
elif cmd not in ("daemon-reload", "enable", "disable"):
    sys.exit("systemctl stand-in: unexpected " + " ".join(args))
'''

JOURNALCTL = r'''#!/bin/sh
[ "$1" = "-u" ] || exit 1
cat "$DEPLOY_STATE/$2.journal" 2>/dev/null || true
'''


def wait_for(predicate, what, timeout=TIMEOUT):
    deadline = time.monotonic() + timeout
    while True:
        result = predicate()
        if result:
            return result
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


def readme_section():
    with open(os.path.join(SRC, "README.md"), encoding="utf-8") as f:
        text = f.read()
    start = text.index("\n## Running it on a server\n")
    end = text.find("\n## ", start + 1)
    return text[start:end if end >= 0 else len(text)]


def code_blocks(text, lang):
    return [b.strip("\n") for b in re.findall(r"^```%s\n(.*?)^```$" % lang, text, re.S | re.M)]


def set_ini(text, section, key, value):
    """Sets key in section: replaces its line, commented out or not."""
    lines = text.split("\n")
    current = None
    for i, line in enumerate(lines):
        t = line.strip()
        if t.startswith("["):
            current = t[1:t.index("]")].lower()
        elif current == section.lower() and re.match(r";?\s*%s\s*=" % re.escape(key), t, re.I):
            lines[i] = "%s=%s" % (key, value)
            return "\n".join(lines)
    raise AssertionError("[%s] %s not in gateway.ini" % (section, key))


def ini_keys(text, commented):
    """(section, key, value) of the key lines; commented=True: of ";key=" lines."""
    keys, section = [], None
    for line in text.splitlines():
        t = line.strip()
        if t.startswith("["):
            section = t[1:t.index("]")].lower()
            continue
        m = re.match(r"(;?)([A-Za-z]+)=(.*)$", t)
        if m and bool(m.group(1)) == commented:
            keys.append((section, m.group(2).lower(), m.group(3)))
    return keys


def processes_under(folder):
    """Pids of processes whose program file lies in folder."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            exe = os.readlink("/proc/%s/exe" % entry)
        except OSError:
            continue
        if exe.startswith(folder + "/"):
            pids.append(int(entry))
    return pids


def program_of(pid):
    try:
        return os.readlink("/proc/%d/exe" % pid)
    except OSError:
        return None


@unittest.skipUnless(BUILD and os.path.exists(os.path.join(BUILD, "cmake_install.cmake")), "QIR_BINARY_DIR not set")
@unittest.skipUnless(shutil.which("openssl"), "openssl missing")
class DeployTest(unittest.TestCase):
    def setUp(self):
        self.root = os.path.realpath(tempfile.mkdtemp(prefix="deploy_test_"))
        self.addCleanup(self.cleanup)
        self.P = os.path.join(self.root, "opt", "gate way")
        self.units = os.path.join(self.root, "units")
        self.state = os.path.join(self.root, "state")
        self.work = os.path.join(self.root, "clone")
        bindir = os.path.join(self.root, "bin")
        for d in (self.units, self.state, self.work, bindir, os.path.join(self.root, "home"),
                  os.path.join(self.root, "tmp")):
            os.makedirs(d)
        # The commands run from the top of a clone; they use its build/.
        os.symlink(BUILD, os.path.join(self.work, "build"))
        for name, text in (("systemctl", SYSTEMCTL), ("journalctl", JOURNALCTL)):
            path = os.path.join(bindir, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
        self.env = dict(os.environ, P=self.P, HOST=HOST, HOME=os.path.join(self.root, "home"),
                        TMPDIR=os.path.join(self.root, "tmp"), QIR_UNIT_FOLDER=self.units,
                        DEPLOY_STATE=self.state, PATH=bindir + os.pathsep + os.environ.get("PATH", ""))
        self.env.pop("NOTIFY_SOCKET", None)

    def cleanup(self):
        # Nothing of this installation may outlive the test.
        for pid in processes_under(self.root):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        shutil.rmtree(self.root, ignore_errors=True)

    def run_block(self, block):
        # Typed into one shell one after the other, a block must leave that
        # shell where it found it: at the top of the clone.
        check = '\n[ "$PWD" = "$DEPLOY_CLONE" ] || { echo "left the shell in $PWD" >&2; exit 1; }'
        r = subprocess.run(["/bin/bash", "-euo", "pipefail", "-c", block + check], cwd=self.work,
                           env=dict(self.env, DEPLOY_CLONE=self.work), stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=120)
        self.assertEqual(r.returncode, 0, "%s\nfailed:\n%s%s" % (block, r.stdout.decode(), r.stderr.decode()))
        return r.stdout.decode()

    def path(self, *parts):
        return os.path.join(self.P, *parts)

    def read(self, *parts):
        with open(self.path(*parts), encoding="utf-8", newline="") as f:
            return f.read()

    def log_messages(self):
        try:
            text = self.read("gateway.log")
        except FileNotFoundError:
            return []
        return [l.split(" ", 2)[2] for l in text.split("\r\n") if l]

    def calls(self):
        with open(os.path.join(self.state, "calls")) as f:
            return f.read().splitlines()

    def http_status(self, port):
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            c.request("GET", "/")
            status = c.getresponse().status
            c.close()
            return status
        except OSError:
            return None

    def gateways(self):
        return sorted(program_of(pid) or "" for pid in processes_under(self.P)
                      if os.path.basename(program_of(pid) or "").startswith("gateway"))

    def readme_steps(self):
        """The README section's shell blocks by step, and its ini block."""
        section = readme_section()
        # Each shell block is one step; none is left out, none is run twice.
        steps = {
            "build": lambda b: "cmake -S" in b,
            "install": lambda b: "cmake --install" in b,
            "token": lambda b: "openssl rand" in b,
            "request": lambda b: "openssl req -new" in b and "openssl x509" not in b,
            "own root": lambda b: "openssl x509 -req" in b,
            "service": lambda b: " -install" in b,
            "remove": lambda b: " -uninstall" in b,
            "logs": lambda b: "journalctl" in b,
            "new gateway": lambda b: "build/gateway/gateway" in b,
            "trigger": lambda b: "updated.trg" in b,
        }
        block = {}
        for b in code_blocks(section, "sh"):
            matched = [name for name, test in steps.items() if test(b)]
            self.assertEqual(len(matched), 1, "README block matches %s:\n%s" % (matched, b))
            self.assertNotIn(matched[0], block, "two README blocks for " + matched[0])
            block[matched[0]] = b
        self.assertEqual(sorted(block), sorted(steps))
        [exe_ini] = code_blocks(section, "ini")
        return block, exe_ini

    def sample_switched_on(self):
        """The sample with every key switched on with the value it shows,
        except the web root, whose default is no literal."""
        sample = self.read("gateway.ini.sample")
        ini = sample
        for s, k, v in ini_keys(sample, commented=True):
            if (s, k) != ("app", "folder"):
                ini = set_ini(ini, s, k, v)
        return ini

    def test_sample_shows_the_defaults(self):
        # The installed gateway with the sample's values runs as it does
        # without a gateway.ini: plain HTTP on 127.0.0.1:9989, the connector's
        # TLS 1.2 on 9999, errors only in the log. Started by hand, it runs
        # while someone holds the watchdog's lock.
        block, _ = self.readme_steps()
        self.run_block(block["install"])
        self.run_block(block["own root"])
        with open(self.path("gateway.ini"), "w") as f:
            f.write(self.sample_switched_on())
        suffix = hashlib.sha256((self.P + "/").encode()).hexdigest()[:10]
        locks = os.path.join(self.root, "tmp", "vytlock")
        os.makedirs(locks, exist_ok=True)
        zelk = os.open(os.path.join(locks, "zelk_" + suffix), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC)
        fcntl.flock(zelk, fcntl.LOCK_EX | fcntl.LOCK_NB)
        gw = subprocess.Popen([self.path("gateway")], cwd=self.root, env=self.env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            wait_for(lambda: self.http_status(9989), "the web endpoint on 9989")
            ctx = ssl.create_default_context(cafile=self.path("approot.pem"))
            with socket.create_connection(("127.0.0.1", 9999), timeout=10) as raw:
                with ctx.wrap_socket(raw, server_hostname=HOST) as tls:
                    self.assertEqual(tls.version(), "TLSv1.2")
        finally:
            os.close(zelk)  # the gateway ends within a second
            code = gw.wait(timeout=TIMEOUT)
            err = gw.stderr.read()
            gw.stderr.close()
        # The sample's token is the public default: the start warns about it
        # on stderr (the default log level keeps the log empty).
        self.assertEqual(code, 0)
        self.assertEqual(err, b'gateway: [web] wstoken is the default "plomvek": any connector that knows it is '
                              b'let in; set a token of your own\n')
        self.assertEqual(self.log_messages(), [])
        self.assertTrue(os.path.isdir(self.path("app")))

    def test_readme_deployment(self):
        block, exe_ini = self.readme_steps()

        # Install: exactly the two programs and the sample.
        self.run_block(block["install"])
        self.assertEqual(sorted(os.listdir(self.P)), ["gateway", "gateway.ini", "gateway.ini.sample", "zelkor"])
        for program in ("gateway", "zelkor"):
            self.assertTrue(os.access(self.path(program), os.X_OK))
        sample = self.read("gateway.ini.sample")
        self.assertEqual(self.read("gateway.ini"), sample)
        # Installing again keeps the configuration.
        with open(self.path("gateway.ini"), "a") as f:
            f.write("; mine\n")
        self.run_block(block["install"])
        self.assertTrue(self.read("gateway.ini").endswith("; mine\n"))

        # The sample is all comments and names every key the configuration
        # table of the README names.
        self.assertEqual(ini_keys(sample, commented=False), [])
        listed = set((s, k) for s, k, _ in ini_keys(sample, commented=True))
        with open(os.path.join(SRC, "README.md"), encoding="utf-8") as f:
            readme = f.read()
        table = readme[readme.index("## Configuration: gateway.ini"):]
        table = table[:table.index("\n## ")]
        documented = set()
        for section_name, keys in re.findall(r"^\| (\w+) \| ([\w, ]+) \|", table, re.M):
            if section_name != "section":
                documented.update((section_name, k) for k in keys.split(", "))
        self.assertEqual(listed, documented)

        # gateway.ini from the sample, every key switched on, then what a
        # server sets.
        token = self.run_block(block["token"]).strip()
        self.assertRegex(token, r"^[0-9a-f]{64}$")
        self.assertEqual(ini_keys(self.read("gateway.ini"), commented=False),
                         [("web", "wstoken", token), ("web", "domain", HOST)])
        web_port, ws_port = free_port(), free_port()
        while ws_port == web_port:
            ws_port = free_port()
        ini = self.sample_switched_on()
        for s, k, v in (("logging", "level", "info"), ("web", "port", web_port), ("web", "wsport", ws_port),
                        ("web", "wstoken", token), ("web", "domain", HOST)):
            ini = set_ini(ini, s, k, v)
        with open(self.path("gateway.ini"), "w") as f:
            f.write(ini)

        # Certificates: a request for an authority, then an own root.
        self.run_block(block["request"])
        ca = os.path.join(self.root, "home", "gateway-ca")
        req = subprocess.run(["openssl", "req", "-in", os.path.join(ca, "app.csr"), "-noout", "-verify", "-text"],
                             capture_output=True, text=True)
        self.assertEqual(req.returncode, 0, req.stderr)
        self.assertIn("CN = " + HOST, req.stdout)
        self.assertIn("DNS:" + HOST, req.stdout)
        self.assertEqual(os.stat(self.path("appkey.pem")).st_mode & 0o777, 0o600)
        out = self.run_block(block["own root"])
        self.assertIn("appcert.pem: OK", out)
        self.assertFalse(os.path.exists(self.path("rootkey.pem")))
        # Nothing of the authority's own lands in the program folder.
        self.assertEqual(sorted(f for f in os.listdir(self.P) if not f.startswith("gateway")),
                         ["appcert.pem", "appkey.pem", "approot.pem", "zelkor"])
        self.assertEqual(os.stat(self.path("appkey.pem")).st_mode & 0o777, 0o600)

        # The unit, written through zelkor -install; the stand-in starts it.
        out = self.run_block(block["service"])
        self.assertIn("Service installed successfully", out)
        with open(os.path.join(self.units, UNIT + ".service")) as f:
            unit = f.read()
        self.assertEqual(unit, (
            "[Unit]\n"
            "Description=VYT Zelkor (main)\n"
            "After=network.target\n"
            "\n[Service]\n"
            "Type=notify\n"
            "NotifyAccess=main\n"
            'ExecStart="%s/zelkor" -name main\n'
            "WorkingDirectory=%s\n"
            "KillMode=mixed\n"
            "PrivateTmp=no\n"
            "\n[Install]\n"
            "WantedBy=multi-user.target\n") % (self.P, self.P))
        self.assertEqual(self.calls(), ["daemon-reload", "enable %s.service" % UNIT, "start " + UNIT])

        # The gateway comes up from the installed folder and answers.
        wait_for(lambda: self.http_status(web_port), "the web endpoint")
        wait_for(lambda: self.gateways() == [self.path("gateway")], "one gateway from the program folder")
        messages = self.log_messages()
        self.assertIn("[INFO] Zelkor started.", messages)
        self.assertIn("[INFO] Starting %s %s" % (self.path("gateway"), NAME), messages)
        wait_for(lambda: "[INFO] Gateway 5.6.4244 started." in self.log_messages(), "the start line")
        self.assertTrue(os.path.isdir(self.path("app")))

        # The connector's endpoint presents the certificate for HOST, and it
        # verifies against approot.pem.
        ctx = ssl.create_default_context(cafile=self.path("approot.pem"))
        with socket.create_connection(("127.0.0.1", ws_port), timeout=10) as raw:
            with ctx.wrap_socket(raw, server_hostname=HOST) as tls:
                self.assertEqual(tls.version(), "TLSv1.2")
                self.assertIn(("DNS", HOST), tls.getpeercert()["subjectAltName"])

        out = self.run_block(block["logs"])
        self.assertIn("[INFO] Starting %s %s" % (self.path("gateway"), NAME), out)

        # Update: a second program, [exe] version from the README, the trigger.
        self.run_block(block["new gateway"])
        self.assertTrue(os.access(self.path("gateway2"), os.X_OK))
        ini = self.read("gateway.ini")
        section_name = None
        for line in exe_ini.splitlines():
            if line.startswith("["):
                section_name = line.strip("[]")
            else:
                key, value = line.split("=", 1)
                ini = set_ini(ini, section_name, key, value)
        with open(self.path("gateway.ini"), "w") as f:
            f.write(ini)
        self.run_block(block["trigger"])
        wait_for(lambda: self.gateways() == [self.path("gateway2")], "gateway2 alone")
        wait_for(lambda: self.http_status(web_port), "the web endpoint after the update")
        messages = self.log_messages()
        self.assertIn("[INFO] Received restart trigger from Update", messages)
        self.assertIn("[INFO] Starting %s %s" % (self.path("gateway2"), NAME), messages)
        self.assertFalse(os.path.exists(self.path("updated.trg")))

        # Stop and remove: the gateway ends with the watchdog, the unit goes.
        out = self.run_block(block["remove"])
        self.assertIn("Service uninstalled successfully", out)
        self.assertEqual(self.calls()[3:], ["stop " + UNIT, "disable %s.service" % UNIT, "daemon-reload"])
        self.assertEqual(os.listdir(self.units), [])
        wait_for(lambda: processes_under(self.P) == [], "the programs to end")
        messages = self.log_messages()
        self.assertEqual(messages[-1], "[INFO] Zelkor and Gateway shutdown.")
        self.assertIn("[INFO] Gateway stopped gracefully.", messages)
        # The watchdog tests the gateway's lock every 500 ms; a gateway slow to
        # start (a loaded machine, a sanitizer build) is met by a second one,
        # which is refused and ends. Nothing else is an error.
        errors = [m for m in messages if m.startswith("[ERROR]")]
        self.assertEqual([m for m in errors if m != "[ERROR] Second gateway instance denied"], [])
        with open(os.path.join(self.state, UNIT + ".journal")) as f:
            self.assertEqual(f.read(), "")


if __name__ == "__main__":
    unittest.main()
