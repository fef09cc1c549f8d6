#!/usr/bin/env python3
"""A first setup of the playback host by pairing code: the installed program started with
--host-mode on a computer with two outputs shows a code, the stand-in approves it, and after the
on-site tick the one player is registered straight from the location step, with no output step: it
takes the system's default output. Its music is heard there and nowhere else. That output is then
unplugged while it plays (unloaded: the page says no speaker is found) and plugged back in: the
music returns there within seconds with nothing pressed, the notice goes and the play control reads
Pause."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qavi_e2e  # noqa: E402
from qavi_e2e import flows, host, texts  # noqa: E402
from qavi_e2e.sound import SILENCE_DBFS  # noqa: E402
from qavi_e2e.ui import name  # noqa: E402
from qavi_e2e.world import SECOND_SINK, SINK, SINK_DESCRIPTION, WorldError  # noqa: E402

PITCH_TOLERANCE_PCT = 2.0
FIRST_TONE_S = 90
# From the output's return to the player's music on it, with nothing pressed (plus the tone's
# one-second hold).
RETURN_S = 5
PLAYER = "Front counter"


def watch_steps(s, until, seen, timeout=host.STEP_S):
    """Waits until a widget named `until` shows, noting on the way whether the output step showed."""
    deadline = time.monotonic() + timeout
    while True:
        if s.app.find_all(name_is=texts.HOST_OUTPUT_TITLE):
            seen.add(texts.HOST_OUTPUT_TITLE)
        if s.app.find_all(name_is=until):
            return
        if time.monotonic() > deadline:
            raise WorldError(f"no {until!r} within {timeout} s; showing: {s.app.describe()[:3000]}")
        time.sleep(0.2)


def host_pairing_single(s):
    s.start_standin()
    catalog = s.standin.catalog()
    default = s.recorder(SINK)
    other = s.recorder(SECOND_SINK)

    s.start_program([host.HOST_MODE])
    host.open_welcome(s)
    host.press_when_enabled(s.app, texts.HOST_PAIR_WITH_CODE)
    shown = s.app.wait_for(name_has=texts.HOST_PAIRING_CODE, timeout=host.STEP_S)
    code = name(shown)[len(texts.HOST_PAIRING_CODE):].strip()
    handed_out = s.standin.command("pairing")["codes"]
    assert code and code in handed_out, f"the screen shows {code!r}, the stand-in handed out {handed_out}"
    s.standin.command("claim", code=code, name=PLAYER)
    s.log(f"code {code} claimed for {PLAYER!r}")

    # The poll (every 2 s) brings the approval; the on-site tick opens the way on.
    s.app.wait_for_text(texts.HOST_APPROVED_FOR, timeout=host.STEP_S)
    host.press_when_enabled(s.app, texts.HOST_ONSITE, roles=("check box",))
    host.press_when_enabled(s.app, texts.HOST_CONTINUE_TO_LOCATION)
    s.app.wait_for(name_is=texts.HOST_LOCATION_TITLE_SINGLE, timeout=host.STEP_S)
    assert not s.app.find_all(name_is=texts.HOST_PLAYER_NAME, roles=host.FIELD_ROLES), \
        "a single player's location step asks for a name"
    seen = set()
    host.press_when_enabled(s.app, texts.HOST_FINISH_SETUP)
    watch_steps(s, texts.HOST_PLAYER_READY, seen)
    assert not seen, "a single player's setup showed the output step"
    s.log("set up without an output step")

    devices = [d for d in s.standin.command("devices")["devices"] if d.get("host")]
    assert [d["name"] for d in devices] == [PLAYER], f"the stand-in made {devices}"
    tones = flows.channel_tones(catalog, devices[0]["channel"])

    mark = other.mark()
    host.press_when_enabled(s.app, texts.HOST_START_USING)
    host.start_playing(s)
    hz, waited = default.wait_for_tone(tones, timeout=FIRST_TONE_S, tolerance_pct=PITCH_TOLERANCE_PCT)
    s.log(f"{hz} Hz on the default sink {SINK} {waited:.1f} s after Play")
    time.sleep(2)  # a further stretch of playing, to be sure the other sink stays out of it
    level = other.loudest_since(mark)
    assert level < SILENCE_DBFS, f"the single player was heard on {SECOND_SINK} ({level:.1f} dBFS)"
    s.log(f"{SECOND_SINK} stayed silent ({level:.1f} dBFS)")

    # Its output unplugged while it plays (the page says no speaker is found) and plugged back in:
    # the music returns there with nothing pressed, and the page shows it playing again.
    host.unload_sink(s, SINK)
    default.stop()
    s.app.wait_for(name_has=texts.NO_SPEAKER_FOUND, timeout=host.STEP_S)
    s.log(f"{SINK} unloaded; the page says {texts.NO_SPEAKER_FOUND!r}")
    returned = host.reload_sink(s, SINK, SINK_DESCRIPTION)
    hz, waited = returned.wait_for_tone(tones, timeout=RETURN_S + 1, tolerance_pct=PITCH_TOLERANCE_PCT)
    s.log(f"{SINK} loaded again: {hz} Hz on it {waited:.1f} s later, nothing pressed")
    deadline = time.monotonic() + host.STEP_S
    while s.app.find_all(name_has=texts.NO_SPEAKER_FOUND):
        if time.monotonic() > deadline:
            raise AssertionError(f"the page still says {texts.NO_SPEAKER_FOUND!r} {host.STEP_S} s after "
                                 f"the music returned: {s.app.describe()[:3000]}")
        time.sleep(0.5)
    assert not host.start_playing(s, timeout=host.STEP_S), "the page's play control did not read Pause"
    s.log("the page no longer says no speaker is found, and its play control reads Pause")


if __name__ == "__main__":
    qavi_e2e.run(host_pairing_single, second_sink=True)
