#!/usr/bin/env python3
"""The single player's sound server stalls without going away: paired and playing, the server is
frozen (SIGSTOP) for 40 s and then goes on (SIGCONT), four times: 30 ms after Next was pressed on the
media controls, twice in a row; mid-track with nothing pressed; and as a track ends by itself and the
next one starts. The media controls answer within about a second all through every freeze, the
program lives through them, and the music is back within a few seconds of each SIGCONT (the next
track where one was due) and plays on without a gap longer than between two tracks. Pause, Next and
the ordered quit during a freeze are e2e_sound_server_frozen_quit.py's."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qavi_e2e  # noqa: E402
from qavi_e2e import flows, stall  # noqa: E402

# The longest wait for the track under way to end by itself: the stand-in's tracks last 30 s.
TRACK_END_S = 40


def sound_server_frozen(s):
    playing, tones = flows.pair_and_hear_channel(s, tolerance_pct=stall.PITCH_TOLERANCE_PCT)
    assert len(tones) > 1, f"the playing channel has one tone only: {tones}"

    run = stall.FrozenServerRun(s, playing.recorder, tones)
    try:
        heard = playing.hz
        for number in (1, 2):
            heard = run.next_then_freeze(f"next, then frozen ({number})", heard)
        # The track Next brought has played for a while by now (the music is listened to after each
        # freeze).
        heard = run.freeze_mid_track("mid-track, nothing pressed")
        run.freeze_at_natural_change("at a track's natural end", heard, TRACK_END_S)
        run.finish()
    finally:
        run.close()


if __name__ == "__main__":
    qavi_e2e.run(sound_server_frozen)
