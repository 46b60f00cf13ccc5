#!/usr/bin/python3
"""Zips a folder under its own name, files in name order, so that unpacking the archive
anywhere gives the folder as it is.

    zip_folder.py <out.zip> <folder>
"""
import os
import sys
import zipfile


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    out, folder = sys.argv[1], sys.argv[2].rstrip("/")
    parent = os.path.dirname(folder)
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as archive:
        for root, dirs, files in os.walk(folder):
            dirs.sort()
            # Folders get their own entries, so an empty one unpacks too.
            archive.write(root, os.path.relpath(root, parent))
            for name in sorted(files):
                path = os.path.join(root, name)
                archive.write(path, os.path.relpath(path, parent))
    return 0


if __name__ == "__main__":
    sys.exit(main())
