# A desktop's StatusNotifier watcher, as small as a test needs: owns the watcher's name on the
# session bus, and for every item that registers writes one JSON line to REPORT with what a
# panel reads of it (properties, the menu's layout); the first item's menu entries and icon are
# then clicked, as a person would. A line {"gone": name} follows an item's name leaving the bus.
# Run by tests/e2e/tray_test.cpp as the session's user: watcher.py BUS_ADDRESS REPORT
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

address, report = sys.argv[1], sys.argv[2]
DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(address)
items = set()
clicked = False


def write(entry):
    with open(report, "a") as out:
        out.write(json.dumps(entry) + "\n")


def plain(value):
    if isinstance(value, (dbus.Array, list)):
        return [plain(v) for v in value]
    if isinstance(value, (dbus.Struct, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, dbus.Dictionary):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Int32, dbus.UInt32, dbus.Int64, dbus.Byte)):
        return int(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath)):
        return str(value)
    return value


def inspect(service):
    global clicked
    item = bus.get_object(service, "/StatusNotifierItem")
    props = item.GetAll("org.kde.StatusNotifierItem", dbus_interface="org.freedesktop.DBus.Properties")
    pixmaps = [[int(w), int(h), len(data)] for w, h, data in props["IconPixmap"]]
    menu = bus.get_object(service, str(props["Menu"]))
    revision, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface="com.canonical.dbusmenu")
    entries = [plain(child) for child in layout[2]]
    write({"service": service, "id": str(props["Id"]), "title": str(props["Title"]), "status": str(props["Status"]),
           "category": str(props["Category"]), "menu_path": str(props["Menu"]), "pixmaps": pixmaps,
           "menu": [{"id": e[0], **e[1]} for e in entries]})
    if not clicked:
        clicked = True
        for entry in entries:
            if entry[1].get("label") in ("Chat with Support", "Login to Dashboard", "Login to Client Portal", "Tamberline"):
                menu.Event(entry[0], "clicked", dbus.String("", variant_level=1), dbus.UInt32(0),
                           dbus_interface="com.canonical.dbusmenu")
        item.Activate(0, 0, dbus_interface="org.kde.StatusNotifierItem")
        write({"clicked": service})
    return False


class Watcher(dbus.service.Object):
    @dbus.service.method("org.kde.StatusNotifierWatcher", in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        name = service if service.startswith(":") or "." in service else sender
        items.add(name)
        GLib.idle_add(inspect, name)

    @dbus.service.method("org.kde.StatusNotifierWatcher", in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass


def owner_changed(name, old, new):
    if name in items and not new:
        items.discard(name)
        write({"gone": str(name)})


bus.add_signal_receiver(owner_changed, signal_name="NameOwnerChanged", dbus_interface="org.freedesktop.DBus")
# Both held for the life of the loop: a dropped BusName gives its name up.
name = dbus.service.BusName("org.kde.StatusNotifierWatcher", bus)
watcher = Watcher(bus, "/StatusNotifierWatcher")
write({"watching": True})
GLib.MainLoop().run()
