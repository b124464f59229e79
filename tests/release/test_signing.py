"""The Windows program signed by scripts/sign-windows with a throwaway
certificate: it verifies against that certificate's authority and no other,
one changed byte breaks it, the executable checks hold on the signed file,
and a signed copy installs itself under Wine with its signature.

HALVOREN_UNSIGNED_EXE and HALVOREN_WINDOWS_BUILD name the program to sign and
its build folder (by default the Windows build's shipped program).
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import harness
import signing_identity
import test_startup
from harness import native, port_open, wait_until

ROOT = harness.ROOT
UNSIGNED = os.environ.get("HALVOREN_UNSIGNED_EXE") or harness.WINDOWS_EXE
BUILD = os.environ.get("HALVOREN_WINDOWS_BUILD") or os.path.join(ROOT, "build", "windows")
SIGN = os.path.join(ROOT, "scripts", "sign-windows")

folder = signed = ca = env = None


def setUpModule():
    global folder, signed, ca, env
    folder = tempfile.mkdtemp(prefix="halvoren-signing-")
    env = dict(os.environ, **signing_identity.make(folder))
    ca = os.path.join(folder, "ca.pem")
    signed = os.path.join(folder, "Halvoren-Companion.exe")
    subprocess.run([SIGN, UNSIGNED, signed], env=env, check=True)


def tearDownModule():
    shutil.rmtree(folder, ignore_errors=True)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def verify(path, authority):
    return subprocess.run(["osslsigncode", "verify", "-CAfile", authority, "-in", path],
                          capture_output=True, text=True)


class Signature(unittest.TestCase):
    def test_verifies_against_the_throwaway_authority(self):
        r = verify(signed, ca)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("Message digest algorithm  : SHA256", r.stdout)
        self.assertIn("Signer's certificate:", r.stdout)
        self.assertIn("Subject: /CN=Halvoren Throwaway Signer", r.stdout)

    def test_not_against_the_system_authorities(self):
        r = verify(signed, "/etc/ssl/certs/ca-certificates.crt")
        self.assertNotEqual(r.returncode, 0, r.stdout)

    def test_one_changed_byte_fails(self):
        data = bytearray(read_bytes(signed))
        data[len(data) // 3] ^= 0x01
        changed = os.path.join(folder, "changed.exe")
        with open(changed, "wb") as f:
            f.write(data)
        r = verify(changed, ca)
        self.assertNotEqual(r.returncode, 0, r.stdout)

    def test_executable_checks_hold_and_only_the_signature_was_added(self):
        r = subprocess.run([sys.executable, os.path.join(ROOT, "tests", "pe", "check_pe.py"),
                            "--signed-from", UNSIGNED, signed, BUILD], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_without_its_signature_it_is_the_unsigned_program(self):
        # How anyone compares a signed release with a program they built.
        stripped = os.path.join(folder, "stripped.exe")
        subprocess.run(["osslsigncode", "remove-signature", "-in", signed, "-out", stripped],
                       check=True, capture_output=True)
        self.assertEqual(read_bytes(stripped), read_bytes(UNSIGNED))

    def test_a_wrong_password_signs_nothing_and_is_not_shown(self):
        wrong = os.path.join(folder, "wrong-password.txt")
        with open(wrong, "w") as f:
            f.write("not the pass phrase\n")
        out = os.path.join(folder, "wrongly-signed.exe")
        r = subprocess.run([SIGN, UNSIGNED, out], env=dict(env, HALVOREN_SIGN_PASSWORD_FILE=wrong),
                           capture_output=True, text=True)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("sign-windows: signing %s failed" % UNSIGNED, r.stderr)
        self.assertNotIn("not the pass phrase", r.stdout + r.stderr)
        self.assertFalse(os.path.exists(out))


class SignedCopyInstalls(test_startup.StartupTest):
    def test_installs_itself_with_its_signature_and_serves(self):
        elsewhere = self.ws.path("Downloads", "Halvoren-Companion.exe")
        os.makedirs(os.path.dirname(elsewhere))
        shutil.copyfile(signed, elsewhere)
        doc = self.ws.write("a.txt", "x")
        p = self.run_copy(elsewhere, native(doc))
        self.assertEqual(p.wait(20), 0, p.output())
        self.assertTrue(wait_until(port_open, 20), "the relaunched copy does not listen")
        self.wait_log(r'^now serving "a.txt"')
        self.assertEqual(read_bytes(self.canonical), read_bytes(signed))
        r = verify(self.canonical, ca)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(self.handshake_names(), ["a.txt"])


if __name__ == "__main__":
    unittest.main()
