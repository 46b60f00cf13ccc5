#!/usr/bin/env bash
# Installs the Debian packages the project uses, by purpose. Does nothing when they
# are all present.
#   tools/setup.sh main   what tools/main.sh needs: build the plug-in and the renderer,
#                         render, install the bundles and inspect them
#   tools/setup.sh windows   what tools/build-windows.sh needs: the MinGW-w64 cross-build
#                            of the Windows bundle, and Wine to run it
#   tools/setup.sh test   everything (also the default): tests, benchmarks, sanitizers,
#                         fuzzing, the Windows build, the asset generator and the example maker
set -euo pipefail

MAIN_PACKAGES=(
    # build
    cmake g++ make pkg-config ccache git
    juce-modules-source
    # the asset generator (configured with the tools) writes its PNGs with libpng
    libpng-dev
    # reading WAV and FLAC in the offline renderer
    libsndfile1-dev
    # impulse responses converted to the host's rate
    libsamplerate0-dev
    # the user's own FLAC impulse responses, read by the plug-in
    libflac-dev
    # reading the installed LV2 bundle
    lilv-utils
)

WINDOWS_PACKAGES=(
    cmake ninja-build ccache juce-modules-source
    # the compilers (posix threads), windres, and MinGW's static zlib
    g++-mingw-w64-x86-64 mingw-w64 libz-mingw-w64-dev
    # apt-get source unpacks the libraries' Debian sources with dpkg-source
    dpkg-dev
    # running the module, the host-info tool and the test programs
    wine64 wine
    # reading the module's version resource, exports and imports
    python3-pefile
    # the installer; the Standalone's window closed and managed as on a desktop
    nsis python3-xlib
)

PACKAGES=(
    "${MAIN_PACKAGES[@]}"
    "${WINDOWS_PACKAGES[@]}"
    # tests and benchmarks
    googletest libgtest-dev libbenchmark-dev
    libfftw3-dev libzita-convolver-dev
    # the other converter the resampler benchmark compares
    libsoxr-dev
    # the LV2 host benchmark and the peer it runs beside ours
    liblilv-dev lsp-plugins-lv2
    clang libclang-rt-14-dev
    # cross-building and running the convolution core's tests on arm64
    g++-aarch64-linux-gnu qemu-user
    # hosts and windows for the black-box tests
    xvfb xauth x11-utils imagemagick
    # fonts the artwork generator draws with
    fonts-dejavu-core fonts-dejavu-extra
    # audio tools for the examples
    sox espeak-ng
    # the room measurements of the shipped impulse responses
    python3-numpy python3-scipy
)

case "${1:-test}" in
    main) wanted=("${MAIN_PACKAGES[@]}") ;;
    windows) wanted=("${WINDOWS_PACKAGES[@]}") ;;
    test) wanted=("${PACKAGES[@]}") ;;
    *)
        echo "usage: $0 [main|windows|test]" >&2
        exit 2 ;;
esac

missing=()
for package in "${wanted[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
fi
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
