#!/usr/bin/env python3
"""The service revokes the device while it plays: the program stops the music, goes back to staff
sign-in and drops the rejected token from the keyring; started again, it stays on sign-in.

What else of the device's data a revoke purges (the paired record, the encrypted tracks) is logged,
not asserted: the player keeps both today (see the closing note of the end-to-end work)."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qavi_e2e  # noqa: E402
from qavi_e2e import flows, keyring, texts  # noqa: E402

PITCH_TOLERANCE_PCT = 2.0
SIGN_IN_S = 30       # the revoke is noticed on the gateway stream or the next call
SILENT_S = 10
PURGED_S = 15
TRACK_BYTES = 200_000  # the smallest generated track is larger; nothing that size stays


def big_files(folder):
    found = []
    for root, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(root, name)
            try:
                if os.path.getsize(path) >= TRACK_BYTES:
                    found.append(os.path.relpath(path, folder))
            except OSError:
                pass
    return found


def revoke(s):
    _, known, recorder, hz, _ = flows.pair_and_hear(s, timeout=60, tolerance_pct=PITCH_TOLERANCE_PCT)
    app = s.app
    s.log(f"playing {hz} Hz")
    deadline = time.monotonic() + 60
    while not big_files(s.world.data_folder()):
        assert time.monotonic() < deadline, "no track in the cache after 60 s of play"
        time.sleep(1)
    s.log(f"cached: {big_files(s.world.data_folder())}")

    s.standin.command("revoke")
    app.wait_for(name_is=texts.SIGN_IN_TITLE, timeout=SIGN_IN_S)
    s.log("back on staff sign-in")
    waited = recorder.wait_for_silence(timeout=SILENT_S)
    s.log(f"silent after {waited:.1f} s")

    deadline = time.monotonic() + PURGED_S
    while keyring.item_for_key(s.world.env, "qavi_device_token"):
        assert time.monotonic() < deadline, f"the rejected token is still in the keyring after {PURGED_S} s"
        time.sleep(0.5)
    s.log("the token is gone from the keyring")
    record = keyring.item_for_key(s.world.env, "qavi_paired_device")
    s.log(f"kept after the revoke: record {'yes' if record else 'no'}, cached tracks {big_files(s.world.data_folder())}")
    assert s.world.program.poll() is None, "the program ended"

    status = s.world.stop_program()
    assert status == 0, f"the ordered quit ended with {status}"
    app = s.start_program()
    app.wait_for(name_is=texts.SIGN_IN_TITLE, timeout=SIGN_IN_S)
    recorder.wait_for_silence(timeout=SILENT_S, hold=3.0)
    s.log("started again: staff sign-in, silent")
    assert s.world.program.poll() is None, "the program ended"


if __name__ == "__main__":
    qavi_e2e.run(revoke)
