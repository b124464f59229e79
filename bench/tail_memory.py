"""Memory of the companion while it tails a large file: a 1 GiB snapshot and
then a ~100 MB append, read by a client that keeps nothing. Prints the
companion's VmRSS and VmHWM (from /proc) next to the sizes it streamed.

Run: python3 bench/tail_memory.py [size-in-MiB] for the Linux binary, or
with HALVOREN_TARGET=windows for the .exe under Wine (whose figures include
Wine's own share of the process). It runs itself inside a network namespace
of its own.
"""

import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "tests", "e2e"), os.path.join(ROOT, "tests", "support")]

if os.environ.get("HALVOREN_IN_NETNS") != "1":
    target = os.environ.get("HALVOREN_TARGET", "linux")
    env = dict(os.environ, HALVOREN_IN_NETNS="1", HALVOREN_TARGET=target)
    # Under Wine the sockets belong to the wineserver, so it starts inside
    # the namespace too.
    wine = [os.path.join(ROOT, "scripts", "with-wine")] if target == "windows" else []
    sys.exit(subprocess.call([os.path.join(ROOT, "scripts", "in-private-net")] + wine +
                             ["python3", os.path.abspath(__file__)] + sys.argv[1:], env=env))

import harness  # noqa: E402
from test_tail import TailStream  # noqa: E402

MIB = 1 << 20


def status(pid):
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            k, _, v = line.partition(":")
            if k in ("VmRSS", "VmHWM"):
                out[k] = int(v.split()[0]) // 1024
    return out


def write_text(path, mib, mode):
    line = b"2026/12/16 23:59:59 request served <ok> & logged \xc3\xa9\xe2\x82\xac\t\n"
    block = line * (MIB // len(line) + 1)
    block = block[:MIB]
    with open(path, mode) as f:
        for _ in range(mib):
            f.write(block)


def drain(stream, deadline, quiet=None):
    """Reads and discards until one whole event has arrived (or, with
    `quiet`, until nothing has come for that long); returns bytes read."""
    total = 0
    tail = b""
    while time.monotonic() < deadline:
        stream._decode()
        if stream.body:
            total += len(stream.body)
            tail = (tail + stream.body)[-4:]
            stream.body = b""
            if quiet is None and tail.endswith(b'"\n\n'):
                return total
        if not stream._recv(min(deadline, time.monotonic() + quiet) if quiet else deadline):
            if quiet and tail.endswith(b'"\n\n'):
                return total
            break
    raise SystemExit("no whole event before the deadline (%d bytes, closed: %s, tail %r)" % (total, stream.closed, tail))


def main():
    size = int(sys.argv[1]) if len(sys.argv) > 1 else 1024
    append = max(1, size // 10)
    ws = harness.Workspace()
    try:
        path = ws.path("big.log")
        write_text(path, size, "wb")
        prog = harness.Program(ws, [harness.native(path)])
        if not harness.wait_until(lambda: any(m.startswith("now serving") for m in ws.log_messages()), 30):
            raise SystemExit("the companion did not start serving the file:\n" + prog.output())
        pid = prog.proc.pid
        print("idle:            %s" % status(pid))
        s = TailStream()
        t0 = time.monotonic()
        got = drain(s, time.monotonic() + 600)
        took = time.monotonic() - t0
        print("snapshot %5d MiB: %s  (%d MiB of event data, %.1f s, %.0f MiB/s)"
              % (size, status(pid), got // MIB, took, size / took))
        write_text(path, append, "ab")
        t0 = time.monotonic()
        got = drain(s, time.monotonic() + 600, quiet=1.5)
        print("append   %5d MiB: %s  (%d MiB of event data)"
              % (append, status(pid), got // MIB))
        s.close()
        prog.kill()
    finally:
        ws.cleanup()


main()
