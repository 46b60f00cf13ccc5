#!/usr/bin/env bash
# Debian's lv2info must read our bundle: URI, name and the audio ports.
set -euo pipefail
bundle="$1"
uri="$2"
info=$(LV2_PATH="$(dirname "$bundle")" lv2info "$uri")
fail() { echo "lv2info check failed: $*"; echo "$info"; exit 1; }
grep -q "^$uri" <<<"$info" || fail "URI missing"
grep -q "Name: *ZQV Tinderhall" <<<"$info" || fail "name missing"
[ "$(grep -c 'Type: *http://lv2plug.in/ns/lv2core#AudioPort' <<<"$info")" -eq 4 ] || fail "expected four audio ports"
[ "$(grep -c 'Name: *Audio In [12]$' <<<"$info")" -eq 2 ] || fail "expected two audio inputs"
[ "$(grep -c 'Name: *Audio Out [12]$' <<<"$info")" -eq 2 ] || fail "expected two audio outputs"
echo "lv2info: URI, name, two audio inputs and two audio outputs present"
