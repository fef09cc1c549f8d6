#!/usr/bin/env python3
"""A long play of the schedule's channel (30 s tracks, so a track change every half minute): no error
record in the program's log, and its open file descriptors, threads and resident memory flat from
minute 5 to the end (within the margins below). Long, so it runs only on request:
QAVI_E2E_SOAK_MINUTES=30 (skipped without it)."""

import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qavi_e2e  # noqa: E402
from qavi_e2e import flows  # noqa: E402
from qavi_e2e.world import process_usage  # noqa: E402

PITCH_TOLERANCE_PCT = 2.0
WARM_UP_MIN = 5
FD_MARGIN = 8            # descriptors come and go with connections; a leak grows past this
THREAD_MARGIN = 4
RSS_MARGIN = 0.15        # of the minute-5 figure
SAMPLE_S = 30


def soak(s):
    minutes = float(os.environ.get("QAVI_E2E_SOAK_MINUTES", "0") or 0)
    if minutes <= WARM_UP_MIN:
        raise qavi_e2e.Skip("set QAVI_E2E_SOAK_MINUTES (more than 5) to run the soak")
    s.start_standin()
    known = flows.tones(s.standin.catalog())
    recorder = s.recorder()
    s.start_program()
    flows.pair(s)
    recorder.wait_for_tone(list(known), timeout=60, tolerance_pct=PITCH_TOLERANCE_PCT)
    pid = s.world.program.pid
    began = time.monotonic()
    baseline = None
    samples = []
    while time.monotonic() - began < minutes * 60:
        time.sleep(SAMPLE_S)
        assert s.world.program.poll() is None, "the program ended"
        level, _ = recorder.now()
        assert level > -45, f"silent at minute {(time.monotonic() - began) / 60:.1f}"
        now = process_usage(pid)
        samples.append(now)
        if baseline is None and time.monotonic() - began >= WARM_UP_MIN * 60:
            baseline = now
            s.log(f"minute {WARM_UP_MIN}: {baseline}")
    final = samples[-1]
    s.log(f"minute {minutes:g}: {final}")
    assert final["fds"] <= baseline["fds"] + FD_MARGIN, f"descriptors {baseline['fds']} -> {final['fds']}"
    assert final["threads"] <= baseline["threads"] + THREAD_MARGIN, \
        f"threads {baseline['threads']} -> {final['threads']}"
    assert final["rss_kb"] <= baseline["rss_kb"] * (1 + RSS_MARGIN), f"RSS {baseline['rss_kb']} -> {final['rss_kb']} kB"
    errors = []
    for line in s.world.app_log().splitlines():
        try:
            text = json.loads(line).get("line", "")
        except ValueError:
            continue
        if len(text) > 30 and text[27:30] == " E ":  # "<UTC time> E <tag> <message>"
            errors.append(text[:200])
    assert not errors, f"error records: {errors[:5]}"


if __name__ == "__main__":
    qavi_e2e.run(soak)
