#!/usr/bin/env bash
# Cross-builds ZQV Tinderhall for 64-bit ARM Linux with Debian's aarch64-linux-gnu
# compilers against the :arm64 multiarch libraries (tools/setup.sh arm64 installs them):
# the LV2, VST3 and Standalone, tinderhall-render and tinderhall-host-info, in
#   build-arm64-plugin/Tinderhall_artefacts/Release/{LV2,VST3,Standalone}/
#   build-arm64-plugin/tools/
# The framework is Debian's same sources, compiled for arm64; its juceaide runs
# natively and the LV2 helper that writes the bundle's .ttl files runs under qemu.
#   tools/build-arm64.sh [target...]   extra CMake targets to build in the same tree,
#                                      e.g. TinderhallTestPrograms or ProcessorBench
# Environment: TINDERHALL_ARM64_BUILD_DIR (default build-arm64-plugin), TINDERHALL_JOBS.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir="${TINDERHALL_ARM64_BUILD_DIR:-build-arm64-plugin}"
jobs="${TINDERHALL_JOBS:-2}"

for tool in aarch64-linux-gnu-g++ aarch64-linux-gnu-pkg-config qemu-aarch64 ninja; do
    if ! command -v "$tool" > /dev/null; then
        echo "build-arm64: $tool is missing (tools/setup.sh arm64 installs it)" >&2
        exit 1
    fi
done

# Tests and benchmarks configured too, built only when asked for; no hosted-bundle
# tests (they would compile the framework a second time, as a host).
mkdir -p "$build_dir"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/aarch64-linux-gnu.cmake" \
      -DTINDERHALL_TESTS=ON -DTINDERHALL_BENCH=ON -DTINDERHALL_TOOLS=ON -DTINDERHALL_HOST_TESTS=OFF \
      > "$build_dir/configure.log" || { cat "$build_dir/configure.log"; exit 1; }
cmake --build "$build_dir" -j"$jobs" --target \
      Tinderhall_LV2 Tinderhall_VST3 Tinderhall_Standalone TinderhallRender TinderhallHostInfo "$@"

artefacts="$build_dir/Tinderhall_artefacts/Release"
echo "build-arm64: $artefacts/LV2/ZQV Tinderhall.lv2"
echo "build-arm64: $artefacts/VST3/ZQV Tinderhall.vst3"
echo "build-arm64: $artefacts/Standalone/ZQV Tinderhall"
echo "build-arm64: $build_dir/tools/tinderhall-render, $build_dir/tools/tinderhall-host-info"
