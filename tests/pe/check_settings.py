#!/usr/bin/env python3
"""Compiles the build's generated settings header into a small program, runs
it, and checks that every constant reads exactly as the build setting.

Usage: check_settings.py BUILD_FOLDER
"""

import os
import subprocess
import sys

from check_pe import cache_setting

CONSTANTS = [("siteDomain", "HALVOREN_SITE_DOMAIN"), ("toolHost", "HALVOREN_TOOL_HOST"),
             ("companyName", "HALVOREN_COMPANY_NAME"), ("legalCopyright", "HALVOREN_COPYRIGHT")]


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: check_settings.py BUILD_FOLDER")
    build = sys.argv[1]
    source = '#include "build_settings.hpp"\n#include <cstdio>\nint main() {\n' + "".join(
        '    std::fputs(halvoren::settings::%s, stdout);\n    std::fputc(0, stdout);\n' % name
        for name, _ in CONSTANTS) + "}\n"
    program = os.path.join(build, "settings-probe")
    subprocess.run(["g++", "-std=c++20", "-Wall", "-Werror", "-I", os.path.join(build, "generated"), "-x", "c++", "-",
                    "-o", program], input=source.encode(), check=True)
    values = subprocess.run([program], stdout=subprocess.PIPE, check=True).stdout.split(b"\0")[:-1]
    failed = 0
    for (name, setting), value in zip(CONSTANTS, values):
        expected = cache_setting(build, setting)
        ok = value.decode("utf-8") == expected
        print(("ok    " if ok else "FAIL  ") + "settings::%s is %r" % (name, expected) +
              ("" if ok else ": reads %r" % value.decode("utf-8", "replace")))
        failed += not ok
    if len(values) != len(CONSTANTS) or failed:
        sys.exit(1)


if __name__ == "__main__":
    main()
