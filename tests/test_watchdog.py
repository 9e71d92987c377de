"""The watchdog program as a process, with a stand-in gateway.

The stand-in is a shell script copied into a private program folder beside a
copy of zelkor. It takes the gateway lock with util-linux flock, records what
it was started with, and ends once the watchdog's lock is free, as the real
gateway does. TMPDIR points into the test's own folder, so the lock files
never meet a real installation.
"""

import hashlib
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

ZELKOR = os.environ.get("ZELKOR_BIN", "")
TIMEOUT = 30

STAND_IN = r"""#!/bin/sh
# Stand-in gateway: holds the gateway lock until the watchdog's lock is free.
events='@EVENTS@'
glock='@GLOCK@'
zlock='@ZLOCK@'
while :; do
  exec 9<>"$glock"
  if ! flock -n 9; then echo "denied $$" >>"$events"; exit 0; fi
  # Locked the file that is at the path, not one its holder just removed.
  [ "$(stat -L -c %i /proc/$$/fd/9)" = "$(stat -c %i "$glock" 2>/dev/null)" ] && break
  exec 9<&-
done
echo "start $$ $(pwd -P) $(readlink /proc/$$/fd/0) $*" >>"$events"
@WAIT@
echo "end $$" >>"$events"
"""
# Blocks until the watchdog lets go of "zelk"; fd 9 stays with the shell.
WAIT_FOR_ZELK = 'flock "$zlock" true 9<&-'
# A gateway that never notices the watchdog has gone.
IGNORE_ZELK = "sleep 60"


def wait_for(predicate, what, timeout=TIMEOUT):
    deadline = time.monotonic() + timeout
    while True:
        result = predicate()
        if result:
            return result
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.02)


@unittest.skipUnless(ZELKOR and os.path.exists(ZELKOR), "ZELKOR_BIN not set")
@unittest.skipUnless(shutil.which("flock"), "util-linux flock missing")
class WatchdogTest(unittest.TestCase):
    def setUp(self):
        self.root = os.path.realpath(tempfile.mkdtemp(prefix="zelkor_test_"))
        self.app = os.path.join(self.root, "app")
        tmp = os.path.join(self.root, "tmp")
        os.mkdir(self.app)
        os.mkdir(tmp)
        self.zelkor = os.path.join(self.app, "zelkor")
        shutil.copy2(ZELKOR, self.zelkor)
        suffix = hashlib.sha256((self.app + "/").encode()).hexdigest()[:10]
        locks = os.path.join(tmp, "vytlock")
        self.glock = os.path.join(locks, "gateway_" + suffix)
        self.zlock = os.path.join(locks, "zelk_" + suffix)
        self.events_file = os.path.join(self.root, "events")
        self.log_file = os.path.join(self.app, "gateway.log")
        self.env = dict(os.environ, TMPDIR=tmp)
        self.env.pop("NOTIFY_SOCKET", None)
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait()
            for f in (p.stdout, p.stderr):
                if f:
                    f.close()
        # Stand-ins still running (and their flock children) end with their
        # process group; a pid is only trusted while it runs one of ours.
        for pid in self.gateway_pids():
            try:
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    if self.app.encode() in f.read():
                        os.killpg(pid, signal.SIGKILL)
            except (OSError, ProcessLookupError):
                pass
        shutil.rmtree(self.root, ignore_errors=True)

    # --- fixtures -------------------------------------------------------

    def write_ini(self, text):
        with open(os.path.join(self.app, "gateway.ini"), "w") as f:
            f.write(text)

    def install_gateway(self, name, wait=WAIT_FOR_ZELK):
        path = os.path.join(self.app, name)
        script = (STAND_IN.replace("@EVENTS@", self.events_file).replace("@GLOCK@", self.glock)
                  .replace("@ZLOCK@", self.zlock).replace("@WAIT@", wait))
        with open(path, "w") as f:
            f.write(script)
        os.chmod(path, 0o755)
        return path

    def start_zelkor(self, *args, env=None):
        p = subprocess.Popen([self.zelkor, *args], env=env or self.env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.procs.append(p)
        return p

    def bind_notify_socket(self, name="notify"):
        path = os.path.join(self.root, name)
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        sock.bind(path)
        sock.settimeout(TIMEOUT)
        self.addCleanup(sock.close)
        return sock, dict(self.env, NOTIFY_SOCKET=path)

    def events(self, kind=None):
        try:
            with open(self.events_file) as f:
                lines = [l.split() for l in f.read().splitlines()]
        except FileNotFoundError:
            return []
        return [l for l in lines if kind is None or l[0] == kind]

    def gateway_pids(self):
        return [int(e[1]) for e in self.events("start")]

    def log(self):
        try:
            with open(self.log_file, encoding="utf-8", newline="") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def log_messages(self):
        # "DD.MM.YYYY HH:NN:SS text" lines, without the time stamp.
        return [l.split(" ", 2)[2] for l in self.log().split("\r\n") if l]

    def stop(self, p, sig=signal.SIGTERM):
        p.send_signal(sig)
        return p.wait(timeout=TIMEOUT)

    def zombie_children(self, pid):
        n = 0
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if fields[0] == "Z" and int(fields[1]) == pid:
                n += 1
        return n

    # --- tests ----------------------------------------------------------

    def test_starts_restarts_and_stops_gateway(self):
        self.write_ini("[logging]\nlevel=info\n[exe]\nversion=2\n")
        exe = self.install_gateway("gateway2")
        sock, env = self.bind_notify_socket()
        z = self.start_zelkor("-name", "east", env=env)
        self.assertEqual(sock.recv(64), b"READY=1")

        first = wait_for(lambda: self.events("start"), "the gateway to start")[0]
        # Own folder, stdin on /dev/null, the instance name as argument.
        self.assertEqual(first[2:], [self.app, "/dev/null", "east"])
        self.assertIn("[INFO] Zelkor started.", self.log_messages())
        self.assertIn("[INFO] Starting %s east" % exe, self.log_messages())

        # A gateway that dies is started again.
        os.killpg(int(first[1]), signal.SIGKILL)
        second = wait_for(lambda: self.events("start")[1:], "a restart")[0]
        self.assertNotEqual(second[1], first[1])

        # SIGTERM releases "zelk"; the gateway ends by itself and the
        # watchdog waits for it.
        self.assertEqual(self.stop(z), 0)
        self.assertEqual(sock.recv(64), b"STOPPING=1")
        self.assertIn(["end", second[1]], self.events("end"))
        self.assertEqual(self.log_messages()[-1], "[INFO] Zelkor and Gateway shutdown.")
        self.assertEqual(z.stderr.read(), b"")

    def test_without_version_starts_gateway(self):
        self.write_ini("[logging]\nlevel=info\n")
        exe = self.install_gateway("gateway")
        z = self.start_zelkor()
        start = wait_for(lambda: self.events("start"), "the gateway to start")[0]
        self.assertEqual(start[2:], [self.app, "/dev/null"])  # no instance name, no argument
        self.assertIn("[INFO] Starting %s " % exe, self.log_messages())
        self.assertEqual(self.stop(z, signal.SIGINT), 0)
        self.assertEqual(self.log_messages()[-1], "[INFO] Zelkor and Gateway shutdown.")

    def test_missing_gateway_stops_watching(self):
        cases = [
            ("[exe]\nversion=7\n", "[ERROR] Gateway 7 not found."),
            ("", "[ERROR] Gateway  not found."),
            ("[exe]\nversion=/../../bin/sh\n", "[ERROR] Gateway /../../bin/sh is not a valid version."),
        ]
        for i, (ini, message) in enumerate(cases):
            with self.subTest(ini=ini):
                if os.path.exists(self.log_file):
                    os.unlink(self.log_file)
                self.write_ini(ini)  # no [logging] level: errors only
                sock, env = self.bind_notify_socket("notify%d" % i)
                z = self.start_zelkor("-name", "east", env=env)
                self.assertEqual(z.wait(timeout=TIMEOUT), 1)
                self.assertEqual(self.log_messages(), [message])
                self.assertEqual(sock.recv(64), b"READY=1")
                self.assertEqual(sock.recv(64), b"STOPPING=1")
        self.assertEqual(self.events(), [])

    def test_second_instance_refused(self):
        self.write_ini("[logging]\nlevel=info\n[exe]\nversion=2\n")
        self.install_gateway("gateway2")
        first = self.start_zelkor("-name", "east")
        wait_for(lambda: self.events("start"), "the gateway to start")
        lines = len(self.log_messages())

        second = self.start_zelkor("-name", "west")
        self.assertEqual(second.wait(timeout=TIMEOUT), 1)
        self.assertEqual(second.stderr.read(),
                         b"vytZelkor_west: Service failed on start: Zelkor already running\n")
        self.assertEqual(len(self.log_messages()), lines)
        self.assertIsNone(first.poll())

        self.assertEqual(self.stop(first), 0)
        self.assertEqual(len(self.events("start")), 1)

    def test_crash_loop_is_reaped_and_start_failure_logged_once(self):
        self.write_ini("[logging]\nlevel=info\n[exe]\nversion=3\n")
        exe = self.install_gateway("gateway3", wait="exit 1")
        z = self.start_zelkor()
        wait_for(lambda: len(self.events("start")) >= 5, "five starts")
        self.assertLessEqual(self.zombie_children(z.pid), 1)

        os.chmod(exe, 0o644)  # no longer executable: every start fails
        error = "[ERROR] Gateway 3 could not be started: ERROR: Could not create process. Exit Code = 13"
        wait_for(lambda: error in self.log_messages(), "the start failure")
        starting = "[INFO] Starting %s " % exe
        after = lambda: self.log_messages()[self.log_messages().index(error):]
        wait_for(lambda: after().count(starting) >= 4, "more start attempts")
        self.assertEqual(self.log_messages().count(error), 1)

        os.chmod(exe, 0o755)  # starts again; a later failure would be said again
        count = len(self.events("start"))
        wait_for(lambda: len(self.events("start")) > count, "a start after the repair")
        self.assertEqual(self.stop(z), 0)

    def test_stop_gives_up_on_gateway_that_keeps_its_lock(self):
        self.write_ini("[exe]\nversion=4\n")
        self.install_gateway("gateway4", wait=IGNORE_ZELK)
        z = self.start_zelkor()
        wait_for(lambda: self.events("start"), "the gateway to start")
        began = time.monotonic()
        self.assertEqual(self.stop(z), 0)
        self.assertGreaterEqual(time.monotonic() - began, 5.5)
        self.assertEqual(self.log_messages(), ["[ERROR] Gateway process did not exit - lock not released."])

    def test_instance_names_are_checked(self):
        for name in ["a b", "../x", "-install", "x" * 65, "a;b"]:
            with self.subTest(name=name):
                p = self.start_zelkor("-name", name)
                self.assertEqual(p.wait(timeout=TIMEOUT), 2)
                self.assertIn(b"Invalid instance name", p.stderr.read())
        self.assertFalse(os.path.exists(self.log_file))


if __name__ == "__main__":
    unittest.main()
