#!/usr/bin/env bash
# Builds the whole plug-in for 64-bit ARM Linux (tools/build-arm64.sh) and proves it
# under qemu against this machine's x86-64 build:
#  - tinderhall-host-info (arm64) shows the arm64 VST3 exactly as the x86-64 one shows
#    the x86-64 bundle;
#  - the arm64 renderer renders tools/render-examples.sh's settings, each equal to the
#    x86-64 render at lag 0 within 1e-5 of the peak, with the dispatched kernels and
#    with TINDERHALL_SIMD=baseline on both sides;
#  - lv2info reads the same plug-in, ports and all, from both LV2 bundles;
#  - every test program that needs no display, one emulator process a program.
#   tools/run-arm64-tests.sh <linux-build-dir>   (a configured x86-64 Release tree; its
#                                                 bundles, host-info and renderer are built here)
#   tools/run-arm64-tests.sh --core [build-dir]  only the framework-free convolution core and
#                                                the Dirt hold's arithmetic (about a minute)
# Environment: TINDERHALL_ARM64_BUILD_DIR (default build-arm64-plugin), TINDERHALL_JOBS.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs="${TINDERHALL_JOBS:-2}"
# The :arm64 multiarch libraries with their own loader where installed (see
# cmake/toolchains/aarch64-linux-gnu.cmake), else the cross toolchain's.
emulator=(qemu-aarch64 -L /usr/aarch64-linux-gnu)
[ ! -e /lib/ld-linux-aarch64.so.1 ] || emulator=(qemu-aarch64 -L /)

for tool in aarch64-linux-gnu-g++ qemu-aarch64; do
    if ! command -v "$tool" > /dev/null; then
        echo "run-arm64-tests: $tool is missing (tools/setup.sh arm64 installs it)" >&2
        exit 1
    fi
done

if [ "${1:-}" = "--core" ]; then
    build_dir="${2:-build-arm64}"
    cmake -S tests/convolution -B "$build_dir" -DCMAKE_BUILD_TYPE=Release \
          -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/aarch64-linux-gnu.cmake" > /dev/null
    cmake --build "$build_dir" -j"$jobs"
    # The binaries themselves rather than ctest: one emulator start for every test.
    "${emulator[@]}" "$build_dir/ConvolutionCoreTest" --gtest_brief=1
    TINDERHALL_TANH_STRIDE=997 "${emulator[@]}" "$build_dir/DirtHoldTest" --gtest_brief=1
    exit
fi

if [ $# -ne 1 ]; then
    echo "usage: $0 <linux-build-dir> | --core [build-dir]" >&2
    exit 2
fi
linux_build="$1"
tree="${TINDERHALL_ARM64_BUILD_DIR:-build-arm64-plugin}"
python=/usr/bin/python3

tools/build-arm64.sh TinderhallTestPrograms
arm64_artefacts="$tree/Tinderhall_artefacts/Release"

echo "== The x86-64 side to compare with"
mkdir -p "$tree/checks"
cmake --build "$linux_build" -j"$jobs" --target Tinderhall_VST3 Tinderhall_LV2 TinderhallHostInfo TinderhallRender \
      > "$tree/checks/linux-build.log" 2>&1 || { cat "$tree/checks/linux-build.log"; exit 1; }
linux_artefacts="$linux_build/Tinderhall_artefacts/Release"

# Everything the checks below read: both sides' bundles and tools, the test programs,
# the files they and the scripts use, the emulator, the settings.
. tools/passed-stamp.sh
stamp="$tree/checks/passed.key"
mapfile -t programs < "$tree/test-programs.txt"
key=$(stamp_key --words "$(qemu-aarch64 --version | head -n 1) simd=${TINDERHALL_SIMD:-}" -- \
      "$arm64_artefacts/VST3" "$arm64_artefacts/LV2" "$tree/tools/tinderhall-host-info" \
      "$tree/tools/tinderhall-render" "$linux_artefacts/VST3" "$linux_artefacts/LV2" \
      "$linux_build/tools/tinderhall-host-info" "$linux_build/tools/tinderhall-render" "${programs[@]}" \
      Resources examples tests tools)
if stamp_matches "$stamp" "$key"; then
    echo "arm64 checks passed (nothing they check changed since they last passed: $stamp; TINDERHALL_RECHECK=1 runs them)"
    exit 0
fi
rm -f "$stamp"

failed=()

echo "== tinderhall-host-info under qemu"
linux_info=$("$linux_build/tools/tinderhall-host-info" "$linux_artefacts/VST3/ZQV Tinderhall.vst3")
arm64_info=$("${emulator[@]}" "$tree/tools/tinderhall-host-info" "$arm64_artefacts/VST3/ZQV Tinderhall.vst3" 2>&1) || true
if [ "$arm64_info" != "$linux_info" ]; then
    echo "the arm64 VST3 shows differently from the x86-64 one:"
    diff <(echo "$linux_info") <(echo "$arm64_info") || true
    failed+=(host-info)
else
    echo "identical ($(wc -l <<<"$arm64_info") lines):"
    sed -n 1,3p <<<"$arm64_info"
fi

echo "== lv2info of both LV2 bundles"
# The same plug-in, ports and all; only the bundles' locations differ.
lv2_listing() {
    local folder
    folder="$(cd "$1" && pwd)"
    LV2_PATH="$folder" lv2info "urn:quarrelwood:zqv-tinderhall" | sed "s|file://${folder// /%20}/|<bundles>/|g"
}
linux_lv2=$(lv2_listing "$linux_artefacts/LV2")
arm64_lv2=$(lv2_listing "$arm64_artefacts/LV2")
# lv2info lists the values of a property in the model's order, which differs between
# runs of the same files: compare the values, each on its own, in sorted order.
lv2_values() { sed -E 's/^[[:space:]]*([A-Za-z][A-Za-z ]*:([[:space:]]|$))?[[:space:]]*//' | sort; }
if [ "$(lv2_values <<<"$arm64_lv2")" != "$(lv2_values <<<"$linux_lv2")" ] || ! grep -q "Port 0:" <<<"$arm64_lv2"; then
    echo "lv2info lists the arm64 bundle differently:"
    diff <(echo "$linux_lv2") <(echo "$arm64_lv2") || true
    failed+=(lv2info)
else
    echo "identical, $(grep -c '^	Port [0-9]*:' <<<"$arm64_lv2") ports"
fi
tests/host/lv2info_check.sh "$(cd "$arm64_artefacts/LV2" && pwd)/ZQV Tinderhall.lv2" "urn:quarrelwood:zqv-tinderhall" ||
    failed+=(lv2info-check)

echo "== The example renders, arm64 under qemu against x86-64"
renders="$tree/checks/renders"
for simd in "" baseline; do
    side="${simd:-dispatched}"
    rm -rf "$renders/linux-$side" "$renders/arm64-$side"
    TINDERHALL_JOBS="$jobs" TINDERHALL_SIMD="$simd" tools/render-examples.sh "$linux_build" "$renders/linux-$side" > /dev/null
    TINDERHALL_JOBS="$jobs" TINDERHALL_SIMD="$simd" TINDERHALL_RENDER_LAUNCHER="${emulator[*]}" \
        tools/render-examples.sh "$tree" "$renders/arm64-$side" > /dev/null || failed+=("render-$side")
    for reference in "$renders/linux-$side"/voice-*.wav; do
        name="$(basename "$reference" .wav)"
        "$python" tests/windows/compare_renders.py "$reference" "$renders/arm64-$side/$name.wav" \
            "$name ($side)" 1e-5 || failed+=("render-$name-$side")
    done
done

echo "== Test programs under qemu"
# The paced host scenarios play in the emulated machine's time, eight times slower
# than the clock: qemu runs our code some 40 times slower than the machine (the
# renderer: 7.4 s against 0.17 s), and with other programs beside it a builder that
# follows automation every block flat out needs that to build within the quiet phase.
# Their half a minute a scenario runs in four processes, mostly asleep, so two more
# programs run at a time than there are jobs.
TINDERHALL_SHARDS="HostScenarioTest=4 ReverbEngineTest=2" \
TINDERHALL_PACE_STRETCH=8 TINDERHALL_JOBS="$((jobs + 2))" tools/run-test-programs.sh "$tree/test-programs.txt" "$tree/checks/tests" "${emulator[@]}" ||
    failed+=(test-programs)

if [ ${#failed[@]} -ne 0 ]; then
    echo "arm64 checks FAILED: ${failed[*]}" >&2
    exit 1
fi
stamp_record "$stamp" "$key"
echo "arm64 checks passed"
