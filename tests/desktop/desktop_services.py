"""A stand-in desktop on a test's session bus: the tray host's
StatusNotifierWatcher, the notification service and the file-chooser portal.
Each records what the companion asked of it; the test reads the records and
steers the portal through org.halvoren.TestDesktop on /TestDesktop.

Usage: desktop_services.py [watcher] [notifications] [portal] [markup]
(the services to start now; `markup` makes notification bodies markup)."""

import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
NOTIFICATIONS = "org.freedesktop.Notifications"
PORTAL = "org.freedesktop.portal.Desktop"
CONTROL = "org.halvoren.TestDesktop"


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        self.items = []  # (sender, service)
        super().__init__(bus, "/StatusNotifierWatcher")

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        self.items.append((sender, service))
        self.StatusNotifierItemRegistered(service)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {"RegisteredStatusNotifierItems": dbus.Array([s for _, s in self.items], signature="s"),
                "IsStatusNotifierHostRegistered": True, "ProtocolVersion": dbus.Int32(0)}


class Notifications(dbus.service.Object):
    def __init__(self, bus, markup):
        self.sent = []
        self.markup = markup
        super().__init__(bus, "/org/freedesktop/Notifications")

    @dbus.service.method(NOTIFICATIONS, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body", "body-markup"] if self.markup else ["body"]

    @dbus.service.method(NOTIFICATIONS, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, timeout):
        self.sent.append({"app_name": str(app_name), "app_icon": str(app_icon), "summary": str(summary),
                          "body": str(body), "actions": [str(a) for a in actions],
                          "hints": {str(k): (int(v) if isinstance(v, (dbus.Byte, dbus.Int32, dbus.UInt32))
                                             else str(v)) for k, v in hints.items()},
                          "timeout": int(timeout)})
        return dbus.UInt32(len(self.sent))

    @dbus.service.method(NOTIFICATIONS, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("test-desktop", "halvoren", "1", "1.2")


class Request(dbus.service.Object):
    @dbus.service.signal("org.freedesktop.portal.Request", signature="ua{sv}")
    def Response(self, response, results):
        pass

    @dbus.service.method("org.freedesktop.portal.Request", in_signature="", out_signature="")
    def Close(self):
        pass


class Portal(dbus.service.Object):
    def __init__(self, bus):
        self.bus = bus
        self.requests = []
        self.answer = ("cancel", "")
        self.held = []
        self.hold_version = False
        self.held_version = []  # the reply callbacks of held version reads
        super().__init__(bus, "/org/freedesktop/portal/desktop")

    @dbus.service.method("org.freedesktop.portal.FileChooser", in_signature="ssa{sv}", out_signature="o",
                         sender_keyword="sender")
    def OpenFile(self, parent_window, title, options, sender=None):
        token = str(options.get("handle_token", "t%d" % len(self.requests)))
        path = "/org/freedesktop/portal/desktop/request/%s/%s" % (sender[1:].replace(".", "_"), token)
        self.requests.append({"parent_window": str(parent_window), "title": str(title),
                              "options": to_python(options), "path": path})
        request = Request(self.bus, path)
        kind, uri = self.answer
        if kind == "hold":
            self.held.append(request)
        else:
            # The answer comes after the call has returned, as from a dialog.
            GLib.timeout_add(50, self.respond, request, kind, uri)
        return dbus.ObjectPath(path)

    def respond(self, request, kind, uri):
        if kind == "pick":
            request.Response(dbus.UInt32(0), {"uris": dbus.Array([uri], signature="s")})
        elif kind == "cancel":
            request.Response(dbus.UInt32(1), dbus.Dictionary({}, signature="sv"))
        else:
            request.Response(dbus.UInt32(2), dbus.Dictionary({}, signature="sv"))
        request.remove_from_connection()
        return False

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v",
                         async_callbacks=("reply", "error"))
    def Get(self, interface, name, reply, error):
        if interface == "org.freedesktop.portal.FileChooser" and name == "version":
            if self.hold_version:
                self.held_version.append(reply)
            else:
                reply(dbus.UInt32(3))
            return
        error(dbus.exceptions.DBusException("no such property", name="org.freedesktop.DBus.Error.InvalidArgs"))

    def release_version(self):
        self.hold_version = False
        for reply in self.held_version:
            reply(dbus.UInt32(3))
        self.held_version = []


def to_python(value):
    if isinstance(value, dict):
        return {str(k): to_python(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [to_python(v) for v in value]
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Byte, dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32, dbus.UInt64)):
        return int(value)
    return str(value)


class Control(dbus.service.Object):
    def __init__(self, bus, services):
        self.bus = bus
        self.services = services
        self.names = []
        super().__init__(bus, "/TestDesktop")

    def start(self, what, markup=False):
        if what == "watcher" and "watcher" not in self.services:
            self.services["watcher"] = Watcher(self.bus)
            self.names.append(dbus.service.BusName(WATCHER, self.bus))
        elif what == "notifications" and "notifications" not in self.services:
            self.services["notifications"] = Notifications(self.bus, markup)
            self.names.append(dbus.service.BusName(NOTIFICATIONS, self.bus))
        elif what == "portal" and "portal" not in self.services:
            self.services["portal"] = Portal(self.bus)
            self.names.append(dbus.service.BusName(PORTAL, self.bus))

    @dbus.service.method(CONTROL, in_signature="s", out_signature="")
    def Start(self, what):
        self.start(what)

    @dbus.service.method(CONTROL, in_signature="", out_signature="a(ss)")
    def Items(self):
        w = self.services.get("watcher")
        return [(str(a), str(b)) for a, b in (w.items if w else [])]

    @dbus.service.method(CONTROL, in_signature="", out_signature="s")
    def Notifications(self):
        import json
        n = self.services.get("notifications")
        return json.dumps(n.sent if n else [])

    @dbus.service.method(CONTROL, in_signature="", out_signature="s")
    def PortalRequests(self):
        import json
        p = self.services.get("portal")
        return json.dumps(p.requests if p else [])

    @dbus.service.method(CONTROL, in_signature="ss", out_signature="")
    def SetPortalAnswer(self, kind, uri):
        self.services["portal"].answer = (str(kind), str(uri))

    @dbus.service.method(CONTROL, in_signature="", out_signature="")
    def HoldPortalVersion(self):
        """Holds the answers to reads of the portal's version (the program's
        question whether there is a file dialog) until ReleasePortalVersion."""
        self.services["portal"].hold_version = True

    @dbus.service.method(CONTROL, in_signature="", out_signature="u")
    def HeldVersionReads(self):
        return len(self.services["portal"].held_version)

    @dbus.service.method(CONTROL, in_signature="", out_signature="")
    def ReleasePortalVersion(self):
        self.services["portal"].release_version()

    @dbus.service.method(CONTROL, in_signature="ss", out_signature="")
    def AnswerHeld(self, kind, uri):
        p = self.services["portal"]
        for request in p.held:
            p.respond(request, str(kind), str(uri))
        p.held = []


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    control = Control(bus, {})
    for what in sys.argv[1:]:
        if what != "markup":
            control.start(what, markup="markup" in sys.argv[1:])
    keep = dbus.service.BusName(CONTROL, bus)
    GLib.MainLoop().run()
    del keep


if __name__ == "__main__":
    main()
