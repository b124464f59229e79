"""Drives the real companion programs from outside.

Each test gets a temporary folder holding the per-user folder, a fake
`xdg-open` that records what the companion asked to open, and the program's
standard output. HALVOREN_TARGET selects the Linux binary ("linux") or the
Windows executable under Wine ("windows"). The suites run inside a network
namespace of their own, so the fixed port 47821 is free for each of them.
"""

import http.client
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from helpers import PORT, log_messages_in, port_open, wait_until, wine_processes, x_windows

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TARGET = os.environ.get("HALVOREN_TARGET", "linux")
# HALVOREN_LINUX_BIN runs the suites against another Linux build (the
# sanitizer builds).
LINUX_BIN = os.environ.get("HALVOREN_LINUX_BIN") or os.path.join(ROOT, "build", "linux", "bin", "halvoren-companion")
WINDOWS_EXE = os.path.join(ROOT, "build", "windows", "bin", "Halvoren-Companion.exe")
# The installed program's file name in the per-user folder.
INSTALLED_NAME = "Halvoren-Companion.exe" if TARGET == "windows" else "halvoren-companion"
# The origin of the tool's own pages. A loopback page origin is allowed only
# while a server of this user listens on its port (test_users.py).
ALLOWED = "https://norv.halvoren.example"


def is_windows():
    return TARGET == "windows"


def native(path):
    """A Linux path in the form the program under test sees it."""
    if not is_windows():
        return path
    return "Z:" + path.replace("/", "\\")


def port_free(port=PORT):
    """True when no socket listens on or is bound to the port. Connections
    that are closing or in TIME_WAIT do not count: they keep neither build
    off the port (the Linux program binds with address reuse, and Wine binds
    as Windows does, where such connections never block a listener)."""
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


class Workspace:
    """A temporary folder with the per-user folder and a fake opener."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="halvoren-e2e-")
        self.config = os.path.join(self.root, "config")
        self.bin = os.path.join(self.root, "bin")
        self.opened_file = os.path.join(self.root, "opened.txt")
        os.makedirs(self.config)
        os.makedirs(self.bin)
        opener = os.path.join(self.bin, "xdg-open")
        with open(opener, "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$*" >> "%s"\n' % self.opened_file)
        os.chmod(opener, 0o755)

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def write(self, name, data):
        p = self.path(name)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
        return p

    @property
    def install_folder(self):
        return os.path.join(self.config, "Halvoren")

    def installed_copy(self):
        """The built program, copied to its install location (once)."""
        exe = os.path.join(self.install_folder, INSTALLED_NAME)
        if not os.path.exists(exe):
            os.makedirs(self.install_folder, exist_ok=True)
            shutil.copyfile(WINDOWS_EXE if is_windows() else LINUX_BIN, exe)
            os.chmod(exe, 0o755)
        return exe

    @property
    def log_path(self):
        return os.path.join(self.install_folder, "companion.log")

    def log_messages(self):
        try:
            with open(self.log_path, "rb") as f:
                return log_messages_in(f.read().decode("utf-8", "replace"))
        except FileNotFoundError:
            return []

    def opened(self):
        try:
            with open(self.opened_file) as f:
                return [l for l in f.read().splitlines() if l]
        except FileNotFoundError:
            return []

    def env(self, extra=None):
        env = dict(os.environ)
        env["PATH"] = self.bin + os.pathsep + env.get("PATH", "")
        if is_windows():
            env["AppData"] = native(self.config)
            # HALVOREN_WINEDEBUG=-all,err+all shows Wine's own errors in the
            # program's output (a process that Wine could not start, say).
            env["WINEDEBUG"] = os.environ.get("HALVOREN_WINEDEBUG", "-all")
        else:
            env["XDG_DATA_HOME"] = self.config
        env.update(extra or {})
        return env

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Program:
    """One started copy of the program under test."""

    def __init__(self, ws, args, cwd=None, env=None, executable=None):
        self.ws = ws
        # By default the installed copy runs, in place: a copy started from
        # anywhere else would install itself and relaunch.
        exe = executable or ws.installed_copy()
        cmd = ["wine", native(exe)] if is_windows() else [exe]
        self.stdout_path = ws.path("stdout-%d.txt" % time.monotonic_ns())
        self.stdout = open(self.stdout_path, "wb")
        self.proc = subprocess.Popen(cmd + list(args), cwd=cwd or ws.root, env=env or ws.env(),
                                     stdin=subprocess.DEVNULL, stdout=self.stdout,
                                     stderr=subprocess.STDOUT, start_new_session=True)

    def output(self):
        with open(self.stdout_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait(self, timeout=10):
        try:
            return self.proc.wait(timeout=timeout)
        finally:
            self.stdout.close()

    def kill(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait(timeout=5)
        self.stdout.close()


def request(method, target, headers=None, body=None, port=PORT, timeout=10):
    """One request on a fresh connection: (status, headers dict, body bytes).
    Header names are lower-cased; repeated headers are joined by ", "."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.putrequest(method, target, skip_host=True, skip_accept_encoding=True)
        hdrs = {"Host": "127.0.0.1:%d" % port}
        hdrs.update(headers or {})
        for k, v in hdrs.items():
            if v is not None:
                conn.putheader(k, v)
        conn.endheaders(body)
        resp = conn.getresponse()
        data = resp.read()
        out = {}
        for k, v in resp.getheaders():
            k = k.lower()
            out[k] = out[k] + ", " + v if k in out else v
        return resp.status, out, data
    finally:
        conn.close()


def raw_exchange(data, port=PORT, timeout=5, until_close=True):
    """Sends raw bytes and returns what the server wrote until it closed."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        chunks = []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                b = s.recv(65536)
            except socket.timeout:
                break
            if not b:
                break
            chunks.append(b)
            if not until_close:
                break
        return b"".join(chunks)


def dismiss_box(title, timeout=20):
    """Presses OK on a Windows message box with this title (under Wine)."""
    ids = x_windows(title, timeout)
    for wid in ids:
        # Typed as a person would, into the focused box. A key sent to the
        # window alone (XSendEvent) closes the box on its press, and Wine then
        # never sees the release: the next box shown anywhere in the session
        # returns at once.
        subprocess.run(["xdotool", "windowfocus", "--sync", wid, "key", "Return"], timeout=5)
    return bool(ids)


def start_program(owner, *args, cwd=None, env=None, wait_listening=True, executable=None, wait_free=True):
    """Starts the program under test for a test or a test class."""
    if wait_free:
        # A companion killed by an earlier test may take a moment to let go
        # of its listener (under Wine, the wineserver closes it).
        wait_until(port_free, 10, interval=0.05)
    p = Program(owner.ws, args, cwd=cwd, env=env, executable=executable)
    owner.programs.append(p)
    if wait_listening:
        ok = wait_until(lambda: port_open() or p.proc.poll() is not None, 20)
        assert ok and p.proc.poll() is None, "companion did not start listening:\n" + p.output()
    return p


def wait_log(ws, pattern, timeout=5):
    rx = re.compile(pattern)
    found = wait_until(lambda: [m for m in ws.log_messages() if rx.search(m)], timeout)
    assert found, "no log line matching %r in:\n%s" % (pattern, "\n".join(ws.log_messages()))
    return found


class CompanionTest(unittest.TestCase):
    """Base class: a workspace per test, and helpers to run the companion.
    With `shared = True`, one workspace and companion serve the whole class,
    started by `setUpShared`."""

    shared = False

    @classmethod
    def setUpClass(cls):
        if cls.shared:
            cls.ws = Workspace()
            cls.programs = []
            try:
                cls.setUpShared()
            except BaseException:
                cls.tearDownClass()
                raise

    @classmethod
    def setUpShared(cls):
        pass

    @classmethod
    def tearDownClass(cls):
        if cls.shared:
            for p in cls.programs:
                p.kill()
            cls.ws.cleanup()

    def setUp(self):
        self._failures_before = self._failure_count()
        if not self.shared:
            self.ws = Workspace()
            self.programs = []

    def tearDown(self):
        if self._outcome_failed():
            for p in self.programs:
                print("--- program output:\n" + p.output())
            print("--- log:\n" + "\n".join(self.ws.log_messages()))
            if is_windows():
                print("--- Windows processes:\n" + wine_processes())
        if not self.shared:
            for p in self.programs:
                p.kill()
            self.ws.cleanup()

    def _failure_count(self):
        result = getattr(getattr(self, "_outcome", None), "result", None)
        return len(getattr(result, "errors", [])) + len(getattr(result, "failures", []))

    def _outcome_failed(self):
        """True when this test, not an earlier one, has failed (the result
        lists the failures of the whole run)."""
        return self._failure_count() > getattr(self, "_failures_before", 0)

    def start(self, *args, **kwargs):
        return start_program(self, *args, **kwargs)

    @classmethod
    def start_shared(cls, *args, **kwargs):
        return start_program(cls, *args, **kwargs)

    def wait_log(self, pattern, timeout=5):
        return wait_log(self.ws, pattern, timeout)

    def quit_companion(self, program):
        status, _, _ = request("GET", "/norv/shutdown", {"Origin": ALLOWED})
        self.assertEqual(status, 204)
        self.assertEqual(program.wait(10), 0)
