"""`make run`: scripts/run-companion stays in the foreground while the
companion it started serves, stops it through the shutdown route on Ctrl+C,
and says how to try it. Linux only: the script starts the Linux build."""

import os
import re
import shlex
import signal
import subprocess
import time
import unittest

from harness import ALLOWED, LINUX_BIN, ROOT, CompanionTest, is_windows, port_open, request, wait_until

SCRIPT = os.path.join(ROOT, "scripts", "run-companion")


def ctrl_c_as_in_a_terminal():
    """A suite started in the background (`make test &`) passes SIGINT on
    ignored, and a shell script cannot trap a signal that was ignored when it
    started; in a terminal, Ctrl+C reaches it."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


@unittest.skipIf(is_windows(), "the script runs the Linux build")
class RunScript(CompanionTest):
    def setUp(self):
        super().setUp()
        self.served = self.ws.write("served.txt", "hello from make run\n")
        self.out_path = self.ws.path("run-output.txt")
        self.out = open(self.out_path, "wb")
        self.script = subprocess.Popen([SCRIPT, self.served], env=self.ws.env({"HALVOREN_RUN_PROGRAM": LINUX_BIN}),
                                       cwd=self.ws.root, stdin=subprocess.DEVNULL, stdout=self.out,
                                       stderr=subprocess.STDOUT, start_new_session=True,
                                       preexec_fn=ctrl_c_as_in_a_terminal)
        ready = wait_until(lambda: "Ctrl+C" in self.output() or self.script.poll() is not None, 20)
        self.assertTrue(ready and self.script.poll() is None, "script did not come up:\n" + self.output())

    def tearDown(self):
        if self.script.poll() is None:
            os.killpg(self.script.pid, signal.SIGKILL)
            self.script.wait(5)
        # The companion runs in a session of its own.
        if port_open():
            request("GET", "/norv/shutdown", {"Origin": ALLOWED})
            wait_until(lambda: not port_open(), 10)
        self.out.close()
        if self._outcome_failed():
            print("--- script output:\n" + self.output())
        super().tearDown()

    def output(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def test_foreground_until_ctrl_c_stops_the_companion(self):
        out = self.output()
        self.assertIn("Its log: %s" % os.path.join(self.ws.install_folder, "companion.log"), out)
        # The printed curl line works as printed.
        line = next((l.strip() for l in out.splitlines() if l.strip().startswith("curl ")), None)
        self.assertIsNotNone(line, out)
        shaken = subprocess.run(shlex.split(line), capture_output=True, text=True, timeout=10)
        self.assertEqual(shaken.returncode, 0, shaken.stderr)
        self.assertIn('"fileName":"served.txt"', shaken.stdout)
        self.assertIn('handshake from Origin "%s"' % ALLOWED, "\n".join(self.ws.log_messages()))
        # The script stays while the companion (now the installed copy) serves.
        time.sleep(1)
        self.assertIsNone(self.script.poll(), out)
        self.assertTrue(port_open())

        self.script.send_signal(signal.SIGINT)
        self.assertEqual(self.script.wait(15), 130)
        self.wait_log('^shutdown requested by Origin "%s"$' % re.escape(ALLOWED))
        self.assertFalse(port_open())

    def test_ends_when_the_companion_quits(self):
        status, _, _ = request("GET", "/norv/shutdown", {"Origin": ALLOWED})
        self.assertEqual(status, 204)
        self.assertEqual(self.script.wait(15), 0, self.output())
        self.assertIn("The companion has ended.", self.output())


if __name__ == "__main__":
    unittest.main()
