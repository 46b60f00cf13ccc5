#!/usr/bin/env bash
# Builds the saved-state fuzzer with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) in its own build tree and runs it for a fixed time.
#
#   tools/run-fuzzer.sh [seconds] [extra libFuzzer options...]
#
# Default 60 s, as part of tools/test.sh. A longer run, e.g. overnight:
#   tools/run-fuzzer.sh 28800
# New interesting inputs collect in tests/fuzz/corpus-work/ (not committed); the
# seeds in tests/fuzz/corpus/ are only read. A finding stops the run with a
# non-zero exit and leaves the input in build-fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
shift || true

build_dir="${TINDERHALL_FUZZ_BUILD_DIR:-build-fuzz}"
jobs="${TINDERHALL_JOBS:-2}"

cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
    -DTINDERHALL_FUZZ=ON -DTINDERHALL_TESTS=OFF -DTINDERHALL_HOST_TESTS=OFF \
    -DTINDERHALL_BENCH=OFF -DTINDERHALL_TOOLS=OFF > /dev/null
cmake --build "$build_dir" --target StateFuzzer -j"$jobs"

work_dir=tests/fuzz/corpus-work
mkdir -p "$work_dir" "$build_dir/findings"

echo "Fuzzing the saved-state loader for ${seconds} s"
"$build_dir/tests/fuzz/StateFuzzer" \
    -max_total_time="$seconds" \
    -max_len=20000 \
    -timeout=10 \
    -rss_limit_mb=4096 \
    -print_final_stats=1 \
    -dict=tests/fuzz/state.dict \
    -artifact_prefix="$build_dir/findings/" \
    "$@" \
    "$work_dir" tests/fuzz/corpus
