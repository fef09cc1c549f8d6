#!/usr/bin/env python3
"""A recovery refused for a cause that does not prove its player gone keeps its retry, and no player
is left standing unacknowledged. The installed program in host mode sets up "Terrace"; something in
front of the service answers the acknowledgement with a bare HTTP 401, so the service holds the
player, never acknowledged, and the setup stops with its registration kept for the next try. In the
same session staff go back and set up another name, "Kiosk": the host refuses it while "Terrace" is
unfinished and shows the recovery of "Terrace". Staff press the page's primary, "Recover
registration"; this time the acknowledgement meets a bare HTTP 403. The page keeps "Recover
registration" as its primary, says the service turned the try down without saying the player was
removed, offers the set-aside only beside it with the warning that "Terrace" would stay at the
service, and shows no "Setup failed. Try again" text. Staff press the primary again: "Terrace" is
finished and acknowledged, its output confirmed. Then "Add player" sets up "Kiosk", which is heard on
its output. At the end the service holds the two players, both acknowledged, and no other."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qavi_e2e  # noqa: E402
from qavi_e2e import flows, host, texts  # noqa: E402
from qavi_e2e.world import SECOND_SINK, SECOND_SINK_DESCRIPTION, SINK, SINK_DESCRIPTION, WorldError  # noqa: E402

INTERRUPTED = "Terrace"
OTHER = "Kiosk"
ACKNOWLEDGE = "AcknowledgeDeviceProvisioning"
BACK = "Quay lại"                                                 # Back
RECOVER = "Khôi phục đăng ký"                                     # Recover registration
SET_ASIDE = "Gác lại thiết lập còn dở"                            # Set aside unfinished setup
TURNED_DOWN = "Dịch vụ đã từ chối lần thử này"                    # The service turned this try down
STAYS = "Nếu gác lại thiết lập này, bộ phát \u201c{player}\u201d"  # If you set this setup aside instead, …
SETUP_FAILED = "Thiết lập thất bại"                               # Setup failed. Try again, …
CANNOT_FINISH = "Không thể hoàn tất lần thiết lập còn dở"          # Unfinished setup cannot be finished
KEPT_LOG = "the operation is kept for the next try"
OFFERED_LOG = "holds up new setups; its recovery is offered"
RECOVERY_FAILED_LOG = "recovery did not finish"


def wait_for_log(s, text, count=1, timeout=host.STEP_S):
    deadline = time.monotonic() + timeout
    while s.world.app_log().count(text) < count:
        if time.monotonic() > deadline:
            raise WorldError(f"the log never says {text!r} {count} time(s)")
        time.sleep(0.3)


def shown(s, text):
    return [t for t in s.app.texts() if text in t] + [n for n in s.app.find_all(name_has=text)]


def service_players(s):
    return [d for d in s.standin.command("devices").get("devices", []) if d.get("host")]


def primary_recover(s, timeout=host.STEP_S):
    """The page's enabled "Recover registration" button, once it is shown."""
    deadline = time.monotonic() + timeout
    while True:
        found = [n for n in s.app.find_all(name_is=RECOVER, roles=host.BUTTON_ROLES) if host.enabled(n)]
        if found:
            return found[0]
        if time.monotonic() > deadline:
            raise WorldError(f"no enabled {RECOVER!r}: {s.app.describe()[:3000]}")
        time.sleep(0.2)


def host_recovery_keeps_its_retry(s):
    s.start_standin()
    catalog = s.standin.catalog()
    account = catalog["account"]
    front = s.recorder(SINK)
    other = s.recorder(SECOND_SINK)

    # "Terrace": the service makes the player; its acknowledgement meets a bare 401.
    s.standin.command("refuse", call=ACKNOWLEDGE, status=401)
    s.start_program([host.HOST_MODE])
    host.open_welcome(s)
    host.press_when_enabled(s.app, texts.HOST_SET_UP_MULTIPLE)
    host.sign_in(s, account)
    host.name_player(s, INTERRUPTED)
    host.choose_output(s, SINK_DESCRIPTION)
    host.press_when_enabled(s.app, texts.HOST_REVIEW_SETUP)
    host.press_when_enabled(s.app, texts.HOST_FINISH_SETUP)
    wait_for_log(s, KEPT_LOG)
    made = [d for d in service_players(s) if d.get("name") == INTERRUPTED]
    assert len(made) == 1 and not made[0]["acknowledged"], f"not one unacknowledged {INTERRUPTED}: {made}"
    terrace = made[0]["id"]
    s.log(f"the acknowledgement of {INTERRUPTED} ({terrace}) was refused with a bare 401")

    # Same session: back to the location, another name, held up by the unfinished "Terrace".
    host.press_when_enabled(s.app, BACK)
    s.app.wait_for(name_is=texts.HOST_OUTPUT_TITLE, timeout=host.STEP_S)
    host.press_when_enabled(s.app, BACK)
    host.name_player(s, OTHER)
    host.choose_output(s, SECOND_SINK_DESCRIPTION)
    host.press_when_enabled(s.app, texts.HOST_REVIEW_SETUP)
    host.press_when_enabled(s.app, texts.HOST_FINISH_SETUP)
    recover = primary_recover(s)
    wait_for_log(s, OFFERED_LOG)
    s.log(f"{OTHER} was refused; the recovery of {INTERRUPTED} is offered")

    # The recovery meets a bare 403: the page keeps its retry first and says why it failed.
    s.standin.command("refuse", call=ACKNOWLEDGE, status=403)
    s.app.press(recover)
    wait_for_log(s, RECOVERY_FAILED_LOG)
    s.app.wait_for_text(TURNED_DOWN, timeout=host.STEP_S)
    recover = primary_recover(s)
    s.app.wait_for_text(STAYS.format(player=INTERRUPTED), timeout=host.STEP_S)
    set_aside = [n for n in s.app.find_all(name_is=SET_ASIDE, roles=host.BUTTON_ROLES) if host.enabled(n)]
    assert set_aside, "the failed recovery's page does not offer the set-aside beside its retry"
    for text in (SETUP_FAILED, CANNOT_FINISH):
        assert not shown(s, text), f"the failed recovery's page shows {text!r}"
    unacknowledged = [d for d in service_players(s) if not d["acknowledged"]]
    assert [d["id"] for d in unacknowledged] == [terrace], f"the service holds {service_players(s)}"
    s.log("after the refused recovery the page offers the recovery again, the set-aside beside it")

    # The page's primary again: "Terrace" is finished, its output confirmed.
    s.app.press(recover)
    s.app.wait_for(name_is=texts.HOST_OUTPUT_TITLE, timeout=host.STEP_S)
    host.choose_output(s, SINK_DESCRIPTION)
    host.finish_setup(s)
    made = [d for d in service_players(s) if d.get("name") == INTERRUPTED]
    assert len(made) == 1 and made[0]["id"] == terrace and made[0]["acknowledged"], \
        f"{INTERRUPTED} is not the one acknowledged player of its name: {service_players(s)}"
    s.log(f"the second recovery finished {INTERRUPTED} ({terrace}), acknowledged")

    # "Add player": "Kiosk" is set up and heard on its output.
    host.add_player(s, account)
    host.set_up_player(s, OTHER, SECOND_SINK_DESCRIPTION, other, [front])
    players = service_players(s)
    kiosk = [d for d in players if d.get("name") == OTHER]
    assert len(kiosk) == 1, f"not one {OTHER}: {players}"
    assert len(players) == 2 and all(d["acknowledged"] and not d["revoked"] for d in players), \
        f"the service does not hold exactly the two players, acknowledged: {players}"
    host.press_when_enabled(s.app, texts.HOST_OPEN_PLAYER_LIST)
    host.wait_for_rows(s, [INTERRUPTED, OTHER])
    host.play_and_hear(s, OTHER, other, flows.channel_tones(catalog, kiosk[0]["channel"]), f"{OTHER} ({kiosk[0]['id']})",
                       SECOND_SINK_DESCRIPTION)

    status = s.world.stop_program()
    assert status == 0, f"the ordered quit ended with {status}"


if __name__ == "__main__":
    qavi_e2e.run(host_recovery_keeps_its_retry, second_sink=True)
