#!/usr/bin/env python3
"""A setup interrupted after the service had registered its player, whose draft was then damaged,
never keeps staff from adding players. The installed program in host mode sets up "Terrace"; the
service makes the player but the program's acknowledgement fails, so the setup stops with its
provisioning record in the keyring. The program is stopped and the draft damaged. At the next start
the recovery page says the record is damaged and names the player the service already made, so that
staff can remove it in the dashboard; staff set the setup aside (the log says what was kept and
where). The program is started again: no recovery page, the setup's welcome shows, and a player
under another name is set up and heard on its output, the other output silent. Then staff follow
the page's advice: the player the service made for "Terrace" is removed at the service, and
"Terrace" is set up again in the same zone. The registration set aside is not resumed with the
removed player's credential (the service refuses its acknowledgement, and its recovery reads revoked):
it leaves the set-aside list with that credential, a new player is made, and it plays on the other
output."""

import glob
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qavi_e2e  # noqa: E402
from qavi_e2e import flows, host, texts  # noqa: E402
from qavi_e2e.world import SECOND_SINK, SECOND_SINK_DESCRIPTION, SINK, SINK_DESCRIPTION, WorldError  # noqa: E402

DAMAGED_TEXT = "Bản ghi của lần thiết lập còn dở bị hỏng"  # The record of the unfinished setup is damaged
REGISTERED_TEXT = "Dịch vụ đã tạo bộ phát \u201c{player}\u201d"   # The service already created the player "…"
SET_ASIDE = "Gác lại thiết lập còn dở"                      # Set aside unfinished setup
RECOVER = "Khôi phục đăng ký"                               # Recover registration
SETUP_FAILED_LOG = "Could not complete Host setup"
SET_ASIDE_LOG = "set the unfinished setup aside"
NOT_RESUMED_LOG = "cannot be resumed; it leaves the set-aside list with its credential and a new player is registered"
REVOKED_STATUS = "Bộ phát đã bị thu hồi"                   # Player revoked
INTERRUPTED = "Terrace"
PLAYER = "Bar"


def wait_for_log(s, text, timeout=host.STEP_S):
    deadline = time.monotonic() + timeout
    while text not in s.world.app_log():
        if time.monotonic() > deadline:
            raise WorldError(f"the log never says {text!r}")
        time.sleep(0.3)


def log_line(s, text):
    """The text of the first log record that holds `text` (each record is a line of JSON)."""
    for record in s.world.app_log().splitlines():
        if text in record:
            return json.loads(record)["line"]
    return ""


def host_registered_setup_set_aside(s):
    s.start_standin()
    catalog = s.standin.catalog()
    account = catalog["account"]
    front = s.recorder(SINK)
    other = s.recorder(SECOND_SINK)
    draft = os.path.join(s.world.data_folder(), "host", "setup-draft.json")

    # The service registers the player; the program's acknowledgement of it fails.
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
    assert not s.app.find_all(name_is=texts.HOST_PLAYER_READY), "the interrupted setup says the player is ready"
    made = [d for d in s.standin.command("devices").get("devices", []) if d.get("name") == INTERRUPTED]
    assert made, f"the service made no {INTERRUPTED}: {s.standin.command('devices')}"
    assert os.path.exists(draft), "the interrupted setup left no draft"
    status = s.world.stop_program()
    assert status == 0, f"the ordered quit ended with {status}"
    with open(draft, "w", encoding="utf-8") as handle:
        handle.write("{}")
    s.log(f"the setup of {INTERRUPTED} stopped after the service made it; its draft is now {{}}")

    # The recovery page says what was found and names the player; staff set the setup aside.
    s.start_program([host.HOST_MODE])
    s.app.wait_for_text(DAMAGED_TEXT, timeout=host.STEP_S)
    s.app.wait_for_text(REGISTERED_TEXT.format(player=INTERRUPTED), timeout=host.STEP_S)
    host.press_when_enabled(s.app, SET_ASIDE)
    host.open_welcome(s)
    wait_for_log(s, SET_ASIDE_LOG)
    logged = log_line(s, SET_ASIDE_LOG)
    kept = glob.glob(draft + ".damaged-*")
    assert len(kept) == 1 and not os.path.exists(draft), f"after the set-aside: {kept}, draft there: {os.path.exists(draft)}"
    for part in (os.path.basename(kept[0]), "is kept in the keyring under", f'the player "{INTERRUPTED}"'):
        assert part in logged, f"the set-aside's log line does not say {part!r}: {logged}"
    s.log(f"set aside; the log says: {logged}")
    status = s.world.stop_program()
    assert status == 0, f"the ordered quit ended with {status}"

    # After a restart nothing asks for recovery, and a player under another name plays.
    s.start_program([host.HOST_MODE])
    host.open_welcome(s)
    for text in (DAMAGED_TEXT, SET_ASIDE, RECOVER):
        assert not s.app.find_all(name_is=text), f"the restarted host still shows {text!r}"
    host.set_up_and_hear_alone(s, account, catalog, PLAYER, SINK_DESCRIPTION, front, other)
    assert os.path.exists(kept[0]), f"{kept[0]} is gone after the new setup"

    # The player the interrupted setup made is removed at the service, and the same name is set up
    # again in the same zone: a new player is made, and it plays.
    removed = made[0]["id"]
    s.standin.command("revoke", device=removed)
    s.log(f"the stand-in removed {INTERRUPTED} ({removed})")
    host.add_player(s, account)
    host.set_up_player(s, INTERRUPTED, SECOND_SINK_DESCRIPTION, other, [])
    wait_for_log(s, NOT_RESUMED_LOG)
    s.log(f"the log says: {log_line(s, NOT_RESUMED_LOG)}")
    again = [d for d in s.standin.command("devices")["devices"] if d.get("name") == INTERRUPTED and d["id"] != removed]
    assert len(again) == 1 and not again[0]["revoked"] and again[0]["acknowledged"], \
        f"not one new, acknowledged {INTERRUPTED}: {s.standin.command('devices')}"
    host.press_when_enabled(s.app, texts.HOST_OPEN_PLAYER_LIST)
    rows = host.wait_for_rows(s, [PLAYER, INTERRUPTED])
    assert REVOKED_STATUS not in rows[INTERRUPTED], f"the new {INTERRUPTED} reads revoked: {rows[INTERRUPTED]!r}"
    host.play(s, INTERRUPTED)
    hz, waited = other.wait_for_tone(flows.channel_tones(catalog, again[0]["channel"]), timeout=host.FIRST_TONE_S,
                                     tolerance_pct=host.PITCH_TOLERANCE_PCT)
    s.log(f"the new {INTERRUPTED} ({again[0]['id']}): {hz} Hz on {SECOND_SINK_DESCRIPTION} {waited:.1f} s after Play")

    status = s.world.stop_program()
    assert status == 0, f"the ordered quit ended with {status}"


if __name__ == "__main__":
    qavi_e2e.run(host_registered_setup_set_aside, second_sink=True)
