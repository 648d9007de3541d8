#!/usr/bin/env python3
"""Looks at and acts on an X11 window found by its title, the way a window manager, a pager or a
task bar does, for the end-to-end tests of the desktop window.

  e2e_window_control.py TITLE info                 one JSON object: the size of the window, the
                                                   position of its frame on the screen (the window
                                                   itself without a window manager), whether it is
                                                   maximised (_NET_WM_STATE), the minimum size of
                                                   WM_NORMAL_HINTS
  e2e_window_control.py TITLE move-resize X Y W H  asks for that geometry (a ConfigureWindow, which
                                                   a window manager receives as a request)
  e2e_window_control.py TITLE maximize|unmaximize  asks the window manager (EWMH _NET_WM_STATE)
  e2e_window_control.py TITLE close                WM_DELETE_WINDOW, what a title bar's close
                                                   button sends
  e2e_window_control.py - wait-wm                  waits until an EWMH window manager runs

Waits up to 30 seconds for the window; exits 1 when it does not show."""
import json
import sys
import time

from Xlib import X, Xatom, display, protocol

from e2e_close_window import find


def frame_of(d, win):
    """The window's ancestor that is a child of the root: the window manager's frame, or the
    window itself when nothing reparented it."""
    root = d.screen().root
    current = win
    while True:
        parent = current.query_tree().parent
        if parent is None or parent.id == root.id:
            return current
        current = parent


def atom(d, name):
    return d.intern_atom(name)


def maximized(d, win):
    prop = win.get_full_property(atom(d, "_NET_WM_STATE"), Xatom.ATOM)
    states = set(prop.value) if prop else set()
    want = {atom(d, "_NET_WM_STATE_MAXIMIZED_VERT"), atom(d, "_NET_WM_STATE_MAXIMIZED_HORZ")}
    return want <= states


def info(d, win):
    geo = win.get_geometry()
    pos = frame_of(d, win).get_geometry()
    hints = win.get_wm_normal_hints()
    return {
        "size": [geo.width, geo.height],
        "position": [pos.x, pos.y],
        "maximized": maximized(d, win),
        "minSize": [hints.min_width, hints.min_height] if hints else None,
    }


def client_message(d, target, win, type_name, data):
    ev = protocol.event.ClientMessage(window=win, client_type=atom(d, type_name),
                                      data=(32, (data + [0] * 5)[:5]))
    mask = X.SubstructureRedirectMask | X.SubstructureNotifyMask if target != win else 0
    target.send_event(ev, event_mask=mask)


def wait_wm(d):
    root = d.screen().root
    deadline = time.time() + 30
    while time.time() < deadline:
        prop = root.get_full_property(atom(d, "_NET_SUPPORTING_WM_CHECK"), Xatom.WINDOW)
        if prop and prop.value:
            return 0
        time.sleep(0.1)
    return 1


def main():
    title, command, args = sys.argv[1], sys.argv[2], sys.argv[3:]
    d = display.Display()
    if command == "wait-wm":
        return wait_wm(d)
    deadline = time.time() + 30
    win = None
    while time.time() < deadline and not win:
        win = find(d.screen().root, title)
        if not win:
            time.sleep(0.2)
    if not win:
        return 1
    root = d.screen().root
    if command == "info":
        print(json.dumps(info(d, win)))
    elif command == "move-resize":
        x, y, w, h = (int(a) for a in args)
        win.configure(x=x, y=y, width=w, height=h)
    elif command in ("maximize", "unmaximize"):
        add = 1 if command == "maximize" else 0
        client_message(d, root, win, "_NET_WM_STATE",
                       [add, atom(d, "_NET_WM_STATE_MAXIMIZED_VERT"),
                        atom(d, "_NET_WM_STATE_MAXIMIZED_HORZ"), 1])
    elif command == "close":
        client_message(d, win, win, "WM_PROTOCOLS", [atom(d, "WM_DELETE_WINDOW"), X.CurrentTime])
    else:
        print(f"unknown command {command}", file=sys.stderr)
        return 2
    d.sync()
    return 0


if __name__ == "__main__":
    sys.exit(main())
