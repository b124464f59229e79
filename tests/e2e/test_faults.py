"""Faults around a running companion: a full disk under its log, files that
change while they are being served, clients that vanish, stall or pile up.
Whatever happens to one request, the others keep being answered."""

import array
import ctypes
import json
import os
import re
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest
import urllib.parse

from harness import (ALLOWED, LINUX_BIN, CompanionTest, PORT, is_windows, native, port_free, port_open, raw_exchange,
                     request, wait_until)

BIG = 24 * 1024 * 1024  # far more than the socket buffers hold, so a transfer is in progress


def pattern(size):
    """Bytes whose every 8-byte word names its own offset, so any misplaced
    byte shows."""
    words = array.array("Q", range(0, size, 8))
    if sys.byteorder != "little":
        words.byteswap()
    return words.tobytes()[:size]


def open_range(target, headers=None, rcvbuf=16384):
    """Starts a GET and returns (socket, head bytes, first body bytes). The
    small receive buffer keeps the server's writes waiting on this reader."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(10)
    s.connect(("127.0.0.1", PORT))
    lines = ["GET %s HTTP/1.1" % target, "Host: 127.0.0.1:%d" % PORT, "Origin: " + ALLOWED]
    lines += ["%s: %s" % kv for kv in (headers or {}).items()]
    s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    return s, head.decode("latin-1"), body


def content_length(head):
    for line in head.split("\r\n")[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            return int(value.strip())
    return None


def read_to_close(s, timeout=20):
    """Reads until the server closes; fails the caller (returns None) when
    that takes longer than `timeout` seconds."""
    s.settimeout(timeout)
    chunks = []
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            b = s.recv(1 << 20)
        except (ConnectionResetError, socket.timeout):
            break
        if not b:
            return b"".join(chunks)
        chunks.append(b)
    return None


def handshake_ok(timeout=5):
    """True when the companion answers a handshake; a connection that fails
    counts as no answer, so waits on this try again."""
    try:
        status, _, _ = request("GET", "/norv/handshake", {"Origin": ALLOWED}, timeout=timeout)
    except OSError:
        return False
    return status == 200


@unittest.skipIf(is_windows(), "Windows refuses to delete or replace a file that is open")
class ChangingFiles(CompanionTest):
    """A big file that is deleted, cut short or replaced while a range of it
    is on its way to a slow reader."""

    def setUp(self):
        super().setUp()
        self.data = pattern(BIG)
        self.big = self.ws.write("big.bin", self.data)
        self.program = self.start(native(self.big))
        self.wait_log(r"^now serving \"big.bin\"")

    def start_transfer(self):
        s, head, body = open_range("/norv/file?index=0", {"Range": "bytes=1000-"})
        self.assertTrue(head.startswith("HTTP/1.1 206 "), head)
        self.assertEqual(content_length(head), BIG - 1000)
        return s, body

    def test_deleted_while_served(self):
        s, first = self.start_transfer()
        with s:
            os.unlink(self.big)
            rest = self.read_body(s, BIG - 1000 - len(first))
        # The open file keeps its bytes: the answer is whole and exact.
        self.assertEqual(first + rest, self.data[1000:])
        self.assertTrue(handshake_ok())
        status, _, body = request("GET", "/norv/file?index=0", {"Origin": ALLOWED})
        self.assertEqual((status, body), (404, b"404 page not found\n"))

    def test_replaced_while_served(self):
        s, first = self.start_transfer()
        with s:
            replacement = self.ws.write("new.bin", b"short and new\n")
            os.replace(replacement, self.big)
            rest = self.read_body(s, BIG - 1000 - len(first))
        self.assertEqual(first + rest, self.data[1000:])
        status, _, body = request("GET", "/norv/file?index=0", {"Origin": ALLOWED})
        self.assertEqual((status, body), (200, b"short and new\n"))

    def test_truncated_while_served(self):
        new_end = 4096
        s, first = self.start_transfer()
        with s:
            os.truncate(self.big, new_end)
            rest = read_to_close(s)
        # The promised length can no longer be met, so the answer must end
        # short: the server closes the connection rather than hang, pad or
        # complete it. The bytes before the file's new end are exact. Past
        # it, a read that raced the truncation may have seen the zeros the
        # kernel writes over the cut-off part of a page, so nothing is
        # promised there beyond the answer ending short.
        self.assertIsNotNone(rest, "the server neither finished nor closed the connection")
        got = first + rest
        self.assertLess(len(got), BIG - 1000, "an answer whose file shrank was completed")
        exact = min(len(got), new_end - 1000)
        self.assertEqual(got[:exact], self.data[1000:1000 + exact])
        self.assertTrue(handshake_ok())

    def read_body(self, s, n, timeout=30):
        s.settimeout(timeout)
        chunks, left = [], n
        deadline = time.monotonic() + timeout
        while left > 0 and time.monotonic() < deadline:
            b = s.recv(min(left, 1 << 20))
            if not b:
                break
            chunks.append(b)
            left -= len(b)
        return b"".join(chunks)


class Clients(CompanionTest):
    """Clients that leave mid-answer, stall mid-request or just sit idle."""

    def setUp(self):
        super().setUp()
        self.big = self.ws.write("big.bin", pattern(BIG))
        self.program = self.start(native(self.big))
        self.wait_log(r"^now serving \"big.bin\"")

    def test_disconnect_in_the_middle_of_a_large_body(self):
        for i in range(10):
            s, head, _ = open_range("/norv/file?index=0")
            self.assertTrue(head.startswith("HTTP/1.1 200 "), head)
            if i % 2:
                # An abortive close: the server's next write meets a reset.
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
        self.assertTrue(handshake_ok())
        # The abandoned answers end; nothing keeps their connections open.
        s, head, _ = open_range("/norv/file?index=0", {"Range": "bytes=0-9"})
        with s:
            self.assertTrue(head.startswith("HTTP/1.1 206 "), head)
        self.assertEqual(self.program.proc.poll(), None)

    def test_stalled_requests_do_not_hold_up_others(self):
        stalled = []
        try:
            # Headers that trickle in and never end, and a body that never comes.
            for i in range(5):
                c = socket.create_connection(("127.0.0.1", PORT), timeout=5)
                c.sendall(b"GET /norv/handshake HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow-%d: " % i)
                stalled.append(c)
            c = socket.create_connection(("127.0.0.1", PORT), timeout=5)
            c.sendall(b"POST /norv/handshake HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\npartial")
            stalled.append(c)
            for round_ in range(10):
                for c in stalled[:5]:
                    c.sendall(b"a")
                start = time.monotonic()
                self.assertTrue(handshake_ok())
                self.assertLess(time.monotonic() - start, 2)
                time.sleep(0.1)
        finally:
            for c in stalled:
                c.close()
        self.assertTrue(handshake_ok())

    def test_many_idle_connections(self):
        idle = []
        try:
            for i in range(500):
                c = socket.create_connection(("127.0.0.1", PORT), timeout=5)
                if i % 5 == 0:
                    c.sendall(b"GET /norv/handshake HTTP/1.1\r\n")  # begun, never finished
                idle.append(c)
            # Under Wine each idle socket adds about 10 ms to every answer
            # (measured: 500 idle, 5.2 s), while Linux answers at once.
            limit = 20 if is_windows() else 5
            start = time.monotonic()
            self.assertTrue(handshake_ok(timeout=limit))
            self.assertLess(time.monotonic() - start, limit)
            # A range of the big file too, whole and on time.
            status, _, body = request("GET", "/norv/file?index=0", {"Origin": ALLOWED, "Range": "bytes=8-15"},
                                      timeout=limit)
            self.assertEqual((status, body), (206, struct.pack("<Q", 8)))
        finally:
            for c in idle:
                c.close()
        self.assertTrue(wait_until(handshake_ok, 10))


def get_in_thread(target, headers=None, timeout=60):
    """Starts a GET in a thread of its own; the returned list receives
    (status, body) or the exception when it ends."""
    out = []

    def run():
        try:
            status, _, body = request("GET", target, dict({"Origin": ALLOWED}, **(headers or {})), timeout=timeout)
            out.append((status, body))
        except Exception as e:  # noqa: BLE001 - reported by the caller
            out.append(e)

    t = threading.Thread(target=run, daemon=True)
    t.start()
    return out


def read_events(s, want, timeout=10):
    """Reads a tail stream until `want` (bytes) has arrived; returns all read."""
    s.settimeout(timeout)
    data = b""
    deadline = time.monotonic() + timeout
    while want not in data and time.monotonic() < deadline:
        b = s.recv(65536)
        if not b:
            break
        data += b
    return data


def answered_elsewhere(test, other_index=1):
    """What must keep working while file operations are stuck: handshake,
    preflight, rejected origin, 404, another file and another tail stream."""
    start = time.monotonic()
    test.assertTrue(handshake_ok(timeout=2))
    test.assertEqual(request("OPTIONS", "/norv/file", {"Origin": ALLOWED}, timeout=2)[0], 204)
    test.assertEqual(request("GET", "/norv/handshake", {"Origin": "https://evil.example"}, timeout=2)[0], 403)
    test.assertEqual(request("GET", "/norv/nowhere", timeout=2)[0], 404)
    status, _, body = request("GET", "/norv/file?index=%d" % other_index, {"Origin": ALLOWED}, timeout=2)
    test.assertEqual((status, body), (200, b"other file\n"))
    s, head, first = open_range("/norv/tail?index=%d" % other_index)
    with s:
        test.assertTrue(head.startswith("HTTP/1.1 200 "), head)
        test.assertIn(b"other file", read_events(s, b"other file", timeout=2) if b"other file" not in first else first)
    test.assertLess(time.monotonic() - start, 5)


@unittest.skipIf(is_windows(), "a FUSE file system is a Linux test fixture")
class StuckFiles(CompanionTest):
    """A served file whose open never returns (a stalled network share, played
    by a FUSE file system): the requests for it wait, everything else is
    answered, a second copy still hands its file over, and quit still ends
    the program."""

    def setUp(self):
        super().setUp()
        self.mount = self.ws.path("share")
        os.makedirs(self.mount)
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "stuckfs.py")
        try:
            self.fs = subprocess.Popen(["/usr/bin/python3", script, self.mount], stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        except OSError as e:
            self.skipTest("cannot start the FUSE file system: %s" % e)
        self.addCleanup(self.unmount)
        ready = []
        reader = threading.Thread(target=lambda: ready.append(self.fs.stdout.readline()), daemon=True)
        reader.start()
        reader.join(10)
        if not ready or ready[0].strip() != b"mounted":
            self.fs.kill()
            self.skipTest("no FUSE mount here (no /dev/fuse?): %s" % self.fs.stderr.read(2000).decode(errors="replace"))
        self.stuck = os.path.join(self.mount, "stuck.txt")
        self.other = self.ws.write("other.txt", "other file\n")

    def unmount(self):
        # Lets every waiting open through first, so nothing stays stuck.
        try:
            self.fs.stdin.close()
        except OSError:
            pass
        for stream in (self.fs.stdout, self.fs.stderr):
            stream.close()
        subprocess.run(["umount", "-l", self.mount], capture_output=True)
        try:
            self.fs.wait(5)
        except subprocess.TimeoutExpired:
            self.fs.kill()

    def test_everything_else_is_answered(self):
        program = self.start(self.stuck, self.other)
        self.wait_log(r'^now serving "other.txt"')
        # More stuck requests than the server has network threads, and than
        # its pool has threads for blocking work; a stuck tail too.
        stuck = [get_in_thread("/norv/file?index=0") for _ in range(6)]
        stuck += [get_in_thread("/norv/tail?index=0") for _ in range(2)]
        time.sleep(0.5)
        self.assertEqual([r for r in stuck if r], [], "a request for the stuck file was answered")
        answered_elsewhere(self)

        # A second copy finds the running companion within its probe's time
        # and hands its file over, as it would with nothing stuck.
        third = self.ws.write("third.txt", "third\n")
        second = self.start(third, wait_listening=False, wait_free=False)
        self.assertEqual(second.wait(10), 0)
        self.wait_log(r"^a companion is already running - handed the requested file\(s\) off to it")
        self.wait_log(r'^now serving "third.txt"')

        # Quit is not held up past its limit by the stuck operations: the
        # server closes, and the program ends. Linux itself keeps a process
        # from ending while one of its threads waits for a FUSE daemon that
        # has taken its request, so the end comes once the share answers.
        start = time.monotonic()
        self.assertEqual(request("GET", "/norv/shutdown", {"Origin": ALLOWED})[0], 204)
        self.assertTrue(wait_until(lambda: not port_open(), 5), "still listening after quit")
        self.assertLess(time.monotonic() - start, 5)
        self.fs.stdin.close()
        self.assertEqual(program.wait(10), 0)

    def test_released_requests_are_answered(self):
        self.start(self.stuck, self.other)
        self.wait_log(r'^now serving "other.txt"')
        stuck = [get_in_thread("/norv/file?index=0") for _ in range(3)]
        time.sleep(0.3)
        self.fs.stdin.write(b"go\n")
        self.fs.stdin.flush()
        self.assertTrue(wait_until(lambda: all(stuck), 10), stuck)
        self.assertEqual([r for r in stuck], [[(200, b"stuck bytes\n")]] * 3)


class SpecialFiles(CompanionTest):
    """Pipes and devices are not served: adding one is refused, and a served
    path replaced by one reads like an unreadable file, at once."""

    @unittest.skipIf(is_windows(), "FIFOs and /dev/zero are POSIX fixtures")
    def test_fifo_and_devices(self):
        served = self.ws.write("a.txt", "a\n")
        self.ws.write("other.txt", "other file\n")
        self.start(served, self.ws.path("other.txt"))
        self.wait_log(r'^now serving "other.txt"')
        os.unlink(served)
        os.mkfifo(served)
        for _ in range(2):
            results = [get_in_thread("/norv/file?index=0", timeout=5) for _ in range(4)]
            results += [get_in_thread("/norv/tail?index=0", timeout=5)]
            self.assertTrue(wait_until(lambda: all(results), 5), results)
            self.assertEqual([r[0][0] for r in results], [500] * 4 + [500], results)
            self.assertEqual(results[-1][0][1], b"cannot read file\n")
        answered_elsewhere(self)

        fifo = self.ws.path("pipe")
        os.mkfifo(fifo)
        for path in (fifo, "/dev/zero"):
            status, _, body = request("GET", "/norv/open?path=" + path, timeout=5)
            self.assertEqual((status, body.decode()),
                             (400, '"%s" is not a regular file, NORV only serves individual files\n' % path))
            # The log line names the path once.
            self.wait_log(r'^could not open "%s": is not a regular file, NORV only serves individual files$' % path)

    @unittest.skipUnless(is_windows(), "device paths are a Windows fixture")
    def test_device_paths(self):
        self.start()
        for path in (r"\\.\pipe\halvoren-test", r"\\.\NUL"):
            status, _, body = request("GET", "/norv/open?path=" + urllib.parse.quote(path), timeout=5)
            self.assertEqual((status, body.decode()),
                             (400, '"%s" is not a regular file, NORV only serves individual files\n'
                              % path.replace("\\", "\\\\")))
        self.assertTrue(handshake_ok())


class ResetStorm(CompanionTest):
    """Clients that connect and reset at once (a crashing or cancelled
    client) never end serving."""

    def test_connect_and_reset_storm(self):
        self.start(native(self.ws.write("a.txt", "a\n")))
        for _ in range(5):
            socks = []
            for _ in range(20):
                c = socket.socket()
                c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                c.connect(("127.0.0.1", PORT))
                socks.append(c)
            for c in socks:
                c.close()
        self.assertTrue(wait_until(lambda: handshake_ok(timeout=5), 10), self.ws.log_messages())
        self.assertIsNone(self.programs[0].proc.poll())


@unittest.skipIf(is_windows(), "standard output of a Windows GUI program is not a pipe")
class ClosedStandardOutput(CompanionTest):
    def test_reader_of_standard_output_goes_away(self):
        served = self.ws.write("a.txt", "a\n")
        exe = self.ws.installed_copy()
        wait_until(port_free, 10, interval=0.05)  # as start_program does
        proc = subprocess.Popen([exe, served], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, env=self.ws.env(), cwd=self.ws.root,
                                start_new_session=True)
        try:
            first = proc.stdout.readline()
            self.assertTrue(first, "no first line")
            proc.stdout.close()  # what `| head -1` does
            self.assertTrue(wait_until(lambda: handshake_ok(timeout=2), 10), "no handshake after %r; status %r, log %r"
                            % (first, proc.poll(), self.ws.log_messages()))
            for _ in range(3):
                self.assertTrue(handshake_ok())
            self.assertIsNone(proc.poll(), "the program ended: status %s" % proc.returncode)
            # The log file, the other sink, still gets every line.
            self.assertGreaterEqual(sum(m.startswith("handshake from Origin") for m in self.ws.log_messages()), 4)
            request("GET", "/norv/shutdown", {"Origin": ALLOWED})
            self.assertEqual(proc.wait(10), 0)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()


class Shutdown(CompanionTest):
    """The graceful shutdown answers every request that has begun."""

    def test_request_trickled_in_across_the_shutdown(self):
        p = self.start(native(self.ws.write("a.txt", "a\n")))
        with socket.create_connection(("127.0.0.1", PORT), timeout=10) as slow:
            slow.sendall(b"GET /norv/handshake HTTP/1.1\r\nHost: 127.0.0.1:47821\r\n")
            time.sleep(0.2)
            status, _, _ = request("GET", "/norv/shutdown", {"Origin": ALLOWED})
            self.assertEqual(status, 204)
            time.sleep(0.3)
            slow.sendall(b"Origin: " + ALLOWED.encode() + b"\r\n\r\n")
            reply = b""
            while True:
                b = slow.recv(65536)
                if not b:
                    break
                reply += b
        head, _, body = reply.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 200 "), reply)
        self.assertIn(b"\r\nConnection: close", head)
        self.assertEqual(json.loads(body)["files"][0]["fileName"], "a.txt")
        self.assertEqual(p.wait(10), 0)

    def test_restart_right_after_quit(self):
        f = self.ws.write("a.txt", "a")
        p = self.start(native(f))
        # A kept-alive connection that the shutdown closes from the server's
        # side, which leaves it closing or in TIME_WAIT on port 47821.
        with socket.create_connection(("127.0.0.1", PORT), timeout=10) as kept:
            kept.sendall(b"GET /norv/handshake HTTP/1.1\r\nHost: 127.0.0.1:47821\r\nOrigin: " + ALLOWED.encode()
                         + b"\r\n\r\n")
            self.assertTrue(kept.recv(65536).startswith(b"HTTP/1.1 200 "))
            self.quit_companion(p)
            self.assertEqual(kept.recv(65536), b"")
        p2 = self.start(native(f), wait_free=False)
        msgs = self.ws.log_messages()
        self.assertFalse([m for m in msgs if m.startswith("could not bind")], msgs)
        self.quit_companion(p2)


def vm_rss(pid):
    """The resident memory of a Linux process, in bytes."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS for process %d" % pid)


def send_huge(head, filler, size, tail, piece=1 << 20):
    """Sends `head`, `size` bytes of `filler` in big pieces and `tail` from a
    thread of its own, and reads until the server closes from another.
    Returns (socket, sender, reader, received). The sending stops at the
    first failure, which is what a server that answered and closed early
    causes; `received` gets what was read, or None when the server kept the
    connection open."""
    s = socket.create_connection(("127.0.0.1", PORT), timeout=20)
    received = []

    def send():
        try:
            s.sendall(head)
            block = filler * (piece // len(filler))
            for _ in range(size // len(block)):
                s.sendall(block)
            s.sendall(tail)
        except OSError:  # closed or reset by the server: it has answered
            pass

    def read():
        chunks = []
        try:
            while True:
                b = s.recv(65536)
                if not b:
                    break
                chunks.append(b)
        except ConnectionResetError:  # closed with bytes of ours unread, after its answer
            pass
        except socket.timeout:
            chunks = None
        received.append(None if chunks is None else b"".join(chunks))

    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    return s, sender, reader, received


class Framing(CompanionTest):
    def test_oversized_framing_is_refused_without_holding_it(self):
        program = self.start(native(self.ws.write("a.txt", "a")))
        self.assertTrue(handshake_ok())
        head = b"POST /norv/nowhere HTTP/1.1\r\nHost: 127.0.0.1:47821\r\n"
        chunked = head + b"Transfer-Encoding: chunked\r\n\r\n"
        huge = 64 * 1024 * 1024
        cases = [
            # (name, head, filler, tail): the filler repeats to `huge` bytes.
            ("chunk extension", chunked + b"5;ext=", b"e", b"\r\nabcde\r\n0\r\n\r\n"),
            ("trailer field", chunked + b"5\r\nabcde\r\n0\r\nX-Trailer: ", b"t", b"\r\n\r\n"),
            ("chunked body", chunked, b"10000\r\n" + b"b" * 0x10000 + b"\r\n", b"0\r\n\r\n"),
            ("declared body", head + b"Content-Length: %d\r\n\r\n" % (1 << 30), b"b", b""),
        ]
        for name, start, filler, tail in cases:
            with self.subTest(name):
                idle = None if is_windows() else vm_rss(program.proc.pid)
                s, sender, reader, received = send_huge(start, filler, huge, tail)
                with s:
                    peak = idle
                    while reader.is_alive() or sender.is_alive():
                        if idle is not None:
                            peak = max(peak, vm_rss(program.proc.pid))
                        reader.join(0.01)
                    sender.join()
                self.assertEqual(len(received), 1)
                reply = received[0]
                self.assertIsNotNone(reply, "no answer, or the connection stayed open")
                self.assertEqual(reply.count(b"HTTP/1.1 "), 1, reply[:500])
                self.assert_error_form(reply)
                if idle is not None:
                    # A body may take up to its 1 MiB limit; what a sanitizer
                    # build keeps of freed memory comes on top. Far below the
                    # 64 MB sent, which an unbounded buffer would hold.
                    allowed = (16 if os.environ.get("HALVOREN_LINUX_BIN") else 8) << 20
                    self.assertLess(peak - idle, allowed, "resident memory grew from %d to %d" % (idle, peak))
                self.assertTrue(handshake_ok())

    def test_short_framing_and_pipelined_requests(self):
        self.start(native(self.ws.write("a.txt", "a")))
        origin = b"Origin: " + ALLOWED.encode() + b"\r\n"
        get = b"GET /norv/handshake HTTP/1.1\r\nHost: 127.0.0.1:47821\r\n" + origin
        requests = [
            # A short chunk extension and trailer are parsed as they were.
            b"POST /norv/handshake HTTP/1.1\r\nHost: 127.0.0.1:47821\r\n" + origin +
            b"Transfer-Encoding: chunked\r\n\r\n5;name=value;q=\"a b\"\r\nabcde\r\n0;last\r\nX-Sum: 1\r\n\r\n",
            b"POST /norv/nowhere HTTP/1.1\r\nHost: 127.0.0.1:47821\r\nTransfer-Encoding: chunked\r\n\r\n"
            b"3;x=y\r\nabc\r\n0\r\nX-Sum: 2\r\n\r\n",
        ]
        # Then more pipelined requests than the read buffer holds, one of them
        # with a head close to the 64 KiB that a head may have.
        requests += [get + b"X-Pad: " + b"p" * 2000 + b"\r\n\r\n"] * 40
        requests += [get + b"X-Pad: " + b"p" * 60000 + b"\r\n\r\n"]
        requests += [get + b"Connection: close\r\n\r\n"]
        reply = raw_exchange(b"".join(requests), timeout=10)
        statuses = re.findall(rb"HTTP/1\.1 (\d+) ", reply)
        self.assertEqual(statuses, [b"200", b"404"] + [b"200"] * 42, reply[-500:])
        self.assertTrue(reply.endswith(b"}\n"), reply[-500:])

    def test_body_without_a_length_is_refused(self):
        self.start(native(self.ws.write("a.txt", "a")))
        smuggled = (b"GET /norv/handshake HTTP/1.1\r\nHost: 127.0.0.1:47821\r\nOrigin: " + ALLOWED.encode() +
                    b"\r\n\r\n")
        for coding in (b"gzip", b"chunked, gzip", b"identity"):
            reply = raw_exchange(b"POST /norv/nowhere HTTP/1.1\r\nHost: 127.0.0.1:47821\r\nTransfer-Encoding: " +
                                 coding + b"\r\n\r\n" + smuggled)
            self.assertEqual(reply.count(b"HTTP/1.1 "), 1, reply)
            self.assert_error_form(reply)
        time.sleep(0.2)
        self.assertFalse([m for m in self.ws.log_messages() if m.startswith("handshake from")])

    def test_unparsable_request_in_the_error_form(self):
        self.start()
        for raw in (b"NOT HTTP\r\n\r\n", b"GET / HTTP/1.1\r\nBad Header\r\n\r\n",
                    b"GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n"):
            self.assert_error_form(raw_exchange(raw))

    def assert_error_form(self, reply):
        head, _, body = reply.partition(b"\r\n\r\n")
        lines = head.split(b"\r\n")
        self.assertEqual(lines[0], b"HTTP/1.1 400 Bad Request", reply)
        headers = {k.lower(): v.strip() for k, _, v in (l.partition(b":") for l in lines[1:])}
        self.assertEqual(headers[b"content-type"], b"text/plain; charset=utf-8")
        self.assertEqual(headers[b"x-content-type-options"], b"nosniff")
        self.assertEqual(headers[b"connection"], b"close")
        self.assertEqual(body, b"400 Bad Request\n")
        self.assertEqual(int(headers[b"content-length"]), len(body))


@unittest.skipUnless(is_windows(), "sharing modes are Windows behaviour")
class SharedWhileTailed(CompanionTest):
    """A log that a slow page is tailing can still be renamed and deleted by
    the program that writes it. Wine checks sharing only between its own
    processes, so a Windows program (cmd) does the renaming."""

    def test_rename_and_delete_during_a_large_event(self):
        log = self.ws.write("big.log", b"x" * BIG)
        self.start(native(log))
        self.wait_log(r'^now serving "big.log"')
        s, head, _ = open_range("/norv/tail?index=0", rcvbuf=4096)
        with s:
            self.assertTrue(head.startswith("HTTP/1.1 200 "), head)
            time.sleep(0.5)  # the snapshot is being written, the reader stalls
            env = self.ws.env()
            moved = subprocess.run(["wine", "cmd", "/c", "move", native(log), native(self.ws.path("old.log"))],
                                   env=env, capture_output=True, timeout=60)
            self.assertFalse(os.path.exists(log), moved.stdout + moved.stderr)
            deleted = subprocess.run(["wine", "cmd", "/c", "del", native(self.ws.path("old.log"))],
                                     env=env, capture_output=True, timeout=60)
            # Refused, cmd would say so; allowed, the name goes once the last
            # handle closes, which is the companion's when the reader leaves.
            self.assertEqual(deleted.stdout + deleted.stderr, b"")
        self.assertTrue(wait_until(lambda: not os.path.exists(self.ws.path("old.log")), 10))
        self.assertTrue(handshake_ok())


def unshare_mounts():
    """Gives this test process a mount namespace of its own, so the tiny
    file system below is seen by it and its children only."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(0x00020000) != 0:  # CLONE_NEWNS
        raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNS)")
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)


@unittest.skipIf(is_windows(), "a tmpfs of its own is a Linux test fixture")
class FullDisk(CompanionTest):
    """The per-user folder on a 64 KiB file system that fills up."""

    def setUp(self):
        super().setUp()
        try:
            unshare_mounts()
            subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "halvoren-full", self.ws.config], check=True)
        except (OSError, subprocess.CalledProcessError) as e:
            self.skipTest("cannot mount a tmpfs here: %s" % e)
        self.addCleanup(subprocess.run, ["umount", "-l", self.ws.config])
        self.file = os.path.join(self.ws.root, "served.txt")
        with open(self.file, "w") as f:
            f.write("hello\n")

    def fill(self):
        with open(os.path.join(self.ws.config, "filler"), "wb", buffering=0) as f:
            try:
                while True:
                    f.write(b"\0" * 4096)
            except OSError:
                pass
        with self.assertRaises(OSError):
            with open(os.path.join(self.ws.config, "more"), "wb", buffering=0) as f:
                f.write(b"\0" * 4096)

    # The built program runs: there is no room to install a copy, so it
    # tries, fails, and runs in place.
    def test_log_file_on_a_full_disk(self):
        program = self.start(self.file, executable=LINUX_BIN)
        self.wait_log(r"^now serving \"served.txt\"")
        self.fill()
        for i in range(50):
            # Origins that differ line by line; with no port number after the
            # colon they need no server of their own.
            self.assertEqual(request("GET", "/norv/handshake", {"Origin": "http://localhost:line%d" % i})[0], 200)
        # Every line still reaches standard output, whole.
        out = wait_until(lambda: program.output().count("handshake from Origin") >= 50 and program.output(), 5)
        self.assertTrue(out, program.output())
        for i in range(50):
            self.assertIn('handshake from Origin "http://localhost:line%d" (1 file(s) available)\n' % i, out)
        self.assertNotIn('"http://localhost:line49"', "\n".join(self.ws.log_messages()))
        self.quit_companion(program)

    def test_full_before_start(self):
        self.fill()
        program = self.start(self.file, executable=LINUX_BIN)
        self.assertTrue(wait_until(lambda: 'now serving "served.txt"' in program.output(), 5), program.output())
        status, _, body = request("GET", "/norv/handshake", {"Origin": ALLOWED})
        self.assertEqual(status, 200)
        self.assertIn(b'"fileName":"served.txt"', body)
        self.assertTrue(wait_until(lambda: "handshake from Origin" in program.output(), 5), program.output())
        self.quit_companion(program)


if __name__ == "__main__":
    unittest.main()
