#!/usr/bin/env python3
"""A setup draft that cannot be read does not keep the playback host from starting, nor from
adding a player: the installed program started with --host-mode over a draft file of "{}" (left by
a damaged disk or a hand edit) opens its window on the page of the unfinished registration, which
says the record is damaged, keeps running, and says in its log why. Staff set the unfinished setup
aside from that page: the draft is kept beside its old place under a name of its own, the log says
so, and the setup starts again. A player set up by a staff sign-in then plays its channel on the
output chosen for it, and the file set aside is still there."""

import glob
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qavi_e2e  # noqa: E402
from qavi_e2e import host  # noqa: E402
from qavi_e2e.world import SECOND_SINK, SINK, SINK_DESCRIPTION, WorldError  # noqa: E402

# The page of an unfinished registration whose record is damaged: its text and its one action.
DAMAGED_TEXT = "Bản ghi của lần thiết lập còn dở bị hỏng"  # The record of the unfinished setup is damaged
SET_ASIDE = "Gác lại thiết lập còn dở"                      # Set aside unfinished setup
DRAFT_WARNING = "could not read the setup draft"
SET_ASIDE_LOG = "set the unfinished setup aside"
STILL_RUNNING_S = 3
PLAYER = "Bar"


def wait_for_log(s, text, timeout=10):
    deadline = time.monotonic() + timeout
    while text not in s.world.app_log():
        if time.monotonic() > deadline:
            raise WorldError(f"the log never says {text!r}")
        time.sleep(0.3)


def host_damaged_setup_draft(s):
    s.start_standin()
    catalog = s.standin.catalog()
    account = catalog["account"]
    front = s.recorder(SINK)
    other = s.recorder(SECOND_SINK)
    draft = os.path.join(s.world.data_folder(), "host", "setup-draft.json")
    os.makedirs(os.path.dirname(draft), mode=0o700, exist_ok=True)
    with open(draft, "w", encoding="utf-8") as handle:
        handle.write("{}")
    s.log(f"wrote a setup draft of {{}} at {draft}")

    s.start_program([host.HOST_MODE])
    s.app.wait_for_text(DAMAGED_TEXT, timeout=host.STEP_S)
    buttons = s.app.find_all(name_is=SET_ASIDE, roles=host.BUTTON_ROLES)
    assert buttons, f"the recovery page offers no {SET_ASIDE!r}; showing: {s.app.describe()[:3000]}"
    s.log("the window shows the registration's recovery page, saying the record is damaged")

    time.sleep(STILL_RUNNING_S)
    status = s.world.program.poll()
    assert status is None, f"the program ended with {status}"
    wait_for_log(s, DRAFT_WARNING)
    assert "start-up failed" not in s.world.service_log("program"), "the program reported a failed start-up"
    # The draft stays for the recovery to look at; nothing deleted it.
    assert os.path.exists(draft), "the damaged draft was removed"
    s.log("still running; the log names the damaged draft")

    # Set aside from the page: the file moves to a name of its own and the setup starts again.
    host.press_when_enabled(s.app, SET_ASIDE)
    host.open_welcome(s)
    kept = glob.glob(draft + ".damaged-*")
    assert len(kept) == 1 and not os.path.exists(draft), f"after the set-aside: {kept}, draft there: {os.path.exists(draft)}"
    with open(kept[0], encoding="utf-8") as handle:
        assert handle.read() == "{}", f"{kept[0]} does not hold the damaged draft"
    wait_for_log(s, SET_ASIDE_LOG)
    s.log(f"set aside as {os.path.basename(kept[0])}; the setup's welcome shows")

    # A player added as on a new computer plays on its output.
    host.set_up_and_hear_alone(s, account, catalog, PLAYER, SINK_DESCRIPTION, front, other)
    assert os.path.exists(kept[0]), f"{kept[0]} is gone after the new setup"

    status = s.world.stop_program()
    assert status == 0, f"the ordered quit ended with {status}"


if __name__ == "__main__":
    qavi_e2e.run(host_damaged_setup_draft, second_sink=True)
