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
tools/run-sanitizers.sh

# The whole plug-in cross-built for arm64 and checked under qemu against this tree,
# beside the fuzzer, which keeps about one core busy for a fixed time.
arm64_log="$build_dir/arm64-tests.log"
TINDERHALL_JOBS="$jobs" tools/run-arm64-tests.sh "$build_dir" > "$arm64_log" 2>&1 &
arm64=$!
tools/run-fuzzer.sh
arm64_status=0
wait "$arm64" || arm64_status=$?
cat "$arm64_log"
if [ "$arm64_status" -ne 0 ]; then
    echo "arm64 tests FAILED" >&2
    exit "$arm64_status"
fi

# The shared code, the renderer and the unit tests built with clang and libc++.
TINDERHALL_JOBS="$jobs" tools/run-libcxx-tests.sh "$build_dir"

# The Windows x64 bundle, cross-built with MinGW-w64 and checked under Wine against
# this tree's Linux build.
tools/test-windows.sh "$build_dir"

ctest --test-dir "$build_dir" --output-on-failure --timeout 900 -j"$jobs"
