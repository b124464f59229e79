#!/usr/bin/env python3
"""The shipped program holds none of the tray's test protocol; the test build
of the same program does (which shows that the check would see it).

Usage: check_hooks.py SHIPPED_EXE TEST_EXE

The protocol's marks: the request's and the answer's WM_COPYDATA codes as
the code compares and loads them (32-bit little-endian immediates).
"""

import os
import re
import struct
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TRAY_MESSAGES = os.path.join(ROOT, "platform", "win32", "tray_messages.hpp")


def protocol_marks():
    """{name: bytes} of the codes named in the tray's message header."""
    with open(TRAY_MESSAGES, encoding="utf-8") as f:
        header = f.read()
    marks = {}
    for name in ("describeRequest", "description"):
        value = int(re.search(r"\b%s = (0x[0-9A-Fa-f]+)" % name, header).group(1), 16)
        marks[name + " code"] = struct.pack("<I", value)
    return marks


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: check_hooks.py SHIPPED_EXE TEST_EXE")
    marks = protocol_marks()
    failed = 0
    for label, path, want in (("shipped program", sys.argv[1], False), ("test build", sys.argv[2], True)):
        with open(path, "rb") as f:
            data = f.read()
        for name, mark in marks.items():
            ok = (mark in data) == want
            print(("ok    " if ok else "FAIL  ") + "%s %s the %s" % (label, "holds" if want else "lacks", name))
            failed += not ok
    if failed:
        sys.exit(1)


if __name__ == "__main__":
    main()
