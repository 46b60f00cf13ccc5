#!/usr/bin/env bash
# What opening the plug-in costs a host: tinderhall-host-info --time in fresh
# processes, one measurement each (module load to an active processor at 48 kHz and
# 512 samples), and the median of every step; the Linux bundle natively and, when
# given, the Windows bundle under Wine, in the same run so that both meet the same load.
#   bench/startup-time.sh <linux host-info> <linux bundle> [<host-info.exe> <windows bundle>]
# Environment: TINDERHALL_STARTUP_RUNS (default 20), WINEPREFIX (default
# build-windows/wine, as tools/test-windows.sh sets it up).
set -euo pipefail
runs="${TINDERHALL_STARTUP_RUNS:-20}"
linux_tool="$1"
linux_bundle="$2"
windows_tool="${3:-}"
windows_bundle="${4:-}"
wine="$(command -v wine64 || echo /usr/lib/wine/wine64)"
export WINEPREFIX="${WINEPREFIX:-$PWD/build-windows/wine}" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
total_step="module load to active processor"

# The median of one step over the runs collected in a file.
median_of() {
    local step="$1" file="$2"
    grep -F "$step: " "$file" | sed -E 's/.*: ([0-9.]+) ms$/\1/' | sort -g |
        awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

report() {
    local label="$1" file="$2" step
    echo "$label, median of $(grep -cF "$total_step: " "$file") fresh processes:"
    sed -E 's/: [0-9.]+ ms$//' "$file" | awk '!seen[$0]++' | while IFS= read -r step; do
        printf "  %-34s %9.3f ms\n" "$step" "$(median_of "$step" "$file")"
    done
    printf "  %-34s %9.3f .. %.3f ms\n" "(range of the total)" \
        "$(grep -F "$total_step: " "$file" | sed -E 's/.*: ([0-9.]+) ms$/\1/' | sort -g | head -n 1)" \
        "$(grep -F "$total_step: " "$file" | sed -E 's/.*: ([0-9.]+) ms$/\1/' | sort -g | tail -n 1)"
}

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for _ in $(seq 1 "$runs"); do
    "$linux_tool" --time "$linux_bundle" >> "$scratch/linux.txt"
done
if [ -n "$windows_tool" ]; then
    windows_path="$("$wine" winepath -w "$windows_bundle" 2> /dev/null | tr -d '\r')"
    for _ in $(seq 1 "$runs"); do
        "$wine" "$windows_tool" --time "$windows_path" | tr -d '\r' >> "$scratch/windows.txt"
    done
fi
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

report "Linux" "$scratch/linux.txt"
linux_total=$(median_of "$total_step" "$scratch/linux.txt")
if [ -n "$windows_tool" ]; then
    report "Windows module under Wine" "$scratch/windows.txt"
    windows_total=$(median_of "$total_step" "$scratch/windows.txt")
    awk -v l="$linux_total" -v w="$windows_total" 'BEGIN { printf "Wine / Linux: %.1f x\n", w / l }'
fi
awk -v l="$linux_total" 'BEGIN { printf "Linux target 50 ms (machine idle): %s\n", l <= 50 ? "met" : "missed" }'
