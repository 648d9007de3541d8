#!/usr/bin/env python3
"""Closes an X11 window by title the way a window manager's close button does: a WM_DELETE_WINDOW
client message. Exits 0 when a window was found and asked to close."""
import sys
import time

from Xlib import X, display, protocol


def find(win, title):
    try:
        name = win.get_wm_name()
    except Exception:
        name = None
    # GTK also names its hidden client-leader window; only the mapped one is the real window.
    if name == title:
        try:
            if win.get_attributes().map_state == X.IsViewable:
                return win
        except Exception:
            pass
    try:
        children = win.query_tree().children
    except Exception:
        return None
    for child in children:
        found = find(child, title)
        if found:
            return found
    return None


def main():
    title = sys.argv[1]
    d = display.Display()
    deadline = time.time() + 20
    while time.time() < deadline:
        win = find(d.screen().root, title)
        if win:
            protocols = d.intern_atom("WM_PROTOCOLS")
            delete = d.intern_atom("WM_DELETE_WINDOW")
            ev = protocol.event.ClientMessage(window=win, client_type=protocols,
                                              data=(32, [delete, X.CurrentTime, 0, 0, 0]))
            win.send_event(ev, event_mask=X.NoEventMask)
            d.flush()
            return 0
        time.sleep(0.2)
    return 1


if __name__ == "__main__":
    sys.exit(main())
