#!/usr/bin/env python3
"""The single player's stream ended by the sound server the moment it starts a new track,
again and again: the player is paired and heard, then the media controls' "next" is pressed with the
stream that starts the next track ended at once (a new one as the server creates it, or the deck's own
as it is uncorked).
Each time the next track is heard by itself, and the media controls answer throughout; at the end
the ordered quit (SIGTERM) ends the program with its status."""

import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qavi_e2e  # noqa: E402
from qavi_e2e import flows, mpris  # noqa: E402
from qavi_e2e.sound import SIGNAL_DBFS, same_pitch  # noqa: E402
from qavi_e2e.stream_ender import StreamEnder  # noqa: E402

PITCH_TOLERANCE_PCT = 2.0
ROUNDS = int(os.environ.get("QAVI_E2E_ENDED_ROUNDS", "10"))
# From "next" to the stream the server ends.
ENDED_S = 15
# From the ended stream to the next track heard steadily: the output's bound on opening its stream,
# a retry and a load.
BACK_S = 25
# The longest the media controls may take to answer.
ANSWER_S = 3


def next_track_back(s, recorder, others, ended_at, number):
    """Waits until one of `others` plays steadily, asking the media controls for their status all the
    while; returns (hz, seconds from the ended stream)."""
    matched, since = None, None
    while time.monotonic() - ended_at < BACK_S:
        asked = time.monotonic()
        status = mpris.playback_status(s.world, reply_timeout_s=ANSWER_S)
        took = time.monotonic() - asked
        assert status is not None and took < ANSWER_S, \
            f"round {number}: the media controls did not answer ({status!r} after {took:.1f} s)"
        level, hz = recorder.now()
        match = next((h for h in others if level >= SIGNAL_DBFS and same_pitch(hz, h, PITCH_TOLERANCE_PCT)), None)
        if match is not None and match == matched:
            if time.monotonic() - since >= 1.0:
                return match, time.monotonic() - ended_at
        else:
            matched, since = match, time.monotonic()
        time.sleep(0.25)
    raise AssertionError(f"round {number}: no next track heard within {BACK_S} s of its ended stream")


def stream_ended_at_start(s):
    playing, tones = flows.pair_and_hear_channel(s, tolerance_pct=PITCH_TOLERANCE_PCT)
    assert len(tones) > 1, f"the playing channel has one tone only: {tones}"

    recorder = playing.recorder
    heard = playing.hz
    ender = StreamEnder()
    backs = []
    try:
        for number in range(1, ROUNDS + 1):
            log_before = s.world.app_log()
            ender.arm()
            assert mpris.next_track(s.world), f"round {number}: the media controls' next was not answered"
            ended_at = ender.wait_ended(number, ENDED_S)
            others = [h for h in tones if not same_pitch(h, heard, PITCH_TOLERANCE_PCT)]
            hz, waited = next_track_back(s, recorder, others, ended_at, number)
            lines = s.world.app_log()[len(log_before):].splitlines()
            loads = [line.strip()[-40:] for line in lines if "loading trk-" in line]
            assert loads, f"round {number}: no track was loaded at the ended stream"
            s.log(f"round {number}: stream ended at {loads[0]!r}; {hz} Hz back {waited:.1f} s later")
            backs.append(waited)
            heard = hz
    finally:
        ender.close()
    s.log(f"{ROUNDS} ended streams, the next track back after {', '.join(f'{w:.1f}' for w in backs)} s")

    status = s.world.stop_program(signal.SIGTERM, qavi_e2e.ORDERED_QUIT_S)
    assert status == qavi_e2e.ORDERED_QUIT_STATUS, f"the ordered quit ended with status {status}"
    s.log("the ordered quit ended the program with its status")


if __name__ == "__main__":
    qavi_e2e.run(stream_ended_at_start)
