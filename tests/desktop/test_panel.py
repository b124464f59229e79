"""The real companion in a real tray host: Debian's xfce4-panel, whose
notification-area plugin hosts StatusNotifierItems, on Xvfb. The icon shows in
the panel, a click opens the companion's menu (screenshots of both are kept in
build/linux/tests), and choosing "Quit" there ends the companion."""

import os
import shutil
import subprocess
import unittest

from desktop import ROOT, Session, port_open, wait_until

SHOTS = os.path.join(ROOT, "build", "linux", "tests")
PANEL_CONFIG = """<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="32"/>
      <property name="icon-size" type="uint" value="24"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
"""


def screenshot(env, path):
    subprocess.run("xwd -root -silent | /usr/bin/convert xwd:- %s" % path, shell=True, check=True, timeout=30,
                   env=env)


def teal_box(env, top, bottom):
    """The bounding box (x0, y0, x1, y1) of the icon's teal pixels between
    rows `top` and `bottom` of the screen, or None."""
    ppm = subprocess.run("xwd -root -silent | /usr/bin/convert xwd:- ppm:-", shell=True, check=True, timeout=30,
                         env=env, stdout=subprocess.PIPE).stdout
    fields, pos = [], 0
    while len(fields) < 4:
        while ppm[pos:pos + 1].isspace():
            pos += 1
        if ppm[pos:pos + 1] == b"#":  # a comment runs to the end of its line
            pos = ppm.index(b"\n", pos)
            continue
        end = pos
        while not ppm[end:end + 1].isspace():
            end += 1
        fields.append(ppm[pos:end])
        pos = end
    width, height = int(fields[1]), int(fields[2])
    pixels = ppm[pos + 1:]
    xs, ys = [], []
    for y in range(top, min(bottom, height)):
        row = pixels[y * width * 3:(y + 1) * width * 3]
        for x in range(width):
            r, g, b = row[x * 3], row[x * 3 + 1], row[x * 3 + 2]
            if g > r + 40 and b > r + 30:
                xs.append(x)
                ys.append(y)
    if not xs:
        return None
    return min(xs), min(ys), max(xs), max(ys)


@unittest.skipUnless(shutil.which("xfce4-panel") and shutil.which("Xvfb"), "xfce4-panel and Xvfb are needed")
class Panel(unittest.TestCase):
    def setUp(self):
        # The panel's settings come from xfconfd, which the bus starts on
        # demand from the system's service files.
        self.session = Session(services=("portal",), system_services=True)
        self.addCleanup(self.session.close)
        channel = os.path.join(self.session.config, "xfce4", "xfconf", "xfce-perchannel-xml")
        os.makedirs(channel)
        with open(os.path.join(channel, "xfce4-panel.xml"), "w") as f:
            f.write(PANEL_CONFIG)
        display = next(n for n in range(70, 200) if not os.path.exists("/tmp/.X11-unix/X%d" % n)
                       and not os.path.exists("/tmp/.X%d-lock" % n))
        self.env = self.session.env()
        self.env["DISPLAY"] = ":%d" % display
        self.session.spawn(["Xvfb", ":%d" % display, "-screen", "0", "640x400x24", "-nolisten", "tcp"], "xvfb.txt")
        self.assertTrue(wait_until(lambda: os.path.exists("/tmp/.X11-unix/X%d" % display), 20), "Xvfb did not start")
        self.session.spawn(["xfce4-panel", "--disable-wm-check"], "panel.txt", env=self.env)
        self.assertTrue(wait_until(lambda: self.session.bus.name_has_owner("org.kde.StatusNotifierWatcher"), 30),
                        "the panel hosts no StatusNotifierWatcher:\n" + self.session.read("panel.txt"))
        os.makedirs(SHOTS, exist_ok=True)

    def menu_box(self):
        """Whether a light area (the opened menu) covers the screen's black
        background just below the panel."""
        ppm = subprocess.run("xwd -root -silent | /usr/bin/convert xwd:- -crop 40x40+4+40 -colorspace Gray "
                             "-format '%[fx:mean]' info:", shell=True, check=True, timeout=30, env=self.env,
                             stdout=subprocess.PIPE).stdout
        return float(ppm) > 0.5

    def test_icon_menu_and_quit_in_xfce4_panel(self):
        monitor = self.session.spawn(["dbus-monitor", "--address", self.session.address,
                                      "interface='com.canonical.dbusmenu'"], "monitor.txt")
        self.assertTrue(wait_until(lambda: self.session.read("monitor.txt"), 10), "dbus-monitor did not start")
        proc = self.session.spawn([self.session.installed_copy()], "companion.txt", env=self.env)
        self.assertTrue(wait_until(lambda: port_open() or proc.poll() is not None, 20))
        self.assertIsNone(proc.poll(), self.session.read("companion.txt"))

        # The icon shows in the panel strip at the top.
        box = wait_until(lambda: teal_box(self.env, 0, 32), 20, interval=0.5)
        screenshot(self.env, os.path.join(SHOTS, "panel-icon.png"))
        self.assertTrue(box, "the companion's icon did not appear in the panel:\n" + self.session.read("panel.txt"))
        x0, y0, x1, y1 = box
        self.assertTrue(8 <= x1 - x0 + 1 <= 32 and 8 <= y1 - y0 + 1 <= 32, box)

        # A click on it opens the companion's menu below the panel.
        # A file handed over by a second copy changes the status line, which
        # the menu then shows (see panel-menu.png).
        doc = self.session.path("notes.txt")
        with open(doc, "w") as f:
            f.write("abcdefg")
        second = self.session.spawn([self.session.installed_copy(), doc], "second.txt", env=self.env)
        self.assertEqual(second.wait(20), 0)
        self.assertTrue(self.session.wait_log(r'^now serving "notes.txt"'))
        self.assertTrue(wait_until(lambda: "ItemsPropertiesUpdated" in self.session.read("monitor.txt"), 10))

        # The host asks the menu whether it needs an update just before it
        # shows it.
        x, y = (x0 + x1) // 2, (y0 + y1) // 2
        seen = len(self.session.read("monitor.txt"))
        subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "1"], env=self.env, check=True, timeout=10)
        self.assertTrue(wait_until(lambda: "member=AboutToShow" in self.session.read("monitor.txt")[seen:], 20),
                        "the panel did not open the menu:\n" + self.session.read("monitor.txt")[seen:])
        # The menu drops down below the panel, over the empty screen.
        menu = wait_until(lambda: teal_box(self.env, 0, 32) and self.menu_box(), 10, interval=0.5)
        screenshot(self.env, os.path.join(SHOTS, "panel-menu.png"))
        self.assertTrue(menu, "no menu below the panel")

        # Up from the top lands on the last item, "Quit".
        subprocess.run(["xdotool", "key", "Up", "Return"], env=self.env, check=True, timeout=10)
        self.assertEqual(proc.wait(20), 0, self.session.read("companion.txt"))
        self.assertIn("quit requested from tray menu", self.session.log_messages())
        self.assertTrue(wait_until(lambda: teal_box(self.env, 0, 32) is None, 20, interval=0.5),
                        "the icon stayed in the panel after quitting")
        monitor.kill()
