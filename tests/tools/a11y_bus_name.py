#!/usr/bin/python3
"""org.a11y.Bus on a session bus, as at-spi-bus-launcher serves it on a desktop.

    a11y_bus_name.py ADDRESS

Owns org.a11y.Bus on the session bus of DBUS_SESSION_BUS_ADDRESS and serves, at /org/a11y/bus,
GetAddress (giving ADDRESS, the accessibility bus that the tests started themselves) and the
properties IsEnabled and ScreenReaderEnabled of org.a11y.Status. Orca 43 reads IsEnabled there at
start and will not start without it. Prints "ready" once the name is owned; runs until killed.
"""
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

INTERFACES = """
<node>
  <interface name="org.a11y.Bus">
    <method name="GetAddress"><arg type="s" direction="out"/></method>
  </interface>
  <interface name="org.a11y.Status">
    <property name="IsEnabled" type="b" access="readwrite"/>
    <property name="ScreenReaderEnabled" type="b" access="readwrite"/>
  </interface>
</node>
"""


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    address = sys.argv[1]
    status = {"IsEnabled": True, "ScreenReaderEnabled": True}
    node = Gio.DBusNodeInfo.new_for_xml(INTERFACES)
    loop = GLib.MainLoop()

    def call(connection, sender, path, interface, method, parameters, invocation):
        invocation.return_value(GLib.Variant("(s)", (address,)))

    def get(connection, sender, path, interface, name):
        return GLib.Variant("b", status[name])

    def set_(connection, sender, path, interface, name, value):
        status[name] = value.unpack()
        return True

    def acquired(connection, name):
        print("ready", flush=True)

    def lost(connection, name):
        print("could not own " + name, file=sys.stderr, flush=True)
        loop.quit()

    def bus_acquired(connection, name):
        connection.register_object("/org/a11y/bus", node.interfaces[0], call, None, None)
        connection.register_object("/org/a11y/bus", node.interfaces[1], None, get, set_)

    Gio.bus_own_name(Gio.BusType.SESSION, "org.a11y.Bus", Gio.BusNameOwnerFlags.NONE,
                     bus_acquired, acquired, lost)
    loop.run()
    return 1


if __name__ == "__main__":
    sys.exit(main())
