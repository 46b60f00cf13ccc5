#!/usr/bin/python3
"""The least of a window manager for a virtual X display: maps windows where they ask to
be, applies their size requests, and keeps the ICCCM WM_STATE property (Normal when
mapped, Withdrawn when unmapped). No frames, no moving: a screenshot looks as with no
window manager at all.

Wine needs it: it waits up to 2 s for a window manager to confirm each window it hides,
so without one a program's every closing window costs 2 s.

    minimal_wm.py      (runs until the display closes; refuses when a manager is running)
"""
import sys

from Xlib import X, display, error

NORMAL_STATE, WITHDRAWN_STATE = 1, 0


def main():
    screen = display.Display()
    root = screen.screen().root
    wm_state = screen.intern_atom("WM_STATE")
    taken = error.CatchError(error.BadAccess)
    root.change_attributes(event_mask=X.SubstructureRedirectMask | X.SubstructureNotifyMask, onerror=taken)
    screen.sync()
    if taken.get_error():
        print("another window manager runs on this display", file=sys.stderr)
        return 1
    # A window may be gone by the time its event is handled.
    screen.set_error_handler(lambda *_: None)

    def set_state(window, state):
        window.change_property(wm_state, wm_state, 32, [state, X.NONE])

    while True:
        try:
            event = screen.next_event()
        except error.ConnectionClosedError:
            return 0
        if event.type == X.MapRequest:
            event.window.map()
            set_state(event.window, NORMAL_STATE)
        elif event.type == X.UnmapNotify and event.event == root:
            set_state(event.window, WITHDRAWN_STATE)
        elif event.type == X.ConfigureRequest:
            fields = {}
            for name, flag in (("x", X.CWX), ("y", X.CWY), ("width", X.CWWidth), ("height", X.CWHeight),
                               ("border_width", X.CWBorderWidth), ("stack_mode", X.CWStackMode)):
                if event.value_mask & flag:
                    fields[name] = getattr(event, name)
            if event.value_mask & X.CWSibling and "stack_mode" in fields:
                fields["sibling"] = event.above
            event.window.configure(**fields)
        elif event.type == X.CirculateRequest:
            event.window.circulate(event.place)
        screen.flush()


if __name__ == "__main__":
    sys.exit(main())
