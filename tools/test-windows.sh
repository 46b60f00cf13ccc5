#!/usr/bin/env bash
# Builds the Windows x64 deliverable (tools/build-windows.sh) and proves it here:
#  - the module's exports, imports and version resource, read out of the file;
#  - no aligned 32-byte stack access in the AVX2 kernels (64-bit Windows does not
#    align the stack for them);
#  - under Wine, tinderhall-host-info for Windows shows the same plug-in as the Linux
#    one shows of the Linux bundle, and renders the dry example through the module's
#    audio processor equal to the Linux renderer (lag 0, within 1e-4 of the peak),
#    with the dispatched kernels and with TINDERHALL_SIMD=baseline, and through a user
#    room set by a saved block the Linux renderer wrote;
#  - saved blocks equal to the Linux module's and loading both ways, the plug-in's
#    window equal to the Linux one at four sizes, and the startup steps
#    (tests/windows/host_info_windows_check.sh);
#  - every test program that does not need Linux, under Wine, one process a program.
#   tools/test-windows.sh <linux-build-dir>   (a configured Release tree; its VST3,
#                                              host-info and renderer are built here)
set -euo pipefail
cd "$(dirname "$0")/.."

wine="$(command -v wine64 || true)"
[ -n "$wine" ] || wine=/usr/lib/wine/wine64

# Each program in its own Wine process, from its own folder as ctest runs it on Linux;
# a Wine start costs seconds, so not case by case.
run_programs() {
    local list="$1" logs="$2" program name log status failures=0 summary
    mkdir -p "$logs"
    logs="$(cd "$logs" && pwd)"
    while IFS= read -r program; do
        [ -n "$program" ] || continue
        name="$(basename "$program" .exe)"
        log="$logs/$name.log"
        status=0
        (cd "$(dirname "$program")" && "$wine" "$program" --gtest_brief=1 > "$log" 2>&1) || status=$?
        summary=$(tr -d '\r' < "$log" | grep -E '^\[  (PASSED|FAILED|SKIPPED) +\]' | tr '\n' ' ' || true)
        if [ "$status" -ne 0 ]; then
            echo "$name: FAILED (exit $status) $summary"
            tr -d '\r' < "$log" | tail -n 30
            failures=$((failures + 1))
        else
            echo "$name: $summary"
        fi
    done < "$list"
    [ "$failures" -eq 0 ]
}
if [ "${1:-}" = "--run-programs" ] && [ $# -eq 3 ]; then
    run_programs "$2" "$3"
    exit
fi

if [ $# -ne 1 ]; then
    echo "usage: $0 <linux-build-dir>" >&2
    exit 2
fi
linux_build="$1"
build_dir="${TINDERHALL_WINDOWS_BUILD_DIR:-build-windows}"
jobs="${TINDERHALL_JOBS:-2}"
triplet=x86_64-w64-mingw32
python=/usr/bin/python3 # Debian's, with python3-pefile

if [ ! -x "$wine" ]; then
    echo "test-windows: wine64 is missing (tools/setup.sh windows installs it)" >&2
    exit 1
fi

tools/build-windows.sh TinderhallHostInfo TinderhallTestPrograms
tree="$build_dir/tree"
bundle="$build_dir/ZQV Tinderhall.vst3"
module="$bundle/Contents/x86_64-win/ZQV Tinderhall.vst3"
standalone="$build_dir/ZQV Tinderhall.exe"
host_info="$tree/tools/tinderhall-host-info.exe"

failed=()

echo "== Windows module identity"
"$python" tests/windows/pe_identity_check.py "$module" "$standalone" || failed+=(identity)
cmp -s THIRD-PARTY-NOTICES.txt "$bundle/Contents/Resources/THIRD-PARTY-NOTICES.txt" || {
    echo "the bundle's Contents/Resources lacks the third-party notices"
    failed+=(notices)
}

# GCC bug 54412: an aligned ymm load or store relative to the stack would fault where
# Windows left the stack only 16-byte aligned.
avx2_object="$tree/CMakeFiles/TinderhallConvolution.dir/Source/convolution/KernelsAvx2.cpp.obj"
disassembly=$("$triplet-objdump" -d --no-show-raw-insn "$avx2_object")
aligned_spills=$(grep -E 'vmov(aps|apd|dqa|dqa32|dqa64|ntps|ntpd|ntdq)[[:space:]].*%ymm.*\(%r[sb]p\)|vmov(aps|apd|dqa|dqa32|dqa64)[[:space:]].*\(%r[sb]p\).*%ymm' <<<"$disassembly" || true)
if ! grep -q '%ymm' <<<"$disassembly"; then
    echo "no AVX2 code found in $avx2_object"
    failed+=(avx2-alignment)
elif [ -n "$aligned_spills" ]; then
    echo "aligned ymm stack accesses in the AVX2 kernels:"
    echo "$aligned_spills"
    failed+=(avx2-alignment)
else
    echo "AVX2 kernels: no aligned ymm stack access"
fi

# A scratch Wine prefix in the build folder; the first start sets it up (~20 s).
export WINEPREFIX="$PWD/$build_dir/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$WINEPREFIX"
    "$wine" wineboot --init > /dev/null 2>&1
fi
windows_path() { "$wine" winepath -w "$1" 2> /dev/null | tr -d '\r'; }

echo "== The Linux side to compare with"
cmake --build "$linux_build" -j"$jobs" --target Tinderhall_VST3 TinderhallHostInfo TinderhallRender \
      > "$build_dir/linux-build.log" 2>&1 || { cat "$build_dir/linux-build.log"; exit 1; }
linux_bundle="$linux_build/Tinderhall_artefacts/Release/VST3/ZQV Tinderhall.vst3"

echo "== tinderhall-host-info under Wine"
linux_info=$("$linux_build/tools/tinderhall-host-info" "$linux_bundle")
windows_info=$("$wine" "$host_info" "$(windows_path "$bundle")" 2>&1 | tr -d '\r') || true
if [ "$windows_info" != "$linux_info" ]; then
    echo "the Windows module shows differently from the Linux one:"
    diff <(echo "$linux_info") <(echo "$windows_info") || true
    failed+=(host-info)
else
    echo "$windows_info" | sed -n 1,3p
fi
expected_ids="Class IDs: component ABCDEF01 9182FAEB 5A515657 5A715468, controller ABCDEF01 1234ABCD 5A515657 5A715468"
if ! grep -qxF "$expected_ids" <<<"$windows_info"; then
    echo "class identifiers differ from: $expected_ids"
    failed+=(class-ids)
fi

echo "== Rendering through the Windows module under Wine"
renders="$build_dir/renders"
mkdir -p "$renders"
dry="$renders/dry-voice.wav"
[ -f "$dry" ] || sox examples/dry-voice.flac -e floating-point -b 32 "$dry" rate 48000

# name | renderer options | host-info settings
render_sets=(
    "defaults||"
    "large-4|--type;Large 4;--pre-delay;30;--lpf;9000|Reverb type=Large 4;Pre-Delay=30;LPF=9000"
    "dirt|--dirt;60|Dirt=60"
)
compare_set() {
    local name="$1" linux_options="$2" windows_settings="$3" simd="${4:-}"
    local linux_args=() windows_args=()
    [ -z "$linux_options" ] || IFS=';' read -r -a linux_args <<<"$linux_options"
    [ -z "$windows_settings" ] || IFS=';' read -r -a windows_args <<<"$windows_settings"
    local reference="$renders/$name-linux.wav" candidate="$renders/$name-windows${simd:+-$simd}.wav"
    # The module renders the tail it reports; the renderer is asked for the same.
    "$linux_build/tools/tinderhall-render" --tail full "${linux_args[@]}" "$dry" "$reference" > /dev/null
    rm -f "$candidate"
    if ! TINDERHALL_SIMD="$simd" "$wine" "$host_info" --render "$(windows_path "$bundle")" "$(windows_path "$dry")" \
         "$(windows_path "$candidate")" "${windows_args[@]}"; then
        echo "$name: the Windows render failed"
        return 1
    fi
    "$python" tests/windows/compare_renders.py "$reference" "$candidate" "$name${simd:+ ($simd)}"
}
for set in "${render_sets[@]}"; do
    IFS='|' read -r name linux_options windows_settings <<<"$set"
    compare_set "$name" "$linux_options" "$windows_settings" || failed+=("render-$name")
done
IFS='|' read -r name linux_options windows_settings <<<"${render_sets[1]}"
compare_set "$name" "$linux_options" "$windows_settings" baseline || failed+=("render-$name-baseline")

# The user's own room: a saved block carrying it, written by the Linux renderer, goes to
# the module's state interface (IComponent::setState); the render equals the Linux
# renderer's through the room's file. name | channels | rate (44.1 kHz is converted).
user_room_sets=(
    "user-room-stereo|2|44100"
    "user-room-true-stereo|4|48000"
)
for set in "${user_room_sets[@]}"; do
    IFS='|' read -r name channels rate <<<"$set"
    room="$renders/$name.wav" block="$renders/$name.block"
    if ! sox -R -n -r "$rate" -c "$channels" -b 24 "$room" synth 0.6 pinknoise fade q 0 0.6 0.59 gain -3 ||
       ! "$linux_build/tools/tinderhall-render" --ir "$room" --mix 60 --save-state "$block" > /dev/null; then
        echo "$name: no room, or the Linux renderer wrote no block with it"
        failed+=("render-$name")
        continue
    fi
    compare_set "$name" "--ir;$room;--mix;60" "--state;$(windows_path "$block")" || failed+=("render-$name")
done

echo "== Saved blocks, the window and startup steps under Wine"
wine="$wine" tests/windows/host_info_windows_check.sh "$linux_build/tools/tinderhall-host-info" "$linux_bundle" \
    "$host_info" "$bundle" "$build_dir/host-info" || failed+=(host-info-blocks-window)

echo "== Test programs under Wine"
# The framework's message loop on Windows (timers, async updates) runs through a hidden
# window, which Wine creates only with a display: the programs share one Xvfb.
programs_status=0
xvfb-run -a -s "-noreset" tools/test-windows.sh --run-programs "$tree/test-programs.txt" "$build_dir/tests" ||
    programs_status=$?
[ "$programs_status" -eq 0 ] || failed+=(test-programs)

# The installer and the zip as users get them: installed, upgraded and uninstalled.
echo "== The installer and the zip"
tests/windows/installer_check.sh "$build_dir" "$tree" || failed+=(installer)

# The Standalone as users start it, beside the Linux one captured on a screen of the same size.
echo "== The Standalone under Wine"
standalone_out="$build_dir/standalone"
if cmake --build "$linux_build" -j"$jobs" --target Tinderhall_Standalone WindowScreenshotCheck \
       > "$build_dir/linux-standalone-build.log" 2>&1 &&
   tests/window/standalone_window_test.sh "$linux_build/Tinderhall_artefacts/Release/Standalone/ZQV Tinderhall" \
       "$linux_build/tests/WindowScreenshotCheck" "$standalone_out/linux" > /dev/null; then
    tests/windows/standalone_check.sh "$standalone" "$standalone_out/linux" "$standalone_out" || failed+=(standalone)
else
    echo "the Linux Standalone's window, to compare with, could not be captured (see $build_dir/linux-standalone-build.log, $standalone_out/linux)"
    failed+=(standalone)
fi

if [ ${#failed[@]} -ne 0 ]; then
    echo "Windows checks FAILED: ${failed[*]}" >&2
    exit 1
fi
echo "Windows checks passed"
