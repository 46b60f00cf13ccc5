#!/usr/bin/env bash
# Installs the built plug-in for this user, or removes it again:
#   the VST3 bundle    ~/.vst3/ZQV Tinderhall.vst3
#   the LV2 bundle     ~/.lv2/ZQV Tinderhall.lv2
#   the Standalone     ~/.local/bin/zqv-tinderhall, with a desktop entry in
#                      ~/.local/share/applications/zqv-tinderhall.desktop
# It says what it installs, what it replaces and what it removes.
# Usage: tools/install.sh [<build-dir>]      (default: build)
#        tools/install.sh --uninstall
set -euo pipefail

vst3="$HOME/.vst3/ZQV Tinderhall.vst3"
lv2="$HOME/.lv2/ZQV Tinderhall.lv2"
app="$HOME/.local/bin/zqv-tinderhall"
entry="${XDG_DATA_HOME:-$HOME/.local/share}/applications/zqv-tinderhall.desktop"

if [ "${1:-}" = "--uninstall" ]; then
    removed=0
    for installed in "$vst3" "$lv2" "$app" "$entry"; do
        if [ -e "$installed" ]; then
            rm -rf "$installed"
            echo "Removed $installed"
            removed=1
        fi
    done
    [ "$removed" = 1 ] || echo "Nothing to remove: ZQV Tinderhall is not installed for $USER"
    exit 0
fi
if [ $# -gt 1 ] || [ "${1:-}" = "--help" ] || [ "${1:-}" = "-h" ]; then
    echo "Usage: $0 [<build-dir>] | --uninstall" >&2
    exit 2
fi

build_dir="${1:-build}"
artefacts=""
for config in Release RelWithDebInfo Debug; do
    if [ -d "$build_dir/Tinderhall_artefacts/$config" ]; then
        artefacts="$build_dir/Tinderhall_artefacts/$config"
        break
    fi
done
for built in "$artefacts/VST3/ZQV Tinderhall.vst3" "$artefacts/LV2/ZQV Tinderhall.lv2" "$artefacts/Standalone/ZQV Tinderhall"; do
    if [ -z "$artefacts" ] || [ ! -e "$built" ]; then
        echo "install: nothing built in $build_dir (missing ${built:-the artefacts}); run tools/main.sh first" >&2
        exit 1
    fi
done

# Copies next to the destination first, so a failed copy leaves an earlier install as it was.
put() {
    local from="$1" to="$2" what="$3"
    mkdir -p "$(dirname "$to")"
    rm -rf "$to.new"
    cp -r "$from" "$to.new"
    if [ -e "$to" ]; then
        rm -rf "$to"
        echo "Installed $what: $to (replaced the copy that was there)"
    else
        echo "Installed $what: $to"
    fi
    mv "$to.new" "$to"
}

put "$artefacts/VST3/ZQV Tinderhall.vst3" "$vst3" "VST3"
put "$artefacts/LV2/ZQV Tinderhall.lv2" "$lv2" "LV2"
put "$artefacts/Standalone/ZQV Tinderhall" "$app" "Standalone"

# The desktop entry quotes the program's path, which may hold spaces.
quoted_app=$(printf '%s' "$app" | sed 's/[\\"`$]/\\&/g')
desktop=$(mktemp)
cat > "$desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=ZQV Tinderhall
GenericName=Convolution reverb
Comment=Zero-latency stereo convolution reverb
Exec="$quoted_app"
Terminal=false
Categories=AudioVideo;Audio;
DESKTOP
put "$desktop" "$entry" "desktop entry"
rm -f "$desktop"
chmod 644 "$entry"

case ":$PATH:" in
    *":$HOME/.local/bin:"*) ;;
    *) echo "note: $HOME/.local/bin is not on PATH; start the Standalone from the desktop's menu or as $app" ;;
esac
echo "To remove all of it: tools/install.sh --uninstall"
