#!/usr/bin/env python3
"""Real pointer and keyboard input for an X11 window found by its title, through the XTEST
extension: the X server sees them as a person's, so the toolkit and the web view handle them as
they would a mouse and a keyboard (a right-click raises the web view's own context menu, a key
goes through the toolkit's key handling). For the end-to-end tests of the desktop window.

  e2e_input.py TITLE origin              one JSON object: where the window's top left corner is on
                                         the screen
  e2e_input.py TITLE click X Y [BUTTON]  presses and releases BUTTON (1 left, the default, 3 right)
                                         at X, Y inside the window
  e2e_input.py TITLE dblclick X Y        two left clicks in a row, as a double click
  e2e_input.py TITLE key COMBO...        each COMBO (ctrl+shift+c, shift+Insert, Return) pressed and
                                         released in turn, the window holding the input focus
  e2e_input.py TITLE popups              one JSON list: the menus and other pop-up windows shown
                                         now (mapped override-redirect windows), with their
                                         _NET_WM_WINDOW_TYPE names and geometry

Waits up to 30 seconds for the window; exits 1 when it does not show."""
import json
import sys
import time

from Xlib import X, XK, display
from Xlib.ext import xtest

from e2e_close_window import find

MODIFIERS = {"ctrl": "Control_L", "shift": "Shift_L", "alt": "Alt_L"}


def origin(win):
    root = win.query_tree().root
    at = win.translate_coords(root, 0, 0)
    # translate_coords answers the root's origin in the window's space: the opposite sign.
    return -at.x, -at.y


def keycode(d, name):
    sym = XK.string_to_keysym(name)
    if sym == 0 and len(name) == 1:
        sym = ord(name)
    code = d.keysym_to_keycode(sym)
    if not code:
        raise SystemExit(f"no key for {name}")
    return code


def press_combo(d, combo):
    parts = combo.split("+")
    held = [keycode(d, MODIFIERS[p.lower()]) for p in parts[:-1]]
    key = keycode(d, parts[-1])
    for code in held:
        xtest.fake_input(d, X.KeyPress, code)
    xtest.fake_input(d, X.KeyPress, key)
    xtest.fake_input(d, X.KeyRelease, key)
    for code in reversed(held):
        xtest.fake_input(d, X.KeyRelease, code)
    d.sync()


def click(d, win, x, y, button, count=1):
    ox, oy = origin(win)
    xtest.fake_input(d, X.MotionNotify, x=ox + x, y=oy + y)
    d.sync()
    for _ in range(count):
        xtest.fake_input(d, X.ButtonPress, button)
        xtest.fake_input(d, X.ButtonRelease, button)
    d.sync()


def popups(d):
    root = d.screen().root
    type_atom = d.intern_atom("_NET_WM_WINDOW_TYPE")
    shown = []
    for child in root.query_tree().children:
        try:
            attrs = child.get_attributes()
            if not attrs.override_redirect or attrs.map_state != X.IsViewable:
                continue
            geo = child.get_geometry()
            prop = child.get_full_property(type_atom, X.AnyPropertyType)
            types = [d.get_atom_name(a) for a in prop.value] if prop else []
        except Exception:
            continue
        shown.append({"types": types, "rect": [geo.x, geo.y, geo.width, geo.height]})
    return shown


def main():
    title, command, args = sys.argv[1], sys.argv[2], sys.argv[3:]
    d = display.Display()
    if not d.has_extension("XTEST"):
        print("the X server has no XTEST", file=sys.stderr)
        return 2
    if command == "popups":
        print(json.dumps(popups(d)))
        return 0
    deadline = time.time() + 30
    win = None
    while time.time() < deadline and not win:
        win = find(d.screen().root, title)
        if not win:
            time.sleep(0.2)
    if not win:
        return 1
    if command == "origin":
        x, y = origin(win)
        print(json.dumps({"x": x, "y": y}))
    elif command in ("click", "dblclick"):
        x, y = int(args[0]), int(args[1])
        button = int(args[2]) if command == "click" and len(args) > 2 else 1
        click(d, win, x, y, button, 2 if command == "dblclick" else 1)
    elif command == "key":
        # Without a window manager nothing gives the window the keyboard; a person's click would.
        win.set_input_focus(X.RevertToParent, X.CurrentTime)
        for combo in args:
            press_combo(d, combo)
    else:
        print(f"unknown command {command}", file=sys.stderr)
        return 2
    d.sync()
    return 0


if __name__ == "__main__":
    sys.exit(main())
