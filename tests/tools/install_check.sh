#!/usr/bin/env bash
# tools/install.sh installs the built bundles, the Standalone and its desktop entry
# for a user, says what it replaces, and --uninstall removes exactly that.
set -euo pipefail
script="$1"
build_dir="$2"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
fail() { echo "install check failed: $*"; echo "$out"; exit 1; }
run() { HOME="$home" XDG_DATA_HOME= PATH="/usr/bin:/bin" USER=tester "$script" "$@" 2>&1; }

installed=("$home/.vst3/ZQV Tinderhall.vst3" "$home/.lv2/ZQV Tinderhall.lv2" "$home/.local/bin/zqv-tinderhall"
           "$home/.local/share/applications/zqv-tinderhall.desktop")
kinds=("VST3" "LV2" "Standalone" "desktop entry")

out=$(run "$build_dir") || fail "first install exited with $?"
for i in "${!installed[@]}"; do
    path="${installed[$i]}"
    [ -e "$path" ] || fail "$path not installed"
    grep -qxF "Installed ${kinds[$i]}: $path" <<<"$out" || fail "no line saying $path was installed"
done
grep -q "(replaced" <<<"$out" && fail "a first install replaces nothing"
[ -x "$home/.local/bin/zqv-tinderhall" ] || fail "the Standalone is not executable"
[ -f "$home/.vst3/ZQV Tinderhall.vst3/Contents/x86_64-linux/ZQV Tinderhall.so" ] || [ "$(uname -m)" != x86_64 ] ||
    fail "the VST3 bundle is not complete"
grep -qxF "Exec=\"$home/.local/bin/zqv-tinderhall\"" "${installed[3]}" || fail "the desktop entry does not start the Standalone"
grep -q "is not on PATH" <<<"$out" || fail "no note that ~/.local/bin is not on PATH"

echo stale > "$home/.vst3/ZQV Tinderhall.vst3/stale-file"
out=$(run "$build_dir") || fail "second install exited with $?"
[ "$(grep -c '(replaced the copy that was there)' <<<"$out")" = 4 ] || fail "a second install must say it replaces all four"
[ ! -e "$home/.vst3/ZQV Tinderhall.vst3/stale-file" ] || fail "the replaced bundle kept a file of the earlier copy"

touch "$home/.vst3/another-plugin.vst3"
out=$(run --uninstall) || fail "uninstall exited with $?"
for path in "${installed[@]}"; do
    [ ! -e "$path" ] || fail "$path not removed"
    grep -qxF "Removed $path" <<<"$out" || fail "no line saying $path was removed"
done
[ -e "$home/.vst3/another-plugin.vst3" ] || fail "uninstall removed something it did not install"
out=$(run --uninstall) || fail "a second uninstall exited with $?"
grep -q "^Nothing to remove" <<<"$out" || fail "a second uninstall must say there is nothing to remove"

out=$(run "$home/no-build" || true)
grep -q "nothing built in $home/no-build" <<<"$out" || fail "an empty build folder must be named"
echo "install: the bundles, the Standalone and its desktop entry installed, replaced and removed as expected"
