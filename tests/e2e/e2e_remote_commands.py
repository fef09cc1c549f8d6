#!/usr/bin/env python3
"""The service's remote commands on the gateway stream, as a venue hears them: "pause" silences the
sink, "play" brings the tone back, "next" plays another track (another pitch), a volume change plays
the same track at another level; each outcome is published back to the service."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qavi_e2e  # noqa: E402
from qavi_e2e import flows  # noqa: E402

PITCH_TOLERANCE_PCT = 2.0
PAUSE_SILENT_S = 5      # a pause fades out at most briefly, then the sink is silent
PLAY_AGAIN_S = 10
NEXT_TRACK_S = 20       # includes a crossfade and, at worst, the next track's download
VOLUME_S = 5
VOLUME_DROP_DB = 6.0    # volume 100 -> 30 is well over 6 dB quieter on any volume curve
PUBLISHED_S = 15


def wait_gateway(s, timeout=60):
    """The device opens its gateway stream shortly after pairing; until then commands say ok:false."""
    deadline = time.monotonic() + timeout
    while True:
        reply = s.standin.try_command("gateway", command="volume", value=100)
        if reply.get("ok"):
            return
        if time.monotonic() > deadline:
            raise AssertionError(f"no gateway stream open within {timeout} s: {reply}")
        time.sleep(1)




def remote_commands(s):
    _, known, recorder, playing, _ = flows.pair_and_hear(s, timeout=60, tolerance_pct=PITCH_TOLERANCE_PCT)
    s.log(f"playing {playing} Hz")
    wait_gateway(s)

    count = len(s.standin.command("published")["states"])
    s.standin.command("gateway", command="pause")
    waited = recorder.wait_for_silence(timeout=PAUSE_SILENT_S)
    s.log(f"pause: silent after {waited:.1f} s")
    flows.published_state(s, count, PUBLISHED_S, lambda st: st.get("playing") is False, "playing false")

    count = len(s.standin.command("published")["states"])
    s.standin.command("gateway", command="play")
    hz, waited = recorder.wait_for_tone(list(known), timeout=PLAY_AGAIN_S, tolerance_pct=PITCH_TOLERANCE_PCT)
    s.log(f"play: {hz} Hz after {waited:.1f} s")
    flows.published_state(s, count, PUBLISHED_S, lambda st: st.get("playing") is True, "playing true")

    count = len(s.standin.command("published")["states"])
    s.standin.command("gateway", command="next")
    others = [h for h in known if h != hz]
    assert others, "the catalogue has one tone only"
    hz, waited = recorder.wait_for_tone(others, timeout=NEXT_TRACK_S, tolerance_pct=PITCH_TOLERANCE_PCT)
    s.log(f"next: {hz} Hz after {waited:.1f} s")
    track = known[hz][1]
    flows.published_state(s, count, PUBLISHED_S, lambda st: st.get("trackId") == track and st.get("playing") is True,
                    f"track {track} playing")
    time.sleep(1.5)  # past the crossfade's tail
    loud = recorder.steady_level(1.0)

    count = len(s.standin.command("published")["states"])
    s.standin.command("gateway", command="volume", value=30)
    deadline = time.monotonic() + VOLUME_S
    quiet = loud
    while time.monotonic() < deadline:
        time.sleep(0.5)
        quiet = recorder.steady_level(0.5)
        if loud - quiet >= VOLUME_DROP_DB:
            break
    s.log(f"volume 30: {loud:.1f} -> {quiet:.1f} dBFS")
    assert loud - quiet >= VOLUME_DROP_DB, f"level {loud:.1f} -> {quiet:.1f} dBFS after volume 30"
    level, still = recorder.now()
    assert flows_same(still, hz), f"the volume change changed the tone: {still} Hz, was {hz} Hz"
    flows.published_state(s, count, PUBLISHED_S, lambda st: st.get("volume") == 30, "volume 30")


def flows_same(measured, hz):
    from qavi_e2e.sound import same_pitch
    return same_pitch(measured, hz, PITCH_TOLERANCE_PCT)


if __name__ == "__main__":
    qavi_e2e.run(remote_commands)
