"""What every test suite and benchmark of the companion waits and reads with:
deadlines, the fixed port, the program's log lines, and its icon images.

The run-suite scripts put this folder on PYTHONPATH; scripts started on their
own add it to sys.path."""

import os
import re
import socket
import struct
import subprocess
import time
import zlib

# The port the companion always listens on.
PORT = 47821

# A log line: the local time, then the message.
LOG_LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$")


def log_messages_in(text):
    """The messages of log lines, without their time stamps."""
    return [m.group(1) if m else line for line in text.splitlines() for m in [LOG_LINE.match(line)]]


def wait_until(predicate, timeout, interval=0.02):
    """Calls `predicate` until it gives a true value or `timeout` seconds have
    passed; returns its last value either way."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(interval)


def x_windows(name, timeout):
    """The ids of the visible X windows whose name is exactly `name`, once
    there is one (an empty list after `timeout` seconds). xdotool walks the
    whole window tree, and a window that closes meanwhile ends it with an X
    error (BadWindow) and no answer: it looks again."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % re.escape(name)],
                                   capture_output=True, text=True, timeout=max(1, deadline - time.monotonic()))
            ids = found.stdout.split()
        except subprocess.TimeoutExpired:
            ids = []
        if ids or time.monotonic() > deadline:
            return ids
        time.sleep(0.1)


def port_open(port=PORT):
    """True when something accepts connections on 127.0.0.1:port."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2) as s:
            # Closed only once the companion has had a moment to take the
            # connection: one it takes after the close has the kernel's
            # stand-in at its far end, which names no owner, and is refused
            # with a log line.
            s.settimeout(0.05)
            try:
                s.recv(1)
            except OSError:
                pass
            return True
    except OSError:
        return False


def png_rgba(path):
    """(width, height, RGBA bytes) of an 8-bit RGBA PNG that is not interlaced."""
    with open(path, "rb") as f:
        data = f.read()
    pos, idat, width, height = 8, b"", 0, 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        if kind == b"IHDR":
            width, height = struct.unpack(">II", data[pos + 8:pos + 16])
        elif kind == b"IDAT":
            idat += data[pos + 8:pos + 8 + length]
        pos += 12 + length
    raw, stride = zlib.decompress(idat), width * 4
    out, prev = bytearray(), bytearray(stride)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a, b, c = (line[i - 4] if i >= 4 else 0), prev[i], (prev[i - 4] if i >= 4 else 0)
            p = a + b - c
            predictor = [0, a, b, (a + b) // 2,
                         a if abs(p - a) <= abs(p - b) and abs(p - a) <= abs(p - c) else b if abs(p - b) <= abs(p - c)
                         else c][kind]
            line[i] = (line[i] + predictor) & 255
        out += line
        prev = line
    return width, height, bytes(out)


def wine_processes():
    """The Windows processes of the Wine prefix and their threads, as
    winedbg lists them: which copies still run, and in what state; then
    where each thread of the companion's processes waits."""
    def winedbg(command, timeout):
        try:
            out = subprocess.run(["winedbg", "--command", command], capture_output=True, text=True,
                                 timeout=timeout, stdin=subprocess.DEVNULL, env=dict(os.environ, WINEDEBUG="-all"))
            return out.stdout + out.stderr
        except (OSError, subprocess.TimeoutExpired) as e:
            return "(winedbg: %s)" % e
    listing = winedbg("info proc", 20)
    # "bt all" walks every process of the prefix; only the companion's
    # threads are kept (its frames name the executable and an offset).
    stacks = []
    for block in re.split(r"\n(?=Backtracing for thread)", winedbg("bt all", 60)):
        if block.startswith("Backtracing for thread") and "companion" in block.split("\n", 1)[0].lower():
            stacks.append("\n".join(l for l in block.splitlines() if not l.startswith("0x")))
    return listing + ("\n--- where the companion's threads wait:\n" + "\n".join(stacks) if stacks else "")
