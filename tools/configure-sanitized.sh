#!/usr/bin/env bash
# Configures an instrumented build tree and prints its folder.
#   tools/configure-sanitized.sh tsan    gcc, ThreadSanitizer                 -> build-tsan
#   tools/configure-sanitized.sh asan    clang, AddressSanitizer + UBSan and   -> build-asan
#                                        the saved-state fuzzer (libFuzzer)
#   tools/configure-sanitized.sh resources   builds the Release tree's resource
#                                        catalogue, which both trees link
# Line tables only (-g1): enough for sanitizer reports, much quicker to compile.
# The window's and the app's framework modules, which these tests hardly run, are
# compiled unoptimised (still instrumented).
set -euo pipefail
cd "$(dirname "$0")/.."

release_dir="$(pwd)/${TINDERHALL_BUILD_DIR:-build}"
jobs="${TINDERHALL_JOBS:-2}"

case "${1:-}" in
    resources)
        if [ ! -f "$release_dir/CMakeCache.txt" ]; then
            cmake -S . -B "$release_dir" -DCMAKE_BUILD_TYPE=Release > /dev/null
        fi
        cmake --build "$release_dir" -j"$jobs" --target TinderhallResources > /dev/null
        exit 0 ;;
    tsan)
        dir=build-tsan
        flags="-fsanitize=thread -fno-omit-frame-pointer"
        set -- -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DTINDERHALL_FUZZ=OFF ;;
    asan)
        dir=build-asan
        flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
        set -- -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTINDERHALL_FUZZ=ON ;;
    *)
        echo "usage: $0 tsan|asan|resources" >&2
        exit 2 ;;
esac

cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" \
    -DTINDERHALL_RESOURCES_FROM="$release_dir" \
    -DTINDERHALL_TESTS=ON -DTINDERHALL_HOST_TESTS=OFF -DTINDERHALL_BENCH=OFF -DTINDERHALL_TOOLS=OFF \
    -DTINDERHALL_UNOPTIMISED_UI_MODULES=ON \
    "$@" > "$dir.configure.log" || { cat "$dir.configure.log" >&2; exit 1; }
echo "$dir"
