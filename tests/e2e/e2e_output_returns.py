#!/usr/bin/env python3
"""The single player's only output unplugged and plugged back in, again and again: the player is
paired and heard, then, a few seconds into a track, the only sink is unloaded and loaded 5 s later.
Each time the music is back within a few seconds of the load with nothing pressed and then plays on
without a silent gap; the program loads the returned track once, with no failure, source recovery
or retry after the return; while the output is away the media controls do not say Playing. Then
the sound server itself is restarted while the music plays: the music comes back by itself, and an
output unplugged after that shows the window's notice within a few seconds."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qavi_e2e  # noqa: E402
from qavi_e2e import flows, mpris, outputs, texts  # noqa: E402
from qavi_e2e.sound import SIGNAL_DBFS  # noqa: E402
from qavi_e2e.world import SINK, SINK_DESCRIPTION  # noqa: E402

PITCH_TOLERANCE_PCT = 2.0
# How many times the output goes and comes back.
ROUNDS = int(os.environ.get("QAVI_E2E_OUTPUT_ROUNDS", "5"))
# Into the track when the output goes, and how long it stays away.
INTO_TRACK_S = 5
AWAY_S = 5
# From the output's load to the music on it (plus the tone's one-second hold).
BACK_S = 5
# How long the music must then play without a gap.
STEADY_S = 10
# From the sound server's return to the music on it again.
SERVER_BACK_S = 15
# From an output unplugged to the window's notice.
NOTICE_S = 5


def loads_since(log_before, log_now):
    """The lines the program logged after `log_before` was read."""
    return log_now[len(log_before):].splitlines()


def one_round(s, recorder, expected, number):
    time.sleep(INTO_TRACK_S)
    outputs.unload_sink(s, SINK)
    recorder.stop()
    away_at = time.monotonic()
    s.log(f"round {number}: {SINK} unloaded")
    time.sleep(AWAY_S - 2)
    away = mpris.playback_status(s.world)
    assert away != "Playing", f"round {number}: the media controls report Playing while no output is there"
    time.sleep(max(0.0, AWAY_S - (time.monotonic() - away_at)))
    log_before = s.world.app_log()
    returned = outputs.reload_sink(s, SINK, SINK_DESCRIPTION)
    hz, waited = returned.wait_for_tone(expected, timeout=BACK_S, tolerance_pct=PITCH_TOLERANCE_PCT)
    s.log(f"round {number}: {SINK} loaded again, {hz} Hz on it {waited:.1f} s later")
    mark = returned.mark()
    time.sleep(STEADY_S)
    quietest = outputs.quietest_dbfs_since(returned, mark)
    assert quietest >= SIGNAL_DBFS, \
        f"round {number}: a silent gap within {STEADY_S} s of the music's return (quietest 0.25 s: {quietest:.1f} dBFS)"
    after = loads_since(log_before, s.world.app_log())
    loads = [line for line in after if "loading trk-" in line]
    trouble = [line for line in after
               if "died mid-track" in line or "track load failed" in line or "player.recovery" in line]
    assert len(loads) == 1, f"round {number}: {len(loads)} loads after the output's return: {loads}"
    assert not trouble, f"round {number}: after the output's return: {trouble[:3]}"
    s.log(f"round {number}: one load ({loads[0].strip()[-40:]}), {STEADY_S} s without a gap")
    return returned, waited


def output_returns(s):
    playing, expected = flows.pair_and_hear_channel(s, tolerance_pct=PITCH_TOLERANCE_PCT)

    recorder = playing.recorder
    returns = []
    for number in range(1, ROUNDS + 1):
        recorder, waited = one_round(s, recorder, expected, number)
        returns.append(waited)
    s.log(f"{ROUNDS} returns, music back after {', '.join(f'{w:.1f}' for w in returns)} s")

    # The sound server restarted while the music plays: back by itself.
    recorder = outputs.restart_sound_server(s, SINK)
    hz, waited = recorder.wait_for_tone(expected, timeout=SERVER_BACK_S, tolerance_pct=PITCH_TOLERANCE_PCT)
    s.log(f"the sound server restarted: {hz} Hz back {waited:.1f} s later, nothing pressed")

    # An output unplugged after that is still seen at once.
    time.sleep(2)
    outputs.unload_sink(s, SINK)
    recorder.stop()
    began = time.monotonic()
    s.app.wait_for(name_is=texts.NO_AUDIO_OUTPUT, timeout=NOTICE_S)
    s.log(f"{SINK} unloaded after the restart; the window says {texts.NO_AUDIO_OUTPUT!r} "
          f"{time.monotonic() - began:.1f} s later")


if __name__ == "__main__":
    qavi_e2e.run(output_returns)
