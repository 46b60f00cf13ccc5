#!/usr/bin/env python3
"""Compares two window pictures written by tinderhall-host-info --snapshot (8-bit RGB
PNG, not interlaced): same size, and how many pixels differ, where and by how much.
Exits 0 when they are identical, 1 otherwise.

    compare_pictures.py <reference.png> <candidate.png> <name>
"""
import struct
import sys
import zlib


def read_png(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError(f"{path} is not a PNG")
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour != 2 or interlace != 0:
        raise ValueError(f"{path} is not an 8-bit RGB PNG without interlacing")
    raw = zlib.decompress(idat)
    stride, bpp = width * 3, 3
    rows, previous, pos = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[pos], bytearray(raw[pos + 1:pos + 1 + stride])
        pos += 1 + stride
        for i in range(stride):
            left = line[i - bpp] if i >= bpp else 0
            up = previous[i]
            corner = previous[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                pred = left if pa <= pb and pa <= pc else (up if pb <= pc else corner)
                line[i] = (line[i] + pred) & 0xFF
        rows.append(bytes(line))
        previous = line
    return width, height, rows


def main():
    reference_path, candidate_path, name = sys.argv[1:4]
    rw, rh, reference = read_png(reference_path)
    cw, ch, candidate = read_png(candidate_path)
    if (rw, rh) != (cw, ch):
        print(f"{name}: {cw} x {ch}, the reference is {rw} x {rh}")
        return 1
    differing, largest = 0, 0
    box = [rw, rh, -1, -1]
    for y in range(rh):
        a, b = reference[y], candidate[y]
        if a == b:
            continue
        for x in range(rw):
            delta = max(abs(a[3 * x + c] - b[3 * x + c]) for c in range(3))
            if delta:
                differing += 1
                largest = max(largest, delta)
                box = [min(box[0], x), min(box[1], y), max(box[2], x), max(box[3], y)]
    if differing == 0:
        print(f"{name}: identical ({rw} x {rh})")
        return 0
    print(f"{name}: {differing} of {rw * rh} pixels differ, by up to {largest} of 255, "
          f"within x {box[0]}..{box[2]}, y {box[1]}..{box[3]}")
    return 1


if __name__ == "__main__":
    sys.exit(main())
