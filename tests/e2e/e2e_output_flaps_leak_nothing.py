#!/usr/bin/env python3
"""The single player's only output flapping: paired and heard, then the only sink unloaded and
loaded again over and over (away half a second, back half a second, about one return a second).
While it flaps the program loads the waiting track at most once per step of its back-off (1, 2, 4,
8, then 15 s), its resident memory read from /proc stays flat after the first minute, and its log
tells the output's going and coming once per step rather than at every return (and so keeps what
came before). Then the output stays away longer than the back-off's longest step and comes back
for good: the music is heard again within about a second.

The program runs with two malloc arenas, so that the resident size follows what it keeps rather
than how many threads happened to allocate. A few minutes of flapping by default, so that CI can
afford it; QAVI_E2E_FLAP_MINUTES lengthens it (10 makes the long run)."""

import json
import math
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qavi_e2e  # noqa: E402
from qavi_e2e import flows, outputs  # noqa: E402
from qavi_e2e.world import SINK, SINK_DESCRIPTION, process_usage, resident_memory_tells_leaks  # noqa: E402

PITCH_TOLERANCE_PCT = 2.0
MINUTES = max(2.0, float(os.environ.get("QAVI_E2E_FLAP_MINUTES", "3")))
AWAY_S = 0.5
PRESENT_S = 0.5
WARM_UP_S = 60
SAMPLE_S = 15
# The back-off's steps: a load at most once per step.
STEPS_S = (1, 2, 4, 8)
LONGEST_STEP_S = 15
# Resident memory from the end of the first minute to the end: a few MB of what the allocator and
# the libraries settle. Each return used to keep about 16 KB (1 MB a minute at this pace).
RSS_MARGIN_KB = 1536
# Warning lines per step of the back-off: the output's going and coming told once, and a load that
# the output's going ends (the load's failure, the deck's and the track's end, the source's report).
WARNINGS_PER_STEP = 6
# From the output's final return to the music on it (the first half-second window of the tone).
BACK_S = 1.5


def steps_within(seconds):
    """How many steps of the back-off begin within `seconds` of the first."""
    return len(STEPS_S) + max(0, math.ceil((seconds - sum(STEPS_S)) / LONGEST_STEP_S))


def log_lines(text):
    """The app log's records (JSON lines) as their text lines."""
    lines = []
    for line in text.splitlines():
        try:
            lines.append(json.loads(line).get("line", ""))
        except ValueError:
            continue
    return lines


def level_of(line):
    """The record's level letter ("I", "W", "E"); its text line starts with the time."""
    fields = line.split(" ", 2)
    return fields[1] if len(fields) > 2 else ""


def output_flaps_leak_nothing(s):
    s.world.env["MALLOC_ARENA_MAX"] = "2"
    playing, expected = flows.pair_and_hear_channel(s, tolerance_pct=PITCH_TOLERANCE_PCT)
    playing.recorder.stop()
    pid = s.world.program.pid
    s.log(f"playing: {process_usage(pid)}")

    log_before = s.world.app_log()
    began = time.monotonic()
    next_sample = began + SAMPLE_S
    returns = 0
    baseline = None
    samples = []
    while time.monotonic() - began < MINUTES * 60:
        outputs.unload_sink(s, SINK)
        time.sleep(AWAY_S)
        outputs.load_sink(s, SINK, SINK_DESCRIPTION)
        returns += 1
        time.sleep(PRESENT_S)
        if time.monotonic() >= next_sample:
            next_sample += SAMPLE_S
            assert s.world.program.poll() is None, "the program ended"
            samples.append(process_usage(pid))
            if baseline is None and time.monotonic() - began >= WARM_UP_S:
                baseline = samples[-1]
            s.log(f"{time.monotonic() - began:.0f} s, {returns} returns: {samples[-1]}")
    flapped_s = time.monotonic() - began
    final = process_usage(pid)
    log_now = s.world.app_log()
    s.log(f"{returns} returns in {flapped_s:.0f} s; after the first minute {baseline}, at the end {final}; "
          f"RSS (kB): {[sample['rss_kb'] for sample in samples]}")

    # The log still holds what it held before the flapping: nothing rotated it away.
    assert log_now.startswith(log_before), \
        f"the app log was rotated within {flapped_s:.0f} s of an output flapping ({len(log_now)} bytes now)"
    lines = log_lines(log_now[len(log_before):])
    steps = steps_within(flapped_s)
    loads = [line for line in lines if "loading trk-" in line]
    warnings = [line for line in lines if level_of(line) == "W"]
    output_lines = [line for line in lines if " player.audioOutput " in line]
    s.log(f"{len(loads)} loads, {len(warnings)} warning lines, {len(output_lines)} lines of the output's "
          f"going and coming for {returns} returns ({steps} steps of the back-off)")
    assert len(loads) <= steps + 1, f"{len(loads)} loads for {returns} returns in {flapped_s:.0f} s: {loads[:20]}"
    assert len(output_lines) <= steps + 1, \
        f"{len(output_lines)} lines of the output's going and coming for {returns} returns: {output_lines[:20]}"
    assert len(warnings) <= WARNINGS_PER_STEP * (steps + 1), \
        f"{len(warnings)} warning lines for {returns} returns in {flapped_s:.0f} s: {warnings[:20]}"
    if resident_memory_tells_leaks(pid):
        assert final["rss_kb"] <= baseline["rss_kb"] + RSS_MARGIN_KB, \
            f"resident memory {baseline['rss_kb']} -> {final['rss_kb']} kB from the first minute to the end " \
            f"({returns} returns)"
    else:
        s.log("resident memory not judged: an instrumented program's grows with the sanitizer's quarantine")

    # Away longer than the back-off's longest step, then back for good: heard again at once.
    outputs.unload_sink(s, SINK)
    time.sleep(LONGEST_STEP_S + 1)
    returned = outputs.reload_sink(s, SINK, SINK_DESCRIPTION)
    mark = returned.mark()
    hz, waited = returned.wait_for_tone_after(mark, expected, timeout=BACK_S + 10, tolerance_pct=PITCH_TOLERANCE_PCT)
    s.log(f"back for good: {hz} Hz on {SINK} {waited:.1f} s after its return")
    assert waited <= BACK_S, f"the music came back {waited:.1f} s after the output's final return"


if __name__ == "__main__":
    qavi_e2e.run(output_flaps_leak_nothing)
