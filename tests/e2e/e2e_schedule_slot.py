#!/usr/bin/env python3
"""A slot added to the weekly schedule while the player plays (the stand-in tells the device on the
gateway stream, as the service does): it starts at a whole minute two minutes after the test starts,
the program running in a time zone the test sets (not the zone's), and its channel's tone is heard
not before that minute and by the next minute tick after it: the player's minute clock ticks every
60 s from its start, not on whole minutes, so a slot may begin up to a minute late."""

import datetime
import os
import sys
import time
import zoneinfo

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qavi_e2e  # noqa: E402
from qavi_e2e import flows  # noqa: E402

TIMEZONE = "Asia/Ho_Chi_Minh"
PITCH_TOLERANCE_PCT = 2.0
EARLY_S = 1.0     # the new tone may not be heard more than this before the minute
LATE_S = 65.0     # ... and must be heard within this after it: one minute tick (60 s), then the
                  # channel's start and the decoder (prefetched on the schedule's change)
HOLD_S = 1.0


def schedule_slot(s):
    began = datetime.datetime.now(datetime.timezone.utc)
    catalog, known, recorder, hz, _ = flows.pair_and_hear(s, timeout=60, tolerance_pct=PITCH_TOLERANCE_PCT)
    playing = known[hz][0]
    other = next(c["id"] for c in catalog["channels"] if c["id"] != playing)
    other_tones = flows.channel_tones(catalog, other)
    s.log(f"playing {hz} Hz of {playing}; the slot plays {other} ({other_tones} Hz)")

    zone = zoneinfo.ZoneInfo(TIMEZONE)
    start = (began + datetime.timedelta(minutes=2)).astimezone(zone)
    start = start.replace(second=0, microsecond=0) + datetime.timedelta(minutes=1)
    s.standin.command("slot", startsAt=start.isoformat(), channel=other, minutes=5)
    s.log(f"slot at {start.isoformat()}")

    def until(moment):
        return (moment - datetime.datetime.now(datetime.timezone.utc)).total_seconds()

    # Before the minute the scheduled channel keeps playing.
    while until(start) > EARLY_S + 3:
        level, measured = recorder.now()
        assert not any(flows_same(measured, t) for t in other_tones) or level < -45, \
            f"{other} heard {until(start):.1f} s before its slot"
        time.sleep(0.5)
    heard, _ = recorder.wait_for_tone(other_tones, timeout=until(start) + LATE_S + HOLD_S,
                                      tolerance_pct=PITCH_TOLERANCE_PCT, hold=HOLD_S)
    offset = -until(start) - HOLD_S
    s.log(f"{heard} Hz of {other} heard {offset:+.1f} s from the slot's minute")
    assert -EARLY_S <= offset <= LATE_S, f"the slot's tone came {offset:+.1f} s from its minute"


def flows_same(measured, hz):
    from qavi_e2e.sound import same_pitch
    return same_pitch(measured, hz, PITCH_TOLERANCE_PCT)


if __name__ == "__main__":
    qavi_e2e.run(schedule_slot, timezone=TIMEZONE)
