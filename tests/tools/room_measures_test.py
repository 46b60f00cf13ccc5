#!/usr/bin/env python3
"""The room measurements on responses whose answers are known by construction."""

import math
import pathlib
import struct
import sys
import tempfile
import unittest

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools" / "room-measures"))
import room_measures as rm  # noqa: E402

RATE = rm.RATE


def decaying_noise(t60, seconds, seed=1, start=0.0):
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * RATE)) / RATE
    x = rng.standard_normal(len(t)) * np.exp(-3.0 * math.log(10.0) * t / t60)
    x[t < start] = 0.0
    return x


def wav_bytes(frames, bits=24, channels=2, rate=RATE):
    data = b"".join(int(v).to_bytes(3, "little", signed=True) for frame in frames for v in frame)
    fmt = struct.pack("<HHIIHH", 1, channels, rate, rate * channels * bits // 8, channels * bits // 8, bits)
    body = b"WAVE" + b"fmt " + struct.pack("<I", 16) + fmt + b"data" + struct.pack("<I", len(data)) + data
    return b"RIFF" + struct.pack("<I", len(body)) + body


class DecayAndClarity(unittest.TestCase):
    def test_reverberation_time_of_an_exponential_decay(self):
        for t60 in (0.3, 1.0, 3.0):
            with self.subTest(t60=t60):
                x = decaying_noise(t60, 1.3 * t60)
                self.assertAlmostEqual(rm.decay_time(rm.decay_db(x), -5.0, -35.0) / t60, 1.0, delta=0.04)
                self.assertAlmostEqual(rm.decay_time(rm.decay_db(x), 0.0, -10.0) / t60, 1.0, delta=0.08)

    def test_decay_that_never_falls_far_enough_has_no_time(self):
        self.assertTrue(math.isnan(rm.decay_time(rm.decay_db(decaying_noise(10.0, 0.5)), -5.0, -35.0)))

    def test_barron_value_is_the_clarity_of_a_pure_exponential_decay(self):
        for t60 in (0.4, 1.5, 3.5):
            with self.subTest(t60=t60):
                x = decaying_noise(t60, 1.5 * t60, seed=3)
                split = int(0.08 * RATE)
                measured = 10.0 * math.log10(np.sum(x[:split] ** 2) / np.sum(x[split:] ** 2))
                self.assertAlmostEqual(measured, rm.barron_c80(t60), delta=0.3)


class EchoDensity(unittest.TestCase):
    def test_gaussian_noise_is_diffuse_and_sparse_clicks_are_not(self):
        rng = np.random.default_rng(7)
        clicks = np.zeros(RATE)
        clicks[::480] = 1.0  # one every 10 ms
        cases = (("noise", rng.standard_normal(RATE), 0.9, 1.1),
                 ("clicks", clicks, 0.0, 0.2),
                 ("silence", np.zeros(RATE), 0.0, 0.0))
        centres = np.arange(0.1, 0.9, 0.1)
        for name, x, low, high in cases:
            with self.subTest(name):
                density = rm.echo_density(x, centres)
                self.assertTrue(np.all(density >= low) and np.all(density <= high), density)

    def test_mixing_times_grow_with_the_room(self):
        small, large = rm.lindau_mixing_times((2.4, 1.9, 2.4)), rm.lindau_mixing_times((38.0, 23.0, 15.0))
        for tmp50, tmp95 in (small, large):
            self.assertLess(tmp50, tmp95)
        self.assertLess(small[1], large[0])


class Reflections(unittest.TestCase):
    design = {"room": [24.0, 15.0, 10.0], "source": [4.0, 7.5, 1.6],
              "capsules": [[11.0, 7.7, 3.2], [11.0, 7.9, 3.2]], "direct_seconds": [0.0, 0.0],
              "direct_level": [2.0, 2.0]}

    def response(self, floor_db, other_db, other_seconds):
        reference = min(math.dist(self.design["source"], c) for c in self.design["capsules"])
        image = (4.0, 7.5, -1.6)
        ir = np.zeros((2, RATE // 2))
        for c in range(2):
            floor = (math.dist(image, self.design["capsules"][c]) - reference) / rm.SPEED_OF_SOUND
            ir[c, int(round(floor * RATE))] = 2.0 * 10 ** (floor_db / 20)
            ir[c, int(round(other_seconds * RATE))] = 2.0 * 10 ** (other_db / 20)
        return ir

    def test_levels_and_times_against_the_direct_sound(self):
        for floor_db, other_db, other_seconds in ((-8.0, -5.0, 0.012), (-2.0, -14.0, 0.018)):
            with self.subTest(floor=floor_db, other=other_db):
                floor_time, floor, other_time, other = rm.reflection_levels(self.response(floor_db, other_db, other_seconds),
                                                                            self.design)
                self.assertAlmostEqual(floor, floor_db, delta=0.5)
                self.assertAlmostEqual(other, other_db, delta=0.5)
                self.assertAlmostEqual(other_time, other_seconds, delta=0.0005)
                self.assertAlmostEqual(floor_time, 0.0037, delta=0.0003)


class Modes(unittest.TestCase):
    design = {"room": [2.4, 1.9, 2.4], "source": [0.2, 0.2, 0.2], "capsules": [[2.2, 1.7, 2.2], [2.2, 1.6, 2.2]]}

    def test_excited_modes_stand_out_only_where_they_ring(self):
        rng = np.random.default_rng(5)
        t = np.arange(RATE) / RATE
        noise = 0.01 * rng.standard_normal((2, len(t)))
        modal = noise.copy()
        room, source = self.design["room"], self.design["source"]
        for f, n in rm.box_modes(room, 300.0, 40.0):
            for c in range(2):
                coupling = rm.shape(n, room, source) * rm.shape(n, room, self.design["capsules"][c])
                modal[c] += coupling * np.sin(2 * math.pi * f * t) * np.exp(-6.9 * t / 0.8)
        with_modes, grid, count = rm.mode_prominence(modal, self.design, 300.0)
        without, _, _ = rm.mode_prominence(noise, self.design, 300.0)
        self.assertGreater(count, 5)
        self.assertGreater(with_modes, 6.0)
        self.assertLess(without, 1.5)
        self.assertLess(grid, with_modes)


class Files(unittest.TestCase):
    def test_reads_24_bit_stereo_and_refuses_other_formats(self):
        with tempfile.TemporaryDirectory() as folder:
            good = pathlib.Path(folder) / "good.wav"
            good.write_bytes(wav_bytes([(1 << 22, -(1 << 22)), (-1, (1 << 23) - 1)]))
            x = rm.read_wav(good)
            np.testing.assert_allclose(x, [[0.5, -1.0 / (1 << 23)], [-0.5, 1.0 - 1.0 / (1 << 23)]])
            for name, data in (("mono", wav_bytes([(0,)], channels=1)), ("44k1", wav_bytes([(0, 0)], rate=44100)),
                               ("junk", b"RIFX" + bytes(40))):
                with self.subTest(name):
                    bad = pathlib.Path(folder) / f"{name}.wav"
                    bad.write_bytes(data)
                    with self.assertRaises(ValueError):
                        rm.read_wav(bad)


class Targets(unittest.TestCase):
    reference = {"room": {"t30": {str(f): 1.0 for f in rm.OCTAVES}, "late_correlation": 0.1, "late_share_db": -6.0}}

    def row(self, **changes):
        row = {"stem": "room", "gate": False, "t30": {f: 1.0 for f in rm.OCTAVES}, "t30_mid": 1.2,
               "c80": 1.0, "c80_barron": 1.0, "diffuse_from": 0.08, "tmp50": 0.06, "tmp95": 0.1,
               "echo_largest_fall": 0.0, "floor_db": -10.0, "other_db": -5.0, "modes_db": 4.0,
               "late_correlation": 0.1, "late_share_db": -6.0}
        row.update(changes)
        return row

    def test_each_target_alone(self):
        cases = (({}, 0), ({"t30": {**{f: 1.0 for f in rm.OCTAVES}, 125: 1.09}}, 0),
                 ({"t30": {**{f: 1.0 for f in rm.OCTAVES}, 125: 1.11}}, 1),
                 ({"t30": {**{f: 1.0 for f in rm.OCTAVES}, 1000: 1.06}}, 1),
                 ({"c80": 2.2}, 1), ({"c80": 2.2, "t30_mid": 0.8}, 0),
                 ({"diffuse_from": 0.04}, 1), ({"diffuse_from": 0.12}, 1), ({"diffuse_from": math.nan}, 1),
                 ({"echo_largest_fall": 0.15}, 1), ({"late_correlation": 0.16}, 1),
                 ({"late_share_db": -4.4}, 1), ({"late_share_db": -4.6}, 0))
        for changes, expected in cases:
            with self.subTest(changes):
                self.assertEqual(len(rm.misses(self.row(**changes), self.reference)), expected)

    def test_room_specific_targets_apply_to_their_rooms_only(self):
        cases = (("large1", {"floor_db": -5.0}, 1), ("large4", {"floor_db": -5.0}, 1), ("medium2", {"floor_db": -5.0}, 0),
                 ("large2", {"other_db": -11.0}, 1), ("large4", {"other_db": -11.0}, 0),
                 ("small1", {"modes_db": 2.0}, 1), ("medium5", {"modes_db": 2.0}, 0))
        for stem, changes, expected in cases:
            with self.subTest(stem=stem, changes=changes):
                reference = {stem: self.reference["room"]}
                self.assertEqual(len(rm.misses(self.row(stem=stem, **changes), reference)), expected)

    def test_gates_have_no_targets(self):
        self.assertEqual(rm.misses(self.row(gate=True, c80=20.0), self.reference), [])


if __name__ == "__main__":
    unittest.main()
