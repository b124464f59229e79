"""What every test suite and benchmark of the companion waits and reads with:
deadlines, the fixed port, and the program's log lines.

The run-suite scripts put this folder on PYTHONPATH; scripts started on their
own add it to sys.path."""

import re
import socket
import time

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


def port_open(port=PORT):
    """True when something accepts connections on 127.0.0.1:port."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False
