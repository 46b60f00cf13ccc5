#!/usr/bin/env bash
# Renders the dry example through a few reverb types with the offline renderer.
# Usage: tools/render-examples.sh <build-dir> <out-dir>
# Builds tinderhall-render in <build-dir> if needed (the tree must be configured).
# TINDERHALL_RENDER_LAUNCHER runs it through an emulator (e.g. "qemu-aarch64 -L /").
set -euo pipefail

if [ $# -ne 2 ]; then
    echo "Usage: $0 <build-dir> <out-dir>" >&2
    exit 2
fi
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="$1"
out_dir="$2"
dry="$root/examples/dry-voice.flac"

cmake --build "$build_dir" --target TinderhallRender -j"${TINDERHALL_JOBS:-$(nproc)}" > /dev/null
read -r -a renderer <<<"${TINDERHALL_RENDER_LAUNCHER:-}"
renderer+=("$build_dir/tools/tinderhall-render")
mkdir -p "$out_dir"

render() {
    local name="$1"
    shift
    "${renderer[@]}" "$@" "$dry" "$out_dir/voice-$name.wav"
}

cp "$dry" "$out_dir/dry-voice.flac"
render small-2 --type "Small 2" --mix 35
render medium-4 --type "Medium 4" --mix 40 --pre-delay 20
render large-4 --type "Large 4" --mix 45 --pre-delay 30 --lpf 9000
render large-4-dirt --type "Large 4" --mix 50 --decay 70 --dirt 60 --hpf 150
render gate-1 --type "Gate 1" --mix 50
echo "Rendered examples into $out_dir: dry-voice.flac and voice-*.wav"
