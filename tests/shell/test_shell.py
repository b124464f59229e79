"""The tray shell, the file picker and the PDF registration, end to end.

The Windows executable runs under Wine with a virtual display; tray-probe.exe
plays the notification area and the user (it reads the tray's icon and menu,
clicks the icon, presses keys in the menu, reads and dismisses boxes). The
companion is started from its install location inside a temporary AppData,
so it runs in place. A fake xdg-open records what the companion asks the
system to open. The Linux binary is checked for the welcome text only, since
it has no tray.
"""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from helpers import log_messages_in, png_rgba, wait_until, wine_processes, x_windows

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The program as shipped, and the same program whose tray describes itself
# to tray-probe.exe (built for the tests only).
SHIPPED_EXE = os.path.join(ROOT, "build", "windows", "bin", "Halvoren-Companion.exe")
WINDOWS_EXE = os.path.join(ROOT, "build", "windows", "tests", "Halvoren-Companion.exe")
LINUX_BIN = os.path.join(ROOT, "build", "linux", "bin", "halvoren-companion")
PROBE = os.path.join(ROOT, "build", "windows", "tests", "tray-probe.exe")
SHOTS = os.path.join(ROOT, "build", "windows", "tests")
APP_KEY = r"Software\Classes\Applications\Halvoren-Companion.exe"
CMD_KEY = APP_KEY + r"\shell\open\command"
TYPES_KEY = APP_KEY + r"\SupportedTypes"
REGISTERED = "registered as an available PDF opener (right-click a PDF > Open with > Halvoren Companion)"
WELCOME = ("Halvoren Companion is set up - look for its icon in your system tray.\n\n"
           "Right-click any PDF and choose \"Open with\" > \"Halvoren Companion\" to open it here from now on.")
TOOLTIP = "Halvoren companion - serves local files to %s only, and only while this is running"


def cache_setting(name):
    with open(os.path.join(ROOT, "build", "windows", "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            m = re.match(r"^%s:[A-Z]+=(.*)$" % re.escape(name), line.rstrip("\n"))
            if m:
                return m.group(1)
    raise KeyError(name)


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def probe(*args, timeout=30):
    """Runs tray-probe.exe; returns (exit status, output)."""
    done = subprocess.run(["wine", PROBE] + list(args), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, timeout=timeout, env=dict(os.environ, WINEDEBUG="-all"))
    return done.returncode, done.stdout.decode("utf-8", "replace")


def menu_state():
    """The popup menu windows there are, and where the companion's threads
    wait: what a menu that did not open or close is explained with."""
    return "menus: %r\n%s" % (probe("menus")[1], wine_processes())


def close_menu(test):
    """Presses Escape in the open menu and checks that it closes; a failure
    says which step failed, with the menu windows and the companion's threads."""
    if probe("keys", "ESCAPE")[0] != 0:
        test.fail("no open menu took the key; " + menu_state())
    if probe("menu-closed")[0] != 0:
        test.fail("the menu stayed open; " + menu_state())


def describe(timeout_ms=15000):
    """The tray as [(kind, id, state, title, tooltip)], icon line first."""
    status, text = probe("describe", str(timeout_ms))
    if status != 0:
        return []
    lines = []
    for line in text.splitlines():
        f = line.split("\t") + [""] * 5
        lines.append(("icon", "", f[1], "", f[2]) if f[0] == "icon" else tuple(f[:5]))
    return lines


def icon_updates():
    """How many times the tray has handed its icon and tooltip to the notification area."""
    status, text = probe("describe")
    assert status == 0, "the tray did not describe itself"
    return int(text.splitlines()[0].split("\t")[3])


def menu_items():
    return [line for line in describe() if line[0] != "icon"]


def item_id(title):
    for kind, ident, _, item_title, _ in menu_items():
        if kind == "item" and item_title == title:
            return ident
    raise AssertionError("no menu item %r" % title)


def choose(title):
    """Opens the menu with a click on the icon and chooses `title` by keyboard.

    The first Down selects the first item; separators are skipped."""
    entries = [e for e in menu_items() if e[0] == "item"]
    position = [e[3] for e in entries].index(title)
    status, _ = probe("open-menu")
    assert status == 0, "the menu did not open; " + menu_state()
    status, _ = probe("keys", *(["DOWN"] * (position + 1) + ["RETURN"]))
    assert status == 0, "could not press keys in the menu; " + menu_state()
    assert probe("menu-closed")[0] == 0, "the menu stayed open; " + menu_state()


def reg_value(path, name):
    """(type, byte count, data) of a value under HKEY_CURRENT_USER, or None."""
    status, out = probe("reg-value", path, name)
    if status != 0:
        return None
    kind, size, data = out.rstrip("\n").split(" ", 2)
    return int(kind), int(size), data


class Companion:
    """A workspace with its own AppData, and the companion running from its
    install location there."""

    def __init__(self, args=(), linux=False, prepare=None, exe=WINDOWS_EXE):
        self.root = tempfile.mkdtemp(prefix="halvoren-shell-")
        self.appdata = os.path.join(self.root, "appdata")
        self.folder = os.path.join(self.appdata, "Halvoren")
        os.makedirs(self.folder)
        bin_dir = os.path.join(self.root, "bin")
        os.makedirs(bin_dir)
        self.opened_file = os.path.join(self.root, "opened.txt")
        with open(os.path.join(bin_dir, "xdg-open"), "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$*" >> "%s"\n' % self.opened_file)
        os.chmod(os.path.join(bin_dir, "xdg-open"), 0o755)
        env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"], WINEDEBUG="-all")
        self.out_path = os.path.join(self.root, "output.txt")
        self.out = open(self.out_path, "wb")
        if prepare:
            prepare(self)
        if linux:
            env["XDG_DATA_HOME"] = self.appdata
            cmd = [LINUX_BIN]
            self.exe = LINUX_BIN
        else:
            env["AppData"] = windows_path(self.appdata)
            self.exe = os.path.join(self.folder, "Halvoren-Companion.exe")
            shutil.copyfile(exe, self.exe)
            cmd = ["wine", self.exe]
        self.env = env
        self.proc = subprocess.Popen(cmd + list(args), cwd=self.root, env=env, stdin=subprocess.DEVNULL,
                                     stdout=self.out, stderr=subprocess.STDOUT, start_new_session=True)

    def hand_off(self, *args):
        """Runs a second copy with `args`, which hands them to the running one and ends."""
        return subprocess.run(["wine", self.exe] + list(args), cwd=self.root, env=self.env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60).returncode

    def path(self, name):
        return os.path.join(self.root, name)

    def write(self, name, data):
        with open(self.path(name), "w") as f:
            f.write(data)
        return self.path(name)

    def output(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def log(self):
        try:
            with open(os.path.join(self.folder, "companion.log"), "rb") as f:
                text = f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return []
        return log_messages_in(text)

    def opened(self):
        try:
            with open(self.opened_file) as f:
                return [line for line in f.read().splitlines() if line]
        except FileNotFoundError:
            return []

    def wait_for_log(self, message, timeout=15):
        return wait_until(lambda: any(message(l) if callable(message) else l == message for l in self.log()),
                          timeout)

    def exit_status(self, timeout=15):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def close(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait(timeout=10)
        self.out.close()
        shutil.rmtree(self.root, ignore_errors=True)


class StandInNotificationArea:
    """tray-probe.exe as the notification area: one that refuses every
    request, as while Explorer is away, or a new one that takes every request."""

    def __init__(self, accepting=False):
        self.proc = subprocess.Popen(["wine", PROBE, "accepting-tray" if accepting else "refusing-tray"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     env=dict(os.environ, WINEDEBUG="-all"))
        self.ready = self.proc.stdout.readline() == b"ready\n"

    def end(self):
        """Ends it; the codes of the requests it had (NIM_ADD is 0, NIM_SETVERSION 4), in order."""
        probe("end-stand-in-tray")
        out, _ = self.proc.communicate(timeout=30)
        return [int(code) for code in out.decode().splitlines()[0].split()]


def outage_lines(c):
    return [l for l in c.log() if l.startswith(("could not add the tray icon", "could not update the tray icon"))]


def tray_ready(timeout=20):
    """Waits until the tray shows its icon and the whole menu (Quit is added last)."""
    return wait_until(lambda: any(e[3] == "Quit" for e in describe(2000)), timeout)


def window_rgb(window):
    """(width, height, RGB bytes) of an X window's contents as the screen shows them."""
    ppm = subprocess.run("xwd -id %s -silent | /usr/bin/convert xwd:- ppm:-" % window, shell=True, check=True,
                         timeout=30, stdout=subprocess.PIPE).stdout
    m = re.match(rb"P6\s+(?:#[^\n]*\n\s*)*(\d+)\s+(\d+)\s+255\s", ppm)  # the window's name is a comment
    return int(m.group(1)), int(m.group(2)), ppm[m.end():]


def find_image(screen, image):
    """Every place (x, y) where `image` (RGBA) shows in `screen` (RGB) over
    the plain colour around it: its opaque pixels as they are, its clear ones
    as that colour. Wine's tray paints an icon again over itself, so the
    translucent edge says how often it painted, not which image it shows."""
    sw, sh, spx = screen
    w, h, px = image
    opaque = [(i % w, i // w, px[i * 4:i * 4 + 3]) for i in range(w * h) if px[i * 4 + 3] == 255]
    clear = [(i % w, i // w) for i in range(w * h) if px[i * 4 + 3] == 0]
    pixel = lambda x, y: spx[(y * sw + x) * 3:(y * sw + x) * 3 + 3]
    kx, ky, key = opaque[0]
    found = []
    for y in range(1, sh - h + 1):
        for x in range(1, sw - w + 1):
            if pixel(x + kx, y + ky) != key:
                continue
            bg = pixel(x - 1, y - 1)
            if (all(max(abs(a - b) for a, b in zip(pixel(x + ox, y + oy), rgb)) <= 2 for ox, oy, rgb in opaque) and
                    all(pixel(x + ox, y + oy) == bg for ox, oy in clear)):
                found.append((x, y))
    return found


@unittest.skipUnless(os.environ.get("HALVOREN_SHELL_TARGET", "windows") == "windows", "Windows target only")
class WindowsTray(unittest.TestCase):
    def start(self, *args, prepare=None):
        c = Companion(args, prepare=prepare)
        self.addCleanup(c.close)
        self.assertTrue(tray_ready(), "no tray came up:\n" + c.output())
        return c

    def quit(self, c):
        choose("Quit")
        self.assertEqual(c.exit_status(), 0, "Quit did not end the process with status 0")

    def test_without_paths_welcome_menu_icon_and_quit(self):
        c = self.start()

        # The welcome box, shown without paths, dismissed with OK.
        status, text = probe("box", "Halvoren Companion", "15000", "dismiss")
        self.assertEqual(status, 0, "no welcome box")
        self.assertEqual(text.rstrip("\n"), WELCOME)
        self.assertEqual(probe("menu-closed")[0], 0)
        self.assertTrue(wait_until(lambda: probe("box", "Halvoren Companion", "0")[0] == 1, 10),
                        "the welcome box stayed after OK")

        # Icon, tooltip, and the menu: order, separators, states, stored tooltips.
        lines = describe()
        self.assertEqual(lines[0], ("icon", "", "shown", "", TOOLTIP % cache_setting("HALVOREN_SITE_DOMAIN")))
        self.assertEqual([(k, s, t, tip) for k, _, s, t, tip in lines[1:]], [
            ("item", "disabled", "Not serving any files yet", ""),
            ("separator", "", "", ""),
            ("item", "enabled", "Add a file...", "Choose a file to serve to NORV"),
            ("item", "enabled", "Open NORV in your browser", ""),
            ("item", "enabled", "View log", "See exactly what this has done"),
            ("separator", "", "", ""),
            ("item", "enabled", "Quit", "Stop the companion completely"),
        ])

        # The menu opens at the pointer on a real click on the icon in the
        # notification area; a screenshot keeps how it looks.
        tray = x_windows("Wine System Tray", 20)
        self.assertTrue(tray, "no notification area window")
        # The icons sit below the window's caption, from its left edge.
        subprocess.run(["xdotool", "mousemove", "--window", tray[0], "12", "32", "click", "3"], timeout=10)
        self.assertEqual(probe("menu-open", "10000")[0], 0, "a click on the icon did not open the tray's menu")
        shot = os.path.join(SHOTS, "tray-menu.png")
        subprocess.run("xwd -root -silent | /usr/bin/convert xwd:- %s" % shot, shell=True, check=True, timeout=30)
        with open(shot, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        close_menu(self)
        self.assertEqual(probe("menu-open", "1000")[0], 1, "one click opened the menu twice")
        # A left click opens it too, once.
        subprocess.run(["xdotool", "mousemove", "--window", tray[0], "12", "32", "click", "1"], timeout=10)
        self.assertEqual(probe("menu-open", "10000")[0], 0, "a left click on the icon did not open the tray's menu")
        close_menu(self)
        self.assertEqual(probe("menu-open", "1000")[0], 1, "one click opened the menu twice")

        # "Open NORV in your browser" opens the index page without a query;
        # "View log" opens the log file.
        choose("Open NORV in your browser")
        origin_page = "/Utility/NORV/Index.html"
        self.assertTrue(wait_until(lambda: any(o.endswith(origin_page) for o in c.opened()), 15), c.opened())
        # A fresh Wine prefix has no handler for .log files; give it
        # Notepad, as Windows has.
        subprocess.run(["wine", "reg", "add", r"HKLM\Software\Classes\.log", "/ve", "/d", "txtfile", "/f"],
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=30, check=True)
        choose("View log")
        status, title = probe("close-window", "companion.log", "15000")
        self.assertEqual(status, 0, "the log did not open")
        self.assertIn("Notepad", title)

        # The registration wrote its three values for the running executable.
        self.assertTrue(c.wait_for_log(REGISTERED))
        exe = windows_path(c.exe)
        self.assertEqual(reg_value(APP_KEY, "FriendlyAppName"), (1, 38, "Halvoren Companion"))
        command = '"%s" "%%1"' % exe
        self.assertEqual(reg_value(CMD_KEY, ""), (1, 2 * (len(command) + 1), command))
        self.assertEqual(reg_value(TYPES_KEY, ".pdf"), (1, 2, ""))
        query = subprocess.run(["wine", "reg", "query", "HKCU\\" + CMD_KEY], stdout=subprocess.PIPE,
                               stdin=subprocess.DEVNULL, timeout=30).stdout.decode("utf-8", "replace")
        self.assertRegex(query, r"REG_SZ\s+" + re.escape(command))

        # Quit: one log line, status 0. Nothing after it may click again.
        self.quit(c)
        self.assertEqual(c.log().count("quit requested from tray menu"), 1)

    def test_status_line_counts_files_and_picker(self):
        root = tempfile.mkdtemp(prefix="halvoren-files-")
        self.addCleanup(shutil.rmtree, root, True)
        one = os.path.join(root, "notes.txt")
        with open(one, "w") as f:
            f.write("abcdefg")

        c = self.start(windows_path(one))
        self.assertTrue(wait_until(lambda: menu_items()[0][3] == "Serving 1 file", 10), menu_items())
        updates = icon_updates()
        # With paths, no welcome box comes.
        self.assertEqual(probe("box", "Halvoren Companion", "1500")[0], 1, "a welcome box came although paths were given")
        opened_at_start = wait_until(lambda: c.opened(), 10)

        # The picker: cancelling changes nothing and logs nothing.
        log_before = c.log()
        choose("Add a file...")
        status, _ = probe("box", "Add a file for NORV", "15000")
        self.assertEqual(status, 0, "the file dialog did not open")
        # A second click while the dialog is open does nothing.
        probe("click", item_id("Add a file..."))
        self.assertEqual(probe("dialog-cancel", "Add a file for NORV")[0], 0)
        self.assertTrue(wait_until(lambda: probe("box", "Add a file for NORV", "0")[0] == 1, 10))
        self.assertEqual(probe("box", "Add a file for NORV", "1500")[0], 1, "a second dialog came")
        time.sleep(0.5)
        self.assertEqual(c.log(), log_before)
        self.assertEqual(menu_items()[0][3], "Serving 1 file")

        # Picking the same file again serves it a second time; no page opens for it.
        choose("Add a file...")
        self.assertEqual(probe("box", "Add a file for NORV", "15000")[0], 0)
        self.assertEqual(probe("dialog-pick", "Add a file for NORV", windows_path(one))[0], 0)
        self.assertTrue(wait_until(lambda: menu_items()[0][3] == "Serving 2 files", 10), menu_items())
        self.assertEqual(menu_items()[0][2], "disabled")
        time.sleep(0.5)
        self.assertEqual(c.opened(), opened_at_start)
        # A new status changes the menu only: icon and tooltip are not sent again.
        self.assertEqual(icon_updates(), updates)
        self.quit(c)

    def test_view_log_is_greyed_without_a_log_file(self):
        # A folder where the log file belongs: the log cannot be opened.
        c = self.start(prepare=lambda c: os.makedirs(os.path.join(c.folder, "companion.log")))
        probe("box", "Halvoren Companion", "15000", "dismiss")
        view_log = [e for e in menu_items() if e[3] == "View log"]
        self.assertEqual(view_log[0][2], "disabled")
        probe("click", view_log[0][1])
        self.assertEqual(probe("close-window", "companion.log", "1500")[0], 1, "a greyed item opened the log")
        self.quit(c)

    def test_registration_overwrites_an_older_command(self):
        subprocess.run(["wine", "reg", "add", "HKCU\\" + CMD_KEY, "/ve", "/d", r'"C:\old\Halvoren-Companion.exe" "%1"',
                        "/f"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=30, check=True)
        subprocess.run(["wine", "reg", "add", "HKCU\\" + APP_KEY, "/v", "Other", "/d", "kept", "/f"],
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=30, check=True)
        c = self.start(windows_path(os.path.join(ROOT, "resources", "sample", "sample.txt")))
        self.assertTrue(c.wait_for_log(REGISTERED))
        command = '"%s" "%%1"' % windows_path(c.exe)
        self.assertEqual(reg_value(CMD_KEY, ""), (1, 2 * (len(command) + 1), command))
        self.assertEqual(reg_value(APP_KEY, "Other"), (1, 10, "kept"), "an unrelated value was touched")
        self.quit(c)

    def test_registration_failure_is_one_line_and_serving_goes_on(self):
        # A volatile key cannot hold the non-volatile keys below it, so the
        # registration fails after it has opened the application's key.
        self.assertEqual(probe("delete-tree", APP_KEY)[0], 0)
        self.assertEqual(probe("volatile-key", APP_KEY)[0], 0)
        self.addCleanup(probe, "delete-tree", APP_KEY)
        c = self.start(windows_path(os.path.join(ROOT, "resources", "sample", "sample.txt")))
        failed = lambda l: l.startswith("could not register as a PDF opener: ")
        self.assertTrue(c.wait_for_log(failed), c.log())
        time.sleep(0.5)
        self.assertEqual(len([l for l in c.log() if failed(l)]), 1)
        self.assertNotIn(REGISTERED, c.log())
        self.assertEqual(menu_items()[0][3], "Serving 1 file")
        self.assertTrue(any(l.startswith("now serving ") for l in c.log()), c.log())
        self.quit(c)

    def test_status_changes_and_outages_of_the_notification_area(self):
        c = self.start(windows_path(os.path.join(ROOT, "resources", "sample", "sample.txt")))
        self.assertTrue(wait_until(lambda: menu_items()[0][3] == "Serving 1 file", 10), menu_items())

        # New files change the menu only: icon and tooltip are not sent again,
        # so a notification area that is away costs nothing and logs nothing.
        area = StandInNotificationArea()
        self.assertTrue(area.ready, "no stand-in notification area")
        for count, name in enumerate(["a.txt", "b.txt"], start=2):
            self.assertEqual(c.hand_off(windows_path(c.write(name, "abc"))), 0)
            self.assertTrue(wait_until(lambda: menu_items()[0][3] == "Serving %d files" % count, 15), menu_items())
        self.assertEqual(area.end(), [], "the icon was sent again for a new status")
        self.assertEqual(outage_lines(c), [])

        # A new taskbar while the notification area refuses: the icon is
        # retried every 2 s, with one log line for the outage; once the area
        # is back, the icon is. A later outage has a line of its own.
        for outage in (1, 2):
            area = StandInNotificationArea()
            self.assertTrue(area.ready, "no stand-in notification area")
            self.assertEqual(probe("taskbar-created")[0], 0)
            time.sleep(4.5)
            self.assertGreaterEqual(len(area.end()), 3, "the icon was not retried")
            self.assertEqual(len(outage_lines(c)), outage, c.log())
            self.assertTrue(wait_until(lambda: describe()[0][2] == "shown", 10), "the icon did not come back")
        self.quit(c)

    def test_the_notification_area_shows_the_small_icon_image(self):
        c = self.start(windows_path(os.path.join(ROOT, "resources", "sample", "sample.txt")))
        tray = x_windows("Wine System Tray", 20)
        self.assertTrue(tray, "no notification area window")
        # At Wine's 96 DPI the small-icon size is 16 pixels: the 16-pixel
        # image of the icon shows as it is, once, not another image scaled.
        icon = png_rgba(os.path.join(ROOT, "resources", "icons", "icon-16.png"))
        found = wait_until(lambda: find_image(window_rgb(tray[0]), icon), 10, 0.5)
        self.assertEqual(len(found), 1, "the notification area does not show icon-16.png once")
        self.quit(c)

    def test_the_menu_opens_for_the_mouse_and_the_keyboard(self):
        c = self.start(windows_path(os.path.join(ROOT, "resources", "sample", "sample.txt")))
        # The events carry the icon's position and the pointer rests
        # elsewhere, so where the menu opens shows which one it took.
        pointer, icon = (300, 450), (700, 740)
        subprocess.run(["xdotool", "mousemove", str(pointer[0]), str(pointer[1])], timeout=10, check=True)
        cases = [
            # (name, what the notification area sends, where the menu opens)
            ("left click", ["LBUTTONUP", "SELECT"], pointer),
            ("right click", ["RBUTTONUP", "CONTEXTMENU"], pointer),
            ("Enter on the icon the mouse selected", ["SELECT"], pointer),
            ("Enter or Space on the icon from the keyboard", ["KEYSELECT"], icon),
            ("the menu key or Shift+F10 on the icon", ["CONTEXTMENU"], icon),
        ]
        for name, events, at in cases:
            with self.subTest(name):
                self.assertEqual(probe("icon-events", str(icon[0]), str(icon[1]), *events)[0], 0)
                status, rect = probe("menu-rect", "10000")
                self.assertEqual(status, 0, "the menu did not open")
                left, _, _, bottom = map(int, rect.split())
                self.assertEqual((left, bottom), at, "the menu opened elsewhere: " + rect)
                close_menu(self)
                # One activation, one menu: it does not open again.
                self.assertEqual(probe("menu-open", "1000")[0], 1, "the menu opened a second time")

        # A new notification area is asked for the same protocol once it has the icon.
        area = StandInNotificationArea(accepting=True)
        self.assertTrue(area.ready, "no stand-in notification area")
        self.assertEqual(probe("taskbar-created")[0], 0)
        self.assertEqual(area.end(), [0, 4], "not NIM_ADD, then NIM_SETVERSION")
        self.quit(c)

    def test_the_shipped_program_does_not_describe_its_tray(self):
        c = Companion([windows_path(os.path.join(ROOT, "resources", "sample", "sample.txt"))], exe=SHIPPED_EXE)
        self.addCleanup(c.close)
        self.assertTrue(c.wait_for_log(lambda l: l.startswith("now serving ")), c.output())
        # Its tray window takes the request and sends nothing back.
        self.assertEqual(probe("describe", "20000")[0], 3)


@unittest.skipUnless(os.environ.get("HALVOREN_SHELL_TARGET") == "linux", "Linux target only")
class LinuxShell(unittest.TestCase):
    def run_companion(self, args):
        c = Companion(args, linux=True)
        self.addCleanup(c.close)
        wait_until(lambda: "now serving" in c.output() or "Not serving" in c.output() or
                   "Halvoren Companion:" in c.output(), 5)
        time.sleep(0.5)
        os.killpg(c.proc.pid, signal.SIGTERM)
        self.assertEqual(c.exit_status(), 0)
        return c.output()

    def test_welcome_text_only_without_paths(self):
        self.assertIn("Halvoren Companion: " + WELCOME, self.run_companion([]))
        sample = os.path.join(ROOT, "resources", "sample", "sample.txt")
        self.assertNotIn(WELCOME.split("\n")[0], self.run_companion([sample]))


if __name__ == "__main__":
    unittest.main()
