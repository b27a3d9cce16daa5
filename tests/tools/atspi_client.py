#!/usr/bin/python3
"""A screen reader's view of the installer window, through the desktop's AT-SPI registry.

    atspi_client.py dump    prints the window's tree, one object a line, indented by depth:
                            role | name [| text=...] [| value=cur/min..max text] [| actions=...]
                            [| extents=x,y,w,h] [| showing (list items)] [| focused]
    atspi_client.py ready   prints "ready" once the push button "Ordner öffnen" is there, else
                            "running"; it does not look into lists
    atspi_client.py click   does the action "click" of the push button "Ordner öffnen"
    atspi_client.py listen  listens to keys as Orca does (synchronous, pre-emptive, every
                            modifier mask) and keeps KP_Enter, Orca's "Where am I"; prints
                            "listening", then one line a key event until it is ended:
                            press|release keysym=0x... hw=N mods=N string=... text=0|1
    atspi_client.py fake MEMBER NAME PATH
                            sends the registry's signal MEMBER (KeystrokeListenerRegistered or
                            ...Deregistered) for a listener NAME PATH, from this client instead
                            of the registry, and prints "sent"; NAME "*" sends it for each
                            listener that the registry lists
    atspi_client.py call CALL...
                            makes each call as it stands and prints its answer, one a line:
                            CALL is "role:name prefix|interface|method|arguments", e.g.
                            "label:Fertig.|Text|GetCharacterAtOffset|(int32 -2,)", the arguments
                            in GVariant text; the answer is the Python value of the reply with
                            the application's bus name as "app", or "error: <D-Bus error name>"
    atspi_client.py flood N sends N DoAction(0) to the push button "Ordner öffnen" without
                            waiting for any answer, then leaves

Exit status 3 when no application named "Programm-Installer" is on the desktop.
"""
import os
import sys

import pyatspi
from gi.repository import Gio, GLib
from pyatspi import Atspi

TITLE = "Programm-Installer"


def application():
    desktop = pyatspi.Registry.getDesktop(0)
    for index in range(desktop.childCount):
        app = desktop.getChildAtIndex(index)
        if app is not None and app.name == TITLE:
            return app
    return None


def describe(acc):
    fields = [acc.getRoleName(), acc.name]
    interfaces = pyatspi.listInterfaces(acc)
    if "Text" in interfaces:
        fields.append("text=" + acc.queryText().getText(0, -1))
    if "Value" in interfaces:
        value = acc.queryValue()
        fields.append("value=%g/%g..%g %s" % (value.currentValue, value.minimumValue,
                                              value.maximumValue, Atspi.Value.get_text(acc)))
    if "Action" in interfaces:
        action = acc.queryAction()
        fields.append("actions=" + ",".join(action.getName(i) for i in range(action.nActions)))
    if "Component" in interfaces:
        box = acc.queryComponent().getExtents(pyatspi.WINDOW_COORDS)
        fields.append("extents=%d,%d,%d,%d" % (box.x, box.y, box.width, box.height))
    if acc.getRole() == pyatspi.ROLE_LIST_ITEM and acc.getState().contains(pyatspi.STATE_SHOWING):
        fields.append("showing")
    if acc.getState().contains(pyatspi.STATE_FOCUSED):
        fields.append("focused")
    return " | ".join(fields)


def dump(acc, depth=0):
    print("  " * depth + describe(acc))
    for index in range(acc.childCount):
        child = acc.getChildAtIndex(index)
        if child is not None:
            dump(child, depth + 1)


LISTS = (pyatspi.ROLE_LIST, pyatspi.ROLE_LIST_BOX, pyatspi.ROLE_TABLE, pyatspi.ROLE_TREE_TABLE)


def find(acc, role, name, skip_lists=False):
    if acc.getRole() == role and acc.name == name:
        return acc
    if skip_lists and acc.getRole() in LISTS:
        return None
    for index in range(acc.childCount):
        found = find(acc.getChildAtIndex(index), role, name, skip_lists)
        if found is not None:
            return found
    return None


def listen():
    def on_key(event):
        kind = "press" if event.type == pyatspi.KEY_PRESSED_EVENT else "release"
        print("%s keysym=0x%x hw=%d mods=%d string=%r text=%d"
              % (kind, event.id, event.hw_code, event.modifiers, event.event_string,
                 1 if event.is_text else 0), flush=True)
        return event.id == 0xff8d

    pyatspi.Registry.registerKeystrokeListener(
        on_key, mask=list(range(256)),
        kind=(pyatspi.KEY_PRESSED_EVENT, pyatspi.KEY_RELEASED_EVENT),
        synchronous=True, preemptive=True)
    print("listening", flush=True)
    pyatspi.Registry.start()
    return 0


def fake(member, name, path):
    bus = Gio.DBusConnection.new_for_address_sync(
        os.environ["AT_SPI_BUS_ADDRESS"],
        Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
        | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
    controller = "/org/a11y/atspi/registry/deviceeventcontroller"
    if name == "*":
        reply = bus.call_sync("org.a11y.atspi.Registry", controller,
                              "org.a11y.atspi.DeviceEventController", "GetKeystrokeListeners",
                              None, None, Gio.DBusCallFlags.NONE, 5000, None)
        listeners = reply.unpack()[0]
    else:
        listeners = [(name, path, 3, 0, [], 0, (True, True, False))]
    for listener in listeners:
        bus.emit_signal(None, controller, "org.a11y.atspi.DeviceEventListener", member,
                        GLib.Variant("((souua(iisi)u(bbb)))", (tuple(listener),)))
    bus.flush_sync(None)
    print("sent", flush=True)
    return 0


def find_prefix(acc, role_name, prefix):
    if acc.getRoleName() == role_name and acc.name.startswith(prefix):
        return acc
    for index in range(acc.childCount):
        found = find_prefix(acc.getChildAtIndex(index), role_name, prefix)
        if found is not None:
            return found
    return None


def bus():
    flags = (Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
             Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
    return Gio.DBusConnection.new_for_address_sync(os.environ["AT_SPI_BUS_ADDRESS"], flags,
                                                   None, None)


def rename(value, app_name):
    if isinstance(value, str):
        return "app" if value == app_name else value
    if isinstance(value, tuple):
        return tuple(rename(v, app_name) for v in value)
    if isinstance(value, list):
        return [rename(v, app_name) for v in value]
    return value


# Raw calls, with arguments that no well-behaved client would send.
def calls(app, requests):
    connection = bus()
    for request in requests:
        target, interface, method, arguments = request.split("|", 3)
        role_name, prefix = target.split(":", 1)
        acc = find_prefix(app, role_name, prefix)
        if acc is None:
            print("no %s" % target)
            continue
        try:
            reply = connection.call_sync(acc.app.bus_name, acc.path, "org.a11y.atspi." + interface,
                                         method, GLib.Variant.parse(None, arguments), None,
                                         Gio.DBusCallFlags.NONE, 10000, None)
            print(repr(rename(reply.unpack(), acc.app.bus_name)))
        except GLib.Error as error:
            print("error: " + (Gio.DBusError.get_remote_error(error) or error.message))
    return 0


def flood(app, count):
    button = find(app, pyatspi.ROLE_PUSH_BUTTON, "Ordner öffnen")
    if button is None:
        return 4
    connection = bus()
    for _ in range(count):
        message = Gio.DBusMessage.new_method_call(button.app.bus_name, button.path,
                                                  "org.a11y.atspi.Action", "DoAction")
        message.set_body(GLib.Variant("(i)", (0,)))
        message.set_flags(Gio.DBusMessageFlags.NO_REPLY_EXPECTED)
        connection.send_message(message, Gio.DBusSendMessageFlags.NONE)
    connection.flush_sync(None)
    print("sent")
    return 0


def main():
    if sys.argv[1:] == ["listen"]:
        return listen()
    if len(sys.argv) == 5 and sys.argv[1] == "fake":
        return fake(*sys.argv[2:])
    app = application()
    if app is None:
        return 3
    if sys.argv[1:] == ["dump"]:
        dump(app)
        return 0
    if sys.argv[1:] == ["ready"]:
        # The run is over: the button is there. Lists are passed over, however long.
        button = find(app, pyatspi.ROLE_PUSH_BUTTON, "Ordner öffnen", skip_lists=True)
        print("ready" if button is not None else "running")
        return 0
    if sys.argv[1:] == ["click"]:
        button = find(app, pyatspi.ROLE_PUSH_BUTTON, "Ordner öffnen")
        if button is None:
            return 4
        print("done" if button.queryAction().doAction(0) else "refused")
        return 0
    if sys.argv[1:2] == ["call"]:
        return calls(app, sys.argv[2:])
    if sys.argv[1:2] == ["flood"] and len(sys.argv) == 3:
        return flood(app, int(sys.argv[2]))
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
