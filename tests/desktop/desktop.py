"""Runs the Linux companion on a private session bus with a stand-in desktop
(desktop_services.py), and reads its tray item and menu the way a panel does.

Each test gets a temporary folder holding the XDG folders, a fake `xdg-open`
that records what the companion asked to open, the bus socket and the
program's output. The suites run inside a network namespace of their own, so
the fixed port 47821 is free for each of them."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import dbus

from helpers import log_messages_in, port_open, wait_until

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LINUX_BIN = os.environ.get("HALVOREN_LINUX_BIN") or os.path.join(ROOT, "build", "linux", "bin", "halvoren-companion")
SERVICES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "desktop_services.py")

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=%s</listen>
  <auth>EXTERNAL</auth>
  %s
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def unwrap(value):
    """dbus-python values as plain Python ones."""
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Byte, dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32, dbus.UInt64)):
        return int(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath)):
        return str(value)
    if isinstance(value, dbus.Dictionary):
        return {str(k): unwrap(v) for k, v in value.items()}
    if isinstance(value, (dbus.Array, dbus.Struct, list, tuple)):
        if getattr(value, "signature", None) == "y":
            return bytes(value)
        return [unwrap(v) for v in value]
    return value


class Session:
    """A temporary folder, a private session bus and the stand-in desktop."""

    def __init__(self, services=("watcher", "notifications", "portal"), system_services=False):
        self.root = tempfile.mkdtemp(prefix="halvoren-desktop-")
        self.data = self.path("data")
        self.config = self.path("config")
        self.bin = self.path("bin")
        self.opened_file = self.path("opened.txt")
        for d in (self.data, self.config, self.bin, self.path("home")):
            os.makedirs(d)
        opener = os.path.join(self.bin, "xdg-open")
        with open(opener, "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$*" >> "%s"\n' % self.opened_file)
        os.chmod(opener, 0o755)
        self.procs = []
        socket_path = self.path("bus")
        with open(self.path("bus.conf"), "w") as f:
            f.write(BUS_CONFIG % (socket_path, "<standard_session_servicedirs/>" if system_services else ""))
        self.address = "unix:path=" + socket_path
        self.spawn(["dbus-daemon", "--nofork", "--config-file=" + self.path("bus.conf")], "dbus-daemon.txt")
        if not wait_until(lambda: os.path.exists(socket_path), 10):
            raise RuntimeError("the session bus did not start")
        self.bus = dbus.bus.BusConnection(self.address)
        self.spawn(["/usr/bin/python3", SERVICES] + list(services), "services.txt")
        if not wait_until(lambda: self.bus.name_has_owner("org.halvoren.TestDesktop"), 10):
            raise RuntimeError("the stand-in desktop did not start:\n" + self.read("services.txt"))
        self.control = dbus.Interface(self.bus.get_object("org.halvoren.TestDesktop", "/TestDesktop"),
                                      "org.halvoren.TestDesktop")

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def read(self, name):
        try:
            with open(self.path(name), "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def env(self, bus=True):
        env = dict(os.environ)
        for name in ("DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "DISPLAY", "WAYLAND_DISPLAY"):
            env.pop(name, None)
        env.update(PATH=self.bin + os.pathsep + env.get("PATH", ""), HOME=self.path("home"), XDG_DATA_HOME=self.data,
                   XDG_CONFIG_HOME=self.config)
        if bus:
            env["DBUS_SESSION_BUS_ADDRESS"] = self.address
        return env

    def spawn(self, cmd, output, env=None):
        out = open(self.path(output), "ab")
        proc = subprocess.Popen(cmd, env=env or self.env(), stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT, start_new_session=True)
        out.close()
        self.procs.append(proc)
        return proc

    @property
    def install_folder(self):
        return os.path.join(self.data, "Halvoren")

    def installed_copy(self):
        exe = os.path.join(self.install_folder, "halvoren-companion")
        if not os.path.exists(exe):
            os.makedirs(self.install_folder, exist_ok=True)
            shutil.copyfile(LINUX_BIN, exe)
            os.chmod(exe, 0o755)
        return exe

    def start_companion(self, *args, env=None):
        """Starts the installed copy in place and waits until it listens."""
        assert wait_until(lambda: not port_open(), 10), "port 47821 is still taken"
        proc = self.spawn([self.installed_copy()] + list(args), "companion.txt", env=env)
        if not wait_until(lambda: port_open() or proc.poll() is not None, 20) or proc.poll() is not None:
            raise AssertionError("the companion did not start:\n" + self.read("companion.txt"))
        return proc

    def log_messages(self):
        return log_messages_in(self.read("data/Halvoren/companion.log"))

    def wait_log(self, pattern, timeout=10):
        rx = re.compile(pattern)
        return wait_until(lambda: next((m for m in self.log_messages() if rx.search(m)), None), timeout)

    def opened(self):
        try:
            with open(self.opened_file) as f:
                return [l for l in f.read().splitlines() if l]
        except FileNotFoundError:
            return []

    def notifications(self):
        return json.loads(str(self.control.Notifications()))

    def portal_requests(self):
        return json.loads(str(self.control.PortalRequests()))

    def items(self):
        return [(str(a), str(b)) for a, b in self.control.Items()]

    def close(self):
        try:
            self.bus.close()
        except Exception:
            pass
        for proc in reversed(self.procs):
            if proc.poll() is None:
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                proc.wait(timeout=5)
        shutil.rmtree(self.root, ignore_errors=True)


class Tray:
    """The companion's StatusNotifierItem and its dbusmenu, read as a host would."""

    def __init__(self, session, service):
        self.session = session
        self.service = service
        self.item = session.bus.get_object(service, "/StatusNotifierItem")
        menu_path = self.prop("Menu")
        self.menu = dbus.Interface(session.bus.get_object(service, menu_path), "com.canonical.dbusmenu")

    def prop(self, name):
        return unwrap(self.item.Get("org.kde.StatusNotifierItem", name, dbus_interface=dbus.PROPERTIES_IFACE))

    def layout(self):
        """(revision, [(id, properties)] of the root's children)."""
        revision, (root_id, root_props, children) = self.menu.GetLayout(0, -1, dbus.Array([], signature="s"))
        items = []
        for child in children:
            cid, props, grandchildren = child
            items.append((int(cid), unwrap(props)))
        return int(revision), unwrap(root_props), items

    def labels(self):
        return [props.get("label", "-" if props.get("type") == "separator" else None) for _, props in self.layout()[2]]

    def item_id(self, label):
        for cid, props in self.layout()[2]:
            if props.get("label") == label:
                return cid
        raise KeyError(label)

    def click(self, label):
        self.menu.Event(self.item_id(label), "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0))

    def click_until(self, label, effect, timeout=20):
        """Clicks until `effect` holds. A click that comes while the item's
        task is still busy with the one before is dropped; so a click without
        effect is repeated, once a second."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.click(label)
            if wait_until(effect, 1):
                return True
        return False

    def status(self):
        return self.layout()[2][0][1]["label"]


class DesktopTest(unittest.TestCase):
    services = ("watcher", "notifications", "portal")

    def setUp(self):
        self.session = Session(self.services)
        self.addCleanup(self.session.close)

    def tray(self, proc):
        """The tray of the running companion, once the watcher has it."""
        service = "org.kde.StatusNotifierItem-%d-1" % proc.pid
        items = wait_until(lambda: [s for _, s in self.session.items() if s == service], 10)
        self.assertTrue(items, "the item was not registered: %r\n%s" % (self.session.items(),
                                                                          self.session.read("companion.txt")))
        return Tray(self.session, service)
