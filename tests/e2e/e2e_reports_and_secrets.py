#!/usr/bin/env python3
"""A played track is reported with a plausible playedMs (a play is reported once it reaches 15 s, so
15-31 s of a 30 s track, and never more than the time it was heard); no
file in the private HOME (the keyring's own files excepted), no log line and nothing the service
received (client logs, diagnostics, play reports) holds the device token, the pairing session id
(which the program polls with until the code is claimed) or a signed content URL."""

import json
import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qavi_e2e  # noqa: E402
from qavi_e2e import flows, keyring  # noqa: E402
from qavi_e2e.secrets import assert_not_in_files, files_matching  # noqa: E402

PITCH_TOLERANCE_PCT = 2.0
REPORT_S = 120           # the first track's 30 s, then the reporter's batching and upload
PLAYED_MIN_MS = 15_000
PLAYED_MAX_MS = 31_000


def reports_and_secrets(s):
    catalog, known, recorder, hz, _ = flows.pair_and_hear(s, timeout=60, tolerance_pct=PITCH_TOLERANCE_PCT)
    standin = s.standin
    heard_at = time.monotonic() - 1.0  # the tone's hold
    track = known[hz][1]
    s.log(f"playing {track} ({hz} Hz)")

    deadline = time.monotonic() + REPORT_S
    while True:
        plays = [p for p in standin.records("plays") if json.dumps(p).find(f'"{track}"') >= 0]
        if plays:
            break
        assert time.monotonic() < deadline, f"no play of {track} reported within {REPORT_S} s"
        time.sleep(2)
    s.log(f"reported: {plays}")
    played = [int(p.get("playedMs", -1)) for p in plays]
    assert any(PLAYED_MIN_MS <= ms <= PLAYED_MAX_MS for ms in played), f"playedMs {played} for a 30 s track"
    heard_ms = (time.monotonic() - heard_at) * 1000 + 2000  # plus the recorder's window and start
    assert all(ms <= heard_ms for ms in played), f"playedMs {played} above the {heard_ms:.0f} ms it was heard"

    token = keyring.item_for_key(s.world.env, "qavi_device_token")["secret"]
    sessions = [session.encode() for session in standin.command("pairing").get("sessions", [])]
    assert sessions, "the stand-in names no pairing session it handed out"
    cdn = re.escape(standin.ready["cdn"].split("://", 1)[1].encode())
    signed_url = re.compile(cdn + rb"/[^\s\"']*\?")
    assert_not_in_files(s.world, [token], what="the device token")
    assert_not_in_files(s.world, sessions, what="the pairing session id")
    leaks = files_matching(s.world, signed_url)
    assert not leaks, f"a signed content URL in {leaks}"
    for kind in ("logs", "diagnostics", "plays", "downloads", "liveLogs"):
        received = json.dumps(standin.records(kind)).encode()
        assert token not in received, f"the device token in the service's {kind}"
        assert not any(session in received for session in sessions), f"the pairing session id in the service's {kind}"
        assert not signed_url.search(received), f"a signed content URL in the service's {kind}"
    output = (s.world.service_log("program") + s.world.app_log()).encode()
    assert not any(session in output for session in sessions), "the pairing session id in the program's output"
    assert token not in output, "the device token in the program's output"
    assert not signed_url.search(output), "a signed content URL in the program's output"
    s.log(f"no token, pairing session id ({len(sessions)}) or signed URL in the HOME's files, the log or the uploads")


if __name__ == "__main__":
    qavi_e2e.run(reports_and_secrets)
