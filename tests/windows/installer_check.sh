#!/usr/bin/env bash
# Checks the packages users install from: the installer's version resource and the zip's
# content (package_check.py), then runs the installer under Wine as a user would,
# silently, and checks what it leaves on the machine:
#  - every installed file is byte-equal to the built one, and there is nothing else in
#    our folders; the Start-menu shortcut points at the program;
#  - the Add/Remove Programs entry (name, publisher, version, size, uninstall string);
#  - an upgrade in place (over a damaged earlier installation) and one that moves the
#    program to another folder leave one copy of every file and one uninstall entry;
#  - the uninstaller, started as Add/Remove Programs starts it, leaves the drive as it
#    was before the first installation: another plug-in and a user's files in the VST3
#    folder stay, nothing of ours is left in the files or the registry.
#   installer_check.sh <windows-build-dir> <cmake-tree>   (WINEPREFIX set up by the caller)
set -euo pipefail

build_dir="$1"
tree="$2"
: "${WINEPREFIX:?the caller sets up a scratch Wine prefix}"
wine="$(command -v wine64 || true)"
[ -n "$wine" ] || wine=/usr/lib/wine/wine64
wineserver="$(dirname "$wine")/wineserver"
# No desktop menu entries for the shortcut outside the prefix.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:+$WINEDLLOVERRIDES;}winemenubuilder.exe=d"

declare -A identity=()
while IFS='=' read -r key value; do
    [ -n "$key" ] && identity[$key]="$value"
done < "$tree/package-identity.txt"
product="${identity[PRODUCT_NAME]}"
setup="$build_dir/$product ${identity[VERSION]} Setup.exe"
built_bundle="$build_dir/$product.vst3"
built_program="$build_dir/$product.exe"
notices=THIRD-PARTY-NOTICES.txt

failures=0
fail() {
    echo "installer: $*"
    failures=$((failures + 1))
}

/usr/bin/python3 "$(dirname "$0")/package_check.py" "$setup" "$build_dir/$product ${identity[VERSION]} VST3.zip" \
    "$built_bundle" || fail "the packages are not as built"

# The folders as this Windows names them, and where they are here.
mapfile -t windows_dirs < <("$wine" cmd /c 'echo %ProgramFiles%& echo %CommonProgramFiles%& echo %ProgramData%' | tr -d '\r')
unix_path() { "$wine" winepath -u "$1" 2> /dev/null | tr -d '\r'; }
program_files="${windows_dirs[0]}"
vst3_dir="$(unix_path "${windows_dirs[1]}\\VST3")"
start_menu="$(unix_path "${windows_dirs[2]}\\Microsoft\\Windows\\Start Menu\\Programs")"
bundle="$vst3_dir/$product.vst3"
shortcut="$start_menu/$product.lnk"
uninstall_key="HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$product"
default_dir="$program_files\\${identity[COMPANY_NAME]}\\$product"
# Without spaces: Wine quotes such an argument, and the installer reads /D= only unquoted.
moved_dir='C:\Tinderhall'

# Whatever an interrupted earlier run left goes first.
for dir in "$default_dir" "$moved_dir" "$program_files\\${identity[COMPANY_NAME]}"; do
    rm -rf "$(unix_path "$dir")"
done
rm -rf "$bundle" "$shortcut"
"$wine" reg delete "$uninstall_key" /f > /dev/null 2>&1 || true

# Another plug-in and a user's file in the VST3 folder.
foreign="$vst3_dir/Another Reverb.vst3/Contents/x86_64-win/Another Reverb.vst3"
user_file="$vst3_dir/$product presets.txt"
mkdir -p "$(dirname "$foreign")"
head -c 4096 /dev/urandom > "$foreign"
echo "my favourite rooms" > "$user_file"
fixtures="$(mktemp -d)"
trap 'rm -rf "$fixtures"' EXIT
cp "$foreign" "$fixtures/foreign"
cp "$user_file" "$fixtures/user-file"

drive="$WINEPREFIX/drive_c"
snapshot() { (cd "$drive" && find . | LC_ALL=C sort); }
snapshot > "$fixtures/before.txt"

reg_value() {
    "$wine" reg query "$uninstall_key" /v "$1" 2> /dev/null | tr -d '\r' |
        sed -n "s/^    $1    REG_[A-Z_]*    //p" || true
}

# The entries named after us in the registry's 64-bit and 32-bit views.
uninstall_entries() {
    local view count=0
    for view in 64 32; do
        count=$((count + $("$wine" reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s /reg:$view \
            2> /dev/null | tr -d '\r' | grep -cxF "    DisplayName    REG_SZ    $product" || true)))
    done
    echo "$count"
}

check_installed() {
    local install_dir="$1" dir listing expected_listing size actual_size
    dir="$(unix_path "$install_dir")"
    diff -r "$built_bundle" "$bundle" > /dev/null || fail "the installed bundle differs from the built one"
    listing=$(cd "$dir" 2> /dev/null && find . -mindepth 1 | LC_ALL=C sort | tr '\n' ' ')
    expected_listing="./$notices ./Uninstall.exe ./$product.exe "
    [ "$listing" = "$expected_listing" ] || fail "$install_dir holds '$listing', expected '$expected_listing'"
    cmp -s "$built_program" "$dir/$product.exe" || fail "the installed program differs from the built one"
    cmp -s "$notices" "$dir/$notices" || fail "the installed notices differ from $notices"
    [ -f "$shortcut" ] && grep -qaF "$install_dir\\$product.exe" "$shortcut" ||
        fail "no Start-menu shortcut to $install_dir\\$product.exe"

    local name expected value
    for name in DisplayName Publisher DisplayVersion UninstallString InstallLocation; do
        case "$name" in
            DisplayName) expected="$product" ;;
            Publisher) expected="${identity[COMPANY_NAME]}" ;;
            DisplayVersion) expected="${identity[VERSION]}" ;;
            UninstallString) expected="\"$install_dir\\Uninstall.exe\"" ;;
            InstallLocation) expected="$install_dir" ;;
        esac
        value="$(reg_value "$name")"
        [ "$value" = "$expected" ] || fail "uninstall entry $name is '$value', expected '$expected'"
    done
    # The size in KiB of what was installed, within rounding.
    size=$(($(reg_value EstimatedSize)))
    actual_size=$(($(cat "$dir"/* "$bundle"/Contents/*/* | wc -c) / 1024))
    [ $((size - actual_size)) -ge -2 ] && [ $((size - actual_size)) -le 2 ] ||
        fail "EstimatedSize $size KiB, installed $actual_size KiB"
    [ "$(uninstall_entries)" = 1 ] || fail "$(uninstall_entries) uninstall entries, expected one"
}

# step | arguments | where the program must be | damage done before the step
steps=(
    "first installation||$default_dir|"
    "upgrade in place over a damaged installation||$default_dir|damage"
    "upgrade into another folder|/D=$moved_dir|$moved_dir|"
)
for step in "${steps[@]}"; do
    IFS='|' read -r name argument install_dir damage <<<"$step"
    if [ -n "$damage" ]; then
        echo "not the module" > "$bundle/Contents/x86_64-win/$product.vst3"
        rm "$bundle/Contents/Resources/$notices"
    fi
    started=$(date +%s%N)
    if ! "$wine" "$setup" /S ${argument:+"$argument"}; then
        fail "$name: the installer failed"
        continue
    fi
    echo "installer: $name: $((($(date +%s%N) - started) / 1000000)) ms"
    check_installed "$install_dir"
done
[ ! -e "$(unix_path "$default_dir")" ] || fail "the upgrade into another folder left $default_dir behind"

# As Add/Remove Programs does: the uninstall string, silent. The uninstaller runs from a
# temporary copy and returns at once; the prefix's processes ending means it is done.
uninstaller="$(reg_value UninstallString)"
uninstaller="${uninstaller//\"/}"
if [ -z "$uninstaller" ] || ! "$wine" "$uninstaller" /S; then
    fail "the uninstaller '$uninstaller' failed"
fi
timeout 60 "$wineserver" -w || fail "the uninstaller did not finish within 60 s"

# Windows deletes that temporary copy (Temp\~nsuN.tmp\Un.exe) at the next restart.
snapshot | grep -vE '^\./users/[^/]+/Temp/~nsu[0-9]+\.tmp(/Un\.exe)?$' > "$fixtures/after.txt" || true
if ! diff "$fixtures/before.txt" "$fixtures/after.txt" > "$fixtures/left.txt"; then
    fail "the uninstall did not leave the drive as it was:"
    cat "$fixtures/left.txt"
fi
cmp -s "$fixtures/foreign" "$foreign" || fail "another plug-in in the VST3 folder was changed or removed"
cmp -s "$fixtures/user-file" "$user_file" || fail "the user's file in the VST3 folder was changed or removed"
"$wine" reg query "$uninstall_key" > /dev/null 2>&1 && fail "the uninstall entry is still there"
# The registry as the Wine server wrote it out on exit.
if grep -il -e "$product" -e "${identity[COMPANY_NAME]}" "$WINEPREFIX"/*.reg; then
    fail "the registry still names us"
fi

rm -rf "$vst3_dir/Another Reverb.vst3" "$user_file"
rm -rf "$WINEPREFIX"/drive_c/users/*/Temp/~nsu*.tmp
[ "$failures" -eq 0 ] || exit 1
echo "installer: installed, upgraded twice and uninstalled; every file, the shortcut and the uninstall entry checked"
