#!/usr/bin/env bash
# Opens the Standalone app on a virtual X display with settings whose saved state
# carries a user room (as a user's earlier session leaves them), checks that the panel
# shows as the editor draws it for that state, closes the window as a window manager
# does (WM_DELETE_WINDOW), and checks that the app exits cleanly and saved its state
# again with the same room.
#
#   standalone_user_room_test.sh <standalone-app> <WindowScreenshotCheck> <block.bin> <output-folder>
set -euo pipefail

app="$1"
checker="$2"
block="$3"
out="$4"
here="$(cd "$(dirname "$0")" && pwd)"

if [ "${TINDERHALL_INSIDE_XVFB:-}" != 1 ]; then
    mkdir -p "$out"
    export TINDERHALL_INSIDE_XVFB=1
    exec xvfb-run -a -s "-screen 0 1280x800x24 -noreset" "$0" "$@"
fi

HOME="$(mktemp -d)"
export HOME
app_pid=""
cleanup() {
    if [ -n "$app_pid" ]; then
        kill "$app_pid" 2>/dev/null || true
        wait "$app_pid" 2>/dev/null || true
    fi
    rm -rf "$HOME"
}
trap cleanup EXIT

# Where the framework's Standalone keeps its settings on Linux.
settings="$HOME/.config/ZQV Tinderhall.settings"
mkdir -p "$HOME/.config"
/usr/bin/python3 "$here/standalone_settings.py" write "$settings" "$block"

# The framework offers WM_DELETE_WINDOW only when the display already knows the atoms
# (a window manager would have made them); -noreset keeps them after this client ends.
/usr/bin/python3 -c 'from Xlib import display
d = display.Display()
for name in ("WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING", "WM_CHANGE_STATE", "WM_STATE"):
    d.intern_atom(name)
d.sync()'

"$app" > "$out/standalone.log" 2>&1 &
app_pid=$!

find_window() {
    xwininfo -root -tree 2>/dev/null | awk '/"ZQV Tinderhall": \(/ { print $1; exit }'
}
window=""
for _ in $(seq 1 150); do
    window=$(find_window)
    [ -z "$window" ] || break
    if ! kill -0 "$app_pid" 2>/dev/null; then
        echo "the Standalone app exited before showing its window" >&2
        cat "$out/standalone.log" >&2
        exit 1
    fi
    sleep 0.2
done
if [ -z "$window" ]; then
    echo "no window named ZQV Tinderhall appeared" >&2
    exit 1
fi

# Painting follows the mapping of the window; on a busy machine it can take a while.
shown=0
for attempt in 1 2 3 4 5 6; do
    sleep 1
    import -window root "png24:$out/screen.png"
    if "$checker" "$out/screen.png" "$out/window.png" "$block"; then
        shown=1
        break
    fi
    echo "attempt $attempt: the panel is not on the screen yet" >&2
done
[ "$shown" = 1 ] || exit 1

/usr/bin/python3 "$here/../windows/close_window.py" "$(find_window)"
for _ in $(seq 1 100); do
    kill -0 "$app_pid" 2>/dev/null || break
    sleep 0.1
done
if kill -0 "$app_pid" 2>/dev/null; then
    echo "the app still runs 10 s after its window was closed" >&2
    exit 1
fi
status=0
wait "$app_pid" || status=$?
app_pid=""
if [ "$status" != 0 ]; then
    echo "the app exited with $status" >&2
    cat "$out/standalone.log" >&2
    exit 1
fi
/usr/bin/python3 "$here/standalone_settings.py" check-room "$settings" "$block"
echo "the Standalone showed the panel for the saved user room and saved it again"
