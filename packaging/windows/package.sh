#!/usr/bin/env bash
# Packs the Windows build for users: "<name> <version> Setup.exe" (packaging/windows/
# installer.nsi, with Debian's makensis) and "<name> <version> VST3.zip", the bundle
# folder for a manual install. Names, version and copyright come from the plug-in's
# identity as the build wrote it (package-identity.txt in the CMake tree).
#   packaging/windows/package.sh <windows-build-dir> <cmake-tree>
# Both are rebuilt only when an input is newer.
set -euo pipefail
cd "$(dirname "$0")/../.."

build_dir="$1"
tree="$2"

if ! command -v makensis > /dev/null; then
    echo "package: makensis is missing (tools/setup.sh windows installs nsis)" >&2
    exit 1
fi

declare -A identity=()
while IFS='=' read -r key value; do
    [ -n "$key" ] && identity[$key]="$value"
done < "$tree/package-identity.txt"
product="${identity[PRODUCT_NAME]}"
version="${identity[VERSION]}"
# The version resource wants four numbers.
version_quad="$version"
while [ "$(tr -cd . <<<"$version_quad" | wc -c)" -lt 3 ]; do version_quad="$version_quad.0"; done

bundle="$build_dir/$product.vst3"
standalone="$build_dir/$product.exe"
notices=THIRD-PARTY-NOTICES.txt
setup="$build_dir/$product $version Setup.exe"
zip="$build_dir/$product $version VST3.zip"
bundle_files=("$bundle/Contents/x86_64-win/$product.vst3" "$bundle/Contents/Resources/$notices")
inputs=("${bundle_files[@]}" "$standalone" "$notices" packaging/windows/installer.nsi "$tree/package-identity.txt")

newer_than() {
    local target="$1" input
    shift
    [ -f "$target" ] || return 0
    for input in "$@"; do
        [ "$input" -nt "$target" ] && return 0
    done
    return 1
}

if newer_than "$setup" "${inputs[@]}"; then
    # The licence page shows the notices; a BOM tells makensis they are UTF-8.
    licence="$build_dir/installer-licence.txt"
    { printf '\xef\xbb\xbf'; cat "$notices"; } > "$licence"
    makensis -V2 -INPUTCHARSET UTF8 \
        "-DPRODUCT_NAME=$product" "-DCOMPANY_NAME=${identity[COMPANY_NAME]}" \
        "-DVERSION=$version" "-DVERSION_QUAD=$version_quad" "-DCOPYRIGHT=${identity[COMPANY_COPYRIGHT]}" \
        "-DBUNDLE=$PWD/$bundle" "-DSTANDALONE=$PWD/$standalone" "-DNOTICES=$PWD/$notices" \
        "-DLICENCE=$PWD/$licence" "-DOUT_FILE=$PWD/$setup.tmp" \
        packaging/windows/installer.nsi
    mv "$setup.tmp" "$setup"
fi

if newer_than "$zip" "${bundle_files[@]}"; then
    python3 packaging/windows/zip_folder.py "$zip.tmp" "$bundle"
    mv "$zip.tmp" "$zip"
fi

echo "package: $setup"
echo "package: $zip"
