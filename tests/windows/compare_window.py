#!/usr/bin/python3
"""Compares the Standalone's window on Windows with the same window on Linux, both
captured on a screen of the same size.

The plug-in's panel (the Linux capture of it) must be in the Windows screenshot pixel for
pixel. Around it, the Standalone's own title bar and notification bar may differ only in
their text, which the framework draws with each system's font (GDI under MinGW): every
differing pixel must lie in the window's rows above the panel. The differing regions are
printed, a band of rows each.

    compare_window.py <linux-screen.png> <linux-panel.png> <windows-screen.png>
"""
import re
import subprocess
import sys


class Picture:
    """RGB pixels as bytes, a row after another (read through ImageMagick)."""

    def __init__(self, path):
        data = subprocess.run(["convert", path, "-alpha", "off", "-depth", "8", "ppm:-"],
                              check=True, capture_output=True).stdout
        # "P6 <width> <height> 255", one whitespace byte, then the pixels.
        header = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", data)
        if not header:
            raise ValueError(f"{path}: unexpected image format")
        self.width, self.height = int(header[1]), int(header[2])
        self.pixels = data[header.end():]
        self.stride = self.width * 3

    def row(self, y, x=0, width=None):
        start = y * self.stride + x * 3
        return self.pixels[start:start + (self.width - x if width is None else width) * 3]


def find(panel, screen):
    """Where the panel is on the screen, exactly; None if nowhere."""
    first = panel.row(0)
    for y in range(screen.height - panel.height + 1):
        line = screen.row(y)
        at = line.find(first)
        while at >= 0:
            if at % 3 == 0:
                x = at // 3
                if x + panel.width <= screen.width and all(
                        screen.row(y + r, x, panel.width) == panel.row(r) for r in range(panel.height)):
                    return x, y
            at = line.find(first, at + 1)
    return None


def differing_bands(a, b):
    """Bands of consecutive rows that differ: (first row, last row, left, right, pixels)."""
    bands = []
    for y in range(a.height):
        ra, rb = a.row(y), b.row(y)
        if ra == rb:
            continue
        xs = [x for x in range(a.width) if ra[x * 3:x * 3 + 3] != rb[x * 3:x * 3 + 3]]
        if bands and bands[-1][1] == y - 1:
            first, _, left, right, count = bands[-1]
            bands[-1] = (first, y, min(left, xs[0]), max(right, xs[-1]), count + len(xs))
        else:
            bands.append((y, y, xs[0], xs[-1], len(xs)))
    return bands


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    linux_screen, panel, windows_screen = (Picture(path) for path in sys.argv[1:])
    if (linux_screen.width, linux_screen.height) != (windows_screen.width, windows_screen.height):
        print("the screenshots differ in size")
        return 1

    linux_at = find(panel, linux_screen)
    windows_at = find(panel, windows_screen)
    if linux_at is None:
        print("the panel is not in the Linux screenshot")
        return 1
    if windows_at is None:
        print("the panel as Linux shows it is not in the Windows screenshot, pixel for pixel; "
              "the screens differ:")
        for first, last, left, right, count in differing_bands(linux_screen, windows_screen):
            print(f"  differs in rows {first}-{last}, columns {left}-{right}: {count} pixels")
        return 1
    if windows_at != linux_at:
        print(f"the panel is at {windows_at} on Windows, at {linux_at} on Linux")
        return 1
    print(f"panel {panel.width}x{panel.height} at {windows_at}: identical on Windows and Linux")

    failed = False
    bands = differing_bands(linux_screen, windows_screen)
    for first, last, left, right, count in bands:
        print(f"  differs in rows {first}-{last}, columns {left}-{right}: {count} pixels")
        if last >= windows_at[1] or left < windows_at[0] - 2 or right > windows_at[0] + panel.width + 2:
            failed = True
    if failed:
        print("the window differs outside the text above the panel")
        return 1
    total = sum(band[4] for band in bands)
    print(f"the rest of the screen: {total} pixels differ, all in the window's text above the panel")
    return 0


if __name__ == "__main__":
    sys.exit(main())
