"""Messages that tell what happened, each one log line: outside text (a path,
what the system's opener wrote) is quoted, so none of it can start a line."""

import os
import unittest

from harness import CompanionTest, is_windows, native, wait_until

# A line the program could have written, hidden in a file name.
FORGED = "2026/01/01 00:00:00 now serving \"forged.txt\" (text/plain, 1 bytes)"


class Messages(CompanionTest):
    def test_a_path_with_a_line_feed_leaves_one_line(self):
        missing = native(self.ws.path("gone\n" + FORGED))
        p = self.start(missing, native(self.ws.write("real.txt", "r")))
        self.wait_log(r'^now serving "real\.txt"')
        with open(self.ws.log_path, "rb") as f:
            lines = f.read().decode("utf-8", "replace").splitlines()
        self.assertFalse([l for l in lines if "forged.txt" in l and "could not open" not in l], lines)
        failed = [l for l in lines if "could not open" in l]
        self.assertEqual(len(failed), 1, lines)
        # %q's form of the path: the line feed as \n, named once.
        quoted = '"%s"' % missing.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")
        self.assertIn(" could not open %s: cannot read: stat: " % quoted, failed[0])
        self.quit_companion(p)

    @unittest.skipIf(is_windows(), "Windows opens pages through rundll32")
    def test_what_a_failing_opener_wrote_goes_to_the_log_as_one_line(self):
        # As xdg-open writes where no browser is installed.
        opener = os.path.join(self.ws.bin, "xdg-open")
        with open(opener, "w") as f:
            f.write('#!/bin/sh\nfor b in www-browser links2 elinks; do echo "$0: 882: $b: not found" >&2; done\n'
                    'echo "xdg-open: no method available for opening \'$1\'" >&2\nexit 3\n')
        p = self.start(self.ws.write("a.txt", "a"))
        line = self.wait_log(r"^could not open \"https://")[0]
        self.assertIn(": xdg-open ended with status 3: \"%s: 882: www-browser: not found\\n" % opener, line)
        self.assertTrue(line.endswith("no method available for opening 'https://www.halvoren.example/Utility/NORV/"
                                      "Index.html?open=a.txt'\""), line)
        # Nothing of it reached the terminal but that log line.
        self.quit_companion(p)
        self.assertNotIn("\n%s: 882:" % opener, p.output())
        self.assertEqual(p.output().count("not found"), 3, p.output())


if __name__ == "__main__":
    unittest.main()
