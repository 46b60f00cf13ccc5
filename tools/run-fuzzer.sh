#!/usr/bin/env bash
# Builds the fuzzers with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) in their own build tree and runs each for a fixed time:
# the saved-state loader, then the user impulse-response loader.
#
#   tools/run-fuzzer.sh [seconds] [extra libFuzzer options...]
#   TINDERHALL_FUZZER=state|impulse tools/run-fuzzer.sh ...   one of them only
#
# Default 60 s for the state and 30 s for the impulse files, as part of
# tools/test.sh; seconds given apply to each. A longer run, e.g. overnight:
#   tools/run-fuzzer.sh 28800
# New interesting inputs collect in tests/fuzz/corpus-work/ and
# tests/fuzz/impulse-corpus-work/ (not committed); the seeds in tests/fuzz/corpus/
# and tests/fuzz/impulse-corpus/ are only read. A finding stops the run with a
# non-zero exit and leaves the input in build-asan/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-}"
shift || true
which="${TINDERHALL_FUZZER:-all}"

jobs="${TINDERHALL_JOBS:-2}"

# The fuzzer lives in the clang AddressSanitizer tree that the sanitizer runs use.
tools/configure-sanitized.sh resources
build_dir="$(tools/configure-sanitized.sh asan)"
cmake --build "$build_dir" --target StateFuzzer UserImpulseFuzzer -j"$jobs"
mkdir -p "$build_dir/findings"

if [ "$which" = all ] || [ "$which" = state ]; then
    work_dir=tests/fuzz/corpus-work
    mkdir -p "$work_dir"

    echo "Fuzzing the saved-state loader for ${seconds:-60} s"
    "$build_dir/tests/fuzz/StateFuzzer" \
        -max_total_time="${seconds:-60}" \
        -max_len=20000 \
        -timeout=10 \
        -rss_limit_mb=4096 \
        -print_final_stats=1 \
        -dict=tests/fuzz/state.dict \
        -artifact_prefix="$build_dir/findings/" \
        "$@" \
        "$work_dir" tests/fuzz/corpus
fi

if [ "$which" = all ] || [ "$which" = impulse ]; then
    impulse_work_dir=tests/fuzz/impulse-corpus-work
    mkdir -p "$impulse_work_dir"

    echo "Fuzzing the user impulse-response loader for ${seconds:-30} s"
    "$build_dir/tests/fuzz/UserImpulseFuzzer" \
        -max_total_time="${seconds:-30}" \
        -max_len=16384 \
        -timeout=20 \
        -rss_limit_mb=4096 \
        -print_final_stats=1 \
        -artifact_prefix="$build_dir/findings/" \
        "$@" \
        "$impulse_work_dir" tests/fuzz/impulse-corpus
fi
