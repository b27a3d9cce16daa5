#!/usr/bin/python3
"""The installer's finished window built with GTK 3, for the screen-reader tests.

    gtk_twin.py [--list] FOLDER [NAME STATUS]...

A window titled "Programm-Installer" with the widgets of the installer's finished run: the
heading, one row per program (its name and its status in a label; a status that begins with "✗"
in red), a separator, "Fertig. Die Programme liegen in FOLDER" and the button "Ordner öffnen"
that runs `xdg-open FOLDER`. GTK 3 sends every key press and release to the accessibility registry
(DeviceEventController.NotifyListenersSync) before it acts on it, which is how Orca 43 receives
keys; the tests run the same steps against this window and against the installer, so a check
that passes here and fails there points at the installer, not at the harness.

Without rows, it shows an installed program and one that failed with a 404. With --list, the rows
are those of a GtkTreeView in a scrolled window, as a long list is in GTK: focusable, with the
arrows, Page Up and Down, Home, End and typing a name (its interactive search); the list has the
focus from the start.
"""
import subprocess
import sys

import gi

gi.require_version("Atk", "1.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Atk, GLib, Gtk  # noqa: E402

TITLE = "Programm-Installer"


def row(name, status):
    box = Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL, spacing=24)
    box.pack_start(Gtk.Label(label=name, xalign=0), False, False, 0)
    label = Gtk.Label(xalign=0)
    if status.startswith("✗"):
        label.set_markup('<span foreground="#ff0000">%s</span>' % GLib.markup_escape_text(status))
    else:
        label.set_text(status)
    box.pack_start(label, False, False, 0)
    return box


def tree_view(rows):
    store = Gtk.ListStore(str, str, str)
    for name, status in zip(rows[0::2], rows[1::2]):
        store.append([name, status, "#ff0000" if status.startswith("✗") else None])
    view = Gtk.TreeView(model=store, headers_visible=False, enable_search=True, search_column=0)
    view.append_column(Gtk.TreeViewColumn("Name", Gtk.CellRendererText(), text=0))
    view.append_column(Gtk.TreeViewColumn("Status", Gtk.CellRendererText(), text=1, foreground=2))
    scrolled = Gtk.ScrolledWindow(vexpand=True)
    scrolled.add(view)
    return scrolled, view


def main():
    arguments = sys.argv[1:]
    as_list = arguments[:1] == ["--list"]
    if as_list:
        arguments = arguments[1:]
    if len(arguments) < 1:
        print(__doc__, file=sys.stderr)
        return 2
    folder = arguments[0]
    rows = arguments[1:] or ["hallo", "✓ installiert",
                            "fehlt", "✗ https://localhost/fehlt: status code 404"]
    if len(rows) % 2 != 0:
        print(__doc__, file=sys.stderr)
        return 2

    # The application is named as the installer is, for the AT-SPI client that looks for it.
    GLib.set_prgname(TITLE)
    GLib.set_application_name(TITLE)
    window = Gtk.Window(title=TITLE)
    window.set_default_size(640, 480)
    window.connect("destroy", Gtk.main_quit)

    column = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=8)
    column.set_border_width(16)
    heading = Gtk.Label(xalign=0)
    heading.set_markup("<big><b>%s</b></big>" % TITLE)
    heading.get_accessible().set_role(Atk.Role.HEADING)
    column.pack_start(heading, False, False, 0)
    view = None
    if as_list:
        scrolled, view = tree_view(rows)
        column.pack_start(scrolled, True, True, 0)
    else:
        for name, status in zip(rows[0::2], rows[1::2]):
            column.pack_start(row(name, status), False, False, 0)
    column.pack_start(Gtk.Separator(orientation=Gtk.Orientation.HORIZONTAL), False, False, 0)
    column.pack_start(Gtk.Label(label="Fertig. Die Programme liegen in " + folder, xalign=0),
                      False, False, 0)
    button = Gtk.Button(label="Ordner öffnen")
    button.set_halign(Gtk.Align.START)
    button.connect("clicked", lambda _: subprocess.Popen(["xdg-open", folder]))
    column.pack_start(button, False, False, 0)
    window.add(column)
    window.show_all()
    if view is not None:
        view.grab_focus()
    else:
        # Nothing has focus at first: Tab brings it to the button.
        window.set_focus(None)
    Gtk.main()
    return 0


if __name__ == "__main__":
    sys.exit(main())
