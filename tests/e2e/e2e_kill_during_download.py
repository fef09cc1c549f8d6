#!/usr/bin/env python3
"""`kill -9` while tracks download, then a restart: the saved queue resumes, no staging file ends up
installed, and every container in the cache opens with its track's key to the served file.

The player plays the schedule's channel; a slot moves the schedule to a second channel while the
content network stalls every audio body part-way, so that channel's tracks are caught mid-download
(their staging files lie in the cache). "next" moves the queue to its second track; the program is
killed with SIGKILL while the downloads hang. The content network then serves normally again and
the program starts again on the same HOME and keyring: it must resume that second track (a fresh
start of the channel would play its first), play it past the point where its download stalled, and
leave the cache holding only whole containers."""

import datetime
import os
import re
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qavi_e2e  # noqa: E402
from qavi_e2e import cache, flows, prefs  # noqa: E402
from qavi_e2e.sound import same_pitch  # noqa: E402

PITCH_TOLERANCE_PCT = 2.0
FIRST_TONE_S = 60
CACHED_S = 60            # the first channel's tracks in the cache after its first tone
SLOT_S = 100             # the slot's minute tick (up to 60 s), the channel's context and first bytes
NEXT_S = 30
STALL_BYTES = 200_000    # of about 480 kB: the first 12 s of a 30 s track
SAVED_S = 8              # the playhead is stored whenever playback moved 5 s
RESUME_S = 60            # start-up, the saved queue, the schedule's confirmation, the new download
HEARD_PAST_STALL_S = 3   # the resumed track is heard this far beyond where its download stalled
WHOLE_S = 120            # the downloads that the kill cut off are fetched again and installed
LOG_FAILURES = re.compile(r"encrypted cache|undecryptable|authentication failed|EncryptedContainerLength",
                          re.IGNORECASE)


def saved_playhead(world):
    """(track id, position in ms) of the player's stored playhead, or (None, None)."""
    value = prefs.json_value(world, "qavi.player.playhead") or {}
    return value.get("trackId"), value.get("positionMs")


def held_for(recorder, hz, limit):
    """Seconds for which `hz` goes on playing from now (1 s windows each 0.25 s), up to `limit`."""
    began = time.monotonic()
    misses = 0
    while time.monotonic() - began < limit:
        level, measured = recorder.now()
        if level >= -45 and same_pitch(measured, hz, PITCH_TOLERANCE_PCT):
            misses = 0
        else:
            misses += 1
            if misses >= 4:  # a whole second of something else
                return time.monotonic() - began - 1.0
        time.sleep(0.25)
    return limit


def kill_during_download(s):
    catalog, known, recorder, hz, waited = flows.pair_and_hear(s, timeout=FIRST_TONE_S,
                                                               tolerance_pct=PITCH_TOLERANCE_PCT)
    first = known[hz][0]
    first_tracks = flows.channel_track_ids(catalog, first)
    s.log(f"playing {hz} Hz of {first} after {waited:.1f} s")
    deadline = time.monotonic() + CACHED_S
    while (served := flows.served_tracks(s, first_tracks)) != first_tracks or cache.staging(s.world):
        assert time.monotonic() < deadline, f"{first} not cached within {CACHED_S} s: {served}"
        time.sleep(1)

    # The second channel, scheduled from this minute, downloads into a stalling content network.
    second = next(c for c in catalog["channels"] if c["id"] != first)
    order = [t["id"] for t in second["tracks"]]
    pitch = {t["id"]: float(t["hz"]) for t in second["tracks"]}
    s.standin.command("cdn", stallAfter=STALL_BYTES)
    now = datetime.datetime.now(datetime.timezone.utc).replace(second=0, microsecond=0)
    s.standin.command("slot", startsAt=now.isoformat(), channel=second["id"], minutes=30)
    hz, waited = recorder.wait_for_tone(list(pitch.values()), timeout=SLOT_S, tolerance_pct=PITCH_TOLERANCE_PCT)
    s.log(f"{second['id']} plays {hz} Hz {waited:.1f} s after the slot; staging {cache.staging(s.world)}")

    current = next(t for t, p in pitch.items() if p == hz)
    wanted = order[(order.index(current) + 1) % len(order)]
    s.standin.command("gateway", command="next")
    _, waited = recorder.wait_for_tone(pitch[wanted], timeout=NEXT_S, tolerance_pct=PITCH_TOLERANCE_PCT)
    s.log(f"next: {wanted} ({pitch[wanted]} Hz) after {waited:.1f} s")
    time.sleep(SAVED_S)

    staged = cache.staging(s.world)
    s.log(f"before the kill: staging {staged}, installed {sorted(cache.installed(s.world))}, "
          f"playhead {saved_playhead(s.world)}")
    assert staged, "no download in flight to cut off: the stall did not hold any staging file"
    assert wanted not in cache.installed(s.world), f"{wanted} is installed although its download stalls"
    status = s.world.stop_program(signal.SIGKILL)
    assert status == -signal.SIGKILL, f"the program ended with {status} instead of the kill"
    track, position = saved_playhead(s.world)
    s.log(f"killed; the stored playhead: {track} at {position} ms; staging left {cache.staging(s.world)}")
    torn = cache.torn_containers(s.world, catalog)
    assert not torn, f"the kill left containers that are not whole: {torn}"
    recorder.wait_for_silence(timeout=5)

    s.standin.command("cdn", stallAfter=0)
    s.start_program()
    # The start-up's cache load comes first: whatever it installs must be whole as well.
    torn = cache.torn_containers(s.world, catalog)
    assert not torn, f"after the restart, containers that are not whole: {torn}"
    hz, waited = recorder.wait_for_tone(list(pitch.values()), timeout=RESUME_S, tolerance_pct=PITCH_TOLERANCE_PCT)
    s.log(f"restarted: {hz} Hz after {waited:.1f} s; staging {cache.staging(s.world)}")
    assert same_pitch(hz, pitch[wanted], PITCH_TOLERANCE_PCT), \
        f"the restart plays {hz} Hz, not the saved queue's {wanted} ({pitch[wanted]} Hz)"

    # Heard beyond the point where its download stalled: the bytes after it came whole.
    duration_s = next(t["durationMs"] for t in second["tracks"] if t["id"] == wanted) / 1000.0
    size = os.path.getsize(cache.catalog_tracks(catalog)[wanted][1])
    stall_s = duration_s * STALL_BYTES / size
    resumed_s = (position or 0) / 1000.0 if track == wanted else 0.0
    needed = max(0.0, stall_s - resumed_s) + HEARD_PAST_STALL_S
    held = held_for(recorder, pitch[wanted], needed + 1)
    s.log(f"{wanted} resumed near {resumed_s:.1f} s, stalled at {stall_s:.1f} s, heard {held:.1f} s more")
    assert held >= needed, f"{wanted} stopped {held:.1f} s after the restart, before {needed:.1f} s " \
                           f"(its download stalled {stall_s:.1f} s into the track)"

    # Every track that was caught mid-download is installed whole in the end, and nothing else is.
    deadline = time.monotonic() + WHOLE_S
    while not set(order) <= set(cache.installed(s.world)) or cache.staging(s.world):
        assert time.monotonic() < deadline, \
            f"within {WHOLE_S} s: installed {sorted(cache.installed(s.world))}, staging {cache.staging(s.world)}"
        time.sleep(1)
    torn = cache.torn_containers(s.world, catalog)
    assert not torn, f"containers that are not whole sealed copies of the served files: {torn}"
    failures = [line for line in s.world.app_log().splitlines() if LOG_FAILURES.search(line)]
    assert not failures, f"the log shows containers that failed to open: {failures[:5]}"
    s.log(f"installed {sorted(cache.installed(s.world))}: each opens whole with its key; no staging file left")
    assert s.world.program.poll() is None, "the program ended"


if __name__ == "__main__":
    qavi_e2e.run(kill_during_download)
