#!/usr/bin/env bash
# The Windows version resource is written by JUCE's juceaide from the project's
# settings; generate it here and check the fields hosts and Explorer show.
set -euo pipefail
juceaide="$1"
info="$2"
rc="$(mktemp)"
trap 'rm -f "$rc"' EXIT
"$juceaide" rcfile "$info" "$rc"
fail() { echo "version resource check failed: $*"; cat "$rc"; exit 1; }
expect() { grep -qF "$1" "$rc" || fail "missing: $1"; }
expect 'FILEVERSION  1,0,0,0'
expect 'VALUE "CompanyName",  "Quarrelwood\0"'
expect 'VALUE "FileDescription",  "ZQV Tinderhall\0"'
expect 'VALUE "ProductName",  "ZQV Tinderhall\0"'
expect 'VALUE "FileVersion",  "1.0.0\0"'
expect 'VALUE "ProductVersion",  "1.0.0\0"'
grep -qE 'VALUE "LegalCopyright",  ".*Quarrelwood.*\\0"' "$rc" || fail "copyright must name the manufacturer"
# No fixed product version is written, so it stays 0.0.0.0.
! grep -q 'PRODUCTVERSION' "$rc" || fail "unexpected fixed product version"
echo "version resource: company, description, product, versions and copyright as expected"
