import os
import re
import signal
import time
import unittest

from gwtest import Installation


class GatewaySpineTest(unittest.TestCase):
    def setUp(self):
        self.inst = Installation()
        self.addCleanup(self.inst.close)

    def test_defaults_without_ini_and_free_watchdog_lock(self):
        inst = self.inst
        p = inst.start()
        self.assertEqual(p.wait(timeout=10), 0)
        # Web root defaults to "app" beside the program; nothing is logged at
        # the default level "error".
        self.assertTrue(os.path.isdir(inst.path("app")))
        self.assertEqual(inst.log(), "")
        self.assertFalse(os.path.exists(inst.lockfile("gateway")))

    def test_start_line_and_stop_when_watchdog_lock_is_free(self):
        inst = self.inst
        inst.write_ini("[logging]\nlevel=info\n[web]\nwstoken=t0k3n\n[app]\nfolder=%s\n" % inst.path("web", "root"))
        t0 = time.monotonic()
        p = inst.start()
        self.assertEqual(p.wait(timeout=10), 0)
        self.assertLess(time.monotonic() - t0, 3)
        lines = inst.log().split("\r\n")
        self.assertRegex(lines[0], r"^\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d \[INFO\] Gateway 5\.6\.4244 started\.$")
        self.assertRegex(lines[1], r"\[INFO\] Gateway stopped gracefully\.$")
        self.assertTrue(os.path.isdir(inst.path("web", "root")))

    def test_default_token_is_warned_about(self):
        warning = ('[web] wstoken is the default "plomvek": any connector that knows it is let in; '
                   'set a token of your own')
        for ini, warned in (("", True), ("[web]\nwstoken=plomvek\n", True), ("[web]\nwstoken=s3cr3t\n", False)):
            with self.subTest(ini=ini):
                self.inst.write_ini("[logging]\nlevel=warning\n" + ini)
                if os.path.exists(self.inst.path("gateway.log")):
                    os.unlink(self.inst.path("gateway.log"))
                p = self.inst.start()
                _, err = p.communicate(timeout=10)
                self.assertEqual(p.returncode, 0)
                self.assertEqual(("[WARN] " + warning) in self.inst.log(), warned)
                self.assertEqual(err.decode(), "gateway: %s\n" % warning if warned else "")

    def test_runs_while_watchdog_holds_its_lock(self):
        inst = self.inst
        inst.write_ini("[LOGGING]\nLevel=INFO\n")
        inst.hold("zelk")
        p = inst.start()
        self.assertTrue(inst.wait_log("Gateway 5.6.4244 started."))
        self.assertTrue(inst.is_held("gateway"))

        # Started by hand, the second one says why on the terminal too.
        second = inst.start()
        _, err = second.communicate(timeout=10)
        self.assertEqual(second.returncode, 1)
        self.assertIn(b"gateway: Second gateway instance denied: a gateway runs from " + inst.path("").encode(), err)
        self.assertIn("[ERROR] Second gateway instance denied", inst.log())
        self.assertIsNone(p.poll())

        inst.release("zelk")
        self.assertEqual(p.wait(timeout=5), 0)
        self.assertIn("Gateway stopped gracefully.", inst.log())
        self.assertFalse(inst.is_held("gateway"))

    def test_restart_trigger_is_consumed(self):
        inst = self.inst
        inst.write_ini("[logging]\nlevel=info\n")
        inst.hold("zelk")
        p = inst.start()
        self.assertTrue(inst.wait_log("started."))
        open(inst.path("updated.trg"), "w").close()
        self.assertEqual(p.wait(timeout=5), 0)
        self.assertFalse(os.path.exists(inst.path("updated.trg")))
        log = inst.log()
        self.assertLess(log.index("Received restart trigger from Update"), log.index("Gateway stopped gracefully."))

    def test_sigterm_and_sigint_stop_cleanly(self):
        inst = self.inst
        inst.write_ini("[logging]\nlevel=info\n")
        inst.hold("zelk")
        for n, sig in enumerate((signal.SIGTERM, signal.SIGINT), start=1):
            p = inst.start()
            self.assertTrue(inst.wait_log("started.", count=n))
            t0 = time.monotonic()
            p.send_signal(sig)
            self.assertEqual(p.wait(timeout=5), 0)
            self.assertLess(time.monotonic() - t0, 1.5)
            self.assertEqual(inst.log().count("Gateway stopped gracefully."), n)
            self.assertFalse(inst.is_held("gateway"))


if __name__ == "__main__":
    unittest.main()
