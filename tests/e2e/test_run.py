"""`make run`: scripts/run-companion stays in the foreground while the
companion it started serves, stops it through the shutdown route on Ctrl+C,
says how to try it, and never takes charge of a process it did not start.
Linux only: the script starts the Linux build."""

import os
import re
import shlex
import signal
import subprocess
import sys
import time
import unittest

from harness import ALLOWED, LINUX_BIN, ROOT, CompanionTest, is_windows, port_open, request, wait_until

SCRIPT = os.path.join(ROOT, "scripts", "run-companion")
# A name as people write them: blanks, quotes, an apostrophe, a dash and
# letters beyond ASCII.
AWKWARD = 'Grüße an Zoë – "résumé" it\'s.txt'


def ctrl_c_as_in_a_terminal():
    """A suite started in the background (`make test &`) passes SIGINT on
    ignored, and a shell script cannot trap a signal that was ignored when it
    started; in a terminal, Ctrl+C reaches it."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


@unittest.skipIf(is_windows(), "the script runs the Linux build")
class RunScript(CompanionTest):
    def setUp(self):
        super().setUp()
        self.runs = []

    def tearDown(self):
        for run in self.runs:
            if run["proc"].poll() is None:
                os.killpg(run["proc"].pid, signal.SIGKILL)
                run["proc"].wait(5)
        # The companion runs in a session of its own.
        if port_open():
            request("GET", "/norv/shutdown", {"Origin": ALLOWED})
            wait_until(lambda: not port_open(), 10)
        for run in self.runs:
            run["out"].close()
            if self._outcome_failed():
                print("--- output of %s:\n%s" % (run["cmd"], self.output(run)))
        super().tearDown()

    def run_script(self, cmd, wait_for="Ctrl+C"):
        """Starts `cmd` (the script, or make) as a terminal would, in a
        process group of its own, and waits until its output has `wait_for`
        or it has ended."""
        out_path = self.ws.path("run-output-%d.txt" % len(self.runs))
        run = {"cmd": cmd, "path": out_path, "out": open(out_path, "wb")}
        run["proc"] = subprocess.Popen(cmd, env=self.ws.env({"HALVOREN_RUN_PROGRAM": LINUX_BIN}),
                                       cwd=self.ws.root, stdin=subprocess.DEVNULL, stdout=run["out"],
                                       stderr=subprocess.STDOUT, start_new_session=True,
                                       preexec_fn=ctrl_c_as_in_a_terminal)
        self.runs.append(run)
        if wait_for:
            up = wait_until(lambda: wait_for in self.output(run) or run["proc"].poll() is not None, 30)
            self.assertTrue(up and run["proc"].poll() is None, "%s did not come up:\n%s" % (cmd, self.output(run)))
        return run

    def output(self, run):
        with open(run["path"], "rb") as f:
            return f.read().decode("utf-8", "replace")

    def ctrl_c(self, run):
        """Ctrl+C in the terminal: SIGINT to the whole foreground group."""
        os.killpg(run["proc"].pid, signal.SIGINT)
        return run["proc"].wait(20)

    def served_names(self):
        status, _, body = request("GET", "/norv/handshake", {"Origin": ALLOWED})
        self.assertEqual(status, 200)
        return [f["fileName"] for f in __import__("json").loads(body)["files"] or []]

    def test_foreground_until_ctrl_c_stops_the_companion(self):
        run = self.run_script([SCRIPT, self.ws.write("served.txt", "hello from make run\n")])
        out = self.output(run)
        self.assertIn("Its log: %s" % os.path.join(self.ws.install_folder, "companion.log"), out)
        # The printed curl line works as printed, with the tool's own origin.
        line = next((l.strip() for l in out.splitlines() if l.strip().startswith("curl ")), None)
        self.assertIsNotNone(line, out)
        origin = re.search(r"Origin: ([^']+)'", line).group(1)
        self.assertEqual(origin, "https://norv.halvoren.example")
        shaken = subprocess.run(shlex.split(line), capture_output=True, text=True, timeout=10)
        self.assertEqual(shaken.returncode, 0, shaken.stderr)
        self.assertIn('"fileName":"served.txt"', shaken.stdout)
        self.assertIn('handshake from Origin "%s" (1 file(s) available)' % origin, self.ws.log_messages())
        # The script stays while the companion (now the installed copy) serves.
        time.sleep(1)
        self.assertIsNone(run["proc"].poll(), out)
        self.assertTrue(port_open())

        self.assertEqual(self.ctrl_c(run), 0, self.output(run))
        self.wait_log('^shutdown requested by Origin "%s"$' % re.escape(origin))
        self.assertFalse(port_open())
        self.assertTrue(self.output(run).endswith("The companion has stopped.\n"), self.output(run))

    def test_ends_when_the_companion_quits(self):
        run = self.run_script([SCRIPT, self.ws.write("served.txt", "x")])
        status, _, _ = request("GET", "/norv/shutdown", {"Origin": ALLOWED})
        self.assertEqual(status, 204)
        self.assertEqual(run["proc"].wait(15), 0, self.output(run))
        self.assertIn("The companion has ended.", self.output(run))

    def test_another_program_on_the_port_is_named_and_left_alone(self):
        other = subprocess.Popen([sys.executable, "-m", "http.server", "47821", "--bind", "127.0.0.1"],
                                 cwd=self.ws.root, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (other.kill(), other.wait(5)))
        self.assertTrue(wait_until(port_open, 10))
        run = self.run_script([SCRIPT, self.ws.write("served.txt", "x")], wait_for=None)
        self.assertEqual(run["proc"].wait(30), 1, self.output(run))
        out = self.output(run)
        self.assertIn("port 47821 is taken, and another program holds it: process %d, " % other.pid, out)
        # The companion's own words, by what its probe saw.
        self.assertIn("Another program on this computer is using it", out)
        self.assertNotIn("Ctrl+C", out)
        self.assertTrue([m for m in self.ws.log_messages() if m.startswith("could not bind 127.0.0.1:47821: ")
                         and m.endswith("another program holds the port (it answered the probe with HTTP 404)")],
                        self.ws.log_messages())
        # Not signalled: it still serves.
        self.assertIsNone(other.poll())
        self.assertEqual(request("GET", "/")[0], 200)

    def test_a_second_run_hands_its_files_over_and_leaves(self):
        first = self.run_script([SCRIPT, self.ws.write("first.txt", "1")])
        second = self.run_script([SCRIPT, self.ws.write("second.txt", "2")], wait_for=None)
        self.assertEqual(second["proc"].wait(30), 0, self.output(second))
        out = self.output(second)
        self.assertIn("A companion that was already running (process ", out)
        self.assertIn("took the file(s).", out)
        self.assertNotIn("Ctrl+C", out)
        self.assertEqual(self.served_names(), ["first.txt", "second.txt"])
        # The first run still has its companion, and stops it.
        self.assertIsNone(first["proc"].poll())
        self.assertEqual(self.ctrl_c(first), 0, self.output(first))
        self.assertFalse(port_open())

    def test_make_run_keeps_names_whole(self):
        awkward = self.ws.write(AWKWARD, "a")
        plain = self.ws.write("plain name.txt", "b")
        other = self.ws.write("c.txt", "c")
        cases = (
            ("one name per line", awkward + "\n" + plain, [AWKWARD, "plain name.txt"]),
            ("the name of an existing file", awkward, [AWKWARD]),
            ("names split as the shell splits words", '"%s" %s' % (plain, other), ["plain name.txt", "c.txt"]),
        )
        for name, files, want in cases:
            with self.subTest(name):
                # make run's first steps install and build; the program is
                # built already.
                run = self.run_script(["make", "-s", "-C", ROOT, "-o", "run-deps", "-o", "run-build", "run",
                                       "FILES=" + files])
                self.assertEqual(self.served_names(), want)
                self.ctrl_c(run)
                # make ends on the terminal's Ctrl+C at once; the script it ran
                # goes on until the companion has ended, and then says so.
                wait_until(lambda: self.output(run).endswith("The companion has stopped.\n"), 20)
                out = self.output(run)
                self.assertTrue(out.endswith("The companion has stopped.\n"), out)
                self.assertFalse(port_open())
                self.assertNotIn("make: ***", out)


if __name__ == "__main__":
    unittest.main()
