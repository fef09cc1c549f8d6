#!/usr/bin/env python3
"""First start with an empty HOME and no service: the program opens on staff sign-in, "Use a pairing
code" leads to the pairing screen, and the unreachable service is said plainly there (no code, a
retry), with nothing stored in the keyring."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qavi_e2e  # noqa: E402
from qavi_e2e import texts  # noqa: E402
from qavi_e2e import keyring  # noqa: E402


def sign_in_offline(s):
    app = s.start_program()
    app.wait_for(name_is=texts.SIGN_IN_TITLE, timeout=30)
    app.wait_for(name_is=texts.SIGN_IN, roles=("push button",), timeout=5)
    s.log("staff sign-in shown")
    app.press_named(texts.USE_PAIRING_CODE)
    app.wait_for(name_is=texts.PAIR_TITLE, timeout=15)
    s.log("pairing screen shown")
    # The build's service address is a closed loopback port here: the request fails within the
    # connection time-out (15 s) plus a margin.
    app.wait_for_text(texts.PAIRING_FAILED, timeout=40)
    s.log("pairing failure shown")
    stored = keyring.items(s.world.env)
    assert not any(item["attributes"].get("user", "").startswith("qavi_device") for item in stored), stored
    assert s.world.program.poll() is None, "the program ended"


if __name__ == "__main__":
    qavi_e2e.run(sign_in_offline, needs_standin=False)
