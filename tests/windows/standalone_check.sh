#!/usr/bin/env bash
# Starts the Windows Standalone under Wine on a virtual X display as a user would, waits
# for its window, compares the screen with the Linux Standalone's on a display of the
# same size (compare_window.py: the panel pixel for pixel), then closes the window as a
# window manager does when its close button is clicked (WM_DELETE_WINDOW): the program
# must exit with 0 within 5 s, and no process of the prefix may be left. A window
# manager that draws no frames runs on the display, as on a desktop.
# Twice: with Wine's audio drivers, and with none, as on a machine without an audio device.
#
#   standalone_check.sh <program.exe> <linux-window-test-dir> <output-dir>
#
# The Linux directory holds screen.png and window.png from the Linux Standalone's test
# (tests/window/standalone_window_test.sh). WINEPREFIX is set up by the caller.
set -euo pipefail

program="$1"
linux="$2"
out="$3"
here="$(cd "$(dirname "$0")" && pwd)"

if [ "${TINDERHALL_INSIDE_XVFB:-}" != 1 ]; then
    mkdir -p "$out"
    export TINDERHALL_INSIDE_XVFB=1
    exec xvfb-run -a -s "-screen 0 1280x800x24 -noreset" "$0" "$@"
fi

: "${WINEPREFIX:?the caller sets up a scratch Wine prefix}"
wine="$(command -v wine64 || true)"
[ -n "$wine" ] || wine=/usr/lib/wine/wine64
wineserver="$(dirname "$wine")/wineserver"
base_overrides="${WINEDLLOVERRIDES:+$WINEDLLOVERRIDES;}winemenubuilder.exe=d"
exit_limit_ms=5000

# Settings from an earlier run would move the window or pick another audio device.
settings="$("$wine" winepath -u "$("$wine" cmd /c 'echo %APPDATA%' | tr -d '\r')\\ZQV Tinderhall\\ZQV Tinderhall.settings" | tr -d '\r')"

# The program's top-level window; the framework may replace the first one it creates.
find_window() {
    xwininfo -root -tree 2> /dev/null | awk '/"ZQV Tinderhall": \(/ { print $1; exit }'
}

app_pid=""
cleanup() {
    if [ -n "$app_pid" ] && kill -0 "$app_pid" 2> /dev/null; then
        "$wineserver" -k || true
    fi
    kill "$wm_pid" 2> /dev/null || true
}
# Wine waits for a window manager to confirm every window it hides (see minimal_wm.py).
/usr/bin/python3 "$here/minimal_wm.py" &
wm_pid=$!
trap cleanup EXIT

# name | Wine's DLL overrides for the run
runs=(
    "with audio drivers|"
    "without an audio driver|winealsa.drv,winepulse.drv,wineoss.drv=d"
)
failures=0
for run in "${runs[@]}"; do
    IFS='|' read -r name overrides <<<"$run"
    tag="${name// /-}"
    fail() {
        echo "standalone ($name): $*"
        failures=$((failures + 1))
    }
    rm -f "$settings"

    started=$(date +%s%N)
    WINEDLLOVERRIDES="$base_overrides${overrides:+;$overrides}" "$wine" "$program" > "$out/$tag.log" 2>&1 &
    app_pid=$!
    window=""
    for _ in $(seq 1 300); do
        window=$(find_window)
        [ -z "$window" ] || break
        kill -0 "$app_pid" 2> /dev/null || break
        sleep 0.1
    done
    if [ -z "$window" ]; then
        fail "no window appeared"
        tail -n 20 "$out/$tag.log"
        "$wineserver" -k || true
        continue
    fi
    echo "standalone ($name): window after $((($(date +%s%N) - started) / 1000000)) ms"

    # Painting follows the mapping of the window; on a busy machine it can take a while.
    matched=0
    for _ in 1 2 3 4 5 6; do
        sleep 1
        import -window root "png24:$out/$tag-screen.png"
        if /usr/bin/python3 "$here/compare_window.py" "$linux/screen.png" "$linux/window.png" \
            "$out/$tag-screen.png" > "$out/$tag-compare.txt"; then
            matched=1
            break
        fi
    done
    sed "s/^/standalone ($name): /" "$out/$tag-compare.txt"
    [ "$matched" = 1 ] || fail "the window is not the Linux one"

    if ! /usr/bin/python3 "$here/close_window.py" "$(find_window)"; then
        fail "could not ask the window to close"
        "$wineserver" -k || true
        continue
    fi
    closed=$(date +%s%N)
    while kill -0 "$app_pid" 2> /dev/null && [ $((($(date +%s%N) - closed) / 1000000)) -lt $exit_limit_ms ]; do
        sleep 0.05
    done
    if kill -0 "$app_pid" 2> /dev/null; then
        fail "still running ${exit_limit_ms} ms after its window was closed"
        "$wineserver" -k || true
        wait "$app_pid" || true
        continue
    fi
    status=0
    wait "$app_pid" || status=$?
    echo "standalone ($name): exited with $status $((($(date +%s%N) - closed) / 1000000)) ms after the close"
    [ "$status" = 0 ] || fail "exit code $status"
    # Wine's own processes end a few seconds after the last program; anything else of
    # the program's would keep them.
    timeout 30 "$wineserver" -w || {
        fail "processes of the prefix still run 30 s after the program exited"
        "$wineserver" -k || true
    }
done

[ "$failures" -eq 0 ] || exit 1
echo "standalone: the window shown as on Linux and closed cleanly, with and without audio drivers"
