#!/usr/bin/env python3
"""scripts/check-layers run over small source trees, one named case each."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-layers")
FOLDERS = ("base", "platform", "service", "shell", "app")

# name, file, its text, whether the check fails, the line it prints (or None).
CASES = [
    ("include from below", "shell/a.cpp", '#include "service/b.hpp"\n', False, None),
    ("include from above", "service/a.cpp", '#include "shell/b.hpp"\n', True,
     'upward include: service/a.cpp:1:#include "shell/b.hpp"'),
    ("ifdef", "base/a.cpp", "#ifdef _WIN32\n#endif\n", True,
     "system test outside platform/: base/a.cpp:1:#ifdef _WIN32"),
    ("ifndef", "app/a.hpp", "int x;\n#ifndef _WIN32\n#endif\n", True,
     "system test outside platform/: app/a.hpp:2:#ifndef _WIN32"),
    ("if defined", "shell/a.cpp", "#if defined(_WIN32) && X\n#endif\n", True,
     "system test outside platform/: shell/a.cpp:1:#if defined(_WIN32) && X"),
    ("if defined without brackets", "service/a.cpp", "#if !defined _WIN32\n#endif\n", True,
     "system test outside platform/: service/a.cpp:1:#if !defined _WIN32"),
    ("elif, indented and spaced", "service/a.cpp", "#if A\n  #  elif defined(_WIN32)\n#endif\n", True,
     "system test outside platform/: service/a.cpp:2:  #  elif defined(_WIN32)"),
    ("elifdef", "base/a.hpp", "#ifdef A\n#elifdef _WIN32\n#endif\n", True,
     "system test outside platform/: base/a.hpp:2:#elifdef _WIN32"),
    ("in platform", "platform/a.cpp", "#ifdef _WIN32\n#endif\n", False, None),
    ("in a platform system folder", "platform/win32/a.cpp", "#if defined(_WIN32)\n#endif\n", False, None),
    ("another macro", "base/a.cpp", "#if _WIN32_WINNT >= 0x0601\n#endif\n#ifdef MY_WIN32\n#endif\n", False, None),
    ("named in a line comment", "base/a.cpp", "#ifdef A // unlike _WIN32\n#endif\n", False, None),
    ("named in a block comment", "base/a.cpp", "#if A /* not _WIN32 */ && B\n#endif\n", False, None),
    ("after a block comment", "base/a.cpp", "#if /* A */ _WIN32\n#endif\n", True,
     "system test outside platform/: base/a.cpp:1:#if /* A */ _WIN32"),
    ("endif remark", "base/a.cpp", "#ifdef A\n#endif // _WIN32\n", False, None),
    ("in code, not a directive", "base/a.cpp", 'const char* s = "_WIN32";\n', False, None),
    ("in a file that is not source", "base/notes.txt", "#ifdef _WIN32\n", False, None),
]


def run(root):
    return subprocess.run([SCRIPT, root], capture_output=True, text=True)


class CheckLayers(unittest.TestCase):
    def test_cases(self):
        for name, path, text, fails, line in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                for folder in FOLDERS:
                    os.makedirs(os.path.join(root, folder))
                os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
                with open(os.path.join(root, path), "w") as f:
                    f.write(text)
                got = run(root)
                self.assertEqual(got.returncode, 1 if fails else 0, got.stdout + got.stderr)
                printed = got.stdout.splitlines()
                if line is not None:
                    self.assertIn(line, printed)
                    self.assertEqual(len([p for p in printed if p.startswith(line.split(":")[0])]), 1, printed)
                else:
                    self.assertIn("layers: no folder includes from a folder above it", printed)
                    self.assertIn("systems: only platform/ tells Windows from Linux", printed)

    def test_both_kinds_reported_together(self):
        with tempfile.TemporaryDirectory() as root:
            for folder in FOLDERS:
                os.makedirs(os.path.join(root, folder))
            with open(os.path.join(root, "base", "a.cpp"), "w") as f:
                f.write('#include "app/b.hpp"\n#ifdef _WIN32\n#endif\n')
            got = run(root)
            self.assertEqual(got.returncode, 1)
            self.assertEqual(got.stdout.splitlines(), [
                'upward include: base/a.cpp:1:#include "app/b.hpp"',
                "system test outside platform/: base/a.cpp:2:#ifdef _WIN32",
            ])

    def test_missing_folder(self):
        with tempfile.TemporaryDirectory() as root:
            for folder in FOLDERS[:-1]:
                os.makedirs(os.path.join(root, folder))
            got = run(root)
            self.assertEqual((got.returncode, got.stdout), (1, "no folder app\n"))


if __name__ == "__main__":
    sys.exit(unittest.main())
