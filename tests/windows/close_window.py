#!/usr/bin/python3
"""Asks a top-level X window to close as a window manager does when the user clicks its
close button: a WM_DELETE_WINDOW client message, which the window must have offered in
its WM_PROTOCOLS. Never destroys the window itself.

    close_window.py <window-id>     (hex, as xwininfo prints it)
"""
import sys

from Xlib import X, display, protocol


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    screen = display.Display()
    window = screen.create_resource_object("window", int(sys.argv[1], 16))
    protocols_atom = screen.intern_atom("WM_PROTOCOLS")
    delete_atom = screen.intern_atom("WM_DELETE_WINDOW")
    offered = window.get_full_property(protocols_atom, X.AnyPropertyType)
    if offered is None or delete_atom not in offered.value:
        print(f"window {sys.argv[1]} does not offer WM_DELETE_WINDOW", file=sys.stderr)
        return 1
    message = protocol.event.ClientMessage(window=window, client_type=protocols_atom,
                                           data=(32, [delete_atom, X.CurrentTime, 0, 0, 0]))
    window.send_event(message, event_mask=X.NoEventMask)
    screen.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
