#!/usr/bin/env python3
"""Staff sign out from Settings while the player plays, twice: first with a support session active and
the diagnostics question declined, then, paired again, with the diagnostic logs turned on and again a
support session active. Each time the window stays and shows staff sign-in, the music stops, and the
stand-in saw the support session's end (reason "device unpaired", sent with the device's token while
the service still accepted it) before the revoke. The stand-in ends the gateway stream with
"unauthenticated" as soon as it revoked the device, so the program's own reaction to the refused token
runs while the sign-out still has steps to go. The program never ends by itself."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qavi_e2e  # noqa: E402
from qavi_e2e import flows, keyring, texts  # noqa: E402

PITCH_TOLERANCE_PCT = 2.0
SIGN_OUT = "Đăng xuất khỏi thiết bị này"   # Sign out of this device
END_SUPPORT = "Kết thúc hỗ trợ"              # End support (the support banner's button)
TELEMETRY_GRANT = "Bật gửi nhật ký"          # Turn on (the diagnostics question's button)
SUPPORT_S = 30      # the stream ends, the program connects again and reconciles its support session
SIGN_IN_S = 30
SILENT_S = 10
RECORDS_S = 10
STAYS_S = 5         # the program still runs a while after the sign-out

REVOKE_PATH = "/qavi.music.v1.DeviceService/RevokeDevice"
END_SESSION_PATH = "/qavi.music.v1.DeviceGatewayService/EndSupportSession"


def answer_telemetry(app, grant, timeout=20):
    if not grant:
        flows.decline_telemetry(app, timeout=timeout)
        return
    app.wait_for(name_is=texts.TELEMETRY_QUESTION, timeout=timeout)
    app.press_named(TELEMETRY_GRANT, roles=("push button",))
    deadline = time.monotonic() + 10
    while app.find_all(name_is=texts.TELEMETRY_QUESTION):
        if time.monotonic() > deadline:
            raise AssertionError("the diagnostics question stays after the answer")
        time.sleep(0.3)


def open_support_session(s):
    """Opens a support session at the stand-in and waits until the program holds it (its banner
    offers to end it, and its published state names it)."""
    published = len(s.standin.command("published")["states"])
    session = s.standin.command("support")["sessionId"]
    flows.published_state(s, published, SUPPORT_S, lambda state: state.get("activeSupportSessionId") == session,
                          f"the active support session {session}")
    s.app.wait_for(name_is=END_SUPPORT, roles=("push button",), timeout=SUPPORT_S)
    s.log(f"support session {session} active on the program")
    return session


def sign_out_and_check(s, recorder, session, what):
    app = s.app
    requests_before = len(s.standin.records("requests"))
    flows.open_destination(app, texts.SETTINGS)
    app.press_named(SIGN_OUT, roles=("push button",), timeout=20)
    pressed = time.monotonic()
    s.log(f"{what}: signed out")
    app.wait_for(name_is=texts.SIGN_IN_TITLE, timeout=SIGN_IN_S)
    s.log(f"{what}: staff sign-in after {time.monotonic() - pressed:.1f} s")
    waited = recorder.wait_for_silence(timeout=SILENT_S)
    s.log(f"{what}: silent after {waited:.1f} s")

    # The device told the service of the session's end with its own, still accepted token, then
    # revoked itself; nothing ended the session again afterwards.
    deadline = time.monotonic() + RECORDS_S
    while True:
        requests = s.standin.records("requests")[requests_before:]
        paths = [r.get("path") for r in requests if r.get("service") == "api"]
        if REVOKE_PATH in paths or time.monotonic() > deadline:
            break
        time.sleep(0.5)
    assert REVOKE_PATH in paths, f"{what}: no revoke among {paths}"
    assert END_SESSION_PATH in paths, f"{what}: the support session's end was not sent: {paths}"
    assert paths.index(END_SESSION_PATH) < paths.index(REVOKE_PATH), \
        f"{what}: the support session's end came after the revoke: {paths}"
    ends = [r for r in s.standin.records("support") if r.get("kind") == "end" and r.get("sessionId") == session]
    assert len(ends) == 1, f"{what}: the session's end was sent {len(ends)} times: {ends}"
    end = ends[0]
    assert end.get("accepted") and end.get("authorization", "").startswith("Device "), \
        f"{what}: the session's end went out without an accepted device token: {end}"
    assert end.get("reason") == "SUPPORT_SESSION_END_REASON_DEVICE_UNPAIRED", f"{what}: ended as {end.get('reason')}"
    s.log(f"{what}: the service saw the session's end ({end['reason']}) and then the revoke")

    time.sleep(STAYS_S)
    assert s.world.program.poll() is None, f"{what}: the program ended with {s.world.program.poll()}"
    app.wait_for(name_is=texts.SIGN_IN_TITLE, timeout=5)
    assert not keyring.item_for_key(s.world.env, "qavi_device_token"), f"{what}: the token stayed in the keyring"
    assert not keyring.item_for_key(s.world.env, "qavi_paired_device"), f"{what}: the pairing stayed in the keyring"
    s.log(f"{what}: the window stays on sign-in; token and pairing are gone")


def sign_out(s):
    catalog, known, recorder, hz, _ = flows.pair_and_hear(s, timeout=60, tolerance_pct=PITCH_TOLERANCE_PCT)
    s.log(f"playing {hz} Hz")
    answer_telemetry(s.app, grant=False)
    session = open_support_session(s)
    recorder.wait_for_tone(list(known), timeout=30, tolerance_pct=PITCH_TOLERANCE_PCT)
    sign_out_and_check(s, recorder, session, "support session, diagnostics declined")

    # Paired again as a new device: the diagnostics question comes again, and this time it is turned on.
    flows.pair(s)
    hz, waited = recorder.wait_for_tone(list(known), timeout=60, tolerance_pct=PITCH_TOLERANCE_PCT)
    s.log(f"paired again, playing {hz} Hz after {waited:.1f} s")
    answer_telemetry(s.app, grant=True)
    session = open_support_session(s)
    recorder.wait_for_tone(list(known), timeout=30, tolerance_pct=PITCH_TOLERANCE_PCT)
    sign_out_and_check(s, recorder, session, "support session, diagnostics on")

    status = s.world.stop_program()
    assert status == 0, f"the ordered quit ended with {status}"


if __name__ == "__main__":
    qavi_e2e.run(sign_out)
