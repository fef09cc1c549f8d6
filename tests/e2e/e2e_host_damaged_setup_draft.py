#!/usr/bin/env python3
"""A setup draft that cannot be read does not keep the playback host from starting: the installed
program started with --host-mode over a draft file of "{}" (left by a damaged disk or a hand edit)
opens its window on the page that recovers the unfinished registration, keeps running, and says in
its log why."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qavi_e2e  # noqa: E402
from qavi_e2e import host  # noqa: E402
from qavi_e2e.world import WorldError  # noqa: E402

# The recovery page of an unfinished registration: its title and button, and its text.
RECOVER_REGISTRATION = "Khôi phục đăng ký"                  # Recover registration
RECOVERY_TEXT = "Ứng dụng sẽ tiếp tục lần thiết lập còn dở"  # The app continues the unfinished setup
DRAFT_WARNING = "could not read the setup draft"
STILL_RUNNING_S = 3


def host_damaged_setup_draft(s):
    s.start_standin()
    draft = os.path.join(s.world.data_folder(), "host", "setup-draft.json")
    os.makedirs(os.path.dirname(draft), mode=0o700, exist_ok=True)
    with open(draft, "w", encoding="utf-8") as handle:
        handle.write("{}")
    s.log(f"wrote a setup draft of {{}} at {draft}")

    s.start_program([host.HOST_MODE])
    s.app.wait_for_text(RECOVERY_TEXT, timeout=host.STEP_S)
    buttons = s.app.find_all(name_is=RECOVER_REGISTRATION, roles=host.BUTTON_ROLES)
    assert buttons, f"the recovery page offers no {RECOVER_REGISTRATION!r}; showing: {s.app.describe()[:3000]}"
    s.log("the window shows the registration's recovery page")

    time.sleep(STILL_RUNNING_S)
    status = s.world.program.poll()
    assert status is None, f"the program ended with {status}"
    deadline = time.monotonic() + 10
    while DRAFT_WARNING not in s.world.app_log():
        if time.monotonic() > deadline:
            raise WorldError(f"the log never says {DRAFT_WARNING!r}")
        time.sleep(0.3)
    assert "start-up failed" not in s.world.service_log("program"), "the program reported a failed start-up"
    # The draft stays for the recovery to look at; nothing deleted it.
    assert os.path.exists(draft), "the damaged draft was removed"
    s.log("still running; the log names the damaged draft")

    status = s.world.stop_program()
    assert status == 0, f"the ordered quit ended with {status}"


if __name__ == "__main__":
    qavi_e2e.run(host_damaged_setup_draft)
