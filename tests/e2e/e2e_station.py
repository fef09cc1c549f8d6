#!/usr/bin/env python3
"""A station: staff start the stand-in's station from the "Radio" shelf of the Explore screen (over
the accessibility bus, as a screen reader would press it) while the schedule's channel plays. The
station day's blocks take turns over two channels from local midnight, two minutes each; the tone
heard is a track of the channel of the block that the clock says is on air, the very track that the
clock puts on air in that block, and the player tells the service which station and block it plays.
At the block's end the next block's channel comes in: not before the boundary, and by the player's
next minute tick after it (its minute clock ticks every 60 s from its start, not on whole minutes).

The program runs in a time zone the test picks so that the schedule's whole-week slots (which change
at local noon and midnight) do not change during the test: a slot change would rightly put the
schedule's channel back."""

import datetime
import os
import sys
import time
import zoneinfo

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qavi_e2e  # noqa: E402
from qavi_e2e import flows  # noqa: E402
from qavi_e2e.sound import same_pitch  # noqa: E402
from qavi_e2e.ui import name, role  # noqa: E402

# Zones whose offsets lie hours apart (modulo twelve hours): at any instant at least one of them is
# well away from local noon and midnight.
ZONES = ("Asia/Ho_Chi_Minh", "Europe/London", "America/Anchorage")
SAFE_MARGIN_MIN = 20       # minutes kept clear of local noon and midnight at the start
BLOCK_MINUTES = 2
PITCH_TOLERANCE_PCT = 2.0  # the tones lie 70 Hz (>= 8 %) apart
EXPLORE = "Khám phá"       # Explore
MIN_LEAD_S = 45            # the station is started at least this long before its block ends
STATION_TONE_S = 30        # from the press to the station's first tone: the day's fetch, the
                           # block's first download and the decoder's start
EARLY_S = 1.0              # the next block's tone may not be heard more than this before its start
LATE_S = 75.0              # ... and must be heard within this after it: one minute tick (60 s), then
                           # the block's start (its tracks were warmed while the first block played)
HOLD_S = 1.0
PUBLISHED_S = 20
UTC = datetime.timezone.utc


def pick_zone(now=None):
    now = now or datetime.datetime.now(UTC)
    for zone in ZONES:
        local = now.astimezone(zoneinfo.ZoneInfo(zone))
        minute = (local.hour * 60 + local.minute) % 720
        if SAFE_MARGIN_MIN <= minute <= 720 - SAFE_MARGIN_MIN:
            return zone
    raise RuntimeError(f"no zone of {ZONES} is clear of local noon and midnight at {now}")


TIMEZONE = pick_zone()


def block_at(station, zone, instant):
    """(block, its start, its end) of the station day on air at `instant`: blocks of blockMinutes
    each from local midnight, in list order."""
    local = instant.astimezone(zone)
    midnight = datetime.datetime.combine(local.date(), datetime.time(0), zone).astimezone(UTC)
    size = datetime.timedelta(minutes=station["blockMinutes"])
    for block in station["blocks"]:
        start = midnight + datetime.timedelta(minutes=block["startMinute"])
        if start <= instant < start + size:
            return block, start, start + size
    raise AssertionError(f"no block of {station['id']} at {local.isoformat()}")


def clock_track(catalog, block, start, instant):
    """The track of `block` that the clock puts on air at `instant`: the block's tracks repeat in
    order from its start."""
    tracks = next(c["tracks"] for c in catalog["channels"] if c["id"] == block["channel"])
    total = sum(t["durationMs"] for t in tracks)
    offset = int((instant - start).total_seconds() * 1000) % total
    for track in tracks:
        if offset < track["durationMs"]:
            return track
        offset -= track["durationMs"]
    return tracks[-1]


def now():
    return datetime.datetime.now(UTC)


def press_card(app, label):
    """Presses the station card as a screen reader does: a button named after the station, with a
    press action."""
    card = app.wait_for(name_is=label, roles=("push button",), timeout=30)
    action = card.queryAction()
    names = [action.getName(i).lower() for i in range(action.nActions)]
    assert "press" in names, f"the card {label!r} offers {names}, no press"
    action.doAction(names.index("press"))
    return card




def station(s):
    zone = zoneinfo.ZoneInfo(TIMEZONE)
    catalog, known, recorder, hz, _ = flows.pair_and_hear(
        s, timeout=60, tolerance_pct=PITCH_TOLERANCE_PCT,
        standin_arguments=("--station-block-minutes", str(BLOCK_MINUTES)))
    scheduled = catalog["schedule"]["channel"]
    s.log(f"zone {TIMEZONE}; the schedule plays {hz} Hz of {known[hz][0]}")
    the_station = catalog["stations"][0]
    assert the_station["blockMinutes"] == BLOCK_MINUTES, the_station
    assert scheduled not in the_station["channels"], "the station must play other channels than the schedule"

    app = s.app
    flows.decline_telemetry(app)
    flows.open_destination(app, EXPLORE)
    app.wait_for(name_is=the_station["name"], timeout=30)

    # Started well inside a block, so that its tone cannot be the next block's.
    block, start, end = block_at(the_station, zone, now())
    if (end - now()).total_seconds() < MIN_LEAD_S:
        wait = (end - now()).total_seconds() + 1
        s.log(f"{wait:.0f} s to the block's end: waiting for the next block")
        time.sleep(wait)
        block, start, end = block_at(the_station, zone, now())
    count = len(s.standin.command("published")["states"])
    pressed_at = now()
    card = press_card(app, the_station["name"])
    s.log(f"pressed {role(card)} {name(card)!r} at {pressed_at.astimezone(zone).time()}; on air: {block['id']} "
          f"({block['channel']}) until {end.astimezone(zone).time()}")

    tones = flows.channel_tones(catalog, block["channel"])
    heard, waited = recorder.wait_for_tone(tones, timeout=STATION_TONE_S, tolerance_pct=PITCH_TOLERANCE_PCT,
                                           hold=HOLD_S)
    heard_at = now()
    s.log(f"{heard} Hz ({known[heard][1]} of {block['channel']}) heard {waited:.1f} s after the press")
    assert heard_at < end, "the block ended before its tone was heard"
    # The clock's track at the press, or at a track change of the few seconds the start took.
    allowed = {clock_track(catalog, block, start, pressed_at + datetime.timedelta(seconds=step))["id"]
               for step in range(0, int((heard_at - pressed_at).total_seconds()) + 1)}
    assert known[heard][1] in allowed, f"heard {known[heard][1]}, the clock puts {sorted(allowed)} on air"
    flows.published_state(s, count, PUBLISHED_S, lambda st: st.get("stationId") == the_station["id"]
                      and st.get("stationBlockId") == block["id"] and st.get("playing") is True,
                      f"station {the_station['id']} block {block['id']} playing")

    # The next block: another channel, from its boundary on.
    following, next_start, _ = block_at(the_station, zone, end)
    assert following["channel"] != block["channel"], "the blocks do not take turns"
    next_tones = flows.channel_tones(catalog, following["channel"])
    s.log(f"next: {following['id']} ({following['channel']}, {next_tones} Hz) at {next_start.astimezone(zone).time()}")
    while (next_start - now()).total_seconds() > EARLY_S:
        level, measured = recorder.now()
        assert not (level >= -45 and any(same_pitch(measured, t, PITCH_TOLERANCE_PCT) for t in next_tones)), \
            f"{following['channel']} heard {(next_start - now()).total_seconds():.1f} s before its block"
        time.sleep(0.5)
    count = len(s.standin.command("published")["states"])
    heard, _ = recorder.wait_for_tone(next_tones, timeout=(next_start - now()).total_seconds() + LATE_S + HOLD_S,
                                      tolerance_pct=PITCH_TOLERANCE_PCT, hold=HOLD_S)
    offset = (now() - next_start).total_seconds() - HOLD_S
    s.log(f"{heard} Hz ({known[heard][1]} of {following['channel']}) heard {offset:+.1f} s from the boundary")
    assert -EARLY_S <= offset <= LATE_S, f"the next block's tone came {offset:+.1f} s from its start"
    flows.published_state(s, count, PUBLISHED_S, lambda st: st.get("stationId") == the_station["id"]
                      and st.get("stationBlockId") == following["id"],
                      f"station {the_station['id']} block {following['id']}")


if __name__ == "__main__":
    qavi_e2e.run(station, timezone=TIMEZONE)
