#!/usr/bin/env bash
# Sets up the machine, builds the plug-in, renders the dry example through a few
# reverb types, installs the VST3 and LV2 bundles for this user, then loads the
# installed VST3 as a host does and prints what it sees.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/setup.sh

build_dir="${TINDERHALL_BUILD_DIR:-build}"
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release
cmake --build "$build_dir" -j"$(nproc)" --target Tinderhall_VST3 Tinderhall_LV2 Tinderhall_Standalone TinderhallHostInfo TinderhallRender

tools/render-examples.sh "$build_dir" "$build_dir/examples"

artefacts="$build_dir/Tinderhall_artefacts/Release"
mkdir -p "$HOME/.vst3" "$HOME/.lv2"
rm -rf "$HOME/.vst3/ZQV Tinderhall.vst3" "$HOME/.lv2/ZQV Tinderhall.lv2"
cp -r "$artefacts/VST3/ZQV Tinderhall.vst3" "$HOME/.vst3/"
cp -r "$artefacts/LV2/ZQV Tinderhall.lv2" "$HOME/.lv2/"
echo "Installed $HOME/.vst3/ZQV Tinderhall.vst3 and $HOME/.lv2/ZQV Tinderhall.lv2"

"$build_dir/tools/tinderhall-host-info" "$HOME/.vst3/ZQV Tinderhall.vst3"
