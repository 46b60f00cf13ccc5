#!/usr/bin/env python3
"""Room-acoustics measures of the shipped impulse responses, one row a room.

    room_measures.py [--impulses DIR] [--markdown] [--check] [--write-reference]

Reads the WAV files of Resources/impulses and, beside this script, designs.json (the
rooms' geometry, pair and the direct sound the files leave out, written by the asset
generator) and reference.json (the figures the rooms are held to). --check exits 1
when a room leaves its targets and lists every miss; --write-reference stores the
current T30 per octave, late correlation and late energy share as the reference.
See docs/rooms.md for what each measure is and the targets.
"""

import argparse
import json
import math
import pathlib
import sys

import numpy as np
from scipy import signal

RATE = 48000
SPEED_OF_SOUND = 343.0
OCTAVES = (125, 250, 500, 1000, 2000, 4000, 8000)
MID = (500, 1000)
HERE = pathlib.Path(__file__).resolve().parent

# Targets: the limits every room but the gates is held to.
ECHO_DIFFUSE = 0.9            # normalised echo density that counts as diffuse
ECHO_MAX_FALL = 0.1           # largest fall from one 10 ms step to the next
FLOOR_BELOW_DIRECT_DB = 6.0   # floor reflection at least this far below the direct sound
LATERAL_WITHIN_S = 0.020      # a reflection other than the floor within this time ...
LATERAL_BELOW_DIRECT_DB = 10.0  # ... at most this far below the direct sound
C80_TOLERANCE_DB = 1.0        # reflected-only C80 from Barron's revised value
C80_TOLERANCE_SHORT_DB = 1.5  # the same for rooms under 1 s
MODE_PROMINENCE_DB = 3.0      # excited modes above the third-octave median
T30_TOLERANCE = {125: 0.10, 250: 0.10}  # relative to the reference; 5 % elsewhere
T30_TOLERANCE_OTHER = 0.05
LATE_SHARE_TOLERANCE_DB = 1.5
CORRELATION_TOLERANCE = 0.05

LATERAL_ROOMS = ("large1", "large2", "large3")
FLOOR_ROOMS = ("large1", "large2", "large3", "large4")
MODAL_ROOMS = ("small1", "small2", "small3", "small4", "medium1", "medium3")


def read_wav(path):
    """Both channels of a 24-bit stereo PCM WAV as floats in -1..1, shape (2, frames)."""
    data = pathlib.Path(path).read_bytes()
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise ValueError(f"{path}: not a RIFF/WAVE file")
    at, channels, bits, rate = 12, 0, 0, 0
    while at + 8 <= len(data):
        kind, size = data[at:at + 4], int.from_bytes(data[at + 4:at + 8], "little")
        body = data[at + 8:at + 8 + size]
        if kind == b"fmt ":
            channels = int.from_bytes(body[2:4], "little")
            rate = int.from_bytes(body[4:8], "little")
            bits = int.from_bytes(body[14:16], "little")
        elif kind == b"data":
            if (channels, bits, rate) != (2, 24, RATE):
                raise ValueError(f"{path}: expected 48 kHz 24-bit stereo")
            raw = np.frombuffer(body, dtype=np.uint8).reshape(-1, 3).astype(np.int32)
            values = raw[:, 0] | (raw[:, 1] << 8) | (raw[:, 2] << 16)
            values = np.where(values >= 1 << 23, values - (1 << 24), values)
            return (values.reshape(-1, 2).T / float(1 << 23)).astype(np.float64)
        at += 8 + size + (size & 1)
    raise ValueError(f"{path}: no data chunk")


def band(x, low, high):
    """Fourth-order Butterworth high-pass at `low`, then low-pass at `high`."""
    hp = signal.butter(4, low, "highpass", fs=RATE, output="sos")
    lp = signal.butter(4, high, "lowpass", fs=RATE, output="sos")
    return signal.sosfilt(lp, signal.sosfilt(hp, x, axis=-1), axis=-1)


def octave(x, centre):
    return band(x, centre / math.sqrt(2.0), centre * math.sqrt(2.0))


def decay_db(x):
    """Schroeder backward integral of both channels' energy, in dB of the total."""
    energy = np.sum(np.atleast_2d(x) ** 2, axis=0)
    remaining = np.cumsum(energy[::-1])[::-1]
    with np.errstate(divide="ignore"):
        return 10.0 * np.log10(remaining / remaining[0])


def decay_time(decay, top, bottom):
    """Least-squares slope of the decay between `top` and `bottom` dB, as 60 dB. NaN
    when the response ends before it has decayed that far: the backward integral
    always falls at the very end, so a fall only in the last tenth does not count."""
    begin = int(np.argmax(decay <= top))
    below = np.nonzero(decay <= bottom)[0]
    if decay[begin] > top or len(below) == 0 or below[0] - begin < 2 or below[0] > 0.9 * len(decay):
        return float("nan")
    end = below[0]
    t = np.arange(begin, end + 1) / RATE
    slope = np.polyfit(t, decay[begin:end + 1], 1)[0]
    return -60.0 / slope


def barron_c80(t60):
    """Reflected-only C80 of Barron's revised theory: an exponential decay from the
    direct sound's arrival on, so 10 log(e^(13.8 * 0.08 / T) - 1)."""
    return 10.0 * math.log10(math.exp(6.0 * math.log(10.0) * 0.08 / t60) - 1.0)


def echo_density(x, centres, window=0.020):
    """Abel and Huang's normalised echo density: the share of samples in a Hann window
    lying outside one standard deviation, over a Gaussian's share (erfc(1/sqrt 2))."""
    half = int(round(window * RATE / 2))
    weights = np.hanning(2 * half + 1)
    weights /= weights.sum()
    gaussian_share = math.erfc(1.0 / math.sqrt(2.0))
    result = []
    for centre in centres:
        c = int(round(centre * RATE))
        values = []
        for channel in np.atleast_2d(x):
            padded = np.zeros(2 * half + 1)
            lo, hi = max(0, c - half), min(len(channel), c + half + 1)
            padded[lo - (c - half):hi - (c - half)] = channel[lo:hi]
            sigma = math.sqrt(float(np.sum(weights * padded ** 2)))
            values.append(float(np.sum(weights * (np.abs(padded) > sigma))) / gaussian_share if sigma > 0 else 0.0)
        result.append(float(np.mean(values)))
    return np.array(result)


def lindau_mixing_times(room):
    """Perceptual mixing times (Lindau, Kosanke and Weinzierl 2012) for a box: the
    time by which half and 95 % of listeners hear no difference from a diffuse tail."""
    x, y, z = room
    volume = x * y * z
    surface = 2.0 * (x * y + y * z + x * z)
    return (20.0 * volume / surface + 12.0) / 1000.0, (0.0117 * volume + 50.1) / 1000.0


def energy_between(x, begin, end):
    return float(np.sum(x[max(0, int(round(begin * RATE))):max(0, int(round(end * RATE)))] ** 2))


def reflection_levels(ir, design):
    """The floor reflection at 1, 2 and 4 kHz, and the loudest other arrival within
    20 ms at 1-4 kHz, both in dB of the direct sound through the same filter.
    Energies, not peaks: the band split the rooms are made with is an all-pass, which
    spreads an arrival a little in time but keeps its energy in every band. Worst
    case of the two capsules (and the three octaves)."""
    source = design["source"]
    frames = ir.shape[1]
    reference = min(math.dist(source, c) for c in design["capsules"])
    floor_image = (source[0], source[1], -source[2])
    floor_db, floor_time = -math.inf, 0.0
    other_db, other_time = -math.inf, 0.0
    db = lambda ratio: 10.0 * math.log10(ratio) if ratio > 0 else -math.inf
    for c in range(2):
        t_floor = (math.dist(floor_image, design["capsules"][c]) - reference) / SPEED_OF_SOUND
        direct = np.zeros(frames)
        direct[0] = design["direct_level"][c]
        for centre in (1000, 2000, 4000):
            level = db(energy_between(octave(ir[c], centre), t_floor - 0.0005, t_floor + 0.0025)
                       / float(np.sum(octave(direct, centre) ** 2)))
            if level > floor_db:
                floor_db, floor_time = level, t_floor
        wide, wide_direct = band(ir[c], 707.0, 5657.0), band(direct, 707.0, 5657.0)
        direct_energy = float(np.sum(wide_direct ** 2))
        # The filter's own delay, taken off the times: where a window catches most of
        # the filtered direct sound.
        energy = np.convolve(wide_direct[:RATE // 50] ** 2, np.ones(int(0.0015 * RATE)), "same")
        delay = float(np.argmax(energy)) / RATE
        for t in np.arange(0.0, LATERAL_WITHIN_S + 1e-9, 0.0001):
            if t_floor - 0.002 < t < t_floor + 0.002:
                continue
            level = db(energy_between(wide, t + delay - 0.00075, t + delay + 0.00075) / direct_energy)
            if level > other_db:
                other_db, other_time = level, t
    return floor_time, floor_db, other_time, other_db


def box_modes(room, highest, lowest=30.0):
    x, y, z = room
    modes = []
    for nx in range(int(2 * x * highest / SPEED_OF_SOUND) + 1):
        for ny in range(int(2 * y * highest / SPEED_OF_SOUND) + 1):
            for nz in range(int(2 * z * highest / SPEED_OF_SOUND) + 1):
                f = SPEED_OF_SOUND / 2.0 * math.sqrt((nx / x) ** 2 + (ny / y) ** 2 + (nz / z) ** 2)
                if lowest <= f <= highest:
                    modes.append((f, (nx, ny, nz)))
    return sorted(modes)


def shape(n, room, point):
    return math.prod(math.cos(n[i] * math.pi * point[i] / room[i]) for i in range(3))


def mode_prominence(ir, design, schroeder):
    """Mean level at the modes below the Schroeder frequency that the source and a
    capsule both excite (|source shape x capsule shape| >= 0.5) above the median of
    the third octave around each, in dB; the same measure on a 1/12-octave grid of
    frequencies for comparison; and how many modes (per capsule) count."""
    room, source = design["room"], design["source"]
    size = 1 << int(math.ceil(math.log2(4 * ir.shape[1])))
    freqs = np.fft.rfftfreq(size, 1.0 / RATE)

    def height(spectrum, f):
        third = (freqs >= f * 2 ** (-1 / 6)) & (freqs <= f * 2 ** (1 / 6))
        return float(spectrum[int(round(f / freqs[1]))] - np.median(spectrum[third]))

    at_modes, on_grid = [], []
    grid = [40.0 * 2 ** (k / 12) for k in range(0, 120) if 40.0 * 2 ** (k / 12) <= schroeder]
    for c in range(2):
        spectrum = 20.0 * np.log10(np.abs(np.fft.rfft(ir[c], size)) + 1e-12)
        for f, n in box_modes(room, schroeder, 40.0):
            if abs(shape(n, room, source) * shape(n, room, design["capsules"][c])) >= 0.5:
                at_modes.append(height(spectrum, f))
        on_grid.extend(height(spectrum, f) for f in grid)
    mean = lambda values: float(np.mean(values)) if values else math.nan
    return mean(at_modes), mean(on_grid), len(at_modes) // 2


def late_correlation(ir):
    decay = decay_db(ir)
    begin, end = int(np.argmax(decay <= -10.0)), int(np.argmax(decay <= -40.0))
    a, b = ir[0, begin:end], ir[1, begin:end]
    return float(np.sum(a * b) / math.sqrt(np.sum(a * a) * np.sum(b * b)))


def measure(ir, design):
    row = {"stem": design["stem"], "name": design["name"], "gate": design["gate"]}
    row["t30"] = {f: decay_time(decay_db(octave(ir, f)), -5.0, -35.0) for f in OCTAVES}
    mid = np.concatenate([octave(ir, f) for f in MID])
    t_mid = float(np.mean([row["t30"][f] for f in MID]))
    row["t30_mid"] = t_mid
    row["edt"] = float(np.mean([decay_time(decay_db(octave(ir, f)), 0.0, -10.0) for f in MID]))
    split = int(0.080 * RATE)
    early, late = float(np.sum(mid[:, :split] ** 2)), float(np.sum(mid[:, split:] ** 2))
    row["c80"] = 10.0 * math.log10(early / late)
    row["c80_barron"] = barron_c80(t_mid)
    row["floor_time"], row["floor_db"], row["other_time"], row["other_db"] = reflection_levels(ir, design)

    tmp50, tmp95 = lindau_mixing_times(design["room"])
    row["tmp50"], row["tmp95"] = tmp50, tmp95
    end = min(max(0.200, tmp95 + 0.050), 0.5 * ir.shape[1] / RATE)
    # Each 10 ms step's density is the mean of the profile over the step, taken every
    # millisecond: one window alone scatters by about 0.05 even in Gaussian noise.
    steps = np.arange(0.010, end + 1e-9, 0.010)
    profile = echo_density(ir, np.arange(0.0055, end + 0.005, 0.001))
    density = profile[:10 * len(steps)].reshape(len(steps), 10).mean(axis=1)
    row["echo_steps"], row["echo"] = steps, density
    diffuse_from = math.nan
    for i in range(len(steps)):
        if np.all(density[i:] >= ECHO_DIFFUSE):
            diffuse_from = float(steps[i])
            break
    row["diffuse_from"] = diffuse_from
    falls = [density[i] - density[i + 1] for i in range(len(steps) - 1)
             if math.isnan(diffuse_from) or steps[i + 1] <= diffuse_from]
    row["echo_largest_fall"] = max(falls) if falls else 0.0

    x, y, z = design["room"]
    row["schroeder"] = 2000.0 * math.sqrt(t_mid / (x * y * z))
    row["modes_db"], row["modes_grid_db"], row["modes_count"] = mode_prominence(ir, design, row["schroeder"])
    row["late_correlation"] = late_correlation(ir)
    total = float(np.sum(ir ** 2))
    row["late_share_db"] = 10.0 * math.log10(float(np.sum(ir[:, split:] ** 2)) / total)
    row["peak_db"] = 20.0 * math.log10(float(np.max(np.abs(ir))))
    return row


def misses(row, reference):
    """Every target the room leaves, as text; the gates have none."""
    if row["gate"]:
        return []
    out = []
    stem = row["stem"]
    ref = reference.get(stem)
    if ref is None:
        return ["no reference figures"]
    for f in OCTAVES:
        tolerance = T30_TOLERANCE.get(f, T30_TOLERANCE_OTHER)
        want = ref["t30"][str(f)]
        got = row["t30"][f]
        if not abs(got / want - 1.0) <= tolerance:
            out.append(f"T30 {f} Hz {got:.3f} s against {want:.3f} s (±{tolerance:.0%})")
    c80_tolerance = C80_TOLERANCE_SHORT_DB if row["t30_mid"] < 1.0 else C80_TOLERANCE_DB
    if not abs(row["c80"] - row["c80_barron"]) <= c80_tolerance:
        out.append(f"C80 {row['c80']:+.2f} dB, Barron {row['c80_barron']:+.2f} dB (±{c80_tolerance})")
    if math.isnan(row["diffuse_from"]):
        out.append("echo density never stays diffuse")
    elif not row["tmp50"] - 0.005 <= row["diffuse_from"] <= row["tmp95"] + 0.005:
        out.append(f"diffuse from {row['diffuse_from'] * 1000:.0f} ms, outside "
                   f"{row['tmp50'] * 1000:.0f}-{row['tmp95'] * 1000:.0f} ms")
    if row["echo_largest_fall"] > ECHO_MAX_FALL:
        out.append(f"echo density falls by {row['echo_largest_fall']:.2f} in one step")
    if stem in FLOOR_ROOMS and not row["floor_db"] <= -FLOOR_BELOW_DIRECT_DB:
        out.append(f"floor reflection {row['floor_db']:+.1f} dB re direct")
    if stem in LATERAL_ROOMS and not row["other_db"] >= -LATERAL_BELOW_DIRECT_DB:
        out.append(f"loudest other reflection within 20 ms {row['other_db']:+.1f} dB re direct")
    if stem in MODAL_ROOMS and not row["modes_db"] >= MODE_PROMINENCE_DB:
        out.append(f"modes {row['modes_db']:.1f} dB above the third-octave median")
    if not abs(row["late_correlation"] - ref["late_correlation"]) <= CORRELATION_TOLERANCE:
        out.append(f"late correlation {row['late_correlation']:+.3f} against {ref['late_correlation']:+.3f}")
    if not abs(row["late_share_db"] - ref["late_share_db"]) <= LATE_SHARE_TOLERANCE_DB:
        out.append(f"energy after 80 ms {row['late_share_db']:+.2f} dB against {ref['late_share_db']:+.2f} dB")
    return out


def echo_at(row, seconds):
    i = int(np.argmin(np.abs(row["echo_steps"] - seconds)))
    return row["echo"][i]


def late_share_change(row, reference):
    ref = reference.get(row["stem"])
    return row["late_share_db"] - ref["late_share_db"] if ref else math.nan


def print_table(rows, reference):
    t30_head = " ".join(f"{(str(f) if f < 1000 else str(f // 1000) + 'k'):>5}" for f in OCTAVES)
    print(f"{'room':9} T30 {t30_head}   EDT   C80 Barron  d  | floor ms dB | other ms dB | "
          f"ED 10   20   30   50  100  200 diffuse tmp50-95 fall | fS  modes grid n | corr  late dLate")
    for r in rows:
        t30 = " ".join(f"{r['t30'][f]:5.2f}" for f in OCTAVES)
        ed = " ".join(f"{echo_at(r, s):4.2f}" for s in (0.01, 0.02, 0.03, 0.05, 0.1, 0.2))
        print(f"{r['name']:9}     {t30} {r['edt']:5.2f} {r['c80']:+5.1f} {r['c80_barron']:+5.1f} "
              f"{r['c80'] - r['c80_barron']:+4.1f} | {r['floor_time'] * 1000:4.1f} {r['floor_db']:+5.1f} | "
              f"{r['other_time'] * 1000:4.1f} {r['other_db']:+5.1f} |    {ed} {r['diffuse_from'] * 1000:5.0f}  "
              f"{r['tmp50'] * 1000:3.0f}-{r['tmp95'] * 1000:3.0f}  {r['echo_largest_fall']:4.2f} | "
              f"{r['schroeder']:3.0f} {r['modes_db']:5.1f} {r['modes_grid_db']:4.1f} {r['modes_count']:2d} | "
              f"{r['late_correlation']:+.2f} {r['late_share_db']:5.2f} {late_share_change(r, reference):+5.2f}")


def print_markdown(rows, reference):
    print("| Room | T30 500 Hz–1 kHz | EDT | C80 (Barron) | Floor reflection | Other reflection ≤ 20 ms "
          "| Diffuse from (tmp50–tmp95) | Modes above median | Late correlation | Energy after 80 ms (change) |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for r in rows:
        share = f"{r['late_share_db']:.1f} dB ({late_share_change(r, reference):+.1f})"
        if r["gate"]:
            print(f"| {r['name']} | gated, {r['t30_mid']:.2f} s | | | | | | | {r['late_correlation']:+.2f} | {share} |")
            continue
        modes = f"{r['modes_db']:.1f} dB ({r['modes_count']} modes)" if r["stem"] in MODAL_ROOMS else "–"
        print(f"| {r['name']} | {r['t30_mid']:.2f} s | {r['edt']:.2f} s | {r['c80']:+.1f} dB ({r['c80_barron']:+.1f}) "
              f"| {r['floor_db']:+.1f} dB at {r['floor_time'] * 1000:.1f} ms "
              f"| {r['other_db']:+.1f} dB at {r['other_time'] * 1000:.1f} ms "
              f"| {r['diffuse_from'] * 1000:.0f} ms ({r['tmp50'] * 1000:.0f}–{r['tmp95'] * 1000:.0f}) "
              f"| {modes} | {r['late_correlation']:+.2f} | {share} |")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--impulses", default=str(HERE.parent.parent / "Resources" / "impulses"))
    parser.add_argument("--designs", default=str(HERE / "designs.json"))
    parser.add_argument("--reference", default=str(HERE / "reference.json"))
    parser.add_argument("--markdown", action="store_true", help="print the rooms table as markdown")
    parser.add_argument("--check", action="store_true", help="exit 1 when a room leaves its targets")
    parser.add_argument("--write-reference", action="store_true")
    args = parser.parse_args()

    designs = json.loads(pathlib.Path(args.designs).read_text())
    reference_path = pathlib.Path(args.reference)
    reference = json.loads(reference_path.read_text()) if reference_path.exists() else {}
    rows = [measure(read_wav(pathlib.Path(args.impulses) / f"{d['stem']}.wav"), d) for d in designs]

    if args.write_reference:
        reference = {r["stem"]: {"t30": {str(f): round(r["t30"][f], 4) for f in OCTAVES},
                                 "late_correlation": round(r["late_correlation"], 4),
                                 "late_share_db": round(r["late_share_db"], 3)} for r in rows}
        reference_path.write_text(json.dumps(reference, indent=1) + "\n")

    if args.markdown:
        print_markdown(rows, reference)
    else:
        print_table(rows, reference)

    if args.check:
        failed = False
        for r in rows:
            for miss in misses(r, reference):
                print(f"{r['name']}: {miss}")
                failed = True
        if failed:
            return 1
        print("every room meets its targets")
    return 0


if __name__ == "__main__":
    sys.exit(main())
