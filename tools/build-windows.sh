#!/usr/bin/env bash
# Cross-builds ZQV Tinderhall for Windows x64 with MinGW-w64: the VST3 bundle
#   build-windows/ZQV Tinderhall.vst3/Contents/x86_64-win/ZQV Tinderhall.vst3
# (stripped, with its third-party notices in Contents/Resources/) and the Standalone
#   build-windows/ZQV Tinderhall.exe
# and packs them for users: "ZQV Tinderhall 1.0.0 Setup.exe" and "ZQV Tinderhall 1.0.0 VST3.zip"
# (packaging/windows/package.sh).
# The libraries Debian ships no MinGW build of are built once into build-windows/deps/
# (tools/build-windows-deps.sh); everything compiles through ccache.
#   tools/build-windows.sh [target...]   extra CMake targets to build in the same tree,
#                                        e.g. the Windows host-info tool and test programs
# Environment: TINDERHALL_WINDOWS_BUILD_DIR (default build-windows), TINDERHALL_JOBS.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir="${TINDERHALL_WINDOWS_BUILD_DIR:-build-windows}"
jobs="${TINDERHALL_JOBS:-2}"
triplet=x86_64-w64-mingw32

for tool in "$triplet-g++-posix" "$triplet-windres" "$triplet-strip" "$triplet-objdump" ninja; do
    if ! command -v "$tool" > /dev/null; then
        echo "build-windows: $tool is missing (tools/setup.sh windows installs it)" >&2
        exit 1
    fi
done

mkdir -p "$build_dir"
deps_prefix="$(cd "$build_dir" && pwd)/deps/prefix"
tools/build-windows-deps.sh "$build_dir/deps"

tree="$build_dir/tree"
# Only the plug-in, the tools and test programs that run on Windows: no benchmarks,
# no hosted-bundle tests (they host through the framework's Linux hosting build).
cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/$triplet.cmake" \
      -DTINDERHALL_WINDOWS_DEPS="$deps_prefix" \
      -DTINDERHALL_TESTS=ON -DTINDERHALL_BENCH=OFF -DTINDERHALL_TOOLS=ON -DTINDERHALL_HOST_TESTS=OFF \
      > "$build_dir/configure.log" || { cat "$build_dir/configure.log"; exit 1; }
cmake --build "$tree" -j"$jobs" --target Tinderhall_VST3 Tinderhall_Standalone "$@"

# The shipped layout: the bundle folder and the program, stripped copies of the build's.
bundle_name="ZQV Tinderhall.vst3"
built_bundle="$tree/Tinderhall_artefacts/Release/VST3/$bundle_name"
bundle="$build_dir/$bundle_name"
module="$bundle/Contents/x86_64-win/$bundle_name"
standalone="$build_dir/ZQV Tinderhall.exe"

copy_stripped() {
    local from="$1" to="$2"
    # Only when the build produced something newer, so a warm run changes nothing.
    if [ ! -f "$to" ] || [ "$from" -nt "$to" ]; then
        mkdir -p "$(dirname "$to")"
        "$triplet-strip" --strip-unneeded -o "$to.tmp" "$from"
        mv "$to.tmp" "$to"
    fi
}

copy_stripped "$built_bundle/Contents/x86_64-win/$bundle_name" "$module"
mkdir -p "$bundle/Contents/Resources"
cp -u "$built_bundle/Contents/Resources/"* "$bundle/Contents/Resources/"
copy_stripped "$tree/Tinderhall_artefacts/Release/Standalone/ZQV Tinderhall.exe" "$standalone"

echo "build-windows: $module"
echo "build-windows: $standalone"

# The installer and the zip.
packaging/windows/package.sh "$build_dir" "$tree"
