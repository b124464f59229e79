"""The tray on a Linux desktop: the StatusNotifierItem and its menu, the menu
tasks driven through dbusmenu Event calls, the file-chooser portal, and the
message boxes as notifications."""

import os
import urllib.parse

import dbus

from desktop import DesktopTest, ROOT, Session, Tray, port_open, wait_until
from helpers import png_rgba

TOOLTIP = "Halvoren companion - serves local files to halvoren.example only, and only while this is running"
WELCOME = ("Halvoren Companion is set up - look for its icon in your system tray.\n\n"
           "Right-click any PDF and choose \"Open with\" > \"Halvoren Companion\" to open it here from now on.")
QUIT = "quit requested from tray menu"
NOTICE = "Halvoren Companion is already running - look for its icon in your system tray."


def wait_start_lines(session):
    """Waits for the lines of a start: the server's, and the outcome of the
    "Open with" step, which is logged in the background."""
    return (session.wait_log("^listening on ") and
            session.wait_log("^(registered as an available PDF opener|could not register as a PDF opener)"))


def png_pixels(path):
    """The ARGB32 bytes (A, R, G, B per pixel) of an 8-bit RGBA PNG, as a tray item publishes them."""
    width, height, rgba = png_rgba(path)
    return width, height, b"".join(rgba[i + 3:i + 4] + rgba[i:i + 3] for i in range(0, len(rgba), 4))


class TrayItem(DesktopTest):
    def test_item_menu_and_welcome(self):
        proc = self.session.start_companion()
        tray = self.tray(proc)

        # The item as a host reads it.
        self.assertEqual(tray.prop("Id"), "halvoren-companion")
        self.assertEqual(tray.prop("Title"), "Halvoren Companion")
        self.assertEqual(tray.prop("Category"), "ApplicationStatus")
        self.assertEqual(tray.prop("Status"), "Active")
        self.assertTrue(tray.prop("ItemIsMenu"))
        self.assertEqual(tray.prop("ToolTip"), ["", [], TOOLTIP, ""])
        # The icon as pixmaps: the same PNG images as the Windows icon, up to
        # 64 pixels.
        pixmaps = tray.prop("IconPixmap")
        self.assertEqual([(w, h) for w, h, _ in pixmaps], [(s, s) for s in (16, 24, 32, 48, 64)])
        for w, h, pixels in pixmaps:
            want = png_pixels(os.path.join(ROOT, "resources", "icons", "icon-%d.png" % w))
            self.assertEqual((w, h, pixels), want, "icon image %d" % w)
        # And by name, from the theme folder that the "Open with" step
        # installs the same images into.
        self.assertEqual(tray.prop("IconName"), "halvoren-companion")
        themes = tray.prop("IconThemePath")
        self.assertEqual(themes, os.path.join(self.session.data, "icons"))
        self.assertTrue(self.session.wait_log("^registered as an available PDF opener"))
        for size in (16, 24, 32, 48, 64, 128, 256):
            with open(os.path.join(ROOT, "resources", "icons", "icon-%d.png" % size), "rb") as f:
                want = f.read()
            installed = os.path.join(themes, "hicolor", "%dx%d" % (size, size), "apps", "halvoren-companion.png")
            with open(installed, "rb") as f:
                self.assertEqual(f.read(), want, installed)

        # The menu: labels, separators, enabled states and tooltips.
        revision, root, items = tray.layout()
        self.assertEqual(root.get("children-display"), "submenu")
        want = [
            {"label": "Not serving any files yet", "enabled": False},
            {"type": "separator"},
            {"label": "Add a file...", "enabled": True, "accessible-desc": "Choose a file to serve to NORV"},
            {"label": "Open NORV in your browser", "enabled": True},
            {"label": "View log", "enabled": True, "accessible-desc": "See exactly what this has done"},
            {"type": "separator"},
            {"label": "Quit", "enabled": True, "accessible-desc": "Stop the companion completely"},
        ]
        self.assertEqual([props for _, props in items], want)
        ids = [i for i, _ in items]
        self.assertEqual(len(set(ids)), len(ids))
        # The other ways a host reads items agree with the layout.
        group = {int(i): dict(p) for i, p in tray.menu.GetGroupProperties(dbus.Array(ids, signature="i"),
                                                                           dbus.Array(["label"], signature="s"))}
        self.assertEqual(group[ids[2]], {"label": "Add a file..."})
        self.assertEqual(str(tray.menu.GetProperty(ids[6], "label")), "Quit")
        with self.assertRaises(dbus.exceptions.DBusException):
            tray.menu.Event(999, "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0))

        # Without paths, the welcome box became a notification and still went
        # to the standard error.
        self.assertTrue(wait_until(lambda: self.session.notifications(), 10))
        [note] = self.session.notifications()
        self.assertEqual((note["app_name"], note["summary"], note["body"]), ("Halvoren Companion", "Halvoren Companion",
                                                                            WELCOME))
        self.assertEqual(note["hints"].get("urgency"), 1)
        self.assertIn("Halvoren Companion: " + WELCOME + "\n", self.session.read("companion.txt"))

        # A second copy without paths: the "already running" notice, too.
        second = self.session.spawn([self.session.installed_copy()], "second.txt")
        self.assertEqual(second.wait(20), 0)
        self.assertTrue(wait_until(lambda: len(self.session.notifications()) == 2, 10))
        self.assertEqual(self.session.notifications()[1]["body"], NOTICE)
        self.assertIn("Halvoren Companion: " + NOTICE + "\n", self.session.read("second.txt"))

        # Quit from the menu: one line, the program ends, the item leaves the bus.
        self.assertTrue(tray.click_until("Quit", lambda: QUIT in self.session.log_messages()))
        self.assertEqual(proc.wait(10), 0)
        self.assertEqual([m for m in self.session.log_messages() if m == "quit requested from tray menu"],
                         ["quit requested from tray menu"])
        self.assertFalse(self.session.bus.name_has_owner(tray.service))

    def test_menu_tasks(self):
        doc = os.path.join(self.session.root, "pick dir", "Été notes.txt")
        os.makedirs(os.path.dirname(doc))
        with open(doc, "w") as f:
            f.write("abcdefg")
        proc = self.session.start_companion()
        tray = self.tray(proc)
        # Once the start has logged its lines, only the clicks below could add one.
        self.assertTrue(wait_start_lines(self.session))

        # Clicks on a greyed item do nothing.
        tray.click("Not serving any files yet")

        # "Add a file..." asks the portal with the Windows picker's title and
        # filter; a cancelled dialog changes nothing and logs nothing.
        self.session.control.SetPortalAnswer("cancel", "")
        lines_before = len(self.session.log_messages())
        self.assertTrue(tray.click_until("Add a file...", lambda: self.session.portal_requests()))
        self.assertTrue(wait_until(lambda: len(self.session.portal_requests()) == 1, 10))
        [request] = self.session.portal_requests()
        self.assertEqual(request["title"], "Add a file for NORV")
        self.assertEqual(request["parent_window"], "")
        options = request["options"]
        self.assertFalse(options["multiple"])
        [(description, patterns)] = options["filters"]
        self.assertEqual(description, "Files NORV can open")
        self.assertTrue(patterns, "no patterns")
        self.assertEqual(patterns[0], [0, "*.[pP][dD][fF]"])
        self.assertIn([0, "*.[tT][xX][tT]"], patterns)
        self.assertEqual(options["current_filter"], [description, patterns])
        self.assertTrue(request["path"].endswith("/" + options["handle_token"]))
        wait_until(lambda: False, 0.5)
        self.assertEqual(len(self.session.log_messages()), lines_before)
        self.assertEqual(tray.status(), "Not serving any files yet")

        # A picked file is served and counted; no page opens for it.
        self.session.control.SetPortalAnswer("pick", "file://" + urllib.parse.quote(doc))
        self.assertTrue(tray.click_until("Add a file...", lambda: len(self.session.portal_requests()) == 2))
        self.assertTrue(self.session.wait_log(r'^now serving "Été notes.txt" \(text/plain, 7 bytes\)$'))
        self.assertTrue(wait_until(lambda: tray.status() == "Serving 1 file", 5), tray.status())
        self.assertTrue(tray.click_until("Add a file...", lambda: len(self.session.portal_requests()) == 3))
        self.assertTrue(wait_until(lambda: tray.status() == "Serving 2 files", 5), tray.status())
        self.assertEqual(self.session.opened(), [])

        # A click while the dialog is still open is dropped.
        self.session.control.SetPortalAnswer("hold", "")
        self.assertTrue(tray.click_until("Add a file...", lambda: len(self.session.portal_requests()) == 4))
        tray.click("Add a file...")
        wait_until(lambda: False, 0.5)
        self.assertEqual(len(self.session.portal_requests()), 4)
        self.session.control.AnswerHeld("cancel", "")

        # The page and the log open through the system's opener.
        self.assertTrue(tray.click_until("Open NORV in your browser", lambda: len(self.session.opened()) == 1))
        self.assertTrue(tray.click_until("View log", lambda: len(self.session.opened()) == 2))
        self.assertEqual(self.session.opened(), ["https://www.halvoren.example/Utility/NORV/Index.html",
                                                 os.path.join(self.session.install_folder, "companion.log")])
        self.assertTrue(tray.click_until("Quit", lambda: QUIT in self.session.log_messages()))
        self.assertEqual(proc.wait(10), 0)


class EarlyClick(DesktopTest):
    def test_click_before_its_task_waits_is_kept(self):
        # The "Add a file..." item starts taking clicks once the portal has
        # said whether there is a file dialog; while that answer is held, a
        # click is kept for it.
        self.session.control.HoldPortalVersion()
        self.session.control.SetPortalAnswer("cancel", "")
        proc = self.session.start_companion()
        tray = self.tray(proc)
        self.assertTrue(wait_until(lambda: self.session.control.HeldVersionReads() == 1, 10),
                        "the task did not ask for the file dialog")
        tray.click("Add a file...")
        wait_until(lambda: False, 0.3)
        self.assertEqual(self.session.portal_requests(), [])

        # Once the item starts, it runs the kept click: one click, one dialog.
        self.session.control.ReleasePortalVersion()
        self.assertTrue(wait_until(lambda: self.session.portal_requests(), 10), "the early click was lost")
        wait_until(lambda: False, 0.5)
        self.assertEqual(len(self.session.portal_requests()), 1)
        self.assertEqual(tray.layout()[2][2][1], {"label": "Add a file...", "enabled": True,
                                                  "accessible-desc": "Choose a file to serve to NORV"})
        proc.terminate()
        self.assertEqual(proc.wait(10), 0)


class MarkupNotifications(DesktopTest):
    services = ("watcher", "notifications", "portal", "markup")

    def test_markup_service_gets_escaped_text(self):
        # A service that reads bodies as markup must show '>' as itself.
        proc = self.session.start_companion()
        self.assertTrue(wait_until(lambda: self.session.notifications(), 10))
        self.assertEqual(self.session.notifications()[0]["body"], WELCOME.replace(">", "&gt;"))
        proc.terminate()
        self.assertEqual(proc.wait(10), 0)


class NoPortalNoNotifications(DesktopTest):
    services = ("watcher",)

    def test_add_is_greyed_and_text_goes_to_stderr(self):
        proc = self.session.start_companion()
        tray = self.tray(proc)
        self.assertTrue(wait_until(lambda: tray.layout()[2][2][1].get("enabled") is False, 10),
                        "Add a file... stayed enabled without a portal")
        # Once the start has logged its lines, only the click could add one.
        self.assertTrue(wait_start_lines(self.session))
        lines = self.session.log_messages()
        tray.click("Add a file...")
        wait_until(lambda: False, 0.5)
        self.assertEqual(self.session.log_messages(), lines)
        self.assertIn("Halvoren Companion: " + WELCOME + "\n", self.session.read("companion.txt"))
        self.assertTrue(tray.click_until("Quit", lambda: QUIT in self.session.log_messages()))
        self.assertEqual(proc.wait(10), 0)
        self.assertEqual(self.session.log_messages()[-1], "quit requested from tray menu")


class LateWatcher(DesktopTest):
    services = ("notifications",)

    def test_registers_when_a_watcher_appears(self):
        proc = self.session.start_companion()
        service = "org.kde.StatusNotifierItem-%d-1" % proc.pid
        self.assertTrue(wait_until(lambda: self.session.bus.name_has_owner(service), 10))
        self.assertEqual(self.session.items(), [])
        self.session.control.Start("watcher")
        tray = self.tray(proc)
        self.assertEqual(tray.status(), "Not serving any files yet")
        self.assertTrue(tray.click_until("Quit", lambda: QUIT in self.session.log_messages()))
        self.assertEqual(proc.wait(10), 0)


class NoBus(DesktopTest):
    services = ()

    def test_serves_headless_without_a_session_bus(self):
        env = self.session.env(bus=False)
        env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + self.session.path("no-bus-here")
        proc = self.session.start_companion(env=env)
        self.assertTrue(port_open())
        # The welcome text is written on the pool, beside the start.
        welcome = "Halvoren Companion: " + WELCOME + "\n"
        self.assertTrue(wait_until(lambda: welcome in self.session.read("companion.txt"), 10),
                        self.session.read("companion.txt"))
        proc.terminate()
        self.assertEqual(proc.wait(10), 0)


class PortTaken(DesktopTest):
    services = ("notifications",)

    def test_bind_failure_is_an_error_notification(self):
        # Something that is not a companion holds the port: the probe finds
        # no companion, the bind fails.
        import socket
        holder = socket.socket()
        holder.bind(("127.0.0.1", 47821))
        holder.listen(1)
        self.addCleanup(holder.close)
        proc = self.session.spawn([self.session.installed_copy(), "x.pdf"], "companion.txt")
        self.assertEqual(proc.wait(30), 0)
        # In the words of this system: no Task Manager, no .exe.
        text = ("Halvoren Companion couldn't start: port 47821 is already in use.\n\nThis is most likely a previous "
                "copy of Halvoren Companion that's stuck rather than fully closed - find the halvoren-companion "
                "process in your system monitor and end it, then run this again.")
        self.assertEqual([(n["summary"], n["body"], n["hints"].get("urgency")) for n in self.session.notifications()],
                         [("Halvoren Companion", text, 2)])
        self.assertIn("Halvoren Companion: " + text + "\n", self.session.read("companion.txt"))
