#!/usr/bin/env bash
# Cross-builds, as static libraries for 64-bit Windows (MinGW-w64), the libraries Debian
# ships no MinGW build of: libpng, libjpeg-turbo, libsamplerate, libFLAC and GoogleTest. Their
# sources are Debian's source packages, fetched with apt-get source through a deb-src
# list of the build's own, derived from this machine's apt sources. A library already
# installed in the prefix is skipped, so only a fresh build folder compiles them.
#   tools/build-windows-deps.sh <deps-dir>     (installs into <deps-dir>/prefix)
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."

deps_dir="$(mkdir -p "$1" && cd "$1" && pwd)"
prefix="$deps_dir/prefix"
jobs="${TINDERHALL_JOBS:-2}"
toolchain="$PWD/cmake/toolchains/x86_64-w64-mingw32.cmake"
apt_dir="$deps_dir/apt"

# The source packages, by library.
declare -A SOURCE_PACKAGES=(
    [png]=libpng1.6
    [jpeg]=libjpeg-turbo
    [samplerate]=libsamplerate
    [flac]=flac
    [gtest]=googletest
)

# deb-src entries for every enabled "deb" source this machine uses (one-line lists and
# deb822 .sources files alike), so the sources come from the same archive and release.
write_source_lists() {
    local dir="$1" list
    : > "$dir/machine.list"
    : > "$dir/machine.sources"
    for list in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$list" ] || continue
        sed -nE 's/^[[:space:]]*deb([[:space:]])/deb-src\1/p' "$list" >> "$dir/machine.list"
    done
    for list in /etc/apt/sources.list.d/*.sources; do
        [ -f "$list" ] || continue
        # Paragraph by paragraph: keep the enabled ones whose Types name "deb".
        awk '
            function flush() {
                if (stanza != "" && is_deb && enabled) printf "%s\n", stanza
                stanza = ""; is_deb = 0; enabled = 1
            }
            BEGIN { enabled = 1 }
            /^[[:space:]]*$/ { flush(); next }
            /^#/ { next }
            /^Types:/ { if ($0 ~ /[[:space:]]deb([[:space:]]|$)/) is_deb = 1; stanza = stanza "Types: deb-src\n"; next }
            /^Enabled:[[:space:]]*no/ { enabled = 0 }
            { stanza = stanza $0 "\n" }
            END { flush() }
        ' "$list" >> "$dir/machine.sources"
    done
}

apt_options=()
fetch_source() {
    local package="$1" into="$2"
    if [ ${#apt_options[@]} -eq 0 ]; then
        rm -rf "$apt_dir"
        mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
        write_source_lists "$apt_dir/sources.list.d"
        apt_options=(-o "Dir::Etc::SourceList=$apt_dir/sources.list.d/machine.list"
                     -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
                     -o "Dir::State::Lists=$apt_dir/lists"
                     -o "Dir::Cache=$apt_dir/cache"
                     -o "Debug::NoLocking=1")
        if [ "$(id -u)" -eq 0 ]; then
            apt_options+=(-o "APT::Sandbox::User=root")
        fi
        apt-get "${apt_options[@]}" update -qq
    fi
    # Newest first; a release whose files the archive no longer (or not yet) serves
    # falls back to the one before.
    local version
    for version in $(apt-cache "${apt_options[@]}" showsrc "$package" | sed -n 's/^Version: //p' | sort -Vru); do
        rm -rf "$into"
        mkdir -p "$into"
        if (cd "$into" && apt-get "${apt_options[@]}" source -qq "$package=$version" > /dev/null 2>&1); then
            echo "build-windows-deps: $package $version" >&2
            # The unpacked tree is the only folder apt-get source leaves.
            find "$into" -mindepth 1 -maxdepth 1 -type d | head -n 1
            return 0
        fi
    done
    echo "build-windows-deps: could not fetch the sources of $package (is dpkg-dev installed?)" >&2
    return 1
}

cmake_build() {
    local source="$1" build="$2"
    shift 2
    cmake -S "$source" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
          -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DTINDERHALL_WINDOWS_DEPS="$prefix" \
          -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_C_COMPILER_LAUNCHER=ccache \
          -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DBUILD_SHARED_LIBS=OFF "$@" > "$build.configure.log" 2>&1
    cmake --build "$build" -j"$jobs" > "$build.build.log"
    cmake --install "$build" > /dev/null
}

# Whatever the build machine's path, ccache sees the same compiler lines.
export CCACHE_BASEDIR="$deps_dir" CCACHE_NOHASHDIR=1

build_png() {
    local src
    src="$(fetch_source "${SOURCE_PACKAGES[png]}" "$deps_dir/src/png")"
    cmake_build "$src" "$deps_dir/build/png" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF \
        -DPNG_EXECUTABLES=OFF -DZLIB_LIBRARY=/usr/x86_64-w64-mingw32/lib/libz.a \
        -DZLIB_INCLUDE_DIR=/usr/x86_64-w64-mingw32/include
}

build_jpeg() {
    local src
    src="$(fetch_source "${SOURCE_PACKAGES[jpeg]}" "$deps_dir/src/jpeg")"
    # No nasm for the SIMD code; the framework decodes only small pictures.
    cmake -S "$src" -B "$deps_dir/build/jpeg" -G Ninja -DCMAKE_BUILD_TYPE=Release \
          -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_INSTALL_PREFIX="$prefix" \
          -DCMAKE_C_COMPILER_LAUNCHER=ccache -DWITH_SIMD=OFF -DENABLE_SHARED=OFF -DENABLE_STATIC=ON \
          -DWITH_TURBOJPEG=OFF > "$deps_dir/build/jpeg.configure.log" 2>&1
    # The Windows jconfig.h leaves out "typedef unsigned char boolean" once <rpcndr.h>
    # was read; the framework includes jpeglib.h inside a namespace of its own after
    # <windows.h>, and then finds no boolean there. Declare it unconditionally.
    sed -i -e '/#ifndef __RPCNDR_H__/d' -e '/^typedef unsigned char boolean;/{n;/^#endif/d}' \
        "$deps_dir/build/jpeg/jconfig.h"
    grep -q '^typedef unsigned char boolean;' "$deps_dir/build/jpeg/jconfig.h"
    ! grep -q '__RPCNDR_H__' "$deps_dir/build/jpeg/jconfig.h"
    cmake --build "$deps_dir/build/jpeg" -j"$jobs" --target jpeg-static > "$deps_dir/build/jpeg.build.log"
    mkdir -p "$prefix/lib" "$prefix/include"
    cp "$deps_dir/build/jpeg/libjpeg.a" "$prefix/lib/"
    cp "$deps_dir/build/jpeg/jconfig.h" "$src/jpeglib.h" "$src/jmorecfg.h" "$src/jerror.h" "$src/jpegint.h" \
       "$prefix/include/"
}

build_samplerate() {
    local src
    src="$(fetch_source "${SOURCE_PACKAGES[samplerate]}" "$deps_dir/src/samplerate")"
    cmake_build "$src" "$deps_dir/build/samplerate" -DBUILD_TESTING=OFF -DLIBSAMPLERATE_EXAMPLES=OFF \
        -DLIBSAMPLERATE_INSTALL=ON
}

build_flac() {
    local src build="$deps_dir/build/flac"
    src="$(fetch_source "${SOURCE_PACKAGES[flac]}" "$deps_dir/src/flac")"
    # The library alone (BSD-3-Clause): the framework's reader and writer use its native
    # stream coder, so no Ogg, and none of the package's programs (GPL), examples or
    # tests. No stack protector or fortified calls: under MinGW those need libssp, which
    # the module would then have to import.
    cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
          -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_INSTALL_PREFIX="$prefix" \
          -DCMAKE_C_COMPILER_LAUNCHER=ccache -DBUILD_SHARED_LIBS=OFF -DWITH_OGG=OFF \
          -DBUILD_CXXLIBS=OFF -DBUILD_PROGRAMS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_TESTING=OFF \
          -DBUILD_DOCS=OFF -DINSTALL_MANPAGES=OFF -DINSTALL_CMAKE_CONFIG_MODULE=OFF \
          -DWITH_STACK_PROTECTOR=OFF -DWITH_FORTIFY_SOURCE=OFF > "$build.configure.log" 2>&1
    cmake --build "$build" -j"$jobs" --target FLAC > "$build.build.log"
    cmake --install "$build" > /dev/null
    rm -rf "$prefix/include/FLAC++"
}

build_gtest() {
    local src
    src="$(fetch_source "${SOURCE_PACKAGES[gtest]}" "$deps_dir/src/gtest")"
    cmake_build "$src" "$deps_dir/build/gtest" -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON \
        -Dgtest_disable_pthreads=OFF
}

for library in png jpeg samplerate flac gtest; do
    marker="$prefix/.built-$library"
    if [ -f "$marker" ]; then
        continue
    fi
    echo "build-windows-deps: $library"
    mkdir -p "$deps_dir/build"
    "build_$library"
    touch "$marker"
done
