"""Faults around a running companion: a full disk under its log, files that
change while they are being served, clients that vanish, stall or pile up.
Whatever happens to one request, the others keep being answered."""

import array
import ctypes
import os
import socket
import struct
import subprocess
import sys
import time
import unittest

from harness import ALLOWED, LINUX_BIN, CompanionTest, PORT, is_windows, native, request, wait_until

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
    status, _, _ = request("GET", "/norv/handshake", {"Origin": ALLOWED}, timeout=timeout)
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
        s, first = self.start_transfer()
        with s:
            os.truncate(self.big, 4096)
            rest = read_to_close(s)
        # The promised length can no longer be met: the server must end the
        # connection rather than hang or pad, and what came is the old bytes.
        self.assertIsNotNone(rest, "the server neither finished nor closed the connection")
        got = first + rest
        self.assertLess(len(got), BIG - 1000)
        self.assertEqual(got, self.data[1000:1000 + len(got)])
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
            self.assertEqual(request("GET", "/norv/handshake", {"Origin": "http://localhost:%d" % i})[0], 200)
        # Every line still reaches standard output, whole.
        out = wait_until(lambda: program.output().count("handshake from Origin") >= 50 and program.output(), 5)
        self.assertTrue(out, program.output())
        for i in range(50):
            self.assertIn('handshake from Origin "http://localhost:%d" (1 file(s) available)\n' % i, out)
        self.assertNotIn('"http://localhost:49"', "\n".join(self.ws.log_messages()))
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
