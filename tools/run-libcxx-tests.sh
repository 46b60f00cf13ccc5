#!/usr/bin/env bash
# Builds the plug-in's shared code, the renderer and the unit-test programs with clang
# and LLVM's libc++ (the standard library macOS builds use) and runs the tests. Our
# own sources must compile without a warning at the project's warning level.
#   tools/run-libcxx-tests.sh <linux-build-dir>   (the Release tree whose compiled resource
#                                                  catalogue this tree links)
# Environment: TINDERHALL_LIBCXX_BUILD_DIR (default build-libcxx), TINDERHALL_JOBS.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -ne 1 ]; then
    echo "usage: $0 <linux-build-dir>" >&2
    exit 2
fi
release_dir="$(cd "$1" && pwd)"
tree="${TINDERHALL_LIBCXX_BUILD_DIR:-build-libcxx}"
jobs="${TINDERHALL_JOBS:-2}"

if [ ! -f /usr/include/c++/v1/vector ] && ! ls /usr/lib/llvm-*/include/c++/v1/vector > /dev/null 2>&1; then
    echo "run-libcxx-tests: libc++ is missing (tools/setup.sh test installs libc++-dev)" >&2
    exit 1
fi

cmake --build "$release_dir" -j"$jobs" --target TinderhallResources > /dev/null 2>&1

# GoogleTest from Debian's sources, so it uses the same standard library; the
# framework's window and app modules unoptimised, as in the sanitizer trees.
flags="-stdlib=libc++"
mkdir -p "$tree"
cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
      -DCMAKE_SHARED_LINKER_FLAGS="$flags" -DCMAKE_MODULE_LINKER_FLAGS="$flags" \
      -DTINDERHALL_GTEST_FROM_SOURCE=ON -DTINDERHALL_RESOURCES_FROM="$release_dir" \
      -DTINDERHALL_TESTS=ON -DTINDERHALL_HOST_TESTS=OFF -DTINDERHALL_BENCH=OFF -DTINDERHALL_TOOLS=ON \
      -DTINDERHALL_UNOPTIMISED_UI_MODULES=ON \
      > "$tree/configure.log" || { cat "$tree/configure.log"; exit 1; }

# ccache replays a cached compile's warnings, so a warm build still shows them all.
log="$tree/build.log"
status=0
cmake --build "$tree" -j"$jobs" --target Tinderhall TinderhallRender TinderhallTestPrograms > "$log" 2>&1 ||
    status=$?
root="$(pwd)"
our_warnings=$(grep -E '^[^ ]+:[0-9]+:[0-9]+: (warning|error):' "$log" |
               grep -E "^($root/|(\.\./)+)?(Source|tests|tools)/" | sort -u || true)
if [ "$status" -ne 0 ]; then
    grep -E 'error|FAILED' "$log" | head -n 40
    echo "libc++ build FAILED" >&2
    exit 1
fi
if [ -n "$our_warnings" ]; then
    echo "$our_warnings"
    echo "libc++ build: our code has warnings" >&2
    exit 1
fi
echo "libc++ build: no warnings in our code"

# The same libc++ linked, not the system's libstdc++.
if ldd "$tree/tools/tinderhall-render" | grep -q 'libstdc++'; then
    echo "libc++ build: the renderer links libstdc++" >&2
    exit 1
fi

# The test programs and everything they read; a run that passed with the same is not repeated.
. tools/passed-stamp.sh
stamp="$tree/test-logs/passed.key"
mapfile -t programs < "$tree/test-programs.txt"
key=$(stamp_key --words "$(clang++ --version | head -n 1)" -- "${programs[@]}" Resources examples tests tools)
if stamp_matches "$stamp" "$key"; then
    echo "libc++ tests passed (nothing they check changed since they last passed: $stamp; TINDERHALL_RECHECK=1 runs them)"
    exit 0
fi
rm -f "$stamp"
TINDERHALL_JOBS="$jobs" tools/run-test-programs.sh "$tree/test-programs.txt" "$tree/test-logs"
stamp_record "$stamp" "$key"
echo "libc++ tests passed"
