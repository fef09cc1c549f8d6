#!/usr/bin/env python3
"""The service revokes the device while it plays a station: the program stops the music, goes back to
staff sign-in and purges what belonged to the pairing: the rejected token leaves the keyring, and
the saved queue and playhead, the last channel and track, the stored schedule, the scheduled
channels' contexts and the station's day leave the preferences, and the schedule's hold on its
cached tracks leaves the cache's index. Started again, it stays on sign-in
and silent, and nothing of the pairing comes back.

What a revoke by the service leaves, as the player is meant to: the paired-device record (only a
sign-out by staff deletes it; the settings screen and the logs' provenance still name the old
device), the diagnostics consent given for that device id, the outboxes of reports (written back
empty here), the encrypted tracks with their keys (audio of the venue, not of the pairing; "Clear
all audio data" removes them) and settings of the player such as its volume. The scenario logs them."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qavi_e2e  # noqa: E402
from qavi_e2e import cache, flows, keyring, prefs, texts  # noqa: E402

PITCH_TOLERANCE_PCT = 2.0
STATION_S = 40       # the station's day fetched and its block's first track heard
STORED_S = 30        # the station's day stored after it plays, the schedule's tracks held
SIGN_IN_S = 30       # the revoke is noticed on the gateway stream or the next call
SILENT_S = 10
PURGED_S = 15
STAYS_SILENT_S = 5   # no track comes back after the silence

# Preference keys of the pairing (a key, or a key followed by ":" and the device id).
PAIRING_KEYS = {
    "the saved queue": "qavi.player.queue",
    "the saved playhead": "qavi.player.playhead",
    "the last channel": "qavi.player.lastChannelId",
    "the last track": "qavi.player.lastTrackId",
    "the stored schedule": "qavi_own_schedule_v1",
    "the scheduled channels' contexts": "qavi_schedule_channel_cache_v1",
    "the station's day": "qavi_station_day_v2",
}

# The schedule's hold on the cached tracks of its channels (an owner in the cache's index).
RETENTION = "the schedule's hold on its cached tracks"


def pairing_records(world):
    """{what: [keys]} of the pairing's records now in the preferences."""
    keys = list(prefs.read(world))
    found = {}
    for what, key in PAIRING_KEYS.items():
        held = [k for k in keys if k == key or k.startswith(key + ":")]
        if held:
            found[what] = held
    owners = sorted(cache.retention(world))
    if owners:
        found[RETENTION] = owners
    return found


def assert_stays_silent(recorder, seconds, what):
    began = time.monotonic()
    while time.monotonic() - began < seconds:
        level, hz = recorder.now(0.5)
        assert level < -45, f"{what}: {level:.1f} dBFS at {hz:.0f} Hz {time.monotonic() - began:.1f} s on"
        time.sleep(0.25)


def revoke(s):
    catalog, known, recorder, hz, _ = flows.pair_and_hear(s, timeout=60, tolerance_pct=PITCH_TOLERANCE_PCT)
    app = s.app
    s.log(f"playing {hz} Hz")
    flows.decline_telemetry(app)

    # A station, so that its day is stored too.
    station = catalog["stations"][0]
    station_tones = [t for c in station["channels"] for t in flows.channel_tones(catalog, c)]
    s.standin.command("gateway", command="station", station=station["id"])
    hz, waited = recorder.wait_for_tone(station_tones, timeout=STATION_S, tolerance_pct=PITCH_TOLERANCE_PCT)
    s.log(f"station {station['id']}: {hz} Hz after {waited:.1f} s")
    deadline = time.monotonic() + STORED_S
    while set(pairing_records(s.world)) != set(PAIRING_KEYS) | {RETENTION}:
        assert time.monotonic() < deadline, \
            f"the pairing's records are not all stored before the revoke: {pairing_records(s.world)}"
        time.sleep(0.5)
    assert keyring.item_for_key(s.world.env, "qavi_device_token"), "no token in the keyring before the revoke"
    s.log(f"stored for the pairing: {sorted(k for keys in pairing_records(s.world).values() for k in keys)}")

    s.standin.command("revoke")
    app.wait_for(name_is=texts.SIGN_IN_TITLE, timeout=SIGN_IN_S)
    s.log("back on staff sign-in")
    waited = recorder.wait_for_silence(timeout=SILENT_S)
    assert_stays_silent(recorder, STAYS_SILENT_S, "after the revoke")
    s.log(f"silent after {waited:.1f} s and for {STAYS_SILENT_S} s more")

    deadline = time.monotonic() + PURGED_S
    while keyring.item_for_key(s.world.env, "qavi_device_token") or pairing_records(s.world):
        assert time.monotonic() < deadline, \
            f"{PURGED_S} s after the revoke still there: " \
            f"token {'yes' if keyring.item_for_key(s.world.env, 'qavi_device_token') else 'no'}, " \
            f"{pairing_records(s.world)}"
        time.sleep(0.5)
    s.log("purged: the token, the saved queue and playhead, the last channel and track, the schedule, "
          "the scheduled channels' contexts, the station's day, the schedule's hold on cached tracks")
    left = prefs.read(s.world)
    s.log(f"kept: record {'yes' if keyring.item_for_key(s.world.env, 'qavi_paired_device') else 'no'}, "
          f"preferences {sorted(left)}, cached tracks {sorted(cache.installed(s.world))}")
    assert s.world.program.poll() is None, "the program ended"

    status = s.world.stop_program()
    assert status == 0, f"the ordered quit ended with {status}"
    app = s.start_program()
    app.wait_for(name_is=texts.SIGN_IN_TITLE, timeout=SIGN_IN_S)
    assert_stays_silent(recorder, STAYS_SILENT_S, "started again after the revoke")
    assert not keyring.item_for_key(s.world.env, "qavi_device_token"), "a token is back in the keyring"
    assert not pairing_records(s.world), f"the pairing's records came back: {pairing_records(s.world)}"
    s.log("started again: staff sign-in, silent, nothing of the pairing back")
    assert s.world.program.poll() is None, "the program ended"


if __name__ == "__main__":
    qavi_e2e.run(revoke)
