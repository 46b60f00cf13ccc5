#!/usr/bin/env bash
# What a Windows host and a Linux host see of the same settings must agree:
#  - saved blocks: the Windows module saves byte for byte what the Linux module saves
#    for the same values and window size, and each loads the other's block and saves
#    it back unchanged;
#  - the window: the Windows view, opened on an HWND under Wine, shows at each of the
#    four sizes exactly the pixels the Linux view shows on X11 (differing pixels are
#    counted and located when not), follows a size change, and opens and closes 20
#    times leaving nothing behind;
#  - the startup steps run under Wine.
# Called by tools/test-windows.sh with Wine set up (wine, WINEPREFIX exported):
#   host_info_windows_check.sh <linux host-info> <linux bundle> <windows host-info.exe>
#                              <windows bundle> <output folder>
# Leaves the pictures (linux-*.png, windows-*.png) and blocks in the output folder.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
linux_tool="$1"
linux_bundle="$2"
windows_tool="$3"
windows_bundle="$4"
out_dir="$5"
wine="${wine:?the Wine program in \$wine}"

if [ "${TINDERHALL_INSIDE_XVFB:-}" != 1 ]; then
    mkdir -p "$out_dir"
    export TINDERHALL_INSIDE_XVFB=1 wine
    exec xvfb-run -a -s "-screen 0 1600x1200x24 -noreset" "$0" "$@"
fi
out_dir="$(cd "$out_dir" && pwd)"
windows_path() { "$wine" winepath -w "$1" 2> /dev/null | tr -d '\r'; }
win_bundle="$(windows_path "$windows_bundle")"
failures=()
failed() {
    echo "FAILED: $*"
    failures+=("$1")
}
run_windows() { "$wine" "$windows_tool" "$@" 2>&1 | tr -d '\r'; }
# The window runs inside a Wine desktop of its own: without a window manager, Wine
# waits two seconds on every top-level window it hides. The desktop does not pass the
# exit status on, so the window checks read what the tool prints. The desktop's name is
# this run's own: a desktop belongs to the X display it was made on, and another run
# may share the Wine prefix on another display.
desktop="tinderhall-$$"
run_windows_window() { "$wine" explorer "/desktop=$desktop,1600x1200" "$windows_tool" "$@" 2>&1 | tr -d '\r'; }

echo "== Saved blocks, Windows and Linux"
source "$here/../tools/block_sets.sh"
for set in "${block_sets[@]}"; do
    IFS='|' read -r name size settings <<<"$set"
    block_set_arguments "$size" "$settings"
    linux_block="$out_dir/$name-linux.block"
    windows_block="$out_dir/$name-windows.block"
    rm -f "$linux_block" "$windows_block"
    "$linux_tool" --save-state "$linux_bundle" "$linux_block" "${block_args[@]}" > /dev/null
    run_windows --save-state "$win_bundle" "$(windows_path "$windows_block")" "${block_args[@]}" > /dev/null || true
    if ! cmp -s "$linux_block" "$windows_block"; then
        failed "block-$name" "the Windows module saves a different block for '$name'"
        cmp "$linux_block" "$windows_block" || true
        continue
    fi
    # Each platform opens the other's block and saves it back unchanged.
    windows_loaded=$(run_windows --load-state "$win_bundle" "$(windows_path "$linux_block")" \
                         "$(windows_path "$out_dir/$name-linux-via-windows.block")" || true)
    linux_loaded=$("$linux_tool" --load-state "$linux_bundle" "$windows_block" "$out_dir/$name-windows-via-linux.block")
    if ! cmp -s "$linux_block" "$out_dir/$name-linux-via-windows.block" ||
       ! grep -qx "Saved back: unchanged" <<<"$windows_loaded"; then
        failed "block-$name-into-windows" "the Windows module did not save the Linux block '$name' back unchanged"
    elif ! cmp -s "$windows_block" "$out_dir/$name-windows-via-linux.block"; then
        failed "block-$name-into-linux" "the Linux module did not save the Windows block '$name' back unchanged"
    elif [ "$windows_loaded" != "$linux_loaded" ]; then
        failed "block-$name-shown" "the loaded '$name' shows differently:"
        diff <(echo "$linux_loaded") <(echo "$windows_loaded") || true
    else
        echo "$name: $(stat -c %s "$linux_block") bytes, identical, each loads the other's unchanged"
    fi
done

echo "== The window, Windows and Linux"
# percent | settings (';' between them)
view_sets=(
    "75|"
    "100|"
    "125|$every_parameter_changed"
    "150|Reverb type=Small 3;Dirt=25;Mix=90"
)
for set in "${view_sets[@]}"; do
    IFS='|' read -r percent settings <<<"$set"
    block_set_arguments "$percent" "$settings"
    linux_picture="$out_dir/linux-$percent.png"
    windows_picture="$out_dir/windows-$percent.png"
    rm -f "$linux_picture" "$windows_picture"
    "$linux_tool" --snapshot "$linux_bundle" "$linux_picture" "${block_args[@]}" > /dev/null
    shown=$(run_windows_window --snapshot "$win_bundle" "$(windows_path "$windows_picture")" "${block_args[@]}")
    if ! grep -q "^View: .* at $percent %, written to" <<<"$shown" || ! grep -q "^Follows a size change" <<<"$shown"; then
        failed "window-$percent" "the Windows view at $percent %:"
        echo "$shown"
        continue
    fi
    python3 "$here/compare_pictures.py" "$linux_picture" "$windows_picture" "$percent %" || failed "window-$percent"
done
shown=$(run_windows_window --snapshot "$win_bundle" "$(windows_path "$out_dir/windows-reopened.png")" --reopen 20)
if grep -q "^Opened and closed the view 20 times: nothing left in the host's window" <<<"$shown" &&
   python3 "$here/compare_pictures.py" "$out_dir/linux-100.png" "$out_dir/windows-reopened.png" \
       "100 % after 20 openings" > /dev/null; then
    grep "^Opened" <<<"$shown"
else
    failed "window-reopen" "opening the Windows view 20 times:"
    echo "$shown"
fi

echo "== Startup steps under Wine"
timing=$(run_windows --time "$win_bundle" || true)
if grep -qE '^module load to active processor: [0-9]+\.[0-9]{3} ms$' <<<"$timing" &&
   [ "$(grep -cE '^[a-z ]+: [0-9]+\.[0-9]{3} ms$' <<<"$timing")" = 9 ]; then
    tail -n 1 <<<"$timing"
else
    failed "time" "--time under Wine:"
    echo "$timing"
fi

if [ ${#failures[@]} -ne 0 ]; then
    echo "host-info under Wine FAILED: ${failures[*]}"
    exit 1
fi
echo "host-info under Wine: saved blocks and windows agree with Linux"
