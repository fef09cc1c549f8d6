#!/usr/bin/env python3
"""The content network goes down while the player plays: the cached tracks keep playing (the tone
goes on, "next" plays another cached track); a channel that was never downloaded waits; the network
comes back: its downloads resume and its tone is heard."""

import datetime
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qavi_e2e  # noqa: E402
from qavi_e2e import flows  # noqa: E402
from qavi_e2e.sound import same_pitch  # noqa: E402

PITCH_TOLERANCE_PCT = 2.0
KEEPS_PLAYING_S = 8      # the tone goes on this long after the network went down
NEXT_TRACK_S = 20
RESUME_S = 60            # the slot's minute tick (60 s), the retried downloads, the channel's start


def cached(s, tracks):
    paths = [r.get("path", "") for r in s.standin.records("requests") if r.get("service") == "cdn"]
    return {t for t in tracks if any(f"/{t}." in p for p in paths)}


def content_network_outage(s):
    catalog, known, recorder, hz, _ = flows.pair_and_hear(s, timeout=60, tolerance_pct=PITCH_TOLERANCE_PCT)
    channel = known[hz][0]
    tracks = {t for t, (c, _) in ((v[1], v) for v in known.values()) if c == channel}
    deadline = time.monotonic() + 60
    while cached(s, tracks) != tracks:
        assert time.monotonic() < deadline, f"{channel} not all downloaded: {cached(s, tracks)}"
        time.sleep(1)
    time.sleep(2)
    s.log(f"playing {hz} Hz of {channel}; its tracks are cached")

    s.standin.command("cdn", up=False)
    began = time.monotonic()
    while time.monotonic() - began < KEEPS_PLAYING_S:
        level, measured = recorder.now()
        assert level > -45 and any(same_pitch(measured, t, PITCH_TOLERANCE_PCT) for t in known), \
            f"the music stopped {time.monotonic() - began:.1f} s after the content network went down: " \
            f"{level:.1f} dBFS, {measured} Hz"
        time.sleep(0.5)
    level, hz = recorder.now()
    s.log(f"content network down: still playing {hz:.0f} Hz")

    s.standin.command("gateway", command="next")
    others = [t for t in flows.channel_tones(catalog, channel) if not same_pitch(hz, t, PITCH_TOLERANCE_PCT)]
    hz, waited = recorder.wait_for_tone(others, timeout=NEXT_TRACK_S, tolerance_pct=PITCH_TOLERANCE_PCT)
    s.log(f"next, offline: {hz} Hz after {waited:.1f} s")

    # Another channel, never downloaded, scheduled from the current minute while the network is down:
    # its downloads fail until the network returns.
    other = next(c["id"] for c in catalog["channels"] if c["id"] != channel)
    other_tracks = {t for t, (c, _) in ((v[1], v) for v in known.values()) if c == other}
    now = datetime.datetime.now(datetime.timezone.utc).replace(second=0, microsecond=0)
    s.standin.command("slot", startsAt=now.isoformat(), channel=other, minutes=10)
    time.sleep(10)
    assert not cached(s, other_tracks), "the content network served while down"
    s.standin.command("cdn", up=True)
    s.log(f"content network up; {other} scheduled from {now.isoformat()}")
    hz, waited = recorder.wait_for_tone(flows.channel_tones(catalog, other), timeout=RESUME_S + 60,
                                        tolerance_pct=PITCH_TOLERANCE_PCT)
    s.log(f"{other}: {hz} Hz after {waited:.1f} s; downloaded since: {sorted(cached(s, other_tracks))}")
    assert cached(s, other_tracks), "nothing of the new channel downloaded after the network returned"

if __name__ == "__main__":
    qavi_e2e.run(content_network_outage)
