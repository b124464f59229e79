"""`make release` as someone checking it would: the same sources copied to
another folder and built there again, later, give the same bytes; with a
certificate the release is signed and SHA256SUMS lists the signed program.

Run by tests/release/check-release after `make release`, whose programs in
build/release-work are compared.
"""

import os
import shutil
import subprocess
import tempfile
import unittest

import signing_identity

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WORK = os.path.join(ROOT, "build", "release-work")
RELEASED = {
    "Halvoren-Companion.exe": os.path.join(WORK, "windows", "bin", "Halvoren-Companion.exe"),
    "halvoren-companion": os.path.join(WORK, "linux", "bin", "halvoren-companion"),
    "halvoren-companion.debug": os.path.join(WORK, "linux", "bin", "halvoren-companion.debug"),
}
SIGNING_SETTINGS = ("HALVOREN_SIGN_PKCS12", "HALVOREN_SIGN_PASSWORD_FILE", "HALVOREN_SIGN_TIMESTAMP_URL")


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def release(source, out, extra_env=None):
    env = {k: v for k, v in os.environ.items() if k not in SIGNING_SETTINGS}
    env.update(extra_env or {})
    r = subprocess.run([os.path.join(source, "scripts", "release"), "--out", out], cwd=source, env=env,
                       capture_output=True, text=True)
    if r.returncode != 0:
        raise AssertionError("scripts/release failed:\n" + r.stdout + r.stderr)
    return r.stdout


def differences(a, b):
    """The first differing bytes, as `cmp -l` lists them."""
    r = subprocess.run(["cmp", "-l", a, b], capture_output=True, text=True)
    return "\n".join((r.stdout + r.stderr).splitlines()[:10])


class SameSourcesSameBytes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="halvoren-rebuild-")
        # The files git would commit now, in a folder of another name and
        # depth; the copy is no git checkout, so it is given the time.
        source = os.path.join(cls.folder, "elsewhere", "companion-sources")
        os.makedirs(source)
        files = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                               cwd=ROOT, check=True, capture_output=True).stdout
        subprocess.run("tar --null -T - --ignore-failed-read -cf - | tar -xf - -C '%s'" % source, shell=True,
                       cwd=ROOT, input=files, check=True, stderr=subprocess.DEVNULL)
        epoch = os.environ.get("SOURCE_DATE_EPOCH") or subprocess.run(
            ["git", "log", "-1", "--format=%ct"], cwd=ROOT, check=True, capture_output=True, text=True).stdout.strip()
        cls.out = os.path.join(cls.folder, "release")
        cls.output = release(source, cls.out, {"SOURCE_DATE_EPOCH": epoch})

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def test_every_file_is_the_same(self):
        for name, built in RELEASED.items():
            with self.subTest(name):
                again = os.path.join(self.out, name)
                self.assertTrue(read_bytes(again) == read_bytes(built), "%s differs:\n%s" % (
                    name, differences(built, again)))

    def test_the_release_names_its_version(self):
        with open(os.path.join(ROOT, "VERSION")) as f:
            version = f.readline().strip()
        self.assertIn("Halvoren Companion %s" % version, self.output)
        self.assertIn("UNSIGNED", self.output)


class SignedRelease(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="halvoren-signed-release-")

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def test_sums_list_the_signed_program(self):
        identity = os.path.join(self.folder, "identity")
        os.makedirs(identity)
        out = os.path.join(self.folder, "release")
        output = release(ROOT, out, signing_identity.make(identity))
        self.assertIn("Windows program: signed with the certificate in", output)
        self.assertNotIn(signing_identity.PASSWORD, output)
        exe = os.path.join(out, "Halvoren-Companion.exe")
        r = subprocess.run(["osslsigncode", "verify", "-CAfile", os.path.join(identity, "ca.pem"), "-in", exe],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        r = subprocess.run(["sha256sum", "--strict", "-c", "SHA256SUMS"], cwd=out, capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(sorted(r.stdout.splitlines()), sorted("%s: OK" % name for name in RELEASED))
        self.assertNotEqual(read_bytes(exe), read_bytes(RELEASED["Halvoren-Companion.exe"]))


if __name__ == "__main__":
    unittest.main()
