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
# non-zero exit and leaves the input in build-asan/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
shift || true

jobs="${TINDERHALL_JOBS:-2}"

# The fuzzer lives in the clang AddressSanitizer tree that the sanitizer runs use.
tools/configure-sanitized.sh resources
build_dir="$(tools/configure-sanitized.sh asan)"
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
