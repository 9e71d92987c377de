"""Shared fixtures for whole-program tests: an installation folder with the
built programs copied in, a private lock folder, and the watchdog's lock."""
import fcntl
import hashlib
import os
import random
import re
import shutil
import socket
import subprocess
import tempfile
import time

_certs = None


def app_certs():
    """A self-signed RSA certificate and key for the app-connector endpoint,
    made once per process (files that start-up loads from the program folder)."""
    global _certs
    if _certs is None:
        folder = tempfile.mkdtemp(prefix="qirgw-certs.")
        cert, key = os.path.join(folder, "appcert.pem"), os.path.join(folder, "appkey.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "2", "-subj", "/CN=localhost"], check=True, capture_output=True)
        _certs = (cert, key)
    return _certs


def free_port(count=1):
    """A free port (the first of count free in a row) for a program to listen
    on. Taken below the kernel's ephemeral range: a port handed out there can
    be taken by any outgoing connection on the machine before the program
    binds it."""
    while True:
        port = random.randrange(20000, 32000 - count)
        socks = [socket.socket() for _ in range(count)]
        try:
            for i, s in enumerate(socks):
                s.bind(("", port + i))
            return port
        except OSError:
            continue
        finally:
            for s in socks:
                s.close()


def status_kib(pid, field):
    """A size field of /proc/PID/status ("VmRSS", "VmHWM"), in KiB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def sanitized(program):
    """True for a program built with AddressSanitizer: its allocator keeps
    freed memory in quarantine and its shadow memory counts as resident, so
    resident sizes say nothing about what the program holds."""
    try:
        with open(program, "rb") as f:
            return b"__asan_init" in f.read()
    except (TypeError, OSError):
        return False


def measurable(program):
    """Whether the program's resident size tells what it holds."""
    return not sanitized(program)


def reset_peak(pid):
    """Starts VmHWM afresh at the current resident size (Linux >= 4.0)."""
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")


class Installation:
    def __init__(self, programs=("gateway",)):
        self.root = tempfile.mkdtemp(prefix="qirgw.")
        self.tmp = os.path.join(self.root, "tmp")
        os.makedirs(self.tmp)
        self.folder = os.path.join(self.root, "inst")
        os.makedirs(self.folder)
        for name in programs:
            src = os.environ[name.upper() + "_BIN"] if name.upper() + "_BIN" in os.environ else None
            if src:
                shutil.copy(src, os.path.join(self.folder, name))
        if "gateway" in programs:
            cert, key = app_certs()
            shutil.copy(cert, self.path("appcert.pem"))
            shutil.copy(cert, self.path("approot.pem"))
            shutil.copy(key, self.path("appkey.pem"))
        # A port of its own for the app-connector endpoint (write_ini adds it
        # unless the text names one), so parallel runs do not clash on 9999.
        self.wsport = free_port()
        self.webport = free_port()
        self.suffix = hashlib.sha256((self.folder + "/").encode()).hexdigest()[:10]
        self.env = dict(os.environ, TMPDIR=self.tmp)
        self.held = {}
        self.procs = []

    def path(self, *parts):
        return os.path.join(self.folder, *parts)

    def lockfile(self, name):
        return os.path.join(self.tmp, "vytlock", (name + "_" + self.suffix).lower())

    def write_ini(self, text):
        # Likewise a web port of its own unless the text names one.
        web = re.search(r"^\[web\]\s*\n((?:(?!\[).*\n?)*)", text, re.I | re.M)
        if not (web and re.search(r"^\s*port\s*=", web.group(1), re.I | re.M)):
            line = "port=%d\n" % self.webport
            if re.search(r"^\[web\]\s*$", text, re.I | re.M):
                text = re.sub(r"^(\[web\]\s*\n)", lambda m: m.group(1) + line, text, count=1, flags=re.I | re.M)
            else:
                text += "\n[web]\n" + line
        if "wsport" not in text.lower():
            line = "wsport=%d\n" % self.wsport
            if re.search(r"^\[web\]\s*$", text, re.I | re.M):
                text = re.sub(r"^(\[web\]\s*\n)", lambda m: m.group(1) + line, text, count=1, flags=re.I | re.M)
            else:
                text += "\n[web]\n" + line
        with open(self.path("gateway.ini"), "w") as f:
            f.write(text)

    def hold(self, name):
        os.makedirs(os.path.dirname(self.lockfile(name)), exist_ok=True)
        fd = os.open(self.lockfile(name), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC)
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        self.held[name] = fd

    def release(self, name):
        fd = self.held.pop(name)
        os.close(fd)

    def is_held(self, name):
        try:
            fd = os.open(self.lockfile(name), os.O_RDWR)
        except FileNotFoundError:
            return False
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return False
        except BlockingIOError:
            return True
        finally:
            os.close(fd)

    def start(self, program="gateway", args=()):
        p = subprocess.Popen([self.path(program), *args], cwd="/", env=self.env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.procs.append(p)
        return p

    def log(self):
        try:
            with open(self.path("gateway.log"), "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def wait_log(self, text, timeout=10.0, count=1):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.log().count(text) >= count:
                return True
            time.sleep(0.05)
        return False

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait()
            p.stdout.close()
            p.stderr.close()
        for fd in self.held.values():
            os.close(fd)
        shutil.rmtree(self.root, ignore_errors=True)
