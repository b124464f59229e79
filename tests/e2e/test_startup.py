"""The start-up roles of the real program: self-install and relaunch, running
in place, hand-off to a running companion, and the "already running" notice."""

import os
import shutil
import time
import unittest

from harness import (ALLOWED, INSTALLED_NAME, LINUX_BIN, WINDOWS_EXE, CompanionTest, dismiss_box, is_windows, native,
                     port_open, request, wait_until)

BUILT = WINDOWS_EXE if is_windows() else LINUX_BIN
NAME = INSTALLED_NAME
INSTALLED = "installed to %s - relaunching from there"
NOTICE = "Halvoren Companion is already running - look for its icon in your system tray."
HANDED_OFF = "a companion is already running - handed the requested file(s) off to it instead of starting a second one"
NOT_HANDED = "a companion is already running, but could not hand the requested file(s) off to it"
NOT_SECOND = "a companion is already running - not starting a second one"


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


class StartupTest(CompanionTest):
    def setUp(self):
        super().setUp()
        self.canonical = os.path.join(self.ws.install_folder, NAME)

    def tearDown(self):
        # A relaunched companion is not our child: ask it to quit first, then
        # the process groups are killed as usual.
        if port_open():
            try:
                request("GET", "/norv/shutdown", {"Origin": ALLOWED}, timeout=3)
            except OSError:
                pass
            wait_until(lambda: not port_open(), 5)
        super().tearDown()

    def copy_to(self, path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        shutil.copyfile(BUILT, path)
        os.chmod(path, 0o755)
        return path

    def install(self):
        return self.ws.installed_copy()

    def run_copy(self, exe, *args, cwd=None, env=None, beside_companion=False):
        """Starts `exe` without waiting for it to listen; `beside_companion`
        when a companion holds the port already."""
        return self.start(*args, cwd=cwd, env=env, wait_listening=False, executable=exe,
                          wait_free=not beside_companion)

    def run_companion(self, *args):
        """Starts the installed copy in place and waits until it listens."""
        return self.start(*args)

    def handshake_names(self):
        status, _, body = request("GET", "/norv/handshake", {"Origin": ALLOWED})
        self.assertEqual(status, 200)
        import json
        return [f["fileName"] for f in json.loads(body)["files"]]

    def assert_no_install_line(self):
        self.assertFalse([m for m in self.ws.log_messages() if m.startswith("installed to ")],
                         "\n".join(self.ws.log_messages()))


class SelfInstall(StartupTest):
    def test_copy_elsewhere_installs_relaunches_and_ends(self):
        doc = self.ws.write("docs/report one.txt", "hello")
        elsewhere = self.copy_to(self.ws.path("Downloads", "companion-setup.exe"))
        p = self.run_copy(elsewhere, native(doc))
        self.assertEqual(p.wait(20), 0)
        self.assertTrue(wait_until(port_open, 20), "the relaunched copy does not listen")
        self.assertEqual(read_bytes(self.canonical), read_bytes(BUILT))
        self.assertFalse(os.path.exists(self.canonical + ".new"))
        self.wait_log(r'^now serving "report one.txt"')
        msgs = self.ws.log_messages()
        self.assertEqual([m for m in msgs if m.startswith("installed to ")], [INSTALLED % native(self.canonical)])
        # The installer itself neither listened nor served: one serving line,
        # written by the relaunched copy after the install line.
        self.assertEqual(len([m for m in msgs if m.startswith("now serving")]), 1)
        self.assertLess(msgs.index(INSTALLED % native(self.canonical)),
                        msgs.index('now serving "report one.txt" (text/plain, 5 bytes)'))
        self.assertEqual(self.handshake_names(), ["report one.txt"])

    def test_installed_copy_runs_in_place(self):
        doc = self.ws.write("a.txt", "x")
        p = self.run_companion(native(doc))
        self.wait_log(r'^now serving "a.txt"')
        self.assertIsNone(p.proc.poll())
        self.assert_no_install_line()
        self.assertFalse(os.path.exists(self.canonical + ".new"))
        self.quit_companion(p)

    def test_installed_copy_through_other_names_runs_in_place(self):
        self.install()
        names = []
        link = self.ws.path("links", "companion-link.exe")
        os.makedirs(os.path.dirname(link))
        os.symlink(self.canonical, link)
        names.append(("symbolic link", link))
        if is_windows():
            # Windows finds files whatever the letter case of their path.
            lower = self.canonical.replace("/Halvoren/Halvoren-Companion.exe", "/halvoren/halvoren-companion.exe")
            names.append(("other letter case", lower))
        for name, exe in names:
            with self.subTest(name):
                mtime = os.stat(self.canonical).st_mtime_ns
                p = self.run_copy(exe)
                self.assertTrue(wait_until(lambda: port_open() or p.proc.poll() is not None, 20))
                self.assertIsNone(p.proc.poll(), "it ended instead of running:\n" + p.output())
                self.assert_no_install_line()
                self.assertEqual(os.stat(self.canonical).st_mtime_ns, mtime)
                self.assertFalse(os.path.exists(self.canonical + ".new"))
                self.quit_companion(p)

    def test_leftover_new_file_is_overwritten(self):
        os.makedirs(self.ws.install_folder)
        with open(self.canonical, "wb") as f:
            f.write(b"an older companion")
        with open(self.canonical + ".new", "wb") as f:
            f.write(b"x" * (os.path.getsize(BUILT) + 100000))
        p = self.run_copy(self.copy_to(self.ws.path("elsewhere", "c.exe")))
        self.assertEqual(p.wait(20), 0)
        self.assertTrue(wait_until(port_open, 20))
        self.assertEqual(read_bytes(self.canonical), read_bytes(BUILT))
        self.assertFalse(os.path.exists(self.canonical + ".new"))

    def test_arguments_arrive_intact_in_the_relaunched_copy(self):
        self.ws.write("work/rel dir/x y.txt", "12345")
        args = ["rel dir/x y.txt", "quote\"d name.txt", "", "two  spaces\\"]
        p = self.run_copy(self.copy_to(self.ws.path("elsewhere", "c.exe")), *args, cwd=self.ws.path("work"))
        self.assertEqual(p.wait(20), 0)
        # The relative path keeps its meaning: the working folder is inherited.
        self.wait_log(r'^now serving "x y.txt" \(text/plain, 5 bytes\)$', timeout=20)
        failed = self.wait_log(r"^could not open ", timeout=5)
        want = ['"quote\\"d name.txt"', '""', '"two  spaces\\\\"']
        self.assertTrue(wait_until(lambda: len([m for m in self.ws.log_messages()
                                                if m.startswith("could not open ")]) == 3, 5))
        failed = [m for m in self.ws.log_messages() if m.startswith("could not open ")]
        self.assertEqual([m[len("could not open "):].split(": ")[0] for m in failed], want)

    def test_no_per_user_folder_runs_in_place(self):
        env = self.ws.env()
        for name in ("AppData", "XDG_DATA_HOME", "HOME"):
            env.pop(name, None)
        doc = self.ws.write("a.txt", "x")
        p = self.start(native(doc), env=env, executable=self.copy_to(self.ws.path("elsewhere", "c.exe")))
        self.assertTrue(wait_until(lambda: "now serving" in p.output(), 10), p.output())
        out = p.output()
        reason = "%AppData% is not defined" if is_windows() else "neither $XDG_DATA_HOME nor $HOME are defined"
        self.assertIn("could not resolve a config directory for logging: " + reason, out)
        self.assertIn("could not determine an install location, running in place: " + reason, out)
        self.assertNotIn("installed to", out)
        self.quit_companion(p)

    def test_install_that_cannot_finish_runs_in_place(self):
        # Windows refuses to replace the file of a running program. Neither
        # Wine nor Linux does, so a folder where the program belongs stands in:
        # the rename fails the same way.
        os.makedirs(os.path.join(self.canonical, "keep"))
        doc = self.ws.write("a.txt", "x")
        p = self.start(native(doc), executable=self.copy_to(self.ws.path("elsewhere", "c.exe")))
        self.wait_log(r'^now serving "a.txt"')
        step10 = [m for m in self.ws.log_messages() if m.startswith("could not finish installing to ")]
        self.assertEqual(len(step10), 1, self.ws.log_messages())
        self.assertTrue(step10[0].startswith('could not finish installing to "%s", running in place: rename ' %
                                             native(self.canonical).replace("\\", "\\\\")), step10[0])
        self.assertFalse(os.path.exists(self.canonical + ".new"))
        self.assertTrue(os.path.isdir(os.path.join(self.canonical, "keep")))
        self.assert_no_install_line()
        self.quit_companion(p)


class SecondCopy(StartupTest):
    def test_paths_are_handed_off(self):
        one = self.ws.write("docs/one.txt", "1")
        three = self.ws.write("other/three & #+%é.txt", "333")
        p = self.run_companion(native(self.ws.write("first.txt", "f")))
        self.wait_log(r'^now serving "first.txt"')
        second = self.run_copy(BUILT, "one.txt", "missing.txt", native(three), cwd=self.ws.path("docs"),
                               beside_companion=True)
        self.assertEqual(second.wait(20), 0)
        msgs = self.ws.log_messages()
        # The reason names the path that was not taken, once, and the running
        # companion's answer.
        missing = native(self.ws.path("docs", "missing.txt")).replace("\\", "\\\\")
        reason = '%s: "%s": it answered 400 "cannot read: stat: ' % (NOT_HANDED, missing)
        self.assertEqual(len([m for m in msgs if m.startswith(reason)]), 1, msgs)
        self.assertNotIn(HANDED_OFF, msgs)
        self.assert_no_install_line()
        # Relative to the second copy's working folder, not the companion's.
        self.assertEqual(self.handshake_names(), ["first.txt", "one.txt", "three & #+%é.txt"])
        self.assertIn('now serving "one.txt" (text/plain, 1 bytes)', msgs)
        # Pages open through separate processes, so their order may vary.
        opened = wait_until(lambda: len(self.ws.opened()) >= 3 and self.ws.opened(), 10)
        self.assertEqual(sorted(opened), [
            "https://www.halvoren.example/Utility/NORV/Index.html?open=first.txt",
            "https://www.halvoren.example/Utility/NORV/Index.html?open=one.txt",
            "https://www.halvoren.example/Utility/NORV/Index.html?open=three+%26+%23%2B%25%C3%A9.txt"])

        good = self.run_copy(BUILT, native(one), beside_companion=True)
        self.assertEqual(good.wait(20), 0)
        self.assertIn(HANDED_OFF, self.ws.log_messages())
        empty = self.run_copy(BUILT, "", beside_companion=True)
        self.assertEqual(empty.wait(20), 0)
        self.assertEqual(len([m for m in self.ws.log_messages() if m.startswith(NOT_HANDED + ": ")]), 2)
        self.assertEqual(self.handshake_names(), ["first.txt", "one.txt", "three & #+%é.txt", "one.txt"])
        self.assertFalse(os.path.exists(self.canonical + ".new"))
        self.quit_companion(p)

    def test_no_paths_shows_the_notice(self):
        p = self.run_companion(native(self.ws.write("a.txt", "x")))
        self.wait_log(r'^now serving "a.txt"')
        second = self.run_copy(BUILT, beside_companion=True)
        self.wait_log("^" + NOT_SECOND + "$", timeout=20)
        if is_windows():
            time.sleep(1)
            self.assertIsNone(second.proc.poll(), "ended before the box was dismissed")
            self.assertTrue(dismiss_box("Halvoren Companion"))
        self.assertEqual(second.wait(20), 0)
        if not is_windows():
            self.assertIn("Halvoren Companion: " + NOTICE + "\n", second.output())
        self.assertEqual(self.ws.log_messages().count(NOT_SECOND), 1)
        self.assert_no_install_line()
        self.assertEqual(self.handshake_names(), ["a.txt"])
        self.quit_companion(p)


if __name__ == "__main__":
    unittest.main()
