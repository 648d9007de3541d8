#!/usr/bin/env python3
"""Prints, as one JSON object, what a task bar and a window manager learn about an X11 window found
by its title: WM_CLASS, the sizes of the icons in _NET_WM_ICON, the minimum size of
WM_NORMAL_HINTS and the window's size. Exits 1 when no such window shows within 30 seconds."""
import json
import sys
import time

from Xlib import Xatom, display

from e2e_close_window import find


def icon_sizes(d, win):
    prop = win.get_full_property(d.intern_atom("_NET_WM_ICON"), Xatom.CARDINAL)
    sizes = []
    data = list(prop.value) if prop else []
    i = 0
    while i + 2 <= len(data):
        w, h = data[i], data[i + 1]
        sizes.append([w, h])
        i += 2 + w * h
    return sizes


def main():
    title = sys.argv[1]
    d = display.Display()
    deadline = time.time() + 30
    while time.time() < deadline:
        win = find(d.screen().root, title)
        if win:
            hints = win.get_wm_normal_hints()
            geo = win.get_geometry()
            print(json.dumps({
                "wmClass": list(win.get_wm_class() or []),
                "iconSizes": icon_sizes(d, win),
                "minSize": [hints.min_width, hints.min_height] if hints else None,
                "size": [geo.width, geo.height],
            }))
            return 0
        time.sleep(0.2)
    return 1


if __name__ == "__main__":
    sys.exit(main())
