"""The harness's sound analysis on generated signals: tones a few per cent apart are told apart, a
quieter copy measures the gain it was given, silence and noise are not taken for tones, and a
recording is questioned about what came after a mark (a short sound found however late one looks)."""

import os
import sys
import tempfile
import unittest

import numpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from qavi_e2e.sound import RATE, SIGNAL_DBFS, SILENCE_DBFS, Recorder, dominant_hz, level_dbfs, same_pitch  # noqa: E402


def tone(hz, seconds=1.0, amplitude=0.5, phase=0.3):
    t = numpy.arange(int(seconds * RATE)) / RATE
    return amplitude * numpy.sin(2 * numpy.pi * hz * t + phase)


class SoundAnalysis(unittest.TestCase):
    def test_pitch_of_tones_between_bins(self):
        for hz in (220.0, 330.5, 440.0, 523.25, 659.3, 1000.0, 1760.0):
            with self.subTest(hz=hz):
                measured = dominant_hz(tone(hz))
                self.assertAlmostEqual(measured, hz, delta=0.5)

    def test_neighbouring_tones_are_told_apart(self):
        # Tones a semitone apart (6 %) never match each other at the harness's 2 % tolerance.
        self.assertTrue(same_pitch(dominant_hz(tone(440.0)), 440.0, 2.0))
        self.assertFalse(same_pitch(dominant_hz(tone(466.16)), 440.0, 2.0))

    def test_pitch_with_noise_and_a_short_window(self):
        rng = numpy.random.default_rng(7)
        samples = tone(587.3, seconds=0.25, amplitude=0.3) + rng.normal(0, 0.05, int(0.25 * RATE))
        self.assertAlmostEqual(dominant_hz(samples), 587.3, delta=2.0)

    def test_level_of_a_sine_and_a_gain(self):
        full = level_dbfs(tone(440.0, amplitude=1.0))
        self.assertAlmostEqual(full, -3.01, delta=0.05)   # a full-scale sine's RMS
        half = level_dbfs(tone(440.0, amplitude=0.5))
        self.assertAlmostEqual(full - half, 6.02, delta=0.05)

    def test_silence(self):
        self.assertEqual(level_dbfs(numpy.zeros(RATE)), float("-inf"))
        self.assertEqual(level_dbfs(numpy.array([])), float("-inf"))
        self.assertLess(level_dbfs(numpy.full(RATE, 1 / 32768.0)), -80.0)



class RecordingAfterAMark(unittest.TestCase):
    """A recording file as parec writes it (mono 16-bit), grown in steps, questioned after marks."""

    def setUp(self):
        handle, self.path = tempfile.mkstemp(suffix=".raw")
        os.close(handle)
        self.recorder = Recorder({}, "sink", self.path)

    def tearDown(self):
        os.remove(self.path)

    def append(self, samples):
        with open(self.path, "ab") as handle:
            handle.write((numpy.clip(samples, -1, 1) * 32767).astype("<i2").tobytes())

    def test_a_short_sound_after_the_mark_is_found_and_one_before_it_is_not(self):
        self.append(tone(880.0, seconds=0.5))
        mark = self.recorder.mark()
        self.assertLess(self.recorder.loudest_since(mark), SILENCE_DBFS)  # nothing after it yet
        self.append(numpy.zeros(RATE))
        self.assertLess(self.recorder.loudest_since(mark), SILENCE_DBFS)
        self.append(tone(880.0, seconds=0.3))   # a short chime, then silence again
        self.append(numpy.zeros(2 * RATE))
        self.assertGreater(self.recorder.loudest_since(mark), SIGNAL_DBFS)
        self.assertIn(self.recorder.sounding_seconds_since(mark), (0.25, 0.5))
        self.assertLess(level_dbfs(self.recorder.last(1.0)), SILENCE_DBFS)
        self.assertLess(self.recorder.wait_for_sound(mark, timeout=1), 1)
        later = self.recorder.mark()
        with self.assertRaises(AssertionError):
            self.recorder.wait_for_sound(later, timeout=0.3)

    def test_pitches_of_the_loud_seconds_after_the_mark(self):
        self.append(tone(300.0, seconds=2))
        mark = self.recorder.mark()
        self.assertEqual(self.recorder.sounding_seconds_since(mark), 0)
        self.append(tone(510.0, seconds=2))
        self.append(numpy.zeros(RATE))          # a quiet second is not counted
        self.append(tone(580.0, seconds=1))
        pitches = self.recorder.pitches_since(mark)
        self.assertEqual(len(pitches), 3)
        for measured, expected in zip(pitches, (510.0, 510.0, 580.0)):
            self.assertTrue(same_pitch(measured, expected, 2.0), (measured, expected))


if __name__ == "__main__":
    unittest.main()
