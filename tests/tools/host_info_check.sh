#!/usr/bin/env bash
# tinderhall-host-info loads the built VST3 bundle as a host does and must show our
# identity, channels, zero latency, a reverb tail and every parameter at its default
# with its unit; a missing bundle or a wrong call must fail with a non-zero exit.
set -euo pipefail
tool="$1"
bundle="$2"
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
