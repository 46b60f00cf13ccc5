#!/usr/bin/python3
"""Checks the Windows packages without running them: the installer's version resource
(company, product and version as the module carries them) and its imports, and that the
zip unpacks to exactly the bundle folder, byte for byte.

    package_check.py <setup.exe> <bundle.zip> <bundle-folder>
"""
import os
import sys
import zipfile

import pe_identity_check as pe_check

SETUP_STRINGS = {key: pe_check.EXPECTED_STRINGS[key]
                 for key in ("CompanyName", "ProductName", "FileVersion", "ProductVersion")}
SETUP_STRINGS["FileDescription"] = f"{SETUP_STRINGS['ProductName']} {SETUP_STRINGS['ProductVersion']} Setup"


def check_setup(path, module_path):
    pe = pe_check.load(path)
    pe_check.check_imports(path, pe)
    if not hasattr(pe, "VS_FIXEDFILEINFO"):
        pe_check.fail(f"{path}: no version resource")
        return
    expected_fixed = tuple(int(n) for n in SETUP_STRINGS["FileVersion"].split(".")) + (0,)
    for name, version in zip(("file", "product"), pe_check.fixed_versions(pe.VS_FIXEDFILEINFO[0])):
        if version != expected_fixed:
            pe_check.fail(f"{path}: fixed {name} version {version}, expected {expected_fixed}")
    strings = pe_check.version_strings(pe)
    for field, expected in SETUP_STRINGS.items():
        if strings.get(field) != expected:
            pe_check.fail(f"{path}: version string {field} is {strings.get(field)!r}, expected {expected!r}")
    if strings.get("LegalCopyright") != pe_check.version_strings(pe_check.load(module_path)).get("LegalCopyright"):
        pe_check.fail(f"{path}: LegalCopyright {strings.get('LegalCopyright')!r} differs from the module's")


def folder_entries(folder):
    """Every folder and file under the folder's own name, as a zip names them."""
    parent = os.path.dirname(folder.rstrip("/"))
    entries = {}
    for root, _, files in os.walk(folder):
        entries[os.path.relpath(root, parent) + "/"] = None
        for name in files:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                entries[os.path.relpath(path, parent)] = f.read()
    return entries


def check_zip(path, folder):
    expected = folder_entries(folder)
    with zipfile.ZipFile(path) as archive:
        names = archive.namelist()
        if len(names) != len(set(names)):
            pe_check.fail(f"{path}: names an entry twice")
        for name in sorted(set(names) - set(expected)):
            pe_check.fail(f"{path}: holds {name}, which the bundle does not")
        for name in sorted(set(expected) - set(names)):
            pe_check.fail(f"{path}: lacks {name}")
        for name in sorted(set(names) & set(expected)):
            if expected[name] is not None and archive.read(name) != expected[name]:
                pe_check.fail(f"{path}: {name} differs from the bundle's")
        bad = archive.testzip()
        if bad:
            pe_check.fail(f"{path}: {bad} is damaged")
    return len(expected)


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    setup, archive, bundle = sys.argv[1:]
    name = os.path.basename(bundle.rstrip("/"))
    check_setup(setup, os.path.join(bundle, "Contents", "x86_64-win", name))
    entries = check_zip(archive, bundle)
    if pe_check.failures:
        for message in pe_check.failures:
            print("package check failed:", message)
        return 1
    print(f"packages: the installer's version resource {SETUP_STRINGS}; the zip holds the bundle's "
          f"{entries} entries, byte for byte")
    return 0


if __name__ == "__main__":
    sys.exit(main())
