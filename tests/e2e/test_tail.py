"""The live tail stream of a running companion, read the way a page reads it:
one long chunked response, decoded as it arrives."""

import json
import os
import re
import socket
import time
import unittest

from harness import ALLOWED, CompanionTest, native, port_open, request, wait_until, PORT

TAIL_STARTED = r'^tail started for file\[0\] "app\.log" by Origin "https://norv\.halvoren\.example"$'
TAIL_STOPPED = r'^tail stopped for file\[0\] "app\.log"$'


class TailStream:
    """One open tail request: the status, the headers, and the body decoded
    from its chunked coding as it arrives. Every read has a deadline."""

    def __init__(self, target="/norv/tail?index=0", origin=ALLOWED, timeout=15):
        self.sock = socket.create_connection(("127.0.0.1", PORT), timeout=timeout)
        head = "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % (target, PORT)
        if origin is not None:
            head += "Origin: %s\r\n" % origin
        self.sock.sendall((head + "\r\n").encode())
        self.raw = b""
        self.body = b""
        self.closed = False
        self.consumed = 0  # body bytes already returned as events
        while b"\r\n\r\n" not in self.raw:
            self._recv(time.monotonic() + timeout)
            if self.closed:
                raise AssertionError("connection closed before the headers: %r" % self.raw)
        head, self.raw = self.raw.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        self.status = int(lines[0].split(" ")[1])
        self.headers = {}
        for line in lines[1:]:
            k, v = line.split(":", 1)
            self.headers[k.strip().lower()] = v.strip()
        self.chunked = self.headers.get("transfer-encoding") == "chunked"
        self.length = int(self.headers["content-length"]) if "content-length" in self.headers else None
        self.ended = False  # the last chunk (or the whole declared body) arrived

    def _recv(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0 or self.closed:
            return False
        self.sock.settimeout(left)
        try:
            b = self.sock.recv(65536)
        except socket.timeout:
            return False
        except OSError:
            b = b""
        if not b:
            self.closed = True
            return False
        self.raw += b
        return True

    def _decode(self):
        if not self.chunked:
            self.body += self.raw
            self.raw = b""
            if self.length is not None and len(self.body) >= self.length:
                self.ended = True
            return
        while True:
            eol = self.raw.find(b"\r\n")
            if eol < 0:
                return
            size = int(self.raw[:eol].split(b";")[0], 16)
            if len(self.raw) < eol + 2 + size + 2:
                return
            if size == 0:
                self.ended = True
            self.body += self.raw[eol + 2:eol + 2 + size]
            assert self.raw[eol + 2 + size:eol + 4 + size] == b"\r\n", self.raw
            self.raw = self.raw[eol + 4 + size:]

    def read_until(self, predicate, timeout):
        """Reads until predicate(body) holds, the peer closes, or the deadline."""
        deadline = time.monotonic() + timeout
        while True:
            self._decode()
            if predicate(self.body) or self.ended:
                return predicate(self.body)
            if not self._recv(deadline):
                self._decode()
                return predicate(self.body)

    def next_event(self, timeout=5):
        """The next whole event as raw bytes, or None when none comes in time."""
        self.read_until(lambda body: b"\n\n" in body[self.consumed:], timeout)
        end = self.body.find(b"\n\n", self.consumed)
        if end < 0:
            return None
        raw = self.body[self.consumed:end + 2]
        self.consumed = end + 2
        return raw

    def quiet_for(self, seconds):
        """True when no byte of the body arrives for `seconds`."""
        before = len(self.body)
        self.read_until(lambda body: len(body) > before, seconds)
        return len(self.body) == before

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def event(name, data):
    """The wire form of an event whose data is the JSON string in `data`."""
    return b"event: " + name + b"\ndata: \"" + data + b"\"\n\n"


def decode(raw):
    """(name, text) of one raw event, the data decoded as JSON."""
    m = re.fullmatch(rb"event: (\w+)\ndata: (.*)\n\n", raw, re.S)
    assert m, raw
    return m.group(1).decode(), json.loads(m.group(2))


def append_bytes(path, data):
    with open(path, "ab") as f:
        f.write(data)


def replace_file(path, data):
    """Puts `data` at `path` in one step, so no poll sees half of it."""
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


class TailOfOneFile(CompanionTest):
    """A companion serving one growing file."""

    def setUp(self):
        super().setUp()
        self.log = self.ws.write("logs/app.log", b"hi")
        self.program = self.start(native(self.log))
        self.wait_log(r'^now serving "app\.log"')
        self.streams = []

    def tearDown(self):
        # Streams end first, then the companion quits on request, so that no
        # connection the companion closed itself lingers on the port that the
        # next test binds (under Wine, without address reuse).
        for s in self.streams:
            s.close()
        end_quietly(self)
        super().tearDown()

    def open(self, target="/norv/tail?index=0"):
        s = TailStream(target)
        self.streams.append(s)
        return s

    def test_snapshot_and_appends_byte_for_byte(self):
        s = self.open()
        self.assertEqual(s.status, 200)
        self.assertEqual(s.headers["content-type"], "text/event-stream")
        self.assertEqual(s.headers["cache-control"], "no-cache")
        self.assertEqual(s.headers["connection"], "keep-alive")
        self.assertEqual(s.headers["transfer-encoding"], "chunked")
        self.assertEqual(s.headers["access-control-allow-origin"], ALLOWED)
        self.assertNotIn("content-length", s.headers)
        self.assertEqual(s.next_event(), b'event: snapshot\ndata: "hi"\n\n')
        self.wait_log(TAIL_STARTED)

        # An unchanged file sends nothing.
        self.assertTrue(s.quiet_for(1.2))
        cases = [
            ("line feed", b"abc\n", b"abc\\n"),
            ("html-significant, tab, form feed", b"<a>&\t\x0c", b"\\u003ca\\u003e\\u0026\\t\\f"),
            ("invalid byte and escape", b"\xff\x1b\"\\", b"\\ufffd\\u001b\\\"\\\\"),
            ("characters and separators", "é€𝄞\u2028".encode(), "é€𝄞".encode() + b"\\u2028"),
        ]
        for name, written, wire in cases:
            with self.subTest(name):
                append_bytes(self.log, written)
                self.assertEqual(s.next_event(3), event(b"append", wire))
        self.assertEqual(s.body.count(b"event: snapshot"), 1)

    def test_character_split_across_polls_is_never_joined(self):
        s = self.open()
        self.assertEqual(s.next_event(), event(b"snapshot", b"hi"))
        euro = "€".encode()
        append_bytes(self.log, euro[:2])
        self.assertEqual(decode(s.next_event(3)), ("append", "\ufffd\ufffd"))
        append_bytes(self.log, euro[2:] + b"ok")
        self.assertEqual(decode(s.next_event(3)), ("append", "\ufffdok"))

    def test_truncation_sends_the_new_content_as_append(self):
        replace_file(self.log, b"hello world, a longer first text\n")
        s = self.open()
        self.assertEqual(decode(s.next_event()), ("snapshot", "hello world, a longer first text\n"))
        with open(self.log, "r+b") as f:
            f.truncate(0)
            f.write(b"bye\n")
        self.assertEqual(decode(s.next_event(3)), ("append", "bye\n"))

        # Cut to nothing: silence until it grows, then from offset 0.
        with open(self.log, "r+b") as f:
            f.truncate(0)
        self.assertTrue(s.quiet_for(1.5))
        append_bytes(self.log, b"xy")
        self.assertEqual(decode(s.next_event(3)), ("append", "xy"))
        self.assertEqual(s.body.count(b"event: snapshot"), 1)

    def test_deleted_and_recreated(self):
        replace_file(self.log, b"0123456789")
        s = self.open()
        self.assertEqual(decode(s.next_event()), ("snapshot", "0123456789"))
        os.remove(self.log)
        self.assertTrue(s.quiet_for(1.5))
        self.assertFalse(s.closed)
        replace_file(self.log, b"abc")  # shorter: all of it
        self.assertEqual(decode(s.next_event(3)), ("append", "abc"))
        os.remove(self.log)
        self.assertTrue(s.quiet_for(1.2))
        replace_file(self.log, b"ABCDEFGH")  # longer: from where the stream was
        self.assertEqual(decode(s.next_event(3)), ("append", "DEFGH"))
        # Replaced by a folder: polls are skipped, the stream stays.
        os.remove(self.log)
        os.mkdir(self.log)
        self.assertTrue(s.quiet_for(1.2))
        os.rmdir(self.log)
        replace_file(self.log, b"ABCDEFGHij")
        self.assertEqual(decode(s.next_event(3)), ("append", "ij"))

    def test_index_errors_and_default(self):
        for name, query in [("equal to the count", "index=1"), ("negative", "index=-1"),
                            ("not an integer", "index=1.0"), ("text", "index=x")]:
            with self.subTest(name):
                status, headers, body = request("GET", "/norv/tail?" + query, {"Origin": ALLOWED})
                self.assertEqual((status, body), (400, b"index out of range\n"))
                self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")
        s = self.open("/norv/tail")
        self.assertEqual(s.next_event(), event(b"snapshot", b"hi"))
        s2 = self.open("/norv/tail?index=")
        self.assertEqual(s2.next_event(), event(b"snapshot", b"hi"))
        self.assertEqual(len([m for m in self.ws.log_messages() if m.startswith("tail started")]), 2)

    def test_client_that_disconnects(self):
        s = self.open()
        self.assertEqual(s.next_event(), event(b"snapshot", b"hi"))
        append_bytes(self.log, b"more")
        self.assertEqual(s.next_event(3), event(b"append", b"more"))
        s.close()
        self.wait_log(TAIL_STOPPED)
        # No further reads of the file: megabytes appended now stay unread.
        before = read_bytes(self.program.proc.pid)
        append_bytes(self.log, b"z" * (4 << 20))
        time.sleep(1.6)
        if before is not None:
            self.assertLess(read_bytes(self.program.proc.pid) - before, 1 << 20)
        stopped = [m for m in self.ws.log_messages() if re.search(TAIL_STOPPED, m)]
        self.assertEqual(len(stopped), 1)

    def test_unreadable_at_start(self):
        os.remove(self.log)
        cases = [("deleted", None), ("a folder now", lambda p: os.mkdir(p))]
        for i, (name, make) in enumerate(cases):
            with self.subTest(name):
                if make:
                    make(self.log)
                s = self.open()
                self.assertEqual(s.status, 500)
                s.read_until(lambda body: len(body) >= s.length, 5)
                self.assertEqual(s.body, b"cannot read file\n")
                self.assertEqual(s.headers["content-type"], "text/plain; charset=utf-8")
                self.assertEqual(s.headers["x-content-type-options"], "nosniff")
                self.assertEqual(s.headers["cache-control"], "no-cache")
                self.assertEqual(s.headers["connection"], "keep-alive")
                self.assertEqual(s.headers["access-control-allow-origin"], ALLOWED)
                s.close()
                count = lambda: len([m for m in self.ws.log_messages() if re.search(TAIL_STARTED, m)])
                self.assertTrue(wait_until(lambda: count() == i + 1, 5), self.ws.log_messages())
        time.sleep(0.7)
        self.assertFalse([m for m in self.ws.log_messages() if m.startswith("tail stopped")])

    def test_quit_with_a_stream_open(self):
        s = self.open()
        self.assertEqual(s.next_event(), event(b"snapshot", b"hi"))
        t0 = time.monotonic()
        status, _, _ = request("GET", "/norv/shutdown", {"Origin": ALLOWED})
        self.assertEqual(status, 204)
        self.assertEqual(self.program.wait(15), 0)
        took = time.monotonic() - t0
        self.assertGreaterEqual(took, 1.8)
        self.assertLess(took, 8)
        s.read_until(lambda body: False, 5)
        self.assertTrue(s.closed)
        self.assertFalse([m for m in self.ws.log_messages() if m.startswith("tail stopped")])

    def test_many_streams_and_polling_rhythm(self):
        streams = [self.open() for _ in range(20)]
        for s in streams:
            self.assertEqual(s.next_event(), event(b"snapshot", b"hi"))
        append_bytes(self.log, b"!")
        for s in streams:
            self.assertEqual(s.next_event(3), event(b"append", b"!"))
        # About two polls a second: an append shows up within a period or so.
        t0 = time.monotonic()
        append_bytes(self.log, b"?")
        self.assertEqual(streams[0].next_event(3), event(b"append", b"?"))
        self.assertLess(time.monotonic() - t0, 1.5)


class TailWithoutFiles(CompanionTest):
    def test_no_file_served(self):
        self.start()
        for query in ["", "?index=0"]:
            status, _, body = request("GET", "/norv/tail" + query, {"Origin": ALLOWED})
            self.assertEqual((status, body), (400, b"index out of range\n"))
        self.assertFalse([m for m in self.ws.log_messages() if m.startswith("tail")])
        end_quietly(self)


def end_quietly(test):
    """Waits for every stream to have stopped, then asks the companion to quit."""
    running = [p for p in test.programs if p.proc.poll() is None]
    if not running:
        return
    count = lambda prefix: len([m for m in test.ws.log_messages() if m.startswith(prefix)])
    wait_until(lambda: count("tail stopped") >= count("tail started"), 3)
    try:
        request("GET", "/norv/shutdown", {"Origin": ALLOWED}, timeout=5)
    except OSError:
        pass
    for p in running:
        try:
            p.proc.wait(10)
        except Exception:
            pass
    # Under Wine the listening socket belongs to the wineserver, which lets it
    # go a moment after the process has ended.
    wait_until(lambda: not port_open(), 5)


def read_bytes(pid):
    """Bytes the process has read through system calls, or None where the
    system does not say."""
    try:
        with open("/proc/%d/io" % pid) as f:
            for line in f:
                if line.startswith("rchar:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


if __name__ == "__main__":
    unittest.main()
