#!/usr/bin/python3
"""Checks what Windows and a host read out of the built VST3 module without running it:
the exports, that every imported DLL is part of Windows (nothing of the MinGW runtime
or the libraries linked in), and every field of the version resource.

    pe_identity_check.py <module.vst3> [<program.exe>]   (imports only for the program)
"""
import sys

import pefile

EXPECTED_EXPORTS = {"GetPluginFactory", "InitDll", "ExitDll"}

EXPECTED_STRINGS = {
    "CompanyName": "Quarrelwood",
    "FileDescription": "ZQV Tinderhall",
    "ProductName": "ZQV Tinderhall",
    "FileVersion": "1.0.0",
    "ProductVersion": "1.0.0",
}

# DLLs every Windows installation has; the framework uses these.
SYSTEM_DLLS = {
    "advapi32.dll", "comctl32.dll", "comdlg32.dll", "crypt32.dll", "dwmapi.dll", "gdi32.dll",
    "imm32.dll", "iphlpapi.dll", "kernel32.dll", "msvcrt.dll", "netapi32.dll", "ole32.dll",
    "oleaut32.dll", "opengl32.dll", "rpcrt4.dll", "setupapi.dll", "shell32.dll", "shlwapi.dll",
    "user32.dll", "uuid.dll", "version.dll", "winhttp.dll", "wininet.dll", "winmm.dll",
    "winspool.drv", "ws2_32.dll", "wsock32.dll", "dxgi.dll", "d2d1.dll", "dwrite.dll", "uxtheme.dll",
    "bcrypt.dll", "ntdll.dll", "psapi.dll", "userenv.dll", "shcore.dll", "msimg32.dll",
}

failures = []


def fail(message):
    failures.append(message)


def load(path):
    pe = pefile.PE(path, fast_load=True)
    pe.parse_data_directories(directories=[
        pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"],
        pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_EXPORT"],
        pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"],
    ])
    if pe.FILE_HEADER.Machine != pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"]:
        fail(f"{path}: not an x64 image")
    return pe


def check_imports(path, pe):
    imported = sorted(entry.dll.decode().lower() for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []))
    foreign = [dll for dll in imported if dll not in SYSTEM_DLLS and not dll.startswith("api-ms-win-")]
    if foreign:
        fail(f"{path}: imports DLLs that are not part of Windows: {', '.join(foreign)}")
    return imported


def check_exports(path, pe):
    directory = getattr(pe, "DIRECTORY_ENTRY_EXPORT", None)
    exports = {symbol.name.decode() for symbol in directory.symbols if symbol.name} if directory else set()
    if exports != EXPECTED_EXPORTS:
        fail(f"{path}: exports {sorted(exports)}, expected {sorted(EXPECTED_EXPORTS)}")


def fixed_versions(fixed):
    """The file and product versions of the fixed part, as four numbers each."""
    return ((fixed.FileVersionMS >> 16, fixed.FileVersionMS & 0xFFFF,
             fixed.FileVersionLS >> 16, fixed.FileVersionLS & 0xFFFF),
            (fixed.ProductVersionMS >> 16, fixed.ProductVersionMS & 0xFFFF,
             fixed.ProductVersionLS >> 16, fixed.ProductVersionLS & 0xFFFF))


def version_strings(pe):
    strings = {}
    for info in getattr(pe, "FileInfo", []):
        for entry in info:
            for table in getattr(entry, "StringTable", []):
                strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
    return strings


def check_version(path, pe):
    if not hasattr(pe, "VS_FIXEDFILEINFO"):
        fail(f"{path}: no version resource")
        return
    fixed = pe.VS_FIXEDFILEINFO[0]
    file_version, product_version = fixed_versions(fixed)
    if file_version != (1, 0, 0, 0):
        fail(f"fixed file version {file_version}, expected 1.0.0.0")
    if product_version != (0, 0, 0, 0):
        fail(f"fixed product version {product_version}, expected 0.0.0.0")
    for field in ("FileFlags", "FileOS", "FileType", "FileSubtype"):
        if getattr(fixed, field) != 0:
            fail(f"fixed {field} is {getattr(fixed, field):#x}, expected 0")

    strings = version_strings(pe)
    for field, expected in EXPECTED_STRINGS.items():
        if strings.get(field) != expected:
            fail(f"version string {field} is {strings.get(field)!r}, expected {expected!r}")
    copyright_text = strings.get("LegalCopyright", "")
    if "Quarrelwood" not in copyright_text or "\n" in copyright_text or "\r" in copyright_text:
        fail(f"LegalCopyright {copyright_text!r} must be one line naming Quarrelwood")
    return strings


def main():
    if len(sys.argv) not in (2, 3):
        print(__doc__, file=sys.stderr)
        return 2
    module_path = sys.argv[1]
    module = load(module_path)
    check_exports(module_path, module)
    imports = check_imports(module_path, module)
    strings = check_version(module_path, module) or {}
    if len(sys.argv) == 3:
        check_imports(sys.argv[2], load(sys.argv[2]))

    if failures:
        for message in failures:
            print("identity check failed:", message)
        return 1
    print(f"module identity: exports {', '.join(sorted(EXPECTED_EXPORTS))}; imports only Windows DLLs "
          f"({', '.join(imports)}); version resource 1.0.0.0 / 0.0.0.0, flags 0, "
          f"copyright {strings.get('LegalCopyright')!r}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
