#!/usr/bin/env bash
# Installs the Debian packages the build, the tools and the tests use.
# Does nothing when they are all present.
set -euo pipefail

PACKAGES=(
    # build
    cmake g++ make pkg-config ccache git
    juce-modules-source
    # the artwork is decoded and written with libpng directly
    libpng-dev
    # tests and benchmarks
    googletest libgtest-dev libbenchmark-dev
    libfftw3-dev libzita-convolver-dev
    clang libclang-rt-14-dev
    # cross-building and running the convolution core's tests on arm64
    g++-aarch64-linux-gnu qemu-user
    # hosts and windows for the black-box tests
    lilv-utils xvfb xauth x11-utils imagemagick
    # fonts the artwork generator draws with
    fonts-dejavu-core fonts-dejavu-extra
    # audio tools for the examples
    sox espeak-ng
    # reading WAV and FLAC in the offline renderer
    libsndfile1-dev
)

missing=()
for package in "${PACKAGES[@]}"; do
    [[ "$package" == \#* ]] && continue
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
