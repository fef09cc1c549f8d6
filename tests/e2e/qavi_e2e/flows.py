"""Steps that several scenarios share: pairing through the stand-in, the tones of the catalogue."""

import re
import time
from typing import NamedTuple

from . import texts
from .ui import name, role, text_of
from .world import WorldError

CODE = re.compile(r"^[A-Za-z0-9]{4,12}$")


def read_pairing_code(app, timeout=40):
    """The code the pairing screen shows: the label whose accessible name is the bare code and whose
    text is that code spaced out for reading."""
    app.wait_for_text(texts.WAITING_FOR_CLAIM, timeout=timeout)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        for node in app.nodes():
            if role(node) != "label":
                continue
            bare = name(node)
            shown = re.sub(r"\s+", "", text_of(node) or "")
            if CODE.match(bare) and shown == bare:
                return bare
        time.sleep(0.3)
    raise WorldError(f"no pairing code on the screen: {app.describe()[:2000]}")


def pair(s):
    """From a first start to a paired player: follows "Use a pairing code", reads the code, claims
    it at the stand-in, and waits until the pairing screen is gone."""
    app = s.app
    app.wait_for(name_is=texts.SIGN_IN_TITLE, timeout=30)
    app.press_named(texts.USE_PAIRING_CODE)
    code = read_pairing_code(app)
    handed_out = s.standin.command("pairing")["codes"]
    s.log(f"code on screen {code}; handed out {handed_out}")
    if not handed_out or re.sub(r"\W", "", handed_out[-1]).upper() != code.upper():
        raise AssertionError(f"the screen shows {code}, the stand-in handed out {handed_out}")
    s.standin.command("claim", code=handed_out[-1])
    # The program polls every 2 s: gone within 2 polls and the start of the player.
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if not app.find_all(name_is=texts.PAIR_TITLE) and not app.find_all(name_has=texts.WAITING_FOR_CLAIM):
            return code
        time.sleep(0.5)
    raise WorldError(f"still on the pairing screen 30 s after the claim: {app.describe()[:2000]}")


def tones(catalog):
    """{hz: (channel id, track id)} of every catalogue channel's tracks."""
    found = {}
    for channel in catalog.get("channels", []):
        for track in channel.get("tracks", []):
            found[float(track["hz"])] = (channel["id"], track["id"])
    return found


def channel_tones(catalog, channel_id):
    return [float(t["hz"]) for c in catalog.get("channels", []) if c["id"] == channel_id for t in c.get("tracks", [])]


def channel_track_ids(catalog, channel_id):
    """The ids of a catalogue channel's tracks."""
    return {t["id"] for c in catalog.get("channels", []) if c["id"] == channel_id for t in c.get("tracks", [])}


def served_tracks(s, track_ids):
    """Which of `track_ids` the content network has served so far."""
    paths = [r.get("path", "") for r in s.standin.records("requests") if r.get("service") == "cdn"]
    return {t for t in track_ids if any(f"/{t}." in p for p in paths)}


def published_state(s, count, timeout, check, what):
    """Waits up to `timeout` s until a state the program published after the first `count` satisfies
    `check` (`what` names it in the failure); returns it."""
    deadline = time.monotonic() + timeout
    while True:
        states = s.standin.command("published")["states"]
        for entry in states[count:]:
            state = entry.get("state") if isinstance(entry, dict) else None
            if state and check(state):
                return state
        if time.monotonic() > deadline:
            raise AssertionError(f"no published state with {what} within {timeout} s; new: {states[count:][-3:]}")
        time.sleep(0.5)


# The shell's destinations are checkable buttons: AT-SPI shows them as check boxes.
NAV_ROLES = ("check box", "push button", "page tab", "radio button", "toggle button")


def decline_telemetry(app, timeout=20):
    """Answers the first start's question about sending diagnostic logs with "Don't send", as a venue
    that has not decided would."""
    app.wait_for(name_is=texts.TELEMETRY_QUESTION, timeout=timeout)
    app.press_named(texts.TELEMETRY_DECLINE, roles=("push button",))
    deadline = time.monotonic() + 10
    while app.find_all(name_is=texts.TELEMETRY_QUESTION):
        if time.monotonic() > deadline:
            raise WorldError("the diagnostics question stays after the answer")
        time.sleep(0.3)


def open_destination(app, label, timeout=30):
    app.press_named(label, roles=NAV_ROLES, timeout=timeout)


class Playing(NamedTuple):
    catalog: dict
    known: dict      # pitch in Hz -> (channel id, track id)
    recorder: object
    hz: float        # the tone heard first
    waited: float    # seconds from the claim until it was heard


def pair_and_hear(s, timeout=60, tolerance_pct=2.0, standin_arguments=()):
    """Starts the stand-in (with `standin_arguments`) and the program, pairs them, and waits until
    one of the catalogue's tones is heard on the monitor."""
    s.start_standin(standin_arguments)
    catalog = s.standin.catalog()
    known = tones(catalog)
    assert known, f"the stand-in's catalogue has no tones: {catalog}"
    recorder = s.recorder()
    s.start_program()
    pair(s)
    hz, waited = recorder.wait_for_tone(list(known), timeout=timeout, tolerance_pct=tolerance_pct)
    return Playing(catalog, known, recorder, hz, waited)


def pair_and_hear_channel(s, tolerance_pct=2.0):
    """pair_and_hear(), then the tones of the channel that plays (the schedule's, or every tone of
    the catalogue), logged and with the telemetry question declined. Returns (playing, tones)."""
    playing = pair_and_hear(s, tolerance_pct=tolerance_pct)
    scheduled = playing.catalog.get("schedule", {}).get("channel")
    channel = channel_tones(playing.catalog, scheduled) if scheduled else list(playing.known)
    s.log(f"heard {playing.hz} Hz {playing.waited:.1f} s after the claim")
    decline_telemetry(s.app)
    return playing, channel
