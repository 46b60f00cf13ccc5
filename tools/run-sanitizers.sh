#!/usr/bin/env bash
# Builds the engine and saved-state tests under ThreadSanitizer (gcc) and under
# AddressSanitizer with UndefinedBehaviorSanitizer (clang), runs them, and exits
# non-zero on any failure or sanitizer report. The clang tree is the one the
# saved-state fuzzer uses too (tools/run-fuzzer.sh), so JUCE is compiled once for
# both. Both trees link the resource catalogue compiled by the Release tree
# (build/ by default, TINDERHALL_BUILD_DIR), which this script builds first.
#   TINDERHALL_SANITIZERS="tsan asan"   which configurations to run
#   TINDERHALL_JOBS=2                   parallel compile jobs
set -euo pipefail
cd "$(dirname "$0")/.."

jobs="${TINDERHALL_JOBS:-2}"
configs="${TINDERHALL_SANITIZERS:-tsan asan}"
# Threads meet in the engine, the shared response cache and in saving; outside bytes
# arrive in loading (saved blocks and the user's response files), outside samples,
# values and rates in the signal chain, and a process may exit while builders load.
tsan_tests=(ConvertedImpulseCacheTest ReverbEngineTest HostScenarioTest ScheduledConvolutionTest ProcessorStateTest
            StateRestoreStressTest)
asan_tests=(ConvertedImpulseCacheTest ReverbEngineTest ProcessExitTest ScheduledConvolutionTest ProcessorStateTest StateValidatorTest
            SignalChainTest PluginProcessorTest UserImpulseFileTest UserImpulseStateTest)
# A user room crosses from the processor's threads to the builders, and is read from
# files and saved blocks.
tsan_tests+=(UserRoomEngineTest)
asan_tests+=(UserRoomEngineTest UserRoomTest UserRoomStateTest)
# Skipped silence meets the builder's hand-overs in real time.
tsan_tests+=(SilenceSkipTest)
asan_tests+=(SilenceSkipTest)
# The message thread's wait meets the framework's thread, a host's thread and the instances'.
tsan_tests+=(MessageThreadWaitTest)
asan_tests+=(MessageThreadWaitTest)
# The window's loader thread meets the message thread, and a window may close while it loads.
tsan_tests+=(PluginEditorTest)
asan_tests+=(PluginEditorTest)
root="$(pwd)"

# Reports stop the run at once, with a non-zero exit.
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 suppressions=$root/tools/tsan-suppressions.txt"
export ASAN_OPTIONS="halt_on_error=1 detect_leaks=1 detect_stack_use_after_return=1 strict_init_order=1"
export UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1"
# The state-restore stress test repeats its scenario; a few rounds find races here.
export TINDERHALL_STRESS_REPETITIONS="${TINDERHALL_STRESS_REPETITIONS:-2}"

tools/configure-sanitized.sh resources

status=0
for config in $configs; do
    case "$config" in
        tsan) tests=("${tsan_tests[@]}") ;;
        asan) tests=("${asan_tests[@]}") ;;
        *) echo "unknown sanitizer configuration: $config" >&2; exit 2 ;;
    esac
    dir="$(tools/configure-sanitized.sh "$config")"

    echo "== $config: building ${tests[*]} in $dir"
    cmake --build "$dir" -j"$jobs" --target "${tests[@]}"

    for t in "${tests[@]}"; do
        echo "== $config: running $t"
        filter="*"
        # Offline renders run on one thread (the builder rests meanwhile), so the
        # race detector has nothing to watch there; ASan and the main run cover them.
        if [ "$config" = tsan ] && [ "$t" = ReverbEngineTest ]; then
            filter="-ReverbEngineSeed.*:ReverbEngineOffline.AutomatedRenderIsIdenticalTwice"
        fi
        # The window's cases with its loader thread (the rest draw pictures on one thread).
        if [ "$t" = PluginEditorTest ]; then
            filter="EditorTest.*Drop*:EditorTest.Closing*"
        fi
        if ! "$dir/tests/$t" --gtest_brief=1 --gtest_filter="$filter"; then
            echo "== $config: $t FAILED" >&2
            status=1
        fi
    done
done

if [ $status -eq 0 ]; then
    echo "== sanitizer runs passed: $configs"
fi
exit $status
