#!/usr/bin/env python3
"""Drops local paths onto an X11 window the way a file manager does: the XDND protocol from a
window of our own, the paths offered as text/uri-list.
usage: e2e_xdnd_drop.py TITLE X Y PATH... (X and Y inside the window, in its pixels).
Exits 0 once the target has finished the drop and accepted it."""
import select
import sys
import time
import urllib.parse

from Xlib import X, Xatom, display, protocol

from e2e_close_window import find

XDND_VERSION = 5


def main():
    title, x, y, paths = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4:]
    d = display.Display()
    root = d.screen().root
    atom = lambda name: d.intern_atom(name)  # noqa: E731
    deadline = time.time() + 20
    target = None
    while time.time() < deadline and target is None:
        target = find(root, title)
        if target is None:
            time.sleep(0.2)
    if target is None:
        print(f'no window "{title}"')
        return 1
    aware = target.get_full_property(atom("XdndAware"), Xatom.ATOM)
    if aware is None:
        print("the window takes no drops (no XdndAware)")
        return 1

    uri_list = atom("text/uri-list")
    payload = "".join("file://" + urllib.parse.quote(p) + "\r\n" for p in paths).encode()
    source = root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)
    source.set_selection_owner(atom("XdndSelection"), X.CurrentTime)
    pos = root.translate_coords(target, x, y)
    where = (pos.x << 16) | pos.y

    def send(kind, data):
        ev = protocol.event.ClientMessage(window=target, client_type=atom(kind), data=(32, data))
        target.send_event(ev)
        d.flush()

    version = min(XDND_VERSION, aware.value[0])
    send("XdndEnter", [source.id, version << 24, uri_list, 0, 0])
    send("XdndPosition", [source.id, 0, where, X.CurrentTime, atom("XdndActionCopy")])
    dropped = False
    deadline = time.time() + 20
    while time.time() < deadline:
        if not d.pending_events():
            select.select([d], [], [], 0.1)
            continue
        ev = d.next_event()
        if ev.type == X.ClientMessage and ev.client_type == atom("XdndStatus"):
            accepted = ev.data[1][1] & 1
            if not accepted:
                print("the window refused the drop at that point")
                send("XdndLeave", [source.id, 0, 0, 0, 0])
                return 1
            if not dropped:
                dropped = True
                send("XdndDrop", [source.id, 0, X.CurrentTime, 0, 0])
        elif ev.type == X.SelectionRequest:
            prop = ev.property or ev.target
            if ev.target == uri_list:
                ev.requestor.change_property(prop, uri_list, 8, payload)
            elif ev.target == atom("TARGETS"):
                ev.requestor.change_property(prop, Xatom.ATOM, 32, [uri_list])
            else:
                prop = X.NONE
            notify = protocol.event.SelectionNotify(
                time=ev.time, requestor=ev.requestor, selection=ev.selection, target=ev.target, property=prop
            )
            ev.requestor.send_event(notify)
            d.flush()
        elif ev.type == X.ClientMessage and ev.client_type == atom("XdndFinished"):
            return 0
    print("the drop did not finish in time")
    return 1


if __name__ == "__main__":
    sys.exit(main())
