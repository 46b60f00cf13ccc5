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
grep -q "Type: *http://lv2plug.in/ns/lv2core#InputPort" <<<"$info" || fail "no input port"
echo "lv2info: URI, name and four audio ports present"
