#!/usr/bin/env bash
# Opens the Standalone app on a virtual X display, takes screenshots of the whole
# screen and checks that the plug-in window shows the panel as the editor draws it.
#
#   standalone_window_test.sh <standalone-app> <WindowScreenshotCheck> <output-folder>
#
# Leaves screen.png (the last screenshot) and window.png (the window cut out of it)
# in the output folder.
set -euo pipefail

app="$1"
checker="$2"
out="$3"

if [ "${TINDERHALL_INSIDE_XVFB:-}" != 1 ]; then
    mkdir -p "$out"
    export TINDERHALL_INSIDE_XVFB=1
    exec xvfb-run -a -s "-screen 0 1280x800x24 -noreset" "$0" "$@"
fi

# A fresh home: no settings from an earlier run change the window's state or size.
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

"$app" > "$out/standalone.log" 2>&1 &
app_pid=$!

shown=0
for _ in $(seq 1 150); do
    if xwininfo -root -tree 2>/dev/null | grep -q '"ZQV Tinderhall"'; then
        shown=1
        break
    fi
    if ! kill -0 "$app_pid" 2>/dev/null; then
        echo "the Standalone app exited before showing its window" >&2
        cat "$out/standalone.log" >&2
        exit 1
    fi
    sleep 0.2
done
if [ "$shown" != 1 ]; then
    echo "no window named ZQV Tinderhall appeared" >&2
    exit 1
fi

# Painting follows the mapping of the window; on a busy machine it can take a while.
for attempt in 1 2 3 4 5 6; do
    sleep 1
    import -window root "png24:$out/screen.png"
    if "$checker" "$out/screen.png" "$out/window.png"; then
        exit 0
    fi
    echo "attempt $attempt: the panel is not on the screen yet" >&2
done
exit 1
