#!/usr/bin/env python3
"""A setup held up by an unfinished one leads staff through that setup's recovery in the same
session. The installed program in host mode sets up "Terrace"; the service makes the player but the
program's acknowledgement fails, so the setup stops with its registration stored. The player is then
removed at the service. Without a restart, staff go back and set up another name, "Kiosk": the host
refuses it while "Terrace" is unfinished, and the page moves to the recovery of "Terrace" within a
few seconds, nothing else pressed, with no leftover refusal text. Its recovery fails because the
service no longer has the player, which the page says as its one reason, offering the set-aside.
Once set aside, the flow is back at choosing where "Kiosk" goes, signed in and its name kept; it is
set up and heard on its output."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qavi_e2e  # noqa: E402
from qavi_e2e import flows, host, texts  # noqa: E402
from qavi_e2e.world import SECOND_SINK, SECOND_SINK_DESCRIPTION, SINK, SINK_DESCRIPTION, WorldError  # noqa: E402

INTERRUPTED = "Terrace"
OTHER = "Kiosk"
BACK = "Quay lại"                                           # Back
RECOVER = "Khôi phục đăng ký"                               # Recover registration
SET_ASIDE = "Gác lại thiết lập còn dở"                      # Set aside unfinished setup
REFUSED = "Hãy hoàn tất lần thiết lập còn dở trước."        # Finish the unfinished setup first.
REMOVED = "Dịch vụ không còn bộ phát \u201c{player}\u201d"   # The service no longer has the player "…"
SETUP_FAILED_LOG = "Could not complete Host setup"
OFFERED_LOG = "holds up new setups; its recovery is offered"
RECOVERY_FAILED_LOG = "recovery did not finish"
PLAYER_GONE = "The service no longer knows the player of this setup"
# The refusal comes back from the service at once; the page follows it as soon as it is drawn.
RECOVERY_PAGE_WITHIN_S = 5


def wait_for_log(s, text, timeout=host.STEP_S):
    deadline = time.monotonic() + timeout
    while text not in s.world.app_log():
        if time.monotonic() > deadline:
            raise WorldError(f"the log never says {text!r}")
        time.sleep(0.3)


def log_lines(s, text):
    return [line for line in s.world.app_log().splitlines() if text in line]


def assert_no_refusal_text(s, where):
    shown = [t for t in s.app.texts() if REFUSED in t] + [n for n in s.app.find_all(name_has=REFUSED)]
    assert not shown, f"{where}: the page still shows {REFUSED!r}"


def host_unfinished_setup_same_session(s):
    s.start_standin()
    catalog = s.standin.catalog()
    account = catalog["account"]
    front = s.recorder(SINK)
    other = s.recorder(SECOND_SINK)

    # "Terrace": the service makes the player, the program's acknowledgement of it fails.
    s.standin.command("fail", call="AcknowledgeDeviceProvisioning", when="before")
    s.start_program([host.HOST_MODE])
    host.open_welcome(s)
    host.press_when_enabled(s.app, texts.HOST_SET_UP_MULTIPLE)
    host.sign_in(s, account)
    host.name_player(s, INTERRUPTED)
    host.choose_output(s, SINK_DESCRIPTION)
    host.press_when_enabled(s.app, texts.HOST_REVIEW_SETUP)
    host.press_when_enabled(s.app, texts.HOST_FINISH_SETUP)
    wait_for_log(s, SETUP_FAILED_LOG)
    made = [d for d in s.standin.command("devices").get("devices", []) if d.get("name") == INTERRUPTED]
    assert len(made) == 1, f"the service made not one {INTERRUPTED}: {s.standin.command('devices')}"
    s.standin.command("revoke", device=made[0]["id"])
    s.log(f"the setup of {INTERRUPTED} stopped after the service made it ({made[0]['id']}), "
          f"which the stand-in then removed")

    # Same session: back to the location, another name, to its review and "Finish setup".
    host.press_when_enabled(s.app, BACK)
    s.app.wait_for(name_is=texts.HOST_OUTPUT_TITLE, timeout=host.STEP_S)
    host.press_when_enabled(s.app, BACK)
    host.name_player(s, OTHER)
    host.choose_output(s, SECOND_SINK_DESCRIPTION)
    host.press_when_enabled(s.app, texts.HOST_REVIEW_SETUP)
    host.press_when_enabled(s.app, texts.HOST_FINISH_SETUP)
    pressed = time.monotonic()
    deadline = pressed + RECOVERY_PAGE_WITHIN_S
    while True:
        recover = [n for n in s.app.find_all(name_is=RECOVER, roles=host.BUTTON_ROLES) if host.enabled(n)]
        if recover:
            break
        if time.monotonic() > deadline:
            raise WorldError(f"no recovery page {RECOVERY_PAGE_WITHIN_S} s after {OTHER} was refused; "
                             f"showing: {s.app.describe()[:3000]}")
        time.sleep(0.2)
    s.log(f"the recovery page of {INTERRUPTED} shows {time.monotonic() - pressed:.1f} s after {OTHER} was refused")
    wait_for_log(s, OFFERED_LOG)
    assert_no_refusal_text(s, "the recovery page")
    assert not s.app.find_all(name_is=texts.HOST_FINISH_SETUP), "the review's Finish setup is still shown"

    # The recovery fails: the page says the one reason and offers the set-aside.
    s.app.press(recover[0])
    s.app.wait_for_text(REMOVED.format(player=INTERRUPTED), timeout=host.STEP_S)
    assert_no_refusal_text(s, "the failed recovery's page")
    s.app.wait_for(name_is=SET_ASIDE, roles=host.BUTTON_ROLES, timeout=host.STEP_S)
    # The log file is written a moment after the page: its record is waited for.
    wait_for_log(s, RECOVERY_FAILED_LOG)
    failed = log_lines(s, RECOVERY_FAILED_LOG)[-1]
    assert PLAYER_GONE in failed, f"the recovery's failure says another cause: {failed}"
    s.log(f"the failed recovery's page names the removed {INTERRUPTED}; the log: {failed[:400]}")

    # Set aside: the flow goes on with "Kiosk", signed in and named; it is set up and heard.
    host.press_when_enabled(s.app, SET_ASIDE)
    field = s.app.wait_for(name_is=texts.HOST_PLAYER_NAME, roles=host.FIELD_ROLES, timeout=host.STEP_S)
    typed = field.queryText().getText(0, -1)
    assert typed == OTHER, f"the location step after the set-aside holds {typed!r}, not {OTHER!r}"
    for text in (texts.HOST_SET_UP_MULTIPLE, texts.HOST_EMAIL):
        assert not s.app.find_all(name_is=text), f"the flow after the set-aside shows {text!r}"
    host.press_when_enabled(s.app, texts.HOST_CHOOSE_OUTPUT)
    s.app.wait_for(name_is=texts.HOST_OUTPUT_TITLE, timeout=host.STEP_S)
    host.choose_output(s, SECOND_SINK_DESCRIPTION)
    host.listen_test(s, other, [front])
    host.finish_setup(s)
    kiosk = [d for d in s.standin.command("devices")["devices"] if d.get("name") == OTHER]
    assert len(kiosk) == 1 and kiosk[0]["acknowledged"] and not kiosk[0]["revoked"], \
        f"not one acknowledged {OTHER}: {s.standin.command('devices')}"
    host.press_when_enabled(s.app, texts.HOST_OPEN_PLAYER_LIST)
    host.wait_for_rows(s, [OTHER])
    host.play_and_hear(s, OTHER, other, flows.channel_tones(catalog, kiosk[0]["channel"]), f"{OTHER} ({kiosk[0]['id']})",
                       SECOND_SINK_DESCRIPTION)

    status = s.world.stop_program()
    assert status == 0, f"the ordered quit ended with {status}"


if __name__ == "__main__":
    qavi_e2e.run(host_unfinished_setup_same_session, second_sink=True)
