"""Only the user who runs the companion gets in.

127.0.0.1 is shared by every user of the machine. On Linux the suite runs as
root and plays another local user with setpriv (uid 65534); every refusal has
a control from this user in the same test, so a companion that refused
everyone would fail. Under Wine, which names no owner for any connection, the
companion says once that it serves without the check.
"""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from harness import ALLOWED, LINUX_BIN, PORT, CompanionTest, is_windows, native, port_free, request, wait_until

OTHER_UID = 65534
# The system's own interpreter: another user may not reach an interpreter
# installed under root's home.
PYTHON = "/usr/bin/python3"
UNCHECKED = ("this system does not tell which user owns a connection - serving without checking that connections "
             "come from this user")
UNMAPPED = ("refused a connection whose owner this system could not name (a user this system's user namespace "
            "does not map (uid 65534))")
HELD_BY_OTHER = "port 47821 is held by a program of another user of this computer"

# Sends each request of argv on a connection of its own and prints, per
# request, the number of bytes that came back before the companion closed.
CLIENT = r"""
import socket, sys
for raw in sys.argv[1:]:
    got = b""
    try:
        with socket.create_connection(("127.0.0.1", 47821), timeout=5) as s:
            s.sendall(raw.encode("latin-1"))
            while True:
                b = s.recv(65536)
                if not b:
                    break
                got += b
    except OSError:
        pass
    print(len(got), got[:40])
"""

# Opens `n` connections one after another, each sending a handshake request,
# and prints how many got any answer.
FLOOD = r"""
import socket, sys
answered = 0
for _ in range(int(sys.argv[1])):
    try:
        with socket.create_connection(("127.0.0.1", 47821), timeout=5) as s:
            s.sendall(b"GET /norv/handshake HTTP/1.1\r\nHost: 127.0.0.1:47821\r\nOrigin: https://norv.halvoren.example\r\n\r\n")
            if s.recv(1):
                answered += 1
    except OSError:
        pass
print(answered)
"""

# Listens on the companion's port, answers every request 200 as a companion
# would, and appends what each connection sent to the file named in argv.
LISTENER = r"""
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 47821))
s.listen(16)
print("listening", flush=True)
while True:
    c, _ = s.accept()
    c.settimeout(2)
    try:
        data = c.recv(65536)
        with open(sys.argv[1], "ab") as f:
            f.write(data + b"\n--\n")
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
    except OSError:
        pass
    c.close()
"""


# Binds every port of the ephemeral range on 127.0.0.1 but the last argv[1]
# of them, with SO_REUSEADDR and without listening, as a program of another
# user can before the companion starts; holds them until its input closes.
HOLD_PORTS = r"""
import socket, sys
low, high = map(int, open("/proc/sys/net/ipv4/ip_local_port_range").read().split())
held = []
for port in range(low, high + 1 - int(sys.argv[1])):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    held.append(s)
print("holding", len(held), flush=True)
sys.stdin.read()
"""

# Sends each request of argv on a connection of its own and closes it at
# once, without waiting for any answer.
FIRE_AND_FORGET = r"""
import socket, sys
sent = 0
for raw in sys.argv[1:]:
    try:
        s = socket.socket()
        s.connect(("127.0.0.1", 47821))
        s.sendall(raw.encode("latin-1"))
        s.close()
        sent += 1
    except OSError:
        pass
print(sent)
"""

# A web server's listener: listens on argv[1] at a free port, prints the
# port, and accepts until its input closes.
SERVE = r"""
import socket, sys, threading
host = sys.argv[1]
s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
s.bind((host, 0))
s.listen(16)
print(s.getsockname()[1], flush=True)
threading.Thread(target=lambda: [s.accept()[0].close() for _ in iter(int, 1)], daemon=True).start()
sys.stdin.read()
"""

RANGE = "/proc/sys/net/ipv4/ip_local_port_range"


def narrow_ephemeral_ports(test, low, high):
    """Narrows the ephemeral range of the test's network namespace (the
    suite's own) for the rest of `test`. Ranges above the default one
    (32768-60999) hold no TIME_WAIT connection of earlier tests."""
    with open(RANGE) as f:
        before = f.read().strip()
    with open(RANGE, "w") as f:
        f.write("%d %d" % (low, high))

    def restore():
        with open(RANGE, "w") as f:
            f.write(before)
    test.addCleanup(restore)


def run_as(test, uid, script, *args):
    """Starts `script` as `uid`; it ends when its input closes. Returns the
    process and its first line of output."""
    proc = subprocess.Popen(setpriv(uid) + [PYTHON, "-c", script] + [str(a) for a in args], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    test.addCleanup(proc.wait, 5)
    test.addCleanup(proc.stdout.close)
    test.addCleanup(proc.stdin.close)
    return proc, proc.stdout.readline().strip()


def setpriv(uid):
    return ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups"] if uid else []


def head(method, target, origin=ALLOWED):
    lines = ["%s %s HTTP/1.1" % (method, target), "Host: 127.0.0.1:%d" % PORT]
    if origin:
        lines.append("Origin: " + origin)
    return "\r\n".join(lines) + "\r\n\r\n"


class OtherUserWorld:
    """A folder that another user may use: a copy of the program, files,
    and a per-user folder of theirs."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="halvoren-other-")
        os.chmod(self.root, 0o755)
        self.data = os.path.join(self.root, "data")
        os.makedirs(self.data)
        os.chown(self.data, OTHER_UID, OTHER_UID)
        self.program = os.path.join(self.root, "halvoren-companion")
        shutil.copyfile(LINUX_BIN, self.program)
        os.chmod(self.program, 0o755)

    def write(self, name, text):
        p = os.path.join(self.root, name)
        with open(p, "w") as f:
            f.write(text)
        os.chmod(p, 0o644)
        return p

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


@unittest.skipIf(is_windows(), "another local user is played on Linux (Wine names no owners)")
class AnotherUser(CompanionTest):
    def setUp(self):
        super().setUp()
        self.other = OtherUserWorld()
        self.addCleanup(self.other.cleanup)
        self.secret = self.ws.write("secret.txt", "this user's secret\n")
        self.program = self.start(native(self.secret))
        self.wait_log(r"^now serving ")

    def client(self, uid, *requests):
        """Sends each request as `uid`: the number of bytes of each answer."""
        out = subprocess.run(setpriv(uid) + [PYTHON, "-c", CLIENT] + list(requests),
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        return [int(line.split()[0]) for line in out.stdout.splitlines()]

    def test_every_route_is_refused_to_another_user(self):
        theirs = self.other.write("theirs.pdf", "%PDF-1.4 theirs")
        cases = [
            head("GET", "/norv/handshake"),
            head("GET", "/norv/file?index=0"),
            head("GET", "/norv/tail?index=0"),
            head("OPTIONS", "/norv/handshake"),
            head("GET", "/norv/open?path=" + theirs.replace("/", "%2F"), origin=None),
            head("GET", "/norv/shutdown"),
        ]
        before = self.ws.log_messages()
        self.assertEqual(self.client(OTHER_UID, *cases), [0] * len(cases))
        # Nothing happened for them: no route ran, nothing was added or opened.
        new = self.ws.log_messages()[len(before):]
        self.assertFalse([m for m in new if not m.startswith("refused a connection")], new)
        self.assertIn("refused a connection from another user of this computer (uid %d)" % OTHER_UID, new)
        # Now and then a connection's far end is found as a socket without an
        # owner (the kernel's stand-in after a close): refused all the same,
        # as unknown. No other user is named.
        self.assertFalse([m for m in new if "another user" in m and "(uid %d)" % OTHER_UID not in m], new)
        self.assertFalse([u for u in self.ws.opened() if "theirs" in u], self.ws.opened())
        self.assertIsNone(self.program.proc.poll())

        # The control: the same requests from this user are answered, the
        # shutdown last.
        answers = self.client(0, *cases[:-1])
        self.assertTrue(all(n > 0 for n in answers), answers)
        status, _, body = request("GET", "/norv/handshake", {"Origin": ALLOWED})
        self.assertEqual(status, 200)
        self.assertIn(b'"fileName":"theirs.pdf"', body)
        self.assertIn(b'"fileName":"secret.txt"', body)
        self.quit_companion(self.program)

    def test_requests_sent_and_closed_at_once_are_refused(self):
        # Each connection is closed as soon as its request is out. A
        # connection the companion takes only after that has the kernel's
        # stand-in for a closed socket at its far end, which reports uid 0
        # (the companion's own here: the suite runs as root). The companion
        # is stopped while the requests go out, as a busy one is slow to take
        # them, so that every one of them is such a connection.
        fire = self.ws.write("fire.txt", "fired\n")
        opening = head("GET", "/norv/open?path=" + fire.replace("/", "%2F"), origin=None)
        requests = [head("GET", "/norv/shutdown"), opening] * 100
        os.kill(self.program.proc.pid, signal.SIGSTOP)
        try:
            out = subprocess.run(setpriv(OTHER_UID) + [PYTHON, "-c", FIRE_AND_FORGET] + requests,
                                 capture_output=True, text=True, timeout=120)
        finally:
            os.kill(self.program.proc.pid, signal.SIGCONT)
        self.assertEqual(out.stdout.strip(), "200", out.stderr)
        time.sleep(1)
        self.assertIsNone(self.program.proc.poll())
        messages = self.ws.log_messages()
        self.assertFalse([m for m in messages if "shutdown requested" in m or "fire.txt" in m], messages)
        refusals = [m for m in messages if m.startswith("refused a connection")]
        self.assertIn("refused a connection whose owner this system could not name (a socket its program has closed "
                      "or not yet taken)", refusals)
        self.assertFalse([m for m in refusals if "(uid 0)" in m], refusals)

        # The control: this user's open request, answered before it closes.
        self.assertGreater(self.client(0, opening)[0], 0)
        self.wait_log(r'^now serving "fire\.txt"')
        self.quit_companion(self.program)

    def test_only_this_users_servers_lend_a_page_origin(self):
        """A page of another user's web server on 127.0.0.1 is refused,
        whichever loopback name it is reached by; a page of this user's own
        server is served (IPv4, or IPv6 for "localhost")."""
        _, theirs = run_as(self, OTHER_UID, SERVE, "127.0.0.1")
        _, ours = run_as(self, 0, SERVE, "127.0.0.1")
        _, ours6 = run_as(self, 0, SERVE, "::1")
        cases = [
            ("another user's, by address", "http://127.0.0.1:" + theirs, False),
            ("another user's, by name", "http://localhost:" + theirs, False),
            ("this user's, by address", "http://127.0.0.1:" + ours, True),
            ("this user's, by name", "http://localhost:" + ours, True),
            ("this user's on ::1, by name", "http://localhost:" + ours6, True),
            ("this user's on ::1 only, by IPv4 address", "http://127.0.0.1:" + ours6, False),
        ]
        for name, origin, allowed in cases:
            with self.subTest(name):
                status, headers, _ = request("GET", "/norv/handshake", {"Origin": origin})
                if allowed:
                    self.assertEqual(status, 200)
                    self.assertEqual(headers["access-control-allow-origin"], origin)
                else:
                    self.assertEqual(status, 403)
                    self.assertIn("REJECTED GET /norv/handshake from disallowed origin %s" % json.dumps(origin),
                                  self.ws.log_messages())

    def test_a_flood_of_refusals_keeps_the_log_small(self):
        size_before = os.path.getsize(self.ws.log_path)
        out = subprocess.run(setpriv(OTHER_UID) + [PYTHON, "-c", FLOOD, "10000"], capture_output=True, text=True,
                             timeout=300)
        self.assertEqual(out.stdout.strip(), "0", out.stderr)
        self.assertLess(os.path.getsize(self.ws.log_path) - size_before, 4096)
        status, _, _ = request("GET", "/norv/handshake", {"Origin": ALLOWED})
        self.assertEqual(status, 200)

    def test_another_users_copy_hands_nothing_over(self):
        theirs = self.other.write("handed.pdf", "%PDF-1.4 handed")
        env = {"PATH": os.environ["PATH"], "HOME": self.other.data, "XDG_DATA_HOME": self.other.data}
        # The sanitizer builds' settings go along, as to every other run, but
        # a report goes to the standard error (and fails the test): the other
        # user may not write where this user's reports are kept.
        env.update({k: ":".join(o for o in v.split(":") if not o.startswith("log_path="))
                    for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")})
        out = subprocess.run(setpriv(OTHER_UID) + [self.other.program, theirs], cwd=self.other.root, env=env,
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        # Their copy finds this user's companion on the port and tells them.
        self.assertIn(HELD_BY_OTHER + " (uid 0)", out.stdout)
        self.assertIn("port 47821 is held by a program of another user of this computer.", out.stderr)
        self.assertFalse([m for m in self.ws.log_messages() if "handed.pdf" in m], self.ws.log_messages())
        self.assertFalse([u for u in self.ws.opened() if "handed" in u], self.ws.opened())


@unittest.skipIf(is_windows(), "another local user is played on Linux (Wine names no owners)")
class EveryEphemeralPortHeld(CompanionTest):
    def test_the_check_stays_on_when_another_user_holds_every_ephemeral_port(self):
        # Before the companion starts, another user holds the whole range
        # (narrowed to ten ports in the suite's own network namespace). The
        # companion's test of owner lookups cannot even bind; the check must
        # stay on all the same.
        narrow_ephemeral_ports(self, 61200, 61209)
        holder, line = run_as(self, OTHER_UID, HOLD_PORTS, 0)
        self.assertEqual(line, "holding 10")
        secret = self.ws.write("secret.txt", "this user's secret\n")
        os.chmod(secret, 0o600)
        program = self.start(native(secret), wait_listening=False)
        self.wait_log(r"^now serving ", timeout=20)
        self.assertIn("the test of connection owners failed at start - every connection whose owner this system "
                      "cannot name is refused", self.ws.log_messages())
        self.assertNotIn(UNCHECKED, self.ws.log_messages())
        holder.stdin.close()  # the range is free again, for the clients below
        holder.wait(5)

        cases = [head("GET", "/norv/handshake"), head("GET", "/norv/file?index=0"),
                 head("GET", "/norv/tail?index=0"), head("GET", "/norv/shutdown")]
        out = subprocess.run(setpriv(OTHER_UID) + [PYTHON, "-c", CLIENT] + cases, capture_output=True, text=True,
                             timeout=60)
        self.assertEqual([int(line.split()[0]) for line in out.stdout.splitlines()], [0] * len(cases), out.stderr)
        self.assertIn("refused a connection from another user of this computer (uid %d)" % OTHER_UID,
                      self.ws.log_messages())
        self.assertIsNone(program.proc.poll())

        # The control: this user is served.
        status, _, body = request("GET", "/norv/file?index=0", {"Origin": ALLOWED})
        self.assertEqual((status, body), (200, b"this user's secret\n"))
        self.quit_companion(program)


@unittest.skipIf(is_windows(), "another local user is played on Linux (Wine names no owners)")
class InAUserNamespace(CompanionTest):
    """In a user namespace every user it does not map shows as the overflow
    uid, 65534, which is no one user."""

    def start_in_namespace(self, *unshare_options):
        wrapper = self.ws.path("in-user-namespace")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\nexec unshare --user %s "%s" "$@"\n' % (" ".join(unshare_options),
                                                                       self.ws.installed_copy()))
        os.chmod(wrapper, 0o755)
        secret = self.ws.write("secret.txt", "this user's secret\n")
        # Waited for by its log: a connection that only looks for the
        # listener would be refused too (its far end closed at once), and
        # its line would stand for every unknown owner for a minute.
        program = self.start(native(secret), executable=wrapper, wait_listening=False)
        self.wait_log(r"^now serving ", timeout=20)
        return program

    def answered(self, uid):
        cases = [head("GET", "/norv/handshake"), head("GET", "/norv/file?index=0"), head("GET", "/norv/shutdown")]
        out = subprocess.run(setpriv(uid) + [PYTHON, "-c", CLIENT] + cases, capture_output=True, text=True, timeout=60)
        return [int(line.split()[0]) > 0 for line in out.stdout.splitlines()]

    def test_a_namespace_that_maps_this_user_alone(self):
        # As a rootless container may: root inside is this user (root).
        program = self.start_in_namespace("--map-root-user")
        for uid in (OTHER_UID, 1001):
            self.assertEqual(self.answered(uid), [False] * 3, uid)
        self.assertIn(UNMAPPED, self.ws.log_messages())
        self.assertIsNone(program.proc.poll())
        # The control: this user is served.
        status, _, body = request("GET", "/norv/file?index=0", {"Origin": ALLOWED})
        self.assertEqual((status, body), (200, b"this user's secret\n"))
        self.quit_companion(program)

    def test_a_companion_that_runs_as_the_overflow_uid(self):
        # A namespace that maps no one: the companion itself runs as 65534
        # there, as does every user that connects. None of them may pass as
        # the companion's user; with no owner to name, even this user's own
        # connections are refused (the check fails closed).
        program = self.start_in_namespace()
        for uid in (1001, OTHER_UID, 0):
            self.assertEqual(self.answered(uid), [False] * 3, uid)
        self.assertIn(UNMAPPED, self.ws.log_messages())
        self.assertFalse([m for m in self.ws.log_messages() if "handshake from" in m or "shutdown requested" in m])
        self.assertIsNone(program.proc.poll())


@unittest.skipIf(is_windows(), "another local user is played on Linux (Wine names no owners)")
class AnotherUsersListener(CompanionTest):
    def listen(self, uid, record):
        open(record, "wb").close()
        os.chmod(record, 0o666)
        os.chmod(os.path.dirname(record), 0o755)
        wait_until(port_free, 10, interval=0.05)
        proc = subprocess.Popen(setpriv(uid) + [PYTHON, "-c", LISTENER, record], stdout=subprocess.PIPE, text=True)
        self.addCleanup(proc.stdout.close)
        self.addCleanup(proc.wait, 5)
        self.addCleanup(proc.kill)
        self.assertEqual(proc.stdout.readline().strip(), "listening")
        return proc

    def test_no_path_reaches_another_users_listener(self):
        self.no_path_reaches_another_users_listener(ports_held=False)

    def test_no_path_reaches_another_users_listener_with_the_ephemeral_ports_held(self):
        # All but one ephemeral port held by the other user: enough for the
        # copy's connection to the port, too few for a test of the lookups.
        self.no_path_reaches_another_users_listener(ports_held=True)

    def no_path_reaches_another_users_listener(self, ports_held):
        private = self.ws.write("private/report.pdf", "%PDF-1.4 private")
        os.chmod(self.ws.root, 0o755)
        for uid, handed in ((0, True), (OTHER_UID, False)):
            record = self.ws.path("received-%d-%s.txt" % (uid, ports_held))
            listener = self.listen(uid, record)
            if ports_held:
                # A range of its own for each run (the last run's connections
                # may still hold ports in TIME_WAIT); the control keeps a few
                # more free, since it connects more than once.
                narrow_ephemeral_ports(self, 61000 + 100 * handed, 61009 + 100 * handed)
                holder, line = run_as(self, OTHER_UID, HOLD_PORTS, 3 if handed else 1)
                self.assertEqual(line, "holding %d" % (7 if handed else 9))
            p = self.start(native(private), wait_listening=False, wait_free=False)
            self.assertEqual(p.wait(30), 0)
            listener.kill()
            listener.wait(5)
            if ports_held:
                holder.stdin.close()
                holder.wait(5)
            with open(record, "rb") as f:
                received = f.read()
            if handed:
                # The control: a listener of this user's is taken for a
                # companion and is sent the path.
                self.assertIn(b"/norv/open?path=", received)
                self.assertNotIn(HELD_BY_OTHER, p.output())
            else:
                self.assertNotIn(b"path=", received)
                self.assertNotIn(b"report", received)
                self.assertIn(HELD_BY_OTHER + " (uid %d) - handing nothing to it" % OTHER_UID, p.output())
                self.assertIn("Halvoren Companion couldn't start: port 47821 is held by a program of another user "
                              "of this computer.", p.output())


class OwnerCheckAtStart(CompanionTest):
    def test_the_start_says_whether_connections_are_checked(self):
        self.start()
        status, _, _ = request("GET", "/norv/handshake", {"Origin": ALLOWED})
        self.assertEqual(status, 200)
        unchecked = [m for m in self.ws.log_messages() if m == UNCHECKED]
        # Linux names the owner of every connection; Wine names none.
        self.assertEqual(len(unchecked), 1 if is_windows() else 0, self.ws.log_messages())


if __name__ == "__main__":
    unittest.main()
