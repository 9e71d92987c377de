"""-h and --help of every program and script: the usage on stdout, exit
status 0, and nothing else happens.

Programs run from a folder of their own (the gateway and the watchdog would
write gateway.log, app/ and lock files there); scripts run with stand-ins on
PATH for every program they would start (package manager, build, servers,
load), which record any call.
"""

import os
import shutil
import subprocess
import tempfile
import unittest

SRC = os.environ.get("QIR_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Program, environment variable with its path, a word its usage names.
PROGRAMS = [
    ("gateway", "GATEWAY_BIN", "gateway"),
    ("zelkor", "ZELKOR_BIN", "-install"),
    ("authcheck", "AUTHCHECK_BIN", "x509-verify"),
    ("h2frames", "H2FRAMES_BIN", "--serve"),
    ("h2serve", "H2SERVE_BIN", "--root"),
    ("hpacktool", "HPACKTOOL_BIN", "--huffman"),
    ("httpforward", "HTTPFORWARD_BIN", "ORIGIN_URL"),
    ("httpget", "HTTPGET_BIN", "--http2"),
    ("jwt", "JWT_BIN", "verify"),
    ("oauth2client", "OAUTH2CLIENT_BIN", "--grant"),
    ("oauth2server", "OAUTH2SERVER_BIN", "--redirect"),
    ("oauth2signin", "OAUTH2SIGNIN_BIN", "--authorize"),
    ("upload", "UPLOAD_BIN", "--dir"),
    ("webauthn-rp", "WEBAUTHN_RP_BIN", "--rp"),
    ("webpush", "WEBPUSH_BIN", "--vapid-key"),
    ("wsclient", "WSCLIENT_BIN", "--protocol"),
    ("wsecho", "WSECHO_BIN", "--tls"),
]

# Script (from the top of the source tree), how it is run, a word its usage names.
SCRIPTS = [
    ("scripts/bench", [], "--ws-only"),
    ("scripts/bench-compare", ["/usr/bin/python3"], "--each"),
    ("scripts/bench-h2client", [], "h2load"),
    ("scripts/bench-http", ["/usr/bin/python3"], "nginx"),
    ("scripts/bench-http2", [], "h2load"),
    ("scripts/bench-http2-memory", ["/usr/bin/python3"], "STREAMS"),
    ("scripts/bench-relay", [], "BENCH_SECONDS"),
    ("scripts/check_layers.py", ["/usr/bin/python3"], "source root"),
    ("scripts/run", [], "demo"),
    ("scripts/setup.sh", ["/bin/bash"], "ensure_build_packages"),
    ("scripts/test", [], "SANITIZE"),
    ("tools/connector", ["/usr/bin/python3"], "--token"),
    ("tools/mailsink.py", ["/usr/bin/python3"], "usage"),
]

# What the scripts would start if they went on.
STAND_INS = ["apt-get", "sudo", "dpkg-query", "cmake", "ninja", "ctest", "make", "taskset", "wrk", "h2load",
             "nginx", "nghttpd", "node", "npm", "perf", "chromium", "curl", "openssl", "systemctl", "git"]


class HelpTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="help_test_")
        self.addCleanup(shutil.rmtree, self.root, True)

    def check_usage(self, r, word):
        out = r.stdout.decode(errors="replace")
        self.assertEqual(r.returncode, 0, out + r.stderr.decode(errors="replace"))
        self.assertIn(word, out)

    def test_programs(self):
        for name, var, word in PROGRAMS:
            path = os.environ.get(var)
            if not path:
                continue
            for flag in ("-h", "--help"):
                with self.subTest(program=name, flag=flag):
                    folder = os.path.join(self.root, name + flag)
                    os.makedirs(folder)
                    exe = os.path.join(folder, name)
                    shutil.copy(path, exe)
                    env = dict(os.environ, TMPDIR=folder, QIR_UNIT_FOLDER=folder)
                    r = subprocess.run([exe, flag], cwd=folder, env=env, stdin=subprocess.DEVNULL,
                                       capture_output=True, timeout=60)
                    self.check_usage(r, word)
                    self.assertTrue(r.stdout.decode().lower().startswith("usage"), r.stdout)
                    # No log, web root, lock or unit: it started nothing.
                    self.assertEqual(os.listdir(folder), [name])

    def test_options_that_are_not_numbers(self):
        # A value that is not a whole number, or does not fit, ends the
        # program with a message and status 2 (not an abort), before it starts.
        cases = [
            ("h2serve", "H2SERVE_BIN", ["--port", "abc"]),
            ("h2serve", "H2SERVE_BIN", ["--max-body", "12x"]),
            ("h2serve", "H2SERVE_BIN", ["--max-answer-memory", "-1"]),
            ("wsecho", "WSECHO_BIN", ["--port", "99999999999"]),
            ("wsecho", "WSECHO_BIN", ["--ping-interval", ""]),
            ("upload", "UPLOAD_BIN", ["--port", "8080.5"]),
            ("webauthn-rp", "WEBAUTHN_RP_BIN", ["--port", "x"]),
            ("httpforward", "HTTPFORWARD_BIN", ["--port", "x", "http://127.0.0.1:1/"]),
        ]
        for name, var, args in cases:
            path = os.environ.get(var)
            if not path:
                continue
            with self.subTest(program=name, args=args):
                folder = os.path.join(self.root, "%s%d" % (name, len(os.listdir(self.root))))
                os.makedirs(folder)
                env = dict(os.environ, TMPDIR=folder, QIR_UNIT_FOLDER=folder)
                r = subprocess.run([path] + args, cwd=folder, env=env, stdin=subprocess.DEVNULL,
                                   capture_output=True, timeout=60)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertTrue(r.stderr.strip(), "says why")
                self.assertNotIn(b"terminate called", r.stderr)
                self.assertEqual(os.listdir(folder), [])

    def test_scripts(self):
        bindir = os.path.join(self.root, "bin")
        os.makedirs(bindir)
        calls = os.path.join(self.root, "calls")
        for tool in STAND_INS:
            with open(os.path.join(bindir, tool), "w") as f:
                f.write('#!/bin/sh\necho "%s $*" >> "%s"\nexit 1\n' % (tool, calls))
            os.chmod(os.path.join(bindir, tool), 0o755)
        env = dict(os.environ, PATH=bindir + os.pathsep + os.environ.get("PATH", ""), HOME=self.root,
                   TMPDIR=self.root)
        for script, runner, word in SCRIPTS:
            for flag in ("-h", "--help"):
                with self.subTest(script=script, flag=flag):
                    r = subprocess.run(runner + [os.path.join(SRC, script), flag], cwd=self.root, env=env,
                                       stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
                    self.check_usage(r, word)
                    self.assertFalse(os.path.exists(calls), open(calls).read() if os.path.exists(calls) else "")
                    self.assertEqual(sorted(os.listdir(self.root)), ["bin"])


if __name__ == "__main__":
    unittest.main()
