"""Several copies started at the same moment, as "Open with" does for several
chosen files, with no companion running: they end as one companion that
serves every file. From a download folder into a fresh per-user folder, one
copy installs and relaunches while the others wait for it and hand their
files over; copies of the installed program race for the port, and the
losers hand their files to the winner.

HALVOREN_TOGETHER_RUNS sets the repetitions per crowd size (default 10).
"""

import json
import os
import signal
import statistics
import subprocess
import time

from harness import (ALLOWED, INSTALLED_NAME, LINUX_BIN, WINDOWS_EXE, CompanionTest, Workspace, is_windows,
                     log_messages_in, native, port_free, port_open, request, wait_until, wine_processes)

BUILT = WINDOWS_EXE if is_windows() else LINUX_BIN
NAME = INSTALLED_NAME
RUNS = int(os.environ.get("HALVOREN_TOGETHER_RUNS", "10"))
HANDED_OFF = "a companion is already running - handed the requested file(s) off to it instead of starting a second one"
PAGE = "https://www.halvoren.example/Utility/NORV/PDF-Viewer.html?open=%s"


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def processes():
    """(pid, stat fields after the command name, command line) of each live
    process, as far as /proc still shows it."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % pid, "rb") as f:
                fields = f.read().rsplit(b")", 1)[1].split()
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmdline = f.read()
        except OSError:
            continue
        yield int(pid), fields, cmdline


def program_processes(paths):
    """Live processes whose command line names one of `paths` (the Linux
    program's argv[0], or the Windows program's module under Wine)."""
    wanted = [p.encode() for p in paths]
    return [pid for pid, fields, cmdline in processes()
            if fields[0] != b"Z" and any(w in cmdline for w in wanted)]


def session_lines(sid):
    """"PID STATE WCHAN THREADS COMMAND" of each live process of session `sid`."""
    lines = []
    for pid, fields, cmdline in sorted(processes()):
        if int(fields[3]) != sid:
            continue
        try:
            with open("/proc/%d/wchan" % pid) as f:
                wchan = f.read() or "-"
        except OSError:
            wchan = "?"
        lines.append("%d %s %s %s threads: %s" % (pid, fields[0].decode(), wchan, fields[17].decode(),
                                                  cmdline.replace(b"\0", b" ").decode("utf-8", "replace").strip()))
    return lines


class Crowd:
    """`n` copies of the built program, started from one download folder at
    the same moment: each waits on a shared pipe that is closed when all of
    them are ready."""

    def __init__(self, ws, n, installed):
        self.ws = ws
        self.canonical = os.path.join(ws.install_folder, NAME)
        self.setup = self.canonical if installed else ws.path("Downloads", NAME)
        os.makedirs(os.path.dirname(self.setup))
        with open(self.setup, "wb") as f:
            f.write(read_bytes(BUILT))
        os.chmod(self.setup, 0o755)
        self.names = ["report %d.pdf" % i for i in range(n)]
        docs = [ws.write(os.path.join("docs", name), "%%PDF-1.4 file %d\n" % i) for i, name in enumerate(self.names)]
        cmd = ["wine", native(self.setup)] if is_windows() else [self.setup]
        gate_read, gate_write = os.pipe()
        self.procs, self.outputs = [], []
        for i, doc in enumerate(docs):
            out_path = ws.path("stdout-%d.txt" % i)
            self.outputs.append(out_path)
            with open(out_path, "wb") as out:
                self.procs.append(subprocess.Popen(
                    ["sh", "-c", 'read _ <&%d; exec %d<&-; exec "$@"' % (gate_read, gate_read), "sh"] + cmd +
                    [native(doc)],
                    cwd=ws.root, env=ws.env(), stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                    pass_fds=(gate_read,), start_new_session=True))
        os.close(gate_read)
        time.sleep(0.2)  # every shell waits at the gate by now
        self.started = time.monotonic()
        os.close(gate_write)

    def program_processes(self):
        return program_processes([native(self.canonical), native(self.setup)])

    def output(self):
        text = ""
        for p in self.outputs:
            with open(p, "rb") as f:
                text += f.read().decode("utf-8", "replace")
        return text

    def describe(self):
        """Each copy's output, and every process still in its session (the
        shell at the gate, Wine's loader, the program, what it started) with
        its state and the kernel function it sleeps in."""
        text = ""
        for i, (p, out_path) in enumerate(zip(self.procs, self.outputs)):
            with open(out_path, "rb") as f:
                out = f.read().decode("utf-8", "replace")
            text += "--- copy %d (%s), session %d, %s:\n%s" % (
                i, self.names[i], p.pid, "running" if p.poll() is None else "ended with %s" % p.returncode,
                out or "(no output)\n")
            for line in session_lines(p.pid):
                text += "    %s\n" % line
        return text

    def end(self):
        """Ends every copy and the companion (killed: the runs measure the
        start, not the quit)."""
        for p in self.procs:
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
            p.wait(10)

        # A companion that a copy started just before it was killed runs in
        # a session of its own and may appear after a first look.
        def all_gone():
            pids = self.program_processes()
            for pid in pids:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            return not pids
        assert wait_until(all_gone, 15, interval=0.05), "copies left: %r" % self.program_processes()


class StartedTogether(CompanionTest):
    def setUp(self):
        super().setUp()
        self.crowd = None
        self.timings = {}

    def tearDown(self):
        if self.crowd is not None:
            self.crowd.end()
        super().tearDown()

    def served_names(self):
        try:
            status, _, body = request("GET", "/norv/handshake", {"Origin": ALLOWED}, timeout=3)
        except OSError:
            return None
        return sorted(f["fileName"] for f in json.loads(body)["files"] or []) if status == 200 else None

    def run_crowd(self, n, installed):
        """One crowd of `n` in a fresh workspace, started from the download
        folder or from the install location; returns the seconds from the
        start until every file was served, and how many copies started the
        installed program after waiting for another."""
        if self.crowd is not None:
            self.crowd.end()
            self.ws.cleanup()
            self.ws = Workspace()
        wait_until(port_free, 10, interval=0.05)
        self.assertFalse(port_open(), "a companion from an earlier run still listens")
        crowd = self.crowd = Crowd(self.ws, n, installed)

        all_served = wait_until(lambda: self.served_names() == sorted(crowd.names), 30, interval=0.05)
        served_after = time.monotonic() - crowd.started
        self.assertTrue(all_served, "served: %r" % self.served_names())
        # Copies that lost a race end once they have handed over; only the
        # companion stays. Started from the install location, that is one of
        # the copies started here; otherwise a copy that one of them started.
        stays = 1 if installed else 0
        wait_until(lambda: len([p for p in crowd.procs if p.poll() is None]) <= stays, 30)
        running = [p for p in crowd.procs if p.poll() is None]
        self.assertEqual(len(running), stays)
        for p in crowd.procs:
            if p not in running:
                self.assertEqual(p.returncode, 0)
        self.assertTrue(wait_until(lambda: len(crowd.program_processes()) == 1, 15),
                        "program processes: %r" % crowd.program_processes())
        if installed:
            self.assertEqual(crowd.program_processes(), [running[0].pid])

        msgs = self.ws.log_messages()
        output = crowd.output()
        if is_windows():
            # Wine appends to a file by seeking to its end and then writing,
            # so lines that copies log at the same moment can overwrite each
            # other in the shared log (Windows itself appends whole writes).
            # Each copy's own output holds its lines whole.
            msgs = log_messages_in(output)
        self.assertEqual(self.served_names(), sorted(crowd.names))
        self.assertEqual(len([m for m in msgs if m.startswith("listening on ")]), 1, msgs)
        self.assertEqual(len([m for m in msgs if m.startswith("now serving ")]), n, msgs)
        self.assertFalse([m for m in msgs if m.startswith("could not bind ")], msgs)
        self.assertNotIn("already in use", output)
        # Every copy registers as a PDF opener on its way; none spoils another's.
        self.assertFalse([m for m in msgs if m.startswith("could not register")], msgs)
        # No copy started a program still being written, or wrote over
        # another's copy. (A copy that came late, once the winner had
        # installed but before it answered, may install again, or run in place
        # where the running program cannot be replaced, and then hand over.)
        self.assertFalse([m for m in msgs if m.startswith(("installed, but could not relaunch",
                                                           "could not copy self", "could not write to the install"))],
                         msgs)
        installs = len([m for m in msgs if m.startswith("installed to ")])
        if installed:
            self.assertEqual(installs, 0, msgs)
        else:
            self.assertGreaterEqual(installs, 1, msgs)
        # Every other file came through the hand-off, logged as a second copy does.
        self.assertEqual(msgs.count(HANDED_OFF), n - 1, msgs)
        self.assertEqual(read_bytes(crowd.canonical), read_bytes(BUILT))
        # No temporary file is left anywhere: not the program's, and not one of
        # the "Open with" entry or icons that each copy writes on its way.
        def left():
            return [os.path.join(d, f) for d, _, files in os.walk(self.ws.config) for f in files if ".new" in f]
        wait_until(lambda: not left(), 5)
        self.assertEqual(left(), [])
        # Each file's page opened once, by whichever road the file came.
        want = sorted(PAGE % name.replace(" ", "+") for name in crowd.names)
        self.assertTrue(wait_until(lambda: len(self.ws.opened()) >= n, 15), self.ws.opened())
        self.assertEqual(sorted(self.ws.opened()), want)
        return served_after, len([m for m in msgs if m.endswith(" is already installed - relaunching from there")])

    def check_crowds(self, n, installed=False, runs=RUNS):
        times, relaunches = [], []
        for run in range(runs):
            with self.subTest(copies=n, run=run):
                try:
                    took, relaunched = self.run_crowd(n, installed)
                except AssertionError:
                    # The next run ends this crowd and starts afresh: show
                    # this one now, while its copies still run.
                    print("\n--- run %d: the copies:\n%s--- its log:\n%s" %
                          (run, self.crowd.describe() if self.crowd else "", "\n".join(self.ws.log_messages())))
                    if is_windows():
                        print("--- Windows processes:\n" + wine_processes())
                    raise
                times.append(took)
                relaunches.append(relaunched)
        if times:
            print("\n%d copies %s (%s), %d runs: every file served after %.2f s median, %.2f s at most; "
                  "waiting copies that started the installed program: %s" %
                  (n, "of the installed program" if installed else "from a download folder",
                   "Wine" if is_windows() else "Linux", len(times), statistics.median(times), max(times),
                   relaunches))

    def test_four_copies_install_once(self):
        self.check_crowds(4)

    def test_eight_copies_install_once(self):
        self.check_crowds(8)

    def test_eight_installed_copies_race_for_the_port(self):
        self.check_crowds(8, installed=True, runs=max(1, RUNS // 2))


if __name__ == "__main__":
    import unittest
    unittest.main()
