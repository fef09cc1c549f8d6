"""What the null sink plays: its monitor recorded with parec into a raw file, and the recent part
told apart by pitch (the strongest frequency) and level (RMS in dBFS)."""

import os
import subprocess
import time

import numpy

RATE = 48000
BYTES_PER_SAMPLE = 2
SILENCE_DBFS = -60.0  # below this the sink counts as silent
SIGNAL_DBFS = -45.0   # above this it counts as playing


def level_dbfs(samples):
    """RMS level of `samples` (floats in [-1, 1]) in dB relative to full scale; -inf for zeros."""
    if len(samples) == 0:
        return float("-inf")
    rms = float(numpy.sqrt(numpy.mean(numpy.square(samples, dtype=numpy.float64))))
    return 20.0 * numpy.log10(rms) if rms > 0 else float("-inf")


def dominant_hz(samples, rate=RATE):
    """The strongest frequency of `samples`, refined between FFT bins (parabolic fit on the log
    magnitude), so a 1 s window tells tones apart to well under 1 Hz."""
    if len(samples) < 64:
        return None
    window = numpy.hanning(len(samples))
    spectrum = numpy.abs(numpy.fft.rfft(samples * window))
    spectrum[0] = 0.0
    peak = int(numpy.argmax(spectrum))
    if peak <= 0 or peak >= len(spectrum) - 1:
        return peak * rate / len(samples)
    a, b, c = numpy.log(spectrum[peak - 1:peak + 2] + 1e-12)
    shift = 0.5 * (a - c) / (a - 2 * b + c) if (a - 2 * b + c) != 0 else 0.0
    return (peak + shift) * rate / len(samples)


def same_pitch(measured, expected, tolerance_pct):
    return measured is not None and abs(measured - expected) <= expected * tolerance_pct / 100.0


class Recorder:
    """Records `sink`'s monitor as mono 16-bit samples at 48 kHz from start() until stop()."""

    def __init__(self, env, sink, path):
        self.env = env
        self.sink = sink
        self.path = path
        self.process = None
        self.started_at = None

    def start(self):
        self._file = open(self.path, "wb")
        self.process = subprocess.Popen(
            ["parec", f"--device={self.sink}.monitor", "--format=s16le", f"--rate={RATE}", "--channels=1",
             "--raw", "--latency-msec=20"], stdout=self._file, stderr=subprocess.DEVNULL, env=self.env)
        self.started_at = time.monotonic()
        # The file grows from the first buffer on; wait for it so that windows are filled.
        deadline = time.monotonic() + 10
        while os.path.getsize(self.path) < RATE * BYTES_PER_SAMPLE // 10:
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise RuntimeError("parec records nothing from the null sink's monitor")
            time.sleep(0.05)
        return self

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(5)
        self._file.close()

    def recorded_seconds(self):
        return os.path.getsize(self.path) / (RATE * BYTES_PER_SAMPLE)

    def last(self, seconds):
        """The last `seconds` of the recording as floats in [-1, 1]."""
        count = int(seconds * RATE)
        size = os.path.getsize(self.path)
        size -= size % BYTES_PER_SAMPLE
        start = max(0, size - count * BYTES_PER_SAMPLE)
        with open(self.path, "rb") as handle:
            handle.seek(start)
            data = handle.read(size - start)
        return numpy.frombuffer(data, dtype="<i2").astype(numpy.float64) / 32768.0

    def now(self, window=1.0):
        """(level in dBFS, dominant frequency in Hz) of the last `window` seconds."""
        samples = self.last(window)
        return level_dbfs(samples), dominant_hz(samples)

    def wait_for_tone(self, hz_choices, timeout, tolerance_pct=2.0, min_dbfs=SIGNAL_DBFS, hold=1.0):
        """Waits until one of `hz_choices` plays at `min_dbfs` or louder for `hold` seconds in a row
        (1 s windows each 0.25 s), and returns (hz matched, seconds waited). Pitches within
        `tolerance_pct` per cent match."""
        if isinstance(hz_choices, (int, float)):
            hz_choices = [hz_choices]
        began = time.monotonic()
        matched_since = None
        matched = None
        seen = []
        while time.monotonic() - began < timeout:
            level, hz = self.now()
            match = next((c for c in hz_choices if level >= min_dbfs and same_pitch(hz, c, tolerance_pct)), None)
            if match is not None and match == matched:
                if time.monotonic() - matched_since >= hold:
                    return match, time.monotonic() - began
            elif match is not None:
                matched, matched_since = match, time.monotonic()
            else:
                matched = None
            seen.append((round(level, 1), round(hz or 0, 1)))
            time.sleep(0.25)
        raise AssertionError(f"none of {hz_choices} Hz at >= {min_dbfs} dBFS (+/-{tolerance_pct}%) for {hold} s "
                             f"within {timeout} s; last (dBFS, Hz): {seen[-8:]}")

    def wait_for_tone_after(self, mark, hz_choices, timeout, tolerance_pct=2.0, min_dbfs=SIGNAL_DBFS, hold=1.0,
                            window=0.5, step=0.1):
        """Waits until one of `hz_choices` plays in what was recorded after `mark`, judged on its last
        `window` seconds every `step` seconds, for `hold` seconds in a row; returns (hz matched,
        seconds from the call until the first window of that run). Only what came after `mark`
        counts: a sink whose sound server stood still recorded nothing meanwhile, and the last
        windows before the gap would still show the tone that played before it."""
        if isinstance(hz_choices, (int, float)):
            hz_choices = [hz_choices]
        began = time.monotonic()
        matched, matched_since = None, None
        seen = []
        count = int(window * RATE)
        while time.monotonic() - began < timeout:
            samples = self.since(mark)
            match = None
            if len(samples) >= count:
                recent = samples[-count:]
                level, hz = level_dbfs(recent), dominant_hz(recent)
                match = next((c for c in hz_choices if level >= min_dbfs and same_pitch(hz, c, tolerance_pct)), None)
                seen.append((round(level, 1), round(hz or 0, 1)))
            if match is not None and match == matched:
                if time.monotonic() - matched_since >= hold:
                    return match, matched_since - began
            elif match is not None:
                matched, matched_since = match, time.monotonic()
            else:
                matched = None
            time.sleep(step)
        raise AssertionError(f"none of {hz_choices} Hz at >= {min_dbfs} dBFS (+/-{tolerance_pct}%) for {hold} s "
                             f"after the mark within {timeout} s; last (dBFS, Hz): {seen[-8:]}")

    def wait_for_silence(self, timeout, below_dbfs=SILENCE_DBFS, hold=1.0):
        """Waits until the sink stays below `below_dbfs` for `hold` seconds; returns seconds waited."""
        began = time.monotonic()
        quiet_since = None
        levels = []
        while time.monotonic() - began < timeout:
            level = level_dbfs(self.last(0.5))
            levels.append(round(level, 1))
            if level < below_dbfs:
                quiet_since = quiet_since or time.monotonic()
                if time.monotonic() - quiet_since >= hold:
                    return time.monotonic() - began
            else:
                quiet_since = None
            time.sleep(0.25)
        raise AssertionError(f"not silent (< {below_dbfs} dBFS for {hold} s) within {timeout} s; "
                             f"last levels: {levels[-8:]}")

    def steady_level(self, seconds=2.0):
        """The level of the last `seconds` (a tone's steady part)."""
        return level_dbfs(self.last(seconds))

    # ---- stretches after a mark ---------------------------------------------------------------

    def mark(self):
        """This point of the recording, for the questions below about what came after it."""
        size = os.path.getsize(self.path)
        return size - size % BYTES_PER_SAMPLE

    def since(self, mark):
        """The samples recorded after `mark` as floats in [-1, 1]."""
        size = os.path.getsize(self.path)
        size -= size % BYTES_PER_SAMPLE
        with open(self.path, "rb") as handle:
            handle.seek(mark)
            data = handle.read(max(0, size - mark))
        return numpy.frombuffer(data, dtype="<i2").astype(numpy.float64) / 32768.0

    def loudest_since(self, mark, window=0.25):
        """The highest level (dBFS) of the `window`-second stretches recorded after `mark`."""
        samples = self.since(mark)
        count = int(window * RATE)
        levels = [level_dbfs(samples[i:i + count]) for i in range(0, len(samples) - count + 1, count)]
        return max(levels, default=float("-inf"))

    def sounding_seconds_since(self, mark, window=0.25, min_dbfs=SIGNAL_DBFS):
        """How long the recording after `mark` was at `min_dbfs` or louder, in `window`-second steps."""
        samples = self.since(mark)
        count = int(window * RATE)
        loud = sum(1 for i in range(0, len(samples) - count + 1, count)
                   if level_dbfs(samples[i:i + count]) >= min_dbfs)
        return loud * window

    def longest_quiet_since(self, mark, window=0.25, min_dbfs=SIGNAL_DBFS):
        """The longest run of `window`-second stretches after `mark` below `min_dbfs`, in seconds."""
        samples = self.since(mark)
        count = int(window * RATE)
        longest = run = 0
        for i in range(0, len(samples) - count + 1, count):
            run = run + 1 if level_dbfs(samples[i:i + count]) < min_dbfs else 0
            longest = max(longest, run)
        return longest * window

    def pitches_since(self, mark, window=1.0, min_dbfs=SIGNAL_DBFS):
        """The strongest frequency of each `window`-second stretch after `mark` that is at
        `min_dbfs` or louder, in order."""
        samples = self.since(mark)
        count = int(window * RATE)
        found = []
        for i in range(0, len(samples) - count + 1, count):
            stretch = samples[i:i + count]
            if level_dbfs(stretch) >= min_dbfs:
                found.append(dominant_hz(stretch))
        return found

    def wait_for_sound(self, mark, timeout, min_dbfs=SIGNAL_DBFS, window=0.25):
        """Waits until some `window`-second stretch after `mark` is at `min_dbfs` or louder, whatever
        the pitch (a short sound counts even when this process looks late); returns the seconds
        waited."""
        began = time.monotonic()
        while time.monotonic() - began < timeout:
            if self.loudest_since(mark, window) >= min_dbfs:
                return time.monotonic() - began
            time.sleep(0.1)
        raise AssertionError(f"no sound at >= {min_dbfs} dBFS on {self.sink} within {timeout} s; "
                             f"loudest: {self.loudest_since(mark, window):.1f} dBFS")
