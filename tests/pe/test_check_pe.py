#!/usr/bin/env python3
"""The single-resource checks of check_pe.py, on the real executable's
resource table and on copies of it with one resource doubled or missing.

Usage: test_check_pe.py EXE
"""

import sys
import unittest

import check_pe
from check_pe import LANG_EN_US, RT_GROUP_ICON, RT_MANIFEST, RT_VERSION

LANG_DE_DE = 1031
EXE = None


def failed(res):
    return [name for name, ok, _ in check_pe.single_resource_checks(res) if not ok]


class SingleResources(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(EXE, "rb") as f:
            cls.res = check_pe.Image(f.read()).resources()

    def test_the_real_program_passes(self):
        self.assertEqual(failed(self.res), [])

    def test_a_second_or_missing_resource_fails_its_check(self):
        group, version, manifest = (check for check, _ in check_pe.SINGLE_RESOURCES)
        cases = [
            ("icon group in German", {(RT_GROUP_ICON, "APP", LANG_DE_DE): b"x"}, None, group),
            ("icon group of another name", {(RT_GROUP_ICON, 2, 0): b"x"}, None, group),
            ("version block in German", {(RT_VERSION, 1, LANG_DE_DE): b"x"}, None, version),
            ("version block of another name", {(RT_VERSION, 2, LANG_EN_US): b"x"}, None, version),
            ("manifest in German", {(RT_MANIFEST, 1, LANG_DE_DE): b"x"}, None, manifest),
            ("manifest of another name", {(RT_MANIFEST, 2, LANG_EN_US): b"x"}, None, manifest),
            ("manifest only in German", {(RT_MANIFEST, 1, LANG_DE_DE): b"x"}, (RT_MANIFEST, 1, LANG_EN_US), manifest),
        ]
        for label, added, removed, check in cases:
            with self.subTest(label):
                res = dict(self.res)
                res.update(added)
                res.pop(removed, None)
                self.assertEqual(failed(res), [check])


if __name__ == "__main__":
    EXE = sys.argv.pop(1)
    unittest.main()
