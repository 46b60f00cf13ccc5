#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test. Exits non-zero on
# any failure. The hosted-bundle and windowed tests run under Xvfb where needed.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/setup.sh test

build_dir="${TINDERHALL_BUILD_DIR:-build}"
jobs="${TINDERHALL_JOBS:-$(nproc)}"

# Tests and benchmarks on explicitly: tools/main.sh turns them off in the same tree.
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DTINDERHALL_TESTS=ON -DTINDERHALL_BENCH=ON
cmake --build "$build_dir" -j"$jobs"

# Sanitizer and fuzzing runs first, so the closing lines are the main test summary.
for extra in tools/run-sanitizers.sh tools/run-fuzzer.sh; do
    if [ -x "$extra" ]; then
        "$extra"
    fi
done

# The convolution core's NEON kernels, cross-built and run under qemu.
tools/run-arm64-tests.sh

ctest --test-dir "$build_dir" --output-on-failure --timeout 900
