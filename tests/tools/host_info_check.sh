#!/usr/bin/env bash
# tinderhall-host-info loads the built VST3 bundle as a host does and must show our
# identity, channels, zero latency, a reverb tail and every parameter at its default
# with its unit; a missing bundle or a wrong call must fail with a non-zero exit.
# Then what a host does with the plug-in beyond listing it: saved blocks that load
# back unchanged, the startup steps timed, and (on a virtual X display) the plug-in's
# window opened at every size, resized, reopened and compared with the editor's own
# drawing by the window checker when one is given.
#   host_info_check.sh <tinderhall-host-info> <bundle> [<WindowScreenshotCheck>]
set -euo pipefail
tool="$1"
bundle="$2"
window_checker="${3:-}"
if [ "${TINDERHALL_INSIDE_XVFB:-}" != 1 ]; then
    export TINDERHALL_INSIDE_XVFB=1
    exec xvfb-run -a -s "-screen 0 1600x1000x24 -noreset" "$0" "$@"
fi
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
out=""
fail() { echo "host-info check failed: $*"; echo "$out"; exit 1; }

out=$("$tool" "$bundle" 2>&1) || fail "exit status $? on the built bundle"

[ "$(sed -n 1p <<<"$out")" = "Loaded ZQV Tinderhall 1.0.0 by Quarrelwood (Fx|Reverb)" ] || fail "identity line"
grep -qE '^Channels: 2 in, 2 out; latency 0 samples; tail [0-9.]+ s$' <<<"$out" || fail "channels, latency or tail line"
tail_seconds=$(sed -nE 's/.*; tail ([0-9.]+) s$/\1/p' <<<"$out")
awk -v t="$tail_seconds" 'BEGIN { exit !(t > 1 && t < 30) }' || fail "tail $tail_seconds s is not a reverb tail"

# The ten parameters in host order at their defaults, then the bypass the VST3 wrapper adds.
expected_parameters='Parameters:
  Input: 0.0 dB
  Output: 0.0 dB
  Mix: 50.0 %
  Pre-Delay: 0.0 ms
  Decay: 100.0 %
  LPF: 20000.0 Hz
  HPF: 20.0 Hz
  Dirt: 0.0 %
  Reverb type: Gate 1
  Dirt type (unused): 1.0 (not automatable)
  Bypass: Off'
parameters=$(sed -n '/^Parameters:$/,$p' <<<"$out")
[ "$parameters" = "$expected_parameters" ] ||
    fail "parameters differ:$(diff <(echo "$expected_parameters") <(echo "$parameters") || true)"

# A trailing slash, as shells complete folders, names the same bundle.
[ "$("$tool" "$bundle/" 2>&1)" = "$out" ] || fail "bundle path with a trailing slash"

# The module file inside the bundle, as a file manager or a host's log shows it, names the bundle.
module=$(find "$bundle/Contents" -mindepth 2 -maxdepth 2 -name '*.so' | head -n 1)
[ -n "$module" ] || fail "no module found inside $bundle"
[ "$("$tool" "$module" 2>&1)" = "$out" ] || fail "the module path inside the bundle"

# Help is asked for, not a bundle named --help: usage on stdout, status 0.
help=$("$tool" --help 2>/dev/null) || fail "--help must exit with 0"
grep -q '^usage: tinderhall-host-info <path to .vst3 bundle>$' <<<"$help" || fail "--help must show the usage"

# Wrong calls: status and message.
status_of() { "$@" > /dev/null 2>&1 && echo 0 || echo $?; }
[ "$(status_of "$tool")" = 2 ] || fail "no argument must exit with 2"
[ "$(status_of "$tool" "$bundle" extra)" = 2 ] || fail "two arguments must exit with 2"
missing="$(dirname "$bundle")/Missing.vst3"
[ "$(status_of "$tool" "$missing")" = 1 ] || fail "a missing bundle must exit with 1"
message=$("$tool" "$missing" 2>&1 || true)
grep -qF "no VST3 plug-in found in $missing" <<<"$message" || fail "a missing bundle must be named"

echo "host-info: identity, channels, latency 0, tail $tail_seconds s and all parameters as expected"

# Saved blocks: each saves, loads into a fresh plug-in and saves back byte for byte, and
# the loaded plug-in shows the values and window size it was saved with.
source "$(dirname "$0")/block_sets.sh"
for set in "${block_sets[@]}"; do
    IFS='|' read -r name size settings <<<"$set"
    block_set_arguments "$size" "$settings"
    out=$("$tool" --save-state "$bundle" "$scratch/$name.block" "${block_args[@]}" 2>&1) || fail "$name: saving"
    out=$("$tool" --load-state "$bundle" "$scratch/$name.block" "$scratch/$name-back.block" 2>&1) ||
        fail "$name: loading"
    grep -qx "Saved back: unchanged" <<<"$out" || fail "$name: the block did not save back unchanged"
    cmp -s "$scratch/$name.block" "$scratch/$name-back.block" || fail "$name: the saved-back file differs"
    grep -qx "Window size: ${size:-100} %" <<<"$out" || fail "$name: window size"
done
loaded_every=$(sed -n '/^Parameters:$/,/^  Bypass/p' <<<"$("$tool" --load-state "$bundle" "$scratch/every-parameter.block")")
expected_every='Parameters:
  Input: -6.0 dB
  Output: 3.0 dB
  Mix: 70.0 %
  Pre-Delay: 25.0 ms
  Decay: 80.0 %
  LPF: 8000.0 Hz
  HPF: 120.0 Hz
  Dirt: 40.0 %
  Reverb type: Large 4
  Dirt type (unused): 2.0 (not automatable)
  Bypass: On'
[ "$loaded_every" = "$expected_every" ] ||
    fail "a block with every parameter changed loads as:$(diff <(echo "$expected_every") <(echo "$loaded_every") || true)"

# A damaged block is refused whole: the plug-in keeps its defaults and says the block
# it saves differs. Missing or empty files and wrong calls are refusals of the tool.
head -c 300 "$scratch/every-parameter.block" > "$scratch/cut.block"
out=$("$tool" --load-state "$bundle" "$scratch/cut.block" 2>&1) || fail "a damaged block must load as a refusal, not fail"
grep -qx "Saved back: changed" <<<"$out" || fail "a damaged block must not save back unchanged"
[ "$(sed -n '/^Parameters:$/,/^  Bypass/p' <<<"$out")" = "$expected_parameters" ] || fail "a damaged block changed parameters"
: > "$scratch/empty.block"
# exit status | what the tool must say | call
refusals=(
    "1|cannot open|--load-state;$bundle;$scratch/missing.block"
    "1|is empty|--load-state;$bundle;$scratch/empty.block"
    "2|--size needs 75, 100, 125 or 150|--save-state;$bundle;$scratch/x.block;--size;110"
    "2|no parameter titled 'Width'|--save-state;$bundle;$scratch/x.block;Width=3"
    "2|--save-state needs|--save-state;$bundle"
    "2|--reopen needs|--snapshot;$bundle;$scratch/x.png;--reopen;0"
    "2|--time needs|--time"
)
for refusal in "${refusals[@]}"; do
    IFS='|' read -r status message call <<<"$refusal"
    IFS=';' read -r -a call_args <<<"$call"
    [ "$(status_of "$tool" "${call_args[@]}")" = "$status" ] || fail "'${call_args[*]}' must exit with $status"
    out=$("$tool" "${call_args[@]}" 2>&1 || true)
    grep -qF -- "$message" <<<"$out" || fail "'${call_args[*]}' must say '$message'"
done

# Startup: every step a host takes, timed (the figures are the startup benchmark's).
out=$("$tool" --time "$bundle" 2>&1) || fail "--time"
steps=$(sed -E 's/: [0-9]+\.[0-9]{3} ms$//' <<<"$out")
[ "$steps" = "load module
read factory
create component
initialise component
create controller
initialise controller
set up processing
activate
module load to active processor" ] || fail "--time steps"

# The window at every size: the view's size, its follow-up of a size change, and the
# picture's size; at 100 % with defaults the picture is what the editor draws.
png_size() { od -An -tu1 -j16 -N8 "$1" | awk '{ printf "%d x %d", $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8 }'; }
# percent | width x height | size it follows to
for view_set in "75|675 x 245|100|900 x 326" "100|900 x 326|125|1125 x 408" \
                "125|1125 x 408|150|1350 x 490" "150|1350 x 490|125|1125 x 408"; do
    IFS='|' read -r percent pixels next next_pixels <<<"$view_set"
    picture="$scratch/view-$percent.png"
    out=$("$tool" --snapshot "$bundle" "$picture" --size "$percent" 2>&1) || fail "snapshot at $percent %"
    grep -qxF "View: $pixels at $percent %, written to $picture" <<<"$out" || fail "view size at $percent %"
    grep -qxF "Follows a size change: at $next % it asks its frame for $next_pixels" <<<"$out" ||
        fail "size change from $percent %"
    [ "$(png_size "$picture")" = "$pixels" ] || fail "picture at $percent % is $(png_size "$picture")"
done
if [ -n "$window_checker" ]; then
    out=$("$window_checker" "$scratch/view-100.png" "$scratch/view-100-match.png" 2>&1) ||
        fail "the view at 100 % is not the editor's drawing"
fi
out=$("$tool" --snapshot "$bundle" "$scratch/view-changed.png" "Reverb type=Large 4" Dirt=40 2>&1) ||
    fail "snapshot with settings"
cmp -s "$scratch/view-100.png" "$scratch/view-changed.png" && fail "changed settings must show in the window"
out=$("$tool" --snapshot "$bundle" "$scratch/view-reopened.png" --reopen 20 2>&1) || fail "opening the view 20 times"
grep -q "^Opened and closed the view 20 times: nothing left in the host's window" <<<"$out" || fail "reopening"
cmp -s "$scratch/view-100.png" "$scratch/view-reopened.png" || fail "the 21st opening shows a different window"

echo "host-info: saved blocks round-trip, refusals, startup steps, the window at four sizes, resized and reopened 20 times"
