#!/usr/bin/env python3
"""Measures the Linux companion beside its peers (nginx, the same run) and prints one table.

Runs inside a network namespace of its own (bench/run sees to that), so port
47821 and the peers' port are private. Every load is bounded in requests and
time and goes to loopback only.
"""

import http.client
import os
import re
import selectors
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from helpers import PORT, port_open, wait_until  # noqa: E402
BINARY = os.path.join(ROOT, "build", "linux", "bin", "halvoren-companion")
EXE = os.path.join(ROOT, "build", "windows", "bin", "Halvoren-Companion.exe")
NGINX_PORT = 8080
# The tool's own origin: a loopback origin would be checked against the
# server on its port, which the companion's pages never need.
ORIGIN = "https://norv.halvoren.example"
GIB = 1 << 30
CLK_TCK = os.sysconf("SC_CLK_TCK")
PAGE_KB = os.sysconf("SC_PAGE_SIZE") // 1024
QUICK = os.environ.get("BENCH_QUICK") == "1"  # shorter runs while working on the bench itself
STREAMS = 1000
STREAM_SECONDS = 5 if QUICK else 30
WRK_SECONDS = 2 if QUICK else 5
IDLE_SECONDS = 10 if QUICK else 60

rows = []  # (measure, companion, peer, ratio, target, verdict)
notes = []


def row(measure, value, peer="", ratio="", target="", ok=None):
    verdict = "" if ok is None else ("meets" if ok else "SHORT")
    rows.append((measure, value, peer, ratio, target, verdict))


def mib(kb):
    return "%.1f MiB" % (kb / 1024)


def rss_text(pid):
    """Resident memory, with its private (anonymous) and file-backed (code, shared
    libraries) parts, and the proportional share that counts shared pages once."""
    pss = 0
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith("Pss:"):
                pss = int(line.split()[1])
    return "%s (anon %s, file %s; PSS %s)" % (mib(status_kb(pid, "VmRSS")), mib(status_kb(pid, "RssAnon")),
                                             mib(status_kb(pid, "RssFile")), mib(pss))


def status_kb(pid, field):
    """A memory figure of the process, in KiB. Stops the run when the figure
    cannot be read (the process has ended), rather than reporting 0."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except (FileNotFoundError, ProcessLookupError, TypeError):
        pass
    raise SystemExit("bench: cannot read %s of the companion (pid %s): it is not running" % (field, pid))


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime + stime of all threads


def context_switches(pid):
    """Voluntary and involuntary switches of all the process's threads."""
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
            for line in f:
                if "ctxt_switches" in line:
                    total += int(line.split()[1])
    return total


def listener_pid(port):
    """The process that holds the listening socket on `port` (the companion may
    have relaunched an installed copy of itself)."""
    inodes = set()
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            parts = line.split()
            if parts[1].endswith(":%04X" % port) and parts[3] == "0A":
                inodes.add(parts[9])
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            for fd in os.listdir("/proc/%s/fd" % pid):
                link = os.readlink("/proc/%s/fd/%s" % (pid, fd))
                if link.startswith("socket:[") and link[8:-1] in inodes:
                    return int(pid)
        except OSError:
            continue
    return None


class Workspace:
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="halvoren-bench-")
        os.chmod(self.root, 0o755)
        self.bin = self.path("bin")
        os.makedirs(self.bin)
        with open(os.path.join(self.bin, "xdg-open"), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(self.bin, "xdg-open"), 0o755)

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def env(self, config):
        env = dict(os.environ)
        env["PATH"] = self.bin + os.pathsep + env["PATH"]
        env["XDG_DATA_HOME"] = config
        return env


class Companion:
    """One companion run with its own per-user folder; output goes to /dev/null."""

    def __init__(self, ws, paths, name, extra_env=None):
        self.config = ws.path("config-" + name)
        os.makedirs(self.config, exist_ok=True)
        env = ws.env(self.config)
        env.update(extra_env or {})
        self.proc = subprocess.Popen([BINARY] + paths, cwd=ws.root, env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        if not wait_until(lambda: port_open(PORT), 20):
            self.stop()
            raise SystemExit("bench: the companion did not start listening")
        self.pid = listener_pid(PORT)

    def stop(self):
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        if not wait_until(lambda: not port_open(PORT) and self.proc.poll() is not None, 5):
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.proc.wait(5)
        wait_until(lambda: not port_open(PORT), 5)


class Nginx:
    def __init__(self, ws):
        self.prefix = ws.path("nginx")
        os.makedirs(os.path.join(self.prefix, "tmp"), exist_ok=True)
        conf = os.path.join(self.prefix, "nginx.conf")
        with open(conf, "w") as f:
            f.write("""
user root;
worker_processes 2;
pid %(p)s/nginx.pid;
error_log %(p)s/error.log;
events { worker_connections 4096; }
http {
  access_log %(p)s/access.log;
  client_body_temp_path %(p)s/tmp;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000000;
  types { application/json json; text/plain txt; }
  server { listen 127.0.0.1:%(port)d; root %(root)s; }
}
""" % {"p": self.prefix, "port": NGINX_PORT, "root": ws.root})
        self.proc = subprocess.Popen(["nginx", "-c", conf, "-p", self.prefix, "-g", "daemon off;"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if not wait_until(lambda: port_open(NGINX_PORT), 10):
            raise SystemExit("bench: nginx did not start: " + self.proc.stderr.read().decode())

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


def make_big_file(path):
    """1 GiB of log-like ASCII lines: text that a tail snapshot carries nearly 1:1."""
    line = b"2026/01/01 12:00:00 a line of log text for the benchmark, 0123456789 abcdefghijklmnopqrstuvwxyz\n"
    block = line * ((1 << 20) // len(line))
    block += b"x" * ((1 << 20) - len(block) - 1) + b"\n"
    with open(path, "wb") as f:
        for _ in range(1024):
            f.write(block)
    return block.count(b"\n") * 1024


def run_client(argv, timeout):
    """Runs a load client; returns its output, the seconds it took, and the
    share of a core it used meanwhile."""
    before = os.times()
    t0 = time.monotonic()
    out = subprocess.run(argv, capture_output=True, text=True, timeout=timeout).stdout
    seconds = time.monotonic() - t0
    after = os.times()
    used = after.children_user + after.children_system - before.children_user - before.children_system
    return out, seconds, used / seconds


def curl_speed(url):
    """Bytes per second, and the share of a core that curl used meanwhile."""
    out, _, client = run_client(["curl", "-s", "-o", "/dev/null", "-H", "Origin: " + ORIGIN,
                                 "-w", "%{http_code} %{size_download} %{speed_download}", url], 120)
    out = out.split()
    if out[0] != "200" or int(out[1]) != GIB:
        raise SystemExit("bench: %s answered %s with %s bytes" % (url, out[0], out[1]))
    return float(out[2]), client


def wrk_rps(url, connections, server_pid=None):
    """Requests per second, and the CPU (in cores) that wrk and the server used meanwhile."""
    threads = 2 if connections > 1 else 1
    cpu0 = cpu_seconds(server_pid) if server_pid else 0
    out, seconds, client = run_client(["wrk", "-t%d" % threads, "-c%d" % connections, "-d%ds" % WRK_SECONDS,
                                       "-H", "Origin: " + ORIGIN, url], WRK_SECONDS + 30)
    if "Non-2xx" in out or "Socket errors" in out:
        raise SystemExit("bench: wrk saw failures on %s:\n%s" % (url, out))
    server = (cpu_seconds(server_pid) - cpu0) / seconds if server_pid else None
    return float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)), client, server


def wrk_fresh_rps(url, connections):
    """Requests per second when every request comes on a connection of its
    own (the server closes after each answer, and wrk connects again)."""
    out = subprocess.run(["wrk", "-t2", "-c%d" % connections, "-d%ds" % WRK_SECONDS, "-H", "Origin: " + ORIGIN,
                          "-H", "Connection: close", url],
                         capture_output=True, text=True, timeout=WRK_SECONDS + 30).stdout
    if "Non-2xx" in out:
        raise SystemExit("bench: wrk saw failures on %s:\n%s" % (url, out))
    return float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))


# Loaded into a companion so that the system seems unable to name the owners
# of connections (no socket diagnostics): it then serves without the check.
# The companion with the owner lookup's kernel call taken out: its netlink
# socket is a socket pair, and every question is answered at once with a
# socket of the companion's own user (a listener when one is asked for). A lookup that fails would
# refuse the connection, so the price is measured against this stand-in.
NO_OWNER_CHECK_C = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
static __thread int fake = -1, peer = -1;
int socket(int domain, int type, int protocol) {
    static int (*real)(int, int, int);
    if (!real) real = (int (*)(int, int, int))dlsym(RTLD_NEXT, "socket");
    if (domain != AF_NETLINK) return real(domain, type, protocol);
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
    fake = pair[0];
    peer = pair[1];
    return fake;
}
ssize_t sendto(int fd, const void* buf, size_t len, int flags, const struct sockaddr* to, socklen_t tolen) {
    static ssize_t (*real)(int, const void*, size_t, int, const struct sockaddr*, socklen_t);
    if (!real) real = (ssize_t (*)(int, const void*, size_t, int, const struct sockaddr*, socklen_t))dlsym(RTLD_NEXT, "sendto");
    if (fd != fake) return real(fd, buf, len, flags, to, tolen);
    struct { struct nlmsghdr h; struct inet_diag_msg m; } a;
    memset(&a, 0, sizeof a);
    a.h.nlmsg_len = sizeof a;
    a.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    const struct { struct nlmsghdr h; struct inet_diag_req_v2 r; }* q = buf;
    a.h.nlmsg_seq = q->h.nlmsg_seq;
    a.m.idiag_state = q->r.id.idiag_dport == 0 ? 10 : 1;
    a.m.idiag_uid = geteuid();
    a.m.idiag_inode = 1;
    write(peer, &a, sizeof a);
    return (ssize_t)len;
}
"""


def get(port, target):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request("GET", target, headers={"Origin": ORIGIN})
        resp = conn.getresponse()
        return resp.status, resp.getheader("Content-Type", ""), resp.read()
    finally:
        conn.close()


def bench_transfer(ws, comp, nginx):
    with open(ws.path("big.txt"), "rb") as f:  # into the page cache for both servers
        while f.read(1 << 24):
            pass
    # Taken in turns, so that a slow spell of the machine falls on both.
    ours, theirs, client = [], [], []
    for _ in range(5):
        speed, cpu = curl_speed("http://127.0.0.1:%d/norv/file?index=0" % PORT)
        ours.append(speed)
        client.append(cpu)
        speed, cpu = curl_speed("http://127.0.0.1:%d/big.txt" % NGINX_PORT)
        theirs.append(speed)
        client.append(cpu)
    a, b = statistics.median(ours), statistics.median(theirs)
    row("1 GiB GET, loopback (median of 5)", "%.0f MB/s (curl %.0f%% of a core)" % (a / 1e6, statistics.median(client) * 100),
        "nginx %.0f MB/s" % (b / 1e6), "%.2f" % (a / b), ">= 1.0", a / b >= 1.0)


def bench_handshake(ws, comp, nginx):
    status, _, body = get(PORT, "/norv/handshake")
    assert status == 200
    with open(ws.path("handshake.json"), "wb") as f:
        f.write(body)
    for connections in (16, 1):
        ours, client, server = wrk_rps("http://127.0.0.1:%d/norv/handshake" % PORT, connections, comp.pid)
        theirs, _, _ = wrk_rps("http://127.0.0.1:%d/handshake.json" % NGINX_PORT, connections)
        row("handshake req/s (wrk, %d conn%s, keep-alive, %d s)" % (connections, "s" * (connections > 1), WRK_SECONDS),
            "%.0f (wrk %d thread%s %.0f%%, companion %.0f%% of a core)"
            % (ours, 2 if connections > 1 else 1, "s" * (connections > 1), client * 100, server * 100),
            "nginx %.0f (%d-byte file)" % (theirs, len(body)), "%.2f" % (ours / theirs), ">= 1.0",
            ours / theirs >= 1.0)
    notes.append("each handshake writes a log line (file and standard output, here /dev/null); "
                 "nginx writes its access log, with sendfile on and 2 worker processes.")


def open_tail(index, host="127.0.0.1"):
    s = socket.create_connection((host, PORT), timeout=10)
    s.sendall(("GET /norv/tail?index=%d HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nOrigin: %s\r\n\r\n"
               % (index, PORT, ORIGIN)).encode())
    return s


def bench_owner_check(ws):
    """The price of asking who owns each new connection: handshakes on fresh
    connections with the check, without it, and nginx's in the same run."""
    source, library = ws.path("no-owner-check.c"), ws.path("no-owner-check.so")
    with open(source, "w") as f:
        f.write(NO_OWNER_CHECK_C)
    built = subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", library, source, "-ldl"], capture_output=True)
    if built.returncode != 0:
        row("handshake req/s, fresh connections", "skipped (no C compiler)")
        return
    nginx = Nginx(ws)
    try:
        rates = {}
        for name, env in (("checked", {}), ("unchecked", {"LD_PRELOAD": library})):
            comp = Companion(ws, [ws.path("small.txt")], "owner-" + name, env)
            try:
                log = os.path.join(comp.config, "Halvoren", "companion.log")
                wait_until(lambda: os.path.exists(log), 5)
                # The stand-in's answers fail the start's test of the lookups.
                wait_until(lambda: "now serving" in open(log).read(), 5)
                with open(log) as f:
                    unchecked = "the test of connection owners failed at start" in f.read()
                if unchecked != (name == "unchecked"):
                    raise SystemExit("bench: the %s companion did not run as such" % name)
                rates[name] = wrk_fresh_rps("http://127.0.0.1:%d/norv/handshake" % PORT, 16)
            finally:
                comp.stop()
        theirs = wrk_fresh_rps("http://127.0.0.1:%d/handshake.json" % NGINX_PORT, 16)
    finally:
        nginx.stop()
    ours = rates["checked"]
    row("handshake req/s, fresh connections (wrk -t2, 16 conns, %d s)" % WRK_SECONDS, "%.0f" % ours,
        "nginx %.0f" % theirs, "%.2f" % (ours / theirs), ">= 1.0", ours >= theirs)
    row("  the same without the owner check", "%.0f" % rates["unchecked"], "", "%.2f" % (ours / rates["unchecked"]),
        "check's price, as a ratio")


def tail_available():
    s = open_tail(1)
    try:
        head = s.recv(4096)
        return b" 200 " in head.split(b"\r\n", 1)[0] and b"text/event-stream" in head
    except OSError:
        return False
    finally:
        s.close()


def bench_streams(comp):
    sel = selectors.DefaultSelector()
    got = {}
    socks = []
    for _ in range(STREAMS):
        s = open_tail(1)
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
        got[s] = b""
        socks.append(s)

    def drain(timeout):
        for key, _ in sel.select(timeout):
            try:
                data = key.fileobj.recv(65536)
            except BlockingIOError:
                continue
            if not data:
                sel.unregister(key.fileobj)
            got[key.fileobj] += data

    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and not all(b"event: snapshot" in v for v in got.values()):
        drain(0.1)
    ready = sum(b"event: snapshot" in v for v in got.values())
    if ready < STREAMS:
        notes.append("only %d of %d tail streams got their snapshot" % (ready, STREAMS))
    before = {s: len(v) for s, v in got.items()}
    cpu0, switches0, t0 = cpu_seconds(comp.pid), context_switches(comp.pid), time.monotonic()
    peak = 0
    while time.monotonic() - t0 < STREAM_SECONDS:
        drain(0.5)
        peak = max(peak, status_kb(comp.pid, "VmRSS"))
    seconds = time.monotonic() - t0
    cpu = (cpu_seconds(comp.pid) - cpu0) / seconds
    switches = (context_switches(comp.pid) - switches0) / seconds
    extra = sum(len(got[s]) - before[s] for s in socks)
    for s in socks:
        sel.unregister(s) if s in sel.get_map() else None
        s.close()
    row("%d open tail streams: peak RSS over %d s" % (STREAMS, STREAM_SECONDS), mib(peak), "", "",
        "<= 32 MiB", peak <= 32 * 1024)
    row("%d open tail streams: CPU over %d s" % (STREAMS, STREAM_SECONDS), "%.1f%% of a core" % (cpu * 100), "",
        "", "<= 2%", cpu <= 0.02)
    row("%d open tail streams: thread switches over %d s" % (STREAMS, STREAM_SECONDS), "%.0f/s" % switches, "", "",
        "<= 500/s", switches <= 500)
    if extra:
        notes.append("the unchanged files' streams sent %d bytes after their snapshots" % extra)


def bench_idle(comp):
    """Thread switches of a companion at rest: nothing connected, nothing followed."""
    time.sleep(1)
    switches0, t0 = context_switches(comp.pid), time.monotonic()
    time.sleep(IDLE_SECONDS)
    per_minute = (context_switches(comp.pid) - switches0) / (time.monotonic() - t0) * 60
    row("idle companion: thread switches over %d s" % IDLE_SECONDS, "%.1f/min" % per_minute, "", "", "<= 5/min",
        per_minute <= 5)


def bench_snapshot(ws, lines):
    comp = Companion(ws, [ws.path("big.txt"), ws.path("small.txt")], "snapshot")
    try:
        time.sleep(0.5)
        idle = status_kb(comp.pid, "VmRSS")
        if not tail_available():
            row("1 GiB tail snapshot: peak RSS above idle", "skipped", "", "", "<= 16 MiB")
            notes.append("no tail stream in this build: stream figures skipped")
            return False
        expected = len(b"event: snapshot\ndata: ") + 2 + GIB + lines + 2  # each line feed becomes \n
        conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=60)
        conn.request("GET", "/norv/tail?index=0", headers={"Origin": ORIGIN})
        resp = conn.getresponse()
        t0, n, peak, last = time.monotonic(), 0, 0, b""
        while n < expected:
            chunk = resp.read1(1 << 20)
            if not chunk:
                break
            n += len(chunk)
            last = (last + chunk)[-8:]
            peak = max(peak, status_kb(comp.pid, "VmRSS"))
        seconds = time.monotonic() - t0
        conn.close()
        hwm = status_kb(comp.pid, "VmHWM")
        if n != expected or not last.endswith(b'"\n\n'):
            notes.append("the 1 GiB snapshot arrived as %d bytes, not %d" % (n, expected))
        above = max(hwm, peak) - idle
        row("1 GiB tail snapshot: peak RSS above idle", mib(above), "", "", "<= 16 MiB", above <= 16 * 1024)
        row("1 GiB tail snapshot: time to read", "%.1f s (%.0f MB/s)" % (seconds, n / seconds / 1e6))
        return True
    finally:
        comp.stop()


def read_until(pipe, marker, timeout):
    """What `pipe` gave until `marker` appeared, the pipe ended or `timeout` passed."""
    out, deadline = b"", time.monotonic() + timeout
    sel = selectors.DefaultSelector()
    sel.register(pipe, selectors.EVENT_READ)
    try:
        while marker not in out and time.monotonic() < deadline:
            if sel.select(max(0.0, deadline - time.monotonic())):
                data = os.read(pipe.fileno(), 65536)
                if not data:
                    break
                out += data
    finally:
        sel.close()
    return out


def exec_to_line(argv, env, cwd):
    """Seconds from exec to a "listening" line on the standard output, or None."""
    t0 = time.perf_counter()
    p = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, start_new_session=True)
    out = read_until(p.stdout, b"listening on", 10)
    t1 = time.perf_counter()
    try:
        os.killpg(p.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    p.wait(10)
    p.stdout.close()
    wait_until(lambda: not port_open(PORT), 5)
    return t1 - t0 if b"listening on" in out else None


def bench_startup(ws):
    """Exec to the "listening" line, with nothing else running, beside a program
    that prints such a line at once; then a hand-off copy's whole run."""
    config = ws.path("config-startup")
    env = ws.env(config)
    exe = BINARY
    if exec_to_line([exe], env, ws.root) is None:
        row("exec to the listening line", "no listening line", "", "", "<= 20 ms", False)
        return
    installed = [os.path.join(config, "Halvoren", n) for n in ("halvoren-companion", "Halvoren-Companion.exe")]
    installed = [p for p in installed if os.access(p, os.X_OK)]
    if installed:
        exe = installed[0]  # the user's later starts run the installed copy
        notes.append("the first start installed a copy; the start-up figure is for the installed copy")
    ours, floor = [], []
    for _ in range(11):
        ours.append(exec_to_line([exe], env, ws.root))
        floor.append(exec_to_line(["/bin/echo", "listening on"], env, ws.root))
    if None in ours:
        row("exec to the listening line", "no listening line", "", "", "<= 20 ms", False)
        return
    a, b = statistics.median(ours) * 1000, statistics.median(floor) * 1000
    row("exec to the listening line (median of 11)", "%.1f ms" % a, "/bin/echo %.1f ms" % b, "+%.1f ms" % (a - b),
        "<= 20 ms", a <= 20)

    comp = Companion(ws, [ws.path("small.txt")], "handoff")
    try:
        runs = []
        for i in range(10):
            target = ws.path("handoff-%d.txt" % i)
            with open(target, "w") as f:
                f.write("hand-off %d\n" % i)
            t0 = time.perf_counter()
            p = subprocess.run([BINARY, target], cwd=ws.root, env=ws.env(comp.config), stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=20)
            runs.append(time.perf_counter() - t0)
        _, _, body = get(PORT, "/norv/handshake")
        if body.count(b'"index"') != 11:
            row("hand-off copy, whole run", "skipped", "", "", "")
            notes.append("no hand-off in this build (the second copies did not add their files)")
        else:
            row("hand-off copy, whole run (median of 10)", "%.1f ms" % (statistics.median(runs) * 1000))
    finally:
        comp.stop()


def bench_tray(ws):
    """The same start-up and idle figures with the desktop parts at work: a
    private session bus with the stand-in desktop of tests/desktop (tray
    host, notifications, file-chooser portal), so the tray is registered,
    the welcome notification sent and the portal asked."""
    if not shutil.which("dbus-daemon"):
        row("with the tray", "skipped (no dbus-daemon)")
        return
    socket_path = ws.path("bus")
    with open(ws.path("bus.conf"), "w") as f:
        f.write('<busconfig><type>session</type><listen>unix:path=%s</listen><auth>EXTERNAL</auth>'
                '<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>'
                '<allow own="*"/></policy></busconfig>'
                % socket_path)
    procs = [subprocess.Popen(["dbus-daemon", "--nofork", "--config-file=" + ws.path("bus.conf")],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)]
    try:
        wait_until(lambda: os.path.exists(socket_path), 10)
        address = "unix:path=" + socket_path
        config = ws.path("config-tray")
        env = ws.env(config)
        env["DBUS_SESSION_BUS_ADDRESS"] = address
        services = os.path.join(ROOT, "tests", "desktop", "desktop_services.py")
        procs.append(subprocess.Popen(["/usr/bin/python3", services, "watcher", "notifications", "portal"], env=env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True))

        def items():
            out = subprocess.run(["dbus-send", "--bus=" + address, "--print-reply", "--dest=org.halvoren.TestDesktop",
                                  "/TestDesktop", "org.halvoren.TestDesktop.Items"], capture_output=True, text=True)
            return out.returncode == 0 and out.stdout

        if not wait_until(items, 10):
            row("with the tray", "skipped (the stand-in desktop did not start)")
            return
        exec_to_line([BINARY], env, ws.root)  # installs the copy the later starts run
        exe = os.path.join(config, "Halvoren", "halvoren-companion")
        times = [exec_to_line([exe], env, ws.root) for _ in range(11)]
        if None in times:
            row("with the tray: exec to the listening line", "no listening line", "", "", "<= 20 ms", False)
            return
        a = statistics.median(times) * 1000
        row("with the tray: exec to the listening line (median of 11)", "%.1f ms" % a, "", "", "<= 20 ms", a <= 20)

        before = items().count("org.kde.StatusNotifierItem")
        t0 = time.perf_counter()
        comp = subprocess.Popen([exe], cwd=ws.root, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)
        procs.append(comp)
        registered = wait_until(lambda: items().count("org.kde.StatusNotifierItem") > before, 10, interval=0.002)
        t1 = time.perf_counter()
        row("with the tray: exec to the item registered with the tray host", "%.0f ms" % ((t1 - t0) * 1000)
            if registered else "not registered", "", "", "", None if registered else False)
        wait_until(lambda: port_open(PORT), 10)
        time.sleep(1)
        idle = status_kb(comp.pid, "VmRSS")
        row("with the tray: idle RSS after start-up", rss_text(comp.pid), "", "", "<= 3 MiB", idle <= 3 * 1024)
    finally:
        for p in reversed(procs):
            try:
                os.killpg(p.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            p.wait(10)
        wait_until(lambda: not port_open(PORT), 5)


def bench_exe():
    if not os.path.exists(EXE):
        row("Windows executable", "not built")
        return
    size = os.path.getsize(EXE)
    dump = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", EXE], capture_output=True, text=True).stdout
    dlls = sorted(set(re.findall(r"DLL Name: (\S+)", dump)), key=str.lower)
    system = {"kernel32.dll", "user32.dll", "shell32.dll", "comdlg32.dll", "advapi32.dll", "gdi32.dll",
              "ws2_32.dll", "mswsock.dll", "msvcrt.dll", "ole32.dll", "comctl32.dll", "shlwapi.dll", "bcrypt.dll",
              "ucrtbase.dll", "ntdll.dll", "iphlpapi.dll", "crypt32.dll", "secur32.dll", "userenv.dll"}
    foreign = [d for d in dlls if d.lower() not in system and not d.lower().startswith("api-ms-win-")]
    row("Windows executable size", "%.2f MiB" % (size / (1 << 20)), "", "", "<= 4 MiB", size <= 4 << 20)
    row("Windows executable imports", " ".join(dlls), "", "", "system DLLs only", not foreign)


def main():
    if not os.path.exists(BINARY):
        raise SystemExit("bench: build the Linux binary first (make linux)")
    ws = Workspace()
    try:
        lines = make_big_file(ws.path("big.txt"))
        with open(ws.path("small.txt"), "w") as f:
            f.write("an unchanged file that many streams follow\n")
        bench_startup(ws)
        bench_tray(ws)
        comp = Companion(ws, [ws.path("big.txt"), ws.path("small.txt")], "main")
        nginx = Nginx(ws)
        try:
            time.sleep(1)
            idle = status_kb(comp.pid, "VmRSS")
            row("idle RSS after start-up", rss_text(comp.pid), "", "", "<= 3 MiB", idle <= 3 * 1024)
            bench_idle(comp)
            bench_transfer(ws, comp, nginx)
            bench_handshake(ws, comp, nginx)
            time.sleep(1)
            after = status_kb(comp.pid, "VmRSS")
            row("idle RSS after the load", rss_text(comp.pid), "", "", "<= 3 MiB", after <= 3 * 1024)
            if tail_available():
                bench_streams(comp)
            else:
                row("%d open tail streams" % STREAMS, "skipped")
        finally:
            nginx.stop()
            comp.stop()
        bench_owner_check(ws)
        bench_snapshot(ws, lines)
        bench_exe()
    finally:
        shutil.rmtree(ws.root, ignore_errors=True)
    load = os.getloadavg()[0]
    notes.append("load average at the end: %.1f on %d cores; peers ran beside the companion in the same run"
                 % (load, os.cpu_count()))
    print_table()


def print_table():
    head = ("measure", "companion", "peer (same run)", "ratio", "target", "")
    widths = [max(len(r[i]) for r in rows + [head]) for i in range(len(head))]
    fmt = "  ".join("%%-%ds" % w for w in widths)
    print(fmt % head)
    print(fmt % tuple("-" * w for w in widths))
    for r in rows:
        print(fmt % r)
    for n in notes:
        print("note: " + n)


if __name__ == "__main__":
    main()
