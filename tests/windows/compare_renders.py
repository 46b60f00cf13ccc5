#!/usr/bin/python3
"""Compares two renders of the same input: the offline renderer's (24-bit WAV) and the
Windows module's through tinderhall-host-info --render (32-bit float WAV). They must
line up at lag 0 and differ by at most a tolerance relative to the peak; the largest
difference is printed either way.

    compare_renders.py <reference.wav> <candidate.wav> <name> [relative-tolerance]
"""
import struct
import sys
from array import array


def read_wav(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise SystemExit(f"{path}: not a RIFF WAVE file")
    at, fmt, samples = 12, None, None
    while at + 8 <= len(data):
        chunk, size = data[at:at + 4], struct.unpack_from("<I", data, at + 4)[0]
        body = data[at + 8:at + 8 + size]
        if chunk == b"fmt ":
            tag, channels, rate = struct.unpack_from("<HHI", body)
            bits = struct.unpack_from("<H", body, 14)[0]
            if tag == 0xFFFE:
                tag = struct.unpack_from("<H", body, 24)[0]
            fmt = (tag, channels, rate, bits)
        elif chunk == b"data":
            samples = body
        at += 8 + size + (size & 1)
    if fmt is None or samples is None:
        raise SystemExit(f"{path}: no format or no data")
    tag, channels, rate, bits = fmt
    if tag == 3 and bits == 32:
        values = array("f")
        values.frombytes(samples[:len(samples) // 4 * 4])
        values = list(values)
    elif tag == 1 and bits == 24:
        raw = samples[:len(samples) // 3 * 3]
        values = [int.from_bytes(raw[i:i + 3], "little", signed=True) / 8388608.0 for i in range(0, len(raw), 3)]
    else:
        raise SystemExit(f"{path}: format {tag}/{bits} bits is not read here")
    return rate, [values[c::channels] for c in range(channels)]


def largest_difference(a, b, lag):
    """Largest |a[i] - b[i + lag]| over the frames both have."""
    worst = 0.0
    for x, y in zip(a, b):
        n = min(len(x), len(y)) - abs(lag)
        xs, ys = (x[:n], y[lag:lag + n]) if lag >= 0 else (x[-lag:-lag + n], y[:n])
        worst = max(worst, max(abs(p - q) for p, q in zip(xs, ys)))
    return worst


def main():
    if len(sys.argv) not in (4, 5):
        print(__doc__, file=sys.stderr)
        return 2
    reference_path, candidate_path, name = sys.argv[1:4]
    tolerance = float(sys.argv[4]) if len(sys.argv) == 5 else 1e-4
    rate_a, a = read_wav(reference_path)
    rate_b, b = read_wav(candidate_path)
    problems = []
    if rate_a != rate_b or len(a) != len(b):
        problems.append(f"format differs: {rate_a} Hz x {len(a)} against {rate_b} Hz x {len(b)}")
        b = b[:len(a)]
    # Both end with the reported tail; its length is rounded by each side on its own.
    if abs(len(a[0]) - len(b[0])) > 1:
        problems.append(f"length differs: {len(a[0])} against {len(b[0])} frames")

    peak = max(max(abs(v) for v in channel) for channel in a)
    if peak < 1e-3:
        problems.append(f"reference is silent (peak {peak:.3g})")
    at_lag = {lag: largest_difference(a, b, lag) for lag in (-2, -1, 0, 1, 2)}
    best_lag = min(at_lag, key=at_lag.get)
    relative = at_lag[0] / peak if peak > 0 else float("inf")
    if best_lag != 0:
        problems.append(f"best alignment at lag {best_lag}, not 0")
    if relative > tolerance:
        problems.append(f"difference {relative:.3g} of peak exceeds {tolerance:g}")

    print(f"{name}: peak {peak:.4f}, largest difference {at_lag[0]:.3g} ({relative:.3g} of peak) at lag 0")
    for problem in problems:
        print(f"{name}: FAILED: {problem}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
