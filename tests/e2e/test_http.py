"""The loopback API of a running companion, driven with a real HTTP client."""

import json
import os
import re
import socket
import time
import unittest

from harness import (ALLOWED, CompanionTest, dismiss_box, is_windows, native, port_open, raw_exchange,
                     request, wait_log, wait_until, PORT)

TOOL = "https://norv.halvoren.example"
SITE = "https://halvoren.example"
WWW = "https://www.halvoren.example"
IMF = "%a, %d %b %Y %H:%M:%S GMT"


def http_date(seconds):
    return time.strftime(IMF, time.gmtime(seconds))


class ServedFiles(CompanionTest):
    """One companion serving four files, with one request per case."""

    shared = True

    @classmethod
    def setUpShared(cls):
        cls.data = bytes(range(256)) * 40 + b"tail end"
        cls.a = cls.ws.write("docs/My Report (final).PDF", cls.data)
        cls.b = cls.ws.write("docs/R&D Grüße.txt", "grüße <&>\n")
        cls.gone = cls.ws.write("docs/gone.txt", "soon gone")
        cls.grows = cls.ws.write("docs/grows.txt", "12345")
        os.utime(cls.a, (1700000000, 1700000000))
        cls.program = cls.start_shared(native(cls.a), native(cls.b), native(cls.gone), native(cls.grows))
        wait_log(cls.ws, r"^now serving .*grows")

    def get(self, target, headers=None, method="GET", origin=ALLOWED):
        h = {"Origin": origin} if origin is not None else {}
        h.update(headers or {})
        return request(method, target, h)

    def test_startup_log_and_first_page(self):
        msgs = self.ws.log_messages()
        self.assertIn("listening on http://127.0.0.1:47821 (loopback only - not reachable off this machine)", msgs)
        self.assertIn('now serving "My Report (final).PDF" (application/pdf, %d bytes)' % len(self.data), msgs)
        self.assertIn('now serving "R&D Grüße.txt" (text/plain, 12 bytes)', msgs)
        self.assertEqual([m for m in msgs if m.startswith("now serving")][2:4],
                         ['now serving "gone.txt" (text/plain, 9 bytes)', 'now serving "grows.txt" (text/plain, 5 bytes)'])
        # Pages open through separate processes, so their order is not fixed.
        first = WWW + "/Utility/NORV/PDF-Viewer.html?open=My+Report+%28final%29.PDF"
        opened = wait_until(lambda: first in self.ws.opened() and self.ws.opened(), 10)
        self.assertEqual(opened.count(first), 1, opened)

    def test_handshake_json_byte_for_byte(self):
        status, headers, body = self.get("/norv/handshake")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "application/json")
        want = ('{"status":"ok","companion":"norv-companion","version":"0.3.0-experimental","files":['
                '{"index":0,"fileName":"My Report (final).PDF","fileSize":%d,"contentType":"application/pdf"},'
                '{"index":1,"fileName":"R\\u0026D Grüße.txt","fileSize":12,"contentType":"text/plain"},'
                '{"index":2,"fileName":"gone.txt","fileSize":9,"contentType":"text/plain"},'
                '{"index":3,"fileName":"grows.txt","fileSize":5,"contentType":"text/plain"}]}\n'
                % len(self.data))
        self.assertEqual(body.decode(), want)
        self.wait_log(r'^handshake from Origin "https://norv\.halvoren\.example" \(4 file\(s\) available\)$')

    def test_origin_policy(self):
        cases = [
            ("tool origin", TOOL, True), ("site", SITE, True), ("www", WWW, True),
            # Nothing listens on 5173: where the system names owners (not
            # under Wine), no server of this user's vouches for that page.
            ("localhost, no server", "http://localhost:5173", is_windows()),
            ("127.0.0.1, no server", "http://127.0.0.1:5173", is_windows()),
            ("localhost, this companion", "http://localhost:47821", True),
            ("127.0.0.1, this companion", "http://127.0.0.1:47821", True),
            ("localhost colon only", "http://localhost:", True),
            ("127.0.0.1 any text", "http://127.0.0.1:abc", True),
            ("no origin", None, False), ("null", "null", False), ("trailing slash", WWW + "/", False),
            ("other case", "https://WWW.halvoren.example", False), ("https loopback", "https://localhost:5173", False),
            ("no port", "http://localhost", False), ("ipv6 loopback", "http://[::1]:5173", False),
            ("other site", "https://evil.example", False),
        ]
        for name, origin, allowed in cases:
            with self.subTest(name):
                status, headers, body = self.get("/norv/handshake", origin=origin)
                self.assertEqual(headers["access-control-allow-methods"], "GET, OPTIONS")
                if allowed:
                    self.assertEqual(status, 200)
                    self.assertEqual(headers["access-control-allow-origin"], origin)
                    self.assertEqual(headers["access-control-allow-private-network"], "true")
                    self.assertEqual(headers["vary"], "Origin")
                else:
                    self.assertEqual((status, body), (403, b"origin not allowed\n"))
                    self.assertNotIn("access-control-allow-origin", headers)
                    self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")
                    self.assertEqual(headers["x-content-type-options"], "nosniff")
                for h in headers:
                    self.assertNotIn(h, ("access-control-allow-headers", "access-control-allow-credentials",
                                         "access-control-expose-headers", "access-control-max-age"))
        self.assertIn('REJECTED GET /norv/handshake from disallowed origin ""', self.ws.log_messages())

    def test_preflights(self):
        for path in ("/norv/handshake", "/norv/file", "/norv/tail", "/norv/shutdown"):
            for origin in (ALLOWED, "https://evil.example", None):
                with self.subTest(path=path, origin=origin):
                    status, headers, body = self.get(path, method="OPTIONS", origin=origin)
                    self.assertEqual((status, body), (204, b""))
                    acl = sorted(h for h in headers if h.startswith("access-control"))
                    want = ["access-control-allow-methods"]
                    if origin == ALLOWED:
                        want = ["access-control-allow-methods", "access-control-allow-origin",
                                "access-control-allow-private-network"]
                    self.assertEqual(acl, want)
        self.assertTrue(self.program.proc.poll() is None, "a preflight must not shut down")

    def test_routing(self):
        cases = [
            ("trailing slash", "/norv/handshake/", 404, b"404 page not found\n", None),
            ("unknown", "/norv/nothing", 404, b"404 page not found\n", None),
            ("root", "/", 404, b"404 page not found\n", None),
            ("doubled slash", "/norv//handshake?x=1", 301, None, "/norv/handshake?x=1"),
            ("dot dot", "/norv/x/../file", 301, None, "/norv/file"),
        ]
        for name, target, status, body, location in cases:
            with self.subTest(name):
                s, h, b = self.get(target)
                self.assertEqual(s, status)
                if body is not None:
                    self.assertEqual(b, body)
                if location is not None:
                    self.assertEqual(h["location"], location)
        # The query is not part of the match, and any method reaches the route.
        self.assertEqual(self.get("/norv/handshake?index=9")[0], 200)
        self.assertEqual(self.get("/norv/handshake", method="POST")[0], 200)
        self.assertEqual(self.get("/norv/%68andshake")[0], 200)

    def test_file_index(self):
        cases = [
            ("no index", "/norv/file", 200, self.data),
            ("empty index", "/norv/file?index=", 200, self.data),
            ("second", "/norv/file?index=1", 200, "grüße <&>\n".encode()),
            ("leading zeros", "/norv/file?index=001", 200, "grüße <&>\n".encode()),
            ("plus sign", "/norv/file?index=%2B1", 200, "grüße <&>\n".encode()),
            ("equal to count", "/norv/file?index=99", 400, b"index out of range\n"),
            ("negative", "/norv/file?index=-1", 400, b"index out of range\n"),
            ("fraction", "/norv/file?index=1.0", 400, b"index out of range\n"),
            ("huge", "/norv/file?index=99999999999999999999", 400, b"index out of range\n"),
            ("semicolon pair dropped", "/norv/file?index=1;x", 200, self.data),
        ]
        for name, target, status, body in cases:
            with self.subTest(name):
                s, h, b = self.get(target)
                self.assertEqual((s, b), (status, body))
        s, h, _ = self.get("/norv/file?index=0")
        self.assertEqual(h["content-type"], "application/pdf")
        self.assertEqual(h["content-disposition"], 'inline; filename="My Report (final).PDF"')
        self.assertEqual(h["accept-ranges"], "bytes")
        self.assertEqual(h["last-modified"], "Tue, 14 Nov 2023 22:13:20 GMT")
        self.assertEqual(h["content-length"], str(len(self.data)))
        self.assertNotIn("etag", h)
        _, h, _ = self.get("/norv/file?index=1")
        self.assertEqual(h["content-disposition"].encode("latin-1").decode(), 'inline; filename="R&D Grüße.txt"')
        self.wait_log(r'^serving file\[0\] "My Report \(final\)\.PDF" \(%d bytes\) to Origin "%s"$'
                      % (len(self.data), ALLOWED))

    def test_head(self):
        s, h, b = self.get("/norv/file", method="HEAD")
        self.assertEqual((s, b), (200, b""))
        self.assertEqual(h["content-length"], str(len(self.data)))

    def test_ranges(self):
        size = len(self.data)
        cases = [
            ("first bytes", "bytes=0-9", 206, self.data[:10], "bytes 0-9/%d" % size),
            ("open end", "bytes=%d-" % (size - 3), 206, self.data[-3:], "bytes %d-%d/%d" % (size - 3, size - 1, size)),
            ("suffix", "bytes=-4", 206, self.data[-4:], "bytes %d-%d/%d" % (size - 4, size - 1, size)),
            ("end clipped", "bytes=10-99999999", 206, self.data[10:], "bytes 10-%d/%d" % (size - 1, size)),
            ("not bytes", "items=0-1", 416, b"invalid range\n", None),
            ("reversed", "bytes=5-1", 416, b"invalid range\n", None),
            ("past the end", "bytes=%d-" % size, 416, b"invalid range: failed to overlap\n", "bytes */%d" % size),
            ("sum exceeds size", "bytes=0-,0-", 200, self.data, None),
        ]
        for name, value, status, body, content_range in cases:
            with self.subTest(name):
                s, h, b = self.get("/norv/file", {"Range": value})
                self.assertEqual((s, b), (status, body))
                if content_range:
                    self.assertEqual(h["content-range"], content_range)

    def test_head_of_a_stream_has_no_body(self):
        with socket.create_connection(("127.0.0.1", PORT)) as c:
            c.sendall(b"HEAD /norv/tail?index=3 HTTP/1.1\r\nHost: 127.0.0.1:47821\r\nOrigin: " +
                      ALLOWED.encode() + b"\r\n\r\n")
            c.settimeout(1.5)
            got = b""
            try:
                while True:
                    b = c.recv(4096)
                    if not b:
                        break
                    got += b
            except socket.timeout:
                pass
        head, _, body = got.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 200 "), got)
        self.assertIn(b"Content-Type: text/event-stream", head)
        self.assertEqual(body, b"")

    def test_multipart_ranges(self):
        s, h, b = self.get("/norv/file", {"Range": "bytes=0-1,10-12"})
        self.assertEqual(s, 206)
        m = re.fullmatch(r"multipart/byteranges; boundary=(\S+)", h["content-type"])
        self.assertTrue(m, h["content-type"])
        boundary = m.group(1).encode()
        size = len(self.data)
        want = (b"--" + boundary + b"\r\nContent-Range: bytes 0-1/%d\r\nContent-Type: application/pdf\r\n\r\n" % size
                + self.data[0:2] + b"\r\n--" + boundary +
                b"\r\nContent-Range: bytes 10-12/%d\r\nContent-Type: application/pdf\r\n\r\n" % size
                + self.data[10:13] + b"\r\n--" + boundary + b"--\r\n")
        self.assertEqual(b, want)
        self.assertEqual(h["content-length"], str(len(want)))

    def test_conditional_requests(self):
        mtime = 1700000000
        cases = [
            ("if-none-match star", {"If-None-Match": "*"}, "GET", 304),
            ("if-none-match star post", {"If-None-Match": "*"}, "POST", 412),
            ("if-none-match tag list", {"If-None-Match": '"abc", W/"x"', "If-Modified-Since": http_date(mtime)},
             "GET", 200),
            ("if-modified-since same", {"If-Modified-Since": http_date(mtime)}, "GET", 304),
            ("if-modified-since later", {"If-Modified-Since": http_date(mtime + 5)}, "HEAD", 304),
            ("if-modified-since earlier", {"If-Modified-Since": http_date(mtime - 1)}, "GET", 200),
            ("if-modified-since post", {"If-Modified-Since": http_date(mtime)}, "POST", 200),
            ("if-match star", {"If-Match": "*"}, "GET", 200),
            ("if-match tag", {"If-Match": '"abc"'}, "GET", 412),
            ("if-unmodified-since earlier", {"If-Unmodified-Since": http_date(mtime - 1)}, "GET", 412),
            ("if-unmodified-since same", {"If-Unmodified-Since": http_date(mtime)}, "GET", 200),
            ("if-match wins over date", {"If-Match": "*", "If-Unmodified-Since": http_date(mtime - 1)}, "GET", 200),
            ("bad date ignored", {"If-Modified-Since": "yesterday"}, "GET", 200),
        ]
        for name, headers, method, status in cases:
            with self.subTest(name):
                s, h, b = self.get("/norv/file", headers, method=method)
                self.assertEqual(s, status)
                if status == 304:
                    self.assertEqual(b, b"")
                    self.assertNotIn("content-type", h)
                    self.assertNotIn("content-length", h)
                    self.assertEqual(h["last-modified"], http_date(mtime))
                if status == 412:
                    self.assertEqual(b, b"")

    def test_if_range(self):
        mtime = 1700000000
        for name, value, status in [("same date", http_date(mtime), 206), ("other date", http_date(mtime - 1), 200),
                                    ("entity tag", '"abc"', 200)]:
            with self.subTest(name):
                s, _, b = self.get("/norv/file", {"Range": "bytes=0-3", "If-Range": value})
                self.assertEqual(s, status)
                self.assertEqual(b, self.data[:4] if status == 206 else self.data)

    def test_file_gone_after_adding(self):
        os.remove(self.gone)
        s, h, b = self.get("/norv/file?index=2")
        self.assertEqual((s, b), (404, b"404 page not found\n"))
        self.assertEqual(h["content-disposition"], 'inline; filename="gone.txt"')
        self.assertEqual(h["access-control-allow-origin"], ALLOWED)
        self.assertEqual(h["content-type"], "text/plain; charset=utf-8")

    def test_file_grown_after_adding(self):
        with open(self.grows, "ab") as f:
            f.write(b"678")
        s, _, b = self.get("/norv/file?index=3")
        self.assertEqual(b, b"12345678")
        _, _, hs = self.get("/norv/handshake")
        self.assertEqual(json.loads(hs)["files"][3]["fileSize"], 5)

    def test_open_route(self):
        c = self.ws.write("more/notes.txt", "n")
        target = "/norv/open?path=" + urlquote(native(c))
        cases = [
            ("origin header", {"Origin": ALLOWED}, 403, b"not available to browser requests\n"),
            ("null origin", {"Origin": "null"}, 403, b"not available to browser requests\n"),
            ("fetch metadata", {"Sec-Fetch-Site": "cross-site"}, 403, b"not available to browser requests\n"),
            ("fetch mode", {"Sec-Fetch-Mode": "no-cors"}, 403, b"not available to browser requests\n"),
            ("other host", {"Host": "evil.example:47821"}, 403, b"not available to browser requests\n"),
        ]
        for name, headers, status, body in cases:
            with self.subTest(name):
                s, h, b = request("GET", target, headers)
                self.assertEqual((s, b), (status, body))
                self.assertNotIn("access-control-allow-origin", h)
        self.assertEqual(request("GET", "/norv/open")[:3:2], (400, b"missing path\n"))
        self.assertEqual(request("GET", "/norv/open?path=")[:3:2], (400, b"missing path\n"))
        folder = native(self.ws.path("more"))
        s, _, b = request("GET", "/norv/open?path=" + urlquote(folder))
        self.assertEqual((s, b.decode()), (400, '"%s" is a directory, NORV only serves individual files\n'
                                           % folder.replace("\\", "\\\\")))
        s, _, b = request("GET", target)
        self.assertEqual((s, b), (200, b""))
        s, _, b = request("GET", target, {"Host": "localhost:47821"})
        self.assertEqual(s, 200)
        notes = WWW + "/Utility/NORV/Index.html?open=notes.txt"
        pages = wait_until(lambda: self.ws.opened().count(notes) >= 2 and self.ws.opened(), 10)
        self.assertEqual(pages.count(notes), 2, pages)
        _, _, hs = self.get("/norv/handshake")
        self.assertEqual([f["fileName"] for f in json.loads(hs)["files"]][4:], ["notes.txt", "notes.txt"])

    def test_kept_alive_connections_answer_every_request(self):
        # Connections that stay open after their first answer are spread
        # over the server's threads; requests sent ahead (pipelined) with the
        # first go along and are answered in order.
        _, _, want = self.get("/norv/handshake")
        hs = ("GET /norv/handshake HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: %s\r\n\r\n" % ALLOWED).encode()
        other = ("GET /norv/file?index=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: %s\r\n\r\n" % ALLOWED).encode()
        second = "grüße <&>\n".encode()

        def answer(reader):
            status = reader.readline()
            length = None
            while True:
                line = reader.readline()
                self.assertTrue(line, "the connection closed before the answer's head ended")
                if line == b"\r\n":
                    break
                name, _, value = line.decode("latin-1").partition(":")
                if name.lower() == "content-length":
                    length = int(value)
            self.assertIsNotNone(length, status)
            return status, reader.read(length)

        conns = [socket.create_connection(("127.0.0.1", PORT), timeout=10) for _ in range(4)]
        readers = [c.makefile("rb") for c in conns]
        try:
            for turn in range(3):
                for i, c in enumerate(conns):
                    sent = [hs, other, hs] if turn == 0 and i % 2 else [other if (turn + i) % 2 else hs]
                    c.sendall(b"".join(sent))
                    for r in sent:
                        status, body = answer(readers[i])
                        self.assertEqual(status, b"HTTP/1.1 200 OK\r\n", (turn, i))
                        self.assertEqual(body, want if r is hs else second, (turn, i))
        finally:
            for r in readers:
                r.close()
            for c in conns:
                c.close()

    def test_idle_connection_does_not_block_others(self):
        with socket.create_connection(("127.0.0.1", PORT)) as slow:
            slow.sendall(b"GET /norv/handshake HTTP/1.1\r\nHost: x")
            self.assertEqual(self.get("/norv/handshake")[0], 200)


def urlquote(s):
    out = []
    for b in s.encode():
        c = chr(b)
        if c.isalnum() and b < 128 or c in "-_.~":
            out.append(c)
        elif c == " ":
            out.append("+")
        else:
            out.append("%%%02X" % b)
    return "".join(out)


class Lifecycle(CompanionTest):
    def test_no_files(self):
        p = self.start()
        s, _, b = request("GET", "/norv/handshake", {"Origin": ALLOWED})
        self.assertEqual(json.loads(b)["files"], None)
        self.assertEqual(request("GET", "/norv/file", {"Origin": ALLOWED})[:3:2], (400, b"index out of range\n"))
        self.assertEqual(self.ws.opened(), [])
        self.quit_companion(p)

    def test_first_path_missing_second_valid(self):
        good = self.ws.write("data.json", "{}")
        missing = native(self.ws.path("nothing here.pdf"))
        p = self.start(missing, native(good))
        self.wait_log(r'^now serving "data\.json" \(application/json, 2 bytes\)$')
        msgs = self.ws.log_messages()
        # The path is named once, quoted.
        self.assertTrue(any(m.startswith('could not open "%s": cannot read: stat: ' % missing.replace("\\", "\\\\"))
                            for m in msgs), msgs)
        pages = wait_until(self.ws.opened, 10)
        self.assertEqual(pages, [WWW + "/Utility/NORV/PDF-Viewer.html?open=nothing+here.pdf"])
        self.quit_companion(p)

    def test_open_path_with_a_nul_byte(self):
        good = native(self.ws.write("report.txt", "abcdefg"))
        self.start()
        status, headers, body = request("GET", "/norv/open?path=" + urlquote(good) + "%00.pdf")
        self.assertEqual((status, body), (400, b"path contains a NUL byte\n"))
        self.assertEqual((headers["content-type"], headers["x-content-type-options"]),
                         ("text/plain; charset=utf-8", "nosniff"))
        # The same path without the NUL is taken, and only that one is added
        # and opened.
        self.assertEqual(request("GET", "/norv/open?path=" + urlquote(good))[:3:2], (200, b""))
        self.wait_log(r'^now serving "report.txt" \(text/plain, 7 bytes\)$')
        page = WWW + "/Utility/NORV/Index.html?open=report.txt"
        self.assertTrue(wait_until(lambda: page in self.ws.opened(), 10), self.ws.opened())
        _, _, hs = request("GET", "/norv/handshake", {"Origin": ALLOWED})
        self.assertEqual([f["fileName"] for f in json.loads(hs)["files"]], ["report.txt"])
        self.assertEqual(self.ws.opened(), [page])
        self.assertEqual([m for m in self.ws.log_messages() if m.startswith(("now serving", "could not open"))],
                         ['now serving "report.txt" (text/plain, 7 bytes)'])

    def test_shutdown_route(self):
        self.start(native(self.ws.write("a.txt", "a")))
        s, h, b = request("POST", "/norv/shutdown", {"Origin": ALLOWED})
        self.assertEqual((s, b), (204, b""))
        self.assertEqual(self.programs[0].wait(10), 0)
        self.assertIn('shutdown requested by Origin "%s"' % ALLOWED, self.ws.log_messages())
        self.assertFalse(port_open())

    def test_two_shutdowns_at_once(self):
        p = self.start()
        conns = [socket.create_connection(("127.0.0.1", PORT)) for _ in range(2)]
        handshake = b"GET /norv/handshake HTTP/1.1\r\nHost: 127.0.0.1:47821\r\nOrigin: " + ALLOWED.encode() + b"\r\n\r\n"
        req = b"GET /norv/shutdown HTTP/1.1\r\nHost: 127.0.0.1:47821\r\nOrigin: " + ALLOWED.encode() + b"\r\n\r\n"
        for c in conns:
            c.settimeout(5)
            # Taken by the server and kept alive (a connection still in the
            # system's queue when serving ends is refused, as it should be).
            c.sendall(handshake)
            self.assertTrue(c.recv(65536).startswith(b"HTTP/1.1 200 "))
        # Both requests begin, then both end at the same moment.
        for c in conns:
            c.sendall(req[:-1])
        time.sleep(0.3)
        for c in conns:
            c.sendall(req[-1:])
        replies = []
        for c in conns:
            try:
                replies.append(c.recv(4096))
            except ConnectionResetError:
                replies.append(b"")
            c.close()
        # Both requests had begun when the first shutdown began: both are
        # answered, and the run ends once.
        for r in replies:
            self.assertTrue(r.startswith(b"HTTP/1.1 204 "), replies)
        self.assertEqual(p.wait(10), 0)
        self.assertGreaterEqual(self.ws.log_messages().count('shutdown requested by Origin "%s"' % ALLOWED), 1)

    def test_port_taken(self):
        blocker = socket.socket()
        # Earlier tests leave connections in TIME_WAIT; a listener still excludes others.
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        blocker.bind(("127.0.0.1", PORT))
        blocker.listen()
        try:
            f = self.ws.write("a.txt", "a")
            p = self.start(native(f), wait_listening=False, wait_free=False)
            if is_windows():
                self.assertTrue(dismiss_box("Halvoren Companion"), "no error box")
            self.assertEqual(p.wait(20), 0)
            msgs = self.ws.log_messages()
            self.assertTrue(any(m.startswith("could not bind 127.0.0.1:47821: ") for m in msgs), msgs)
            # The system's own words, in UTF-8 on both builds.
            self.assertFalse([m for m in msgs if "Unknown error" in m], msgs)
            self.assertFalse(any(m.startswith("now serving") for m in msgs), msgs)
            if not is_windows():
                self.assertIn("port 47821 is already in use", p.output())
            self.assertEqual(self.ws.opened(), [])
        finally:
            blocker.close()


if __name__ == "__main__":
    unittest.main()
