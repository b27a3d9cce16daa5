#!/usr/bin/python3
"""A GTK 3 window that costs what GTK costs, as a reference for the installer's frame cost.

    gtk_progress.py progress RATE   a progress bar advanced RATE times a second
    gtk_progress.py spinner         a spinner, as the installer shows while its list loads

Titled "Programm-Installer" at 640x480, with the heading and a row as in the installer. Prints
"frames N" once a second: the frames GTK has painted so far.
"""
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

TITLE = "Programm-Installer"


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else ""
    if mode not in ("progress", "spinner") or (mode == "progress" and len(sys.argv) < 3):
        print(__doc__, file=sys.stderr)
        return 2
    window = Gtk.Window(title=TITLE)
    window.set_default_size(640, 480)
    window.connect("destroy", Gtk.main_quit)
    column = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=8)
    column.set_border_width(16)
    heading = Gtk.Label(xalign=0)
    heading.set_markup("<big><b>%s</b></big>" % TITLE)
    column.pack_start(heading, False, False, 0)
    column.pack_start(Gtk.Separator(orientation=Gtk.Orientation.HORIZONTAL), False, False, 0)
    if mode == "progress":
        row = Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL, spacing=24)
        row.pack_start(Gtk.Label(label="gross", xalign=0), False, False, 0)
        bar = Gtk.ProgressBar(show_text=True)
        row.pack_start(bar, True, True, 0)
        column.pack_start(row, False, False, 0)
        done = [0]

        total = float(sys.argv[2]) * 30  # the bar fills in 30 s, as the installer's bench does

        def advance():
            done[0] += 1
            fraction = min(1.0, done[0] / total)
            bar.set_fraction(fraction)
            bar.set_text("%d%%" % int(fraction * 100))
            return True

        GLib.timeout_add(max(1, round(1000 / float(sys.argv[2]))), advance)
    else:
        column.pack_start(Gtk.Label(label="Lade Programmliste …", xalign=0), False, False, 0)
        spinner = Gtk.Spinner()
        spinner.set_halign(Gtk.Align.START)
        spinner.start()
        column.pack_start(spinner, False, False, 0)
    window.add(column)
    window.show_all()

    frames = [0]

    def painted(_clock):
        frames[0] += 1

    window.get_window().get_frame_clock().connect("after-paint", painted)

    def tell():
        print("frames %d" % frames[0], flush=True)
        return True

    GLib.timeout_add(1000, tell)
    Gtk.main()
    return 0


if __name__ == "__main__":
    sys.exit(main())
