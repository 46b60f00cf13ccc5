#!/usr/bin/env bash
# Runs a test program on a virtual X display: on_display.sh PROGRAM [ARGS...].
# Without a window manager nobody creates the window-manager atoms the framework
# only looks up, and its first window then fails with BadAtom; setting and removing
# a root property of each name creates them.
set -euo pipefail
if [ "${TINDERHALL_INSIDE_XVFB:-}" != 1 ]; then
    export TINDERHALL_INSIDE_XVFB=1
    exec xvfb-run -a -s "-screen 0 1600x1000x24 -noreset" "$0" "$@"
fi
for atom in WM_PROTOCOLS WM_TAKE_FOCUS WM_DELETE_WINDOW _NET_WM_PING WM_CHANGE_STATE WM_STATE; do
    xprop -root -f "$atom" 8s -set "$atom" x
    xprop -root -remove "$atom"
done
exec "$@"
