#!/usr/bin/env python3
"""Cold restart with the service and the content network unreachable: the paired player starts from
what it keeps (the record and token in the keyring, the schedule and the encrypted tracks in its
cache) and plays the schedule's channel again."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qavi_e2e  # noqa: E402
from qavi_e2e import flows  # noqa: E402

PITCH_TOLERANCE_PCT = 2.0
FIRST_TONE_S = 60
CACHED_S = 60          # the channel's tracks downloaded into the cache after the first tone
OFFLINE_TONE_S = 30    # start-up, the cached schedule, the cache's decryption and the decoder


def offline_restart(s):
    catalog, known, recorder, hz, waited = flows.pair_and_hear(s, timeout=FIRST_TONE_S,
                                                               tolerance_pct=PITCH_TOLERANCE_PCT)
    channel = known[hz][0]
    channel_tracks = flows.channel_track_ids(catalog, channel)
    s.log(f"online: {hz} Hz of {channel} after {waited:.1f} s")

    # The player keeps the channel's tracks: wait until the content network has served each of them.
    deadline = time.monotonic() + CACHED_S
    while True:
        served = flows.served_tracks(s, channel_tracks)
        if channel_tracks <= served:
            break
        if time.monotonic() > deadline:
            raise AssertionError(f"not every track of {channel} downloaded within {CACHED_S} s: {served}")
        time.sleep(1)
    s.log(f"downloaded {sorted(channel_tracks)}")
    time.sleep(2)  # the last download's promotion into the cache

    status = s.world.stop_program()
    assert status == 0, f"the ordered quit ended with {status}"
    s.standin.command("api", up=False)
    s.standin.command("cdn", up=False)
    recorder.wait_for_silence(timeout=5)
    s.log("service and content network down; starting again")

    s.start_program()
    hz, waited = recorder.wait_for_tone(flows.channel_tones(catalog, channel), timeout=OFFLINE_TONE_S,
                                        tolerance_pct=PITCH_TOLERANCE_PCT)
    s.log(f"offline: {hz} Hz of {channel} {waited:.1f} s after the start")
    assert s.world.program.poll() is None, "the program ended"


if __name__ == "__main__":
    qavi_e2e.run(offline_restart)
