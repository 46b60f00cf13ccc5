#!/usr/bin/env bash
# Builds the engine and saved-state tests under ThreadSanitizer and under
# AddressSanitizer with UndefinedBehaviorSanitizer, runs them, and exits non-zero
# on any failure or sanitizer report. Each configuration compiles JUCE once;
# ccache keeps reruns fast.
#   TINDERHALL_SANITIZERS="tsan asan"   which configurations to run
#   TINDERHALL_JOBS=2                   parallel compile jobs
set -euo pipefail
cd "$(dirname "$0")/.."

jobs="${TINDERHALL_JOBS:-2}"
configs="${TINDERHALL_SANITIZERS:-tsan asan}"
# Threads meet in the engine and in saving; outside bytes arrive in loading.
tsan_tests=(ReverbEngineTest ScheduledConvolutionTest ProcessorStateTest)
asan_tests=(ReverbEngineTest ScheduledConvolutionTest ProcessorStateTest StateValidatorTest)
root="$(pwd)"

# Reports stop the run at once, with a non-zero exit.
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 suppressions=$root/tools/tsan-suppressions.txt"
export ASAN_OPTIONS="halt_on_error=1 detect_leaks=1 detect_stack_use_after_return=1 strict_init_order=1"
export UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1"

status=0
for config in $configs; do
    case "$config" in
        tsan) flags="-fsanitize=thread -fno-omit-frame-pointer"; tests=("${tsan_tests[@]}") ;;
        asan) flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"; tests=("${asan_tests[@]}") ;;
        *) echo "unknown sanitizer configuration: $config" >&2; exit 2 ;;
    esac
    dir="build-$config"
    echo "== $config: configuring $dir"
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
        -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" \
        -DTINDERHALL_HOST_TESTS=OFF -DTINDERHALL_BENCH=OFF -DTINDERHALL_TOOLS=OFF > "$dir.configure.log" \
        || { cat "$dir.configure.log"; exit 1; }

    available=$(cmake --build "$dir" --target help | sed -n 's/^\.\.\. \([A-Za-z0-9_]*\).*/\1/p')
    targets=()
    for t in "${tests[@]}"; do
        if grep -qx "$t" <<< "$available"; then
            targets+=("$t")
        fi
    done
    if [ ${#targets[@]} -eq 0 ]; then
        echo "no tests to build for $config" >&2
        exit 1
    fi

    echo "== $config: building ${targets[*]}"
    cmake --build "$dir" -j"$jobs" --target "${targets[@]}"

    for t in "${targets[@]}"; do
        echo "== $config: running $t"
        if ! "$dir/tests/$t" --gtest_brief=1; then
            echo "== $config: $t FAILED" >&2
            status=1
        fi
    done
done

if [ $status -eq 0 ]; then
    echo "== sanitizer runs passed: $configs"
fi
exit $status
