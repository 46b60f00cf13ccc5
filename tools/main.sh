#!/usr/bin/env bash
# Sets up the machine for building, builds the plug-in, renders the dry example
# through a few reverb types, installs the VST3 and LV2 bundles and the Standalone for
# this user, then loads the installed VST3 as a host does and reads the installed LV2
# with lv2info.
set -euo pipefail
cd "$(dirname "$0")/.."

started=$SECONDS
report_time() {
    local took=$((SECONDS - started))
    echo "Main command took $((took / 60)) min $((took % 60)) s"
}
trap report_time EXIT

tools/setup.sh main

# No test programs or benchmarks here; tools/test.sh turns them on again in the same tree.
build_dir="${TINDERHALL_BUILD_DIR:-build}"
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release \
    -DTINDERHALL_TESTS=OFF -DTINDERHALL_BENCH=OFF -DTINDERHALL_TOOLS=ON
cmake --build "$build_dir" -j"${TINDERHALL_JOBS:-$(nproc)}" \
    --target Tinderhall_VST3 Tinderhall_LV2 Tinderhall_Standalone TinderhallHostInfo TinderhallRender

tools/render-examples.sh "$build_dir" "$build_dir/examples"

# The bundles, the Standalone and its desktop entry, for this user; says what it replaces.
tools/install.sh "$build_dir"
vst3="$HOME/.vst3/ZQV Tinderhall.vst3"
lv2="$HOME/.lv2/ZQV Tinderhall.lv2"

echo
echo "VST3, as a host loads it:"
"$build_dir/tools/tinderhall-host-info" "$vst3"

# The plug-in's URI is the subject the bundle's manifest declares a plug-in.
uri=$(awk '/^<.*>$/ { subject = substr($0, 2, length($0) - 2) } /a lv2:Plugin/ { print subject; exit }' "$lv2/manifest.ttl")
[ -n "$uri" ] || { echo "no plug-in declared in $lv2/manifest.ttl" >&2; exit 1; }
info=$(LV2_PATH="$HOME/.lv2" lv2info "$uri")
echo
echo "LV2, as lv2info reads it:"
awk '
    NR == 1 { print "  URI: " $0; next }
    /^\tName:/ { sub(/^\tName: +/, ""); print "  Name: " $0; next }
    /^\tAuthor:/ { sub(/^\tAuthor: +/, ""); print "  Author: " $0; next }
    /^\tHas latency:/ { sub(/^\tHas latency: +/, ""); print "  Latency: " $0; next }
    /^\tPort [0-9]+:/ { port = $2 + 0; ports = port + 1; next }
    ports && /lv2core#InputPort$/ { direction[port] = "in" }
    ports && /lv2core#OutputPort$/ { direction[port] = "out" }
    ports && /#(Audio|Atom|Control|CV|Event)Port$/ { k = $NF; sub(/.*#/, "", k); sub(/Port$/, "", k); kind[port] = tolower(k) }
    ports && /^\t\tSymbol:/ { symbol[port] = $2 }
    ports && /^\t\tName:/ { sub(/^\t\tName: +/, ""); name[port] = $0 }
    END {
        print "  Ports:"
        for (p = 0; p < ports; ++p)
            printf "    %d  %-11s %-14s %s\n", p, kind[p] " " direction[p], symbol[p], name[p]
    }' <<<"$info"
echo
