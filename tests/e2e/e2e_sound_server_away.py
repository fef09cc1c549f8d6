#!/usr/bin/env python3
"""The single player's sound server goes away for a while: the player is paired and heard, then the
sound server is stopped for 10 s. Within a few seconds the window says there is no audio output
(the output dialog), and it keeps saying so while the server stays away; when the server is started
again the music comes back by itself and the dialog goes with it."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qavi_e2e  # noqa: E402
from qavi_e2e import flows, outputs, texts  # noqa: E402
from qavi_e2e.world import SINK  # noqa: E402

PITCH_TOLERANCE_PCT = 2.0
# Into the music when the server goes, and how long it stays away.
PLAYING_S = 3
AWAY_S = 10
# From the server's end to the dialog: a server that restarts is given a few seconds first.
DIALOG_S = 6
# From the server's start to the music on it again (found within about 2 s, plus the tone's hold).
BACK_S = 10
# From the music's return to the dialog gone.
DIALOG_GONE_S = 3


def dialog_showing(s):
    return bool(s.app.find_all(name_is=texts.NO_AUDIO_OUTPUT))


def sound_server_away(s):
    playing, expected = flows.pair_and_hear_channel(s, tolerance_pct=PITCH_TOLERANCE_PCT)
    time.sleep(PLAYING_S)
    assert not dialog_showing(s), "the output dialog shows while the music plays"

    outputs.stop_sound_server(s, SINK)
    stopped = time.monotonic()
    s.log("the sound server stopped")
    s.app.wait_for(name_is=texts.NO_AUDIO_OUTPUT, timeout=DIALOG_S)
    s.log(f"the window says {texts.NO_AUDIO_OUTPUT!r} {time.monotonic() - stopped:.1f} s after the server stopped")

    time.sleep(max(0.0, AWAY_S - (time.monotonic() - stopped)))
    assert dialog_showing(s), f"the output dialog went while the sound server was still away ({AWAY_S} s)"
    log_before = s.world.app_log()

    recorder = outputs.start_sound_server(s, SINK)
    started = time.monotonic()
    hz, waited = recorder.wait_for_tone(expected, timeout=BACK_S, tolerance_pct=PITCH_TOLERANCE_PCT)
    s.log(f"the sound server started again: {hz} Hz back {waited:.1f} s later, nothing pressed")
    deadline = time.monotonic() + DIALOG_GONE_S
    while dialog_showing(s):
        assert time.monotonic() < deadline, \
            f"the output dialog still shows {DIALOG_GONE_S} s after the music came back"
        time.sleep(0.2)
    s.log(f"the dialog went {time.monotonic() - started:.1f} s after the server started")

    after = s.world.app_log()[len(log_before):]
    assert "audio output restored" in after, f"the output's return was not logged: {after[-2000:]}"


if __name__ == "__main__":
    qavi_e2e.run(sound_server_away)
