#!/usr/bin/env bash
# Cross-compiles the convolution core, the Dirt stage's hold arithmetic and their
# framework-free tests for arm64 (NEON kernels) and runs them under qemu. No framework is built, so this takes
# about a minute from scratch.
#   tools/run-arm64-tests.sh [build-dir]     (default: build-arm64)
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir="${1:-build-arm64}"
jobs="${TINDERHALL_JOBS:-2}"

for tool in aarch64-linux-gnu-g++ qemu-aarch64; do
    if ! command -v "$tool" > /dev/null; then
        echo "run-arm64-tests: $tool is missing (tools/setup.sh installs it)" >&2
        exit 1
    fi
done

cmake -S tests/convolution -B "$build_dir" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/aarch64-linux-gnu.cmake" > /dev/null
cmake --build "$build_dir" -j"$jobs"

# The binary itself rather than ctest: one emulator start for every test.
qemu-aarch64 -L /usr/aarch64-linux-gnu "$build_dir/ConvolutionCoreTest" --gtest_brief=1
# Every 997th float of the tanh sweep: the emulator is slow, and the arithmetic is
# the same on every architecture; the NEON lanes are what is tested here.
TINDERHALL_TANH_STRIDE=997 qemu-aarch64 -L /usr/aarch64-linux-gnu "$build_dir/DirtHoldTest" --gtest_brief=1
