"""Steps of the playback host (the program started with --host-mode) that its scenarios share: the
setup flows by staff sign-in and by pairing code, the output step with its listen test, the player
list's rows and the exit question. Each step waits on what the window shows, with deadlines
generous enough for a machine busy with other tests."""

import time

import pyatspi

from . import texts
from .outputs import music_comes_back_after_ended_streams, reload_sink, unload_sink  # noqa: F401 (the scenarios' steps)
from .sound import SIGNAL_DBFS, SILENCE_DBFS, same_pitch
from .ui import App, name, role
from .world import SECOND_SINK_DESCRIPTION, SINK_DESCRIPTION, WorldError

HOST_MODE = "--host-mode"
FIELD_ROLES = ("text", "entry", "password text")
BUTTON_ROLES = ("push button",)
# The setup's steps wait on the service and the sound server: generous under load.
STEP_S = 45
# A Play that does not take within this long is pressed again (a player ignores a Play that comes
# before its first selection has settled).
REPRESS_S = 8
# How long the 2-second listen test may measure on its output.
LISTEN_TEST_S = (1.5, 2.75)
# How far a heard pitch may stray from a channel's tone and still be that tone.
PITCH_TOLERANCE_PCT = 2.0
# From Play to the first second of a tone: the schedule, the first download over loopback and
# the decoder's start, on a machine busy with other tests.
FIRST_TONE_S = 90
# Loud one-second stretches each sink must show (all of its own player) once the players play.
APART_STRETCHES = 4
APART_S = 60


def _states(node):
    try:
        return node.getState()
    except Exception:
        return None


def enabled(node):
    states = _states(node)
    return bool(states and (states.contains(pyatspi.STATE_ENABLED) or states.contains(pyatspi.STATE_SENSITIVE)))


def checked(node):
    states = _states(node)
    return bool(states and states.contains(pyatspi.STATE_CHECKED))


def press_when_enabled(app, label, roles=BUTTON_ROLES, timeout=STEP_S):
    """Presses the widget named `label` once it is enabled (a setup control is disabled while busy)."""
    deadline = time.monotonic() + timeout
    while True:
        found = [n for n in app.find_all(name_is=label, roles=roles) if enabled(n)]
        if found:
            app.press(found[0])
            return found[0]
        if time.monotonic() > deadline:
            raise WorldError(f"no enabled {roles} named {label!r} within {timeout} s; showing: {app.describe()[:3000]}")
        time.sleep(0.3)


def type_field(app, label, value, timeout=STEP_S):
    field = app.wait_for(name_is=label, roles=FIELD_ROLES, timeout=timeout)
    app.type_into(field, value)
    return field


def open_welcome(s, timeout=90):
    """From the host's first start to the setup's welcome step: the start page's "Sign in to set up"
    opens the setup when the host shows its start page first."""
    app = s.app
    deadline = time.monotonic() + timeout
    pressed_start = False
    while True:
        if app.find_all(name_is=texts.HOST_SET_UP_MULTIPLE, roles=BUTTON_ROLES):
            return
        if not pressed_start:
            start = [n for n in app.find_all(name_is=texts.HOST_SIGN_IN_TO_SET_UP, roles=BUTTON_ROLES) if enabled(n)]
            if start and not app.find_all(name_is=texts.HOST_PAIR_WITH_CODE, roles=BUTTON_ROLES):
                s.log("the host's start page: opening the setup")
                app.press(start[0])
                pressed_start = True
        if time.monotonic() > deadline:
            raise WorldError(f"no setup welcome within {timeout} s; showing: {app.describe()[:3000]}")
        time.sleep(0.3)


def sign_in(s, account):
    """The sign-in step: the staff account's e-mail and password, then "Continue"."""
    app = s.app
    type_field(app, texts.HOST_EMAIL, account["email"])
    type_field(app, texts.HOST_PASSWORD, account["password"])
    press_when_enabled(app, texts.HOST_CONTINUE)
    s.log(f"signed in as {account['email']}")


def name_player(s, player):
    """The location step of a multi-player setup: the zone is preselected; the player's name, then
    "Choose audio output"."""
    app = s.app
    type_field(app, texts.HOST_PLAYER_NAME, player)
    press_when_enabled(app, texts.HOST_CHOOSE_OUTPUT)
    app.wait_for(name_is=texts.HOST_OUTPUT_TITLE, timeout=STEP_S)


def output_options(app):
    """{label: text} of the output box's entries as the open drop-down lists them."""
    found = {}
    for node in app.nodes():
        if role(node) in ("list item", "menu item") and ". " in name(node):
            label, _, status = name(node).partition(". ")
            found[label] = status
    return found


def choose_output(s, description, timeout=STEP_S):
    """Opens the output drop-down, checks what it lists, and picks the output named `description`
    as a pointer does; returns {label: status} of the entries it listed."""
    app = s.app
    box = app.wait_for(name_is=texts.HOST_OUTPUT_BOX, roles=("combo box",), timeout=timeout)
    deadline = time.monotonic() + timeout
    while True:
        app.click(box)
        entry = None
        listed = {}
        until = time.monotonic() + 10
        while time.monotonic() < until and entry is None:
            listed = output_options(app)
            for node in app.nodes():
                if role(node) in ("list item", "menu item") and name(node).startswith(description + ". "):
                    entry = node
                    break
            if entry is None:
                time.sleep(0.3)
        if entry is not None:
            app.click(entry)
            break
        if time.monotonic() > deadline:
            raise WorldError(f"the output drop-down never listed {description!r}; listed {listed}")
        # The click may have closed a list that was opening: try again.
        time.sleep(0.5)
    app.wait_for(name_has=texts.HOST_SUMMARY_OUTPUT + description, timeout=timeout)
    s.log(f"output {description} chosen; the drop-down listed {listed}")
    return listed


def listen_test(s, chosen, others, timeout=STEP_S):
    """Plays the 2-second test on the chosen output: it is heard on `chosen` (a Recorder) and on
    none of `others`; then ticks "I heard it in the correct area"."""
    app = s.app
    marks = {recorder: recorder.mark() for recorder in [chosen, *others]}
    press_when_enabled(app, texts.HOST_LISTEN_TEST, timeout=timeout)
    waited = chosen.wait_for_sound(marks[chosen], timeout=timeout)
    s.log(f"listen test heard on {chosen.sink} {waited:.1f} s after the press")
    # The box can be ticked once the test has played out.
    deadline = time.monotonic() + timeout
    while True:
        heard = [n for n in app.find_all(name_is=texts.HOST_HEARD, roles=("check box",)) if enabled(n)]
        if heard:
            break
        if time.monotonic() > deadline:
            raise WorldError(f"the heard box stays disabled {timeout} s after the test")
        time.sleep(0.3)
    loud = chosen.loudest_since(marks[chosen])
    assert loud >= SIGNAL_DBFS, f"the listen test peaked at {loud:.1f} dBFS on {chosen.sink}"
    # The test sound lasts 2 s; counted in quarter seconds, a stretch cut by the sound's edges
    # may count on either side.
    sounding = chosen.sounding_seconds_since(marks[chosen])
    assert LISTEN_TEST_S[0] <= sounding <= LISTEN_TEST_S[1], \
        f"the listen test sounded {sounding:.2f} s on {chosen.sink}, not about 2 s"
    for other in others:
        level = other.loudest_since(marks[other])
        assert level < SILENCE_DBFS, f"the listen test on {chosen.sink} was heard on {other.sink} ({level:.1f} dBFS)"
    s.log(f"listen test: {sounding:.2f} s at up to {loud:.1f} dBFS on {chosen.sink}; "
          + ", ".join(f"{o.sink} silent" for o in others))
    app.press(heard[0])
    deadline = time.monotonic() + 10
    while not any(checked(n) for n in app.find_all(name_is=texts.HOST_HEARD, roles=("check box",))):
        if time.monotonic() > deadline:
            raise WorldError("the heard box does not stay ticked")
        time.sleep(0.3)


def finish_setup(s):
    """Review, then "Finish setup"; waits for the completion page."""
    app = s.app
    press_when_enabled(app, texts.HOST_REVIEW_SETUP)
    press_when_enabled(app, texts.HOST_FINISH_SETUP)
    app.wait_for(name_is=texts.HOST_PLAYER_READY, timeout=STEP_S)


def set_up_player(s, player, sink_description, chosen, others):
    """Names `player`, binds it to `sink_description` (both test sinks must be listed), runs the
    listen test heard on `chosen` alone and finishes; returns the output step's listing."""
    name_player(s, player)
    listed = choose_output(s, sink_description)
    missing = {SINK_DESCRIPTION, SECOND_SINK_DESCRIPTION} - set(listed)
    assert not missing, f"the output step does not list {missing}: {listed}"
    listen_test(s, chosen, others)
    finish_setup(s)
    s.log(f"{player} set up on {sink_description}")
    return listed


def set_up_and_hear_alone(s, account, catalog, player, sink_description, chosen, other):
    """From the setup's welcome: signs in, sets `player` up on the test output `sink_description`
    (recorded by `chosen`), opens the player list and presses its Play; the player's channel must
    then be heard on that output and nothing on the other one (recorded by `other`)."""
    from .flows import channel_tones
    press_when_enabled(s.app, texts.HOST_SET_UP_MULTIPLE)
    sign_in(s, account)
    set_up_player(s, player, sink_description, chosen, [other])
    press_when_enabled(s.app, texts.HOST_OPEN_PLAYER_LIST)
    wait_for_rows(s, [player])
    channel = device_channels(s).get(player)
    assert channel, f"the stand-in serves no channel for {player}: {device_channels(s)}"
    mark = other.mark()
    assert play(s, player), f"{player} played before its Play was pressed"
    hz, waited = chosen.wait_for_tone(channel_tones(catalog, channel), timeout=FIRST_TONE_S,
                                      tolerance_pct=PITCH_TOLERANCE_PCT)
    s.log(f"{player}: {hz} Hz on {sink_description} {waited:.1f} s after Play")
    time.sleep(2)  # a further stretch of playing, to be sure the other output stays out of it
    level = other.loudest_since(mark)
    assert level < SILENCE_DBFS, f"{player} was heard on the other output ({level:.1f} dBFS)"
    s.log(f"the other output stayed silent ({level:.1f} dBFS)")


def set_up_two_players(s, account, first, second):
    """Starts the program in host mode and, from the setup's welcome, signs in and sets up two
    players, each `(name, sink description, recorder)` heard alone on its own output in the listen
    test; then opens the player list and waits for both rows."""
    (first_name, first_sink, first_recorder), (second_name, second_sink, second_recorder) = first, second
    s.start_program([HOST_MODE])
    open_welcome(s)
    press_when_enabled(s.app, texts.HOST_SET_UP_MULTIPLE)
    sign_in(s, account)
    set_up_player(s, first_name, first_sink, first_recorder, [second_recorder])
    add_player(s, account)
    set_up_player(s, second_name, second_sink, second_recorder, [first_recorder])
    press_when_enabled(s.app, texts.HOST_OPEN_PLAYER_LIST)
    wait_for_rows(s, [first_name, second_name])


def play_and_hear(s, player, recorder, tones, heard_as, sink_description):
    """Presses `player`'s Play (it must not have played before) and waits for one of its channel's
    `tones` on `recorder`; logs it as `heard_as`'s, on `sink_description`."""
    assert play(s, player), f"{player} played before its Play was pressed"
    hz, waited = recorder.wait_for_tone(tones, timeout=FIRST_TONE_S, tolerance_pct=PITCH_TOLERANCE_PCT)
    s.log(f"{heard_as}: {hz} Hz on {sink_description} {waited:.1f} s after Play")


def add_player(s, account):
    """The completion page's "Add player": waits for the new flow's name field, signing in again
    if the flow asks for it."""
    press_when_enabled(s.app, texts.HOST_ADD_PLAYER)
    deadline = time.monotonic() + STEP_S
    while not s.app.find_all(name_is=texts.HOST_PLAYER_NAME, roles=FIELD_ROLES):
        if s.app.find_all(name_is=texts.HOST_EMAIL, roles=FIELD_ROLES):
            sign_in(s, account)
        if time.monotonic() > deadline:
            raise WorldError(f"the add-player flow shows no name field: {s.app.describe()[:3000]}")
        time.sleep(0.5)


# ---- the player list -------------------------------------------------------------------------


def player_row(app, player):
    """The list's row of `player` (its accessible name: name, zone, status)."""
    for node in app.nodes():
        if name(node).startswith(player + ", ") and role(node) not in ("label", "push button"):
            return node
    return None


def wait_for_rows(s, players, timeout=90):
    app = s.app
    deadline = time.monotonic() + timeout
    while True:
        rows = {player: player_row(app, player) for player in players}
        if all(rows.values()):
            return {player: name(row) for player, row in rows.items()}
        if time.monotonic() > deadline:
            raise WorldError(f"the player list does not show {players} within {timeout} s; "
                             f"showing: {app.describe()[:3000]}")
        time.sleep(0.5)


def row_button(app, player, labels):
    row = player_row(app, player)
    if row is None:
        return None, None
    for node in App(row).find_all(roles=BUTTON_ROLES):
        if name(node) in labels and enabled(node):
            return node, name(node)
    return None, None


def _press_until_playing(s, find, what, timeout):
    """Presses the Play that `find()` returns ((node, label) or (None, None)) until it reads "Pause":
    a press the player was not ready for is pressed again after a while. Returns False when it
    already read "Pause" before any press."""
    app = s.app
    deadline = time.monotonic() + timeout
    pressed_at = None
    while True:
        button, label = find()
        if label == texts.HOST_PAUSE:
            return pressed_at is not None
        if button is not None and label == texts.HOST_PLAY and enabled(button) and (
                pressed_at is None or time.monotonic() - pressed_at > REPRESS_S):
            if pressed_at is not None:
                s.log(f"{what}: still not playing {REPRESS_S} s after Play; pressing again")
            app.press(button)
            pressed_at = time.monotonic()
        if time.monotonic() > deadline:
            raise WorldError(f"{what} does not play within {timeout} s: {label!r}; showing: {app.describe()[:3000]}")
        time.sleep(0.5)


def play(s, player, timeout=STEP_S):
    """Presses the row's "Play" once the player is ready; returns False when it already played."""
    return _press_until_playing(s, lambda: row_button(s.app, player, (texts.HOST_PLAY, texts.HOST_PAUSE)),
                                player, timeout)


def open_page_and_back(s, player, timeout=STEP_S):
    """Opens `player`'s own page from its row ("Open"), waits until the page shows it (its context
    bar's way back and its play control), and goes back to the player list."""
    app = s.app
    button, _ = row_button(app, player, (texts.HOST_OPEN,))
    if button is None:
        raise WorldError(f"{player}'s row has no {texts.HOST_OPEN!r}; showing: {app.describe()[:3000]}")
    app.press(button)
    back = app.wait_for(name_is=texts.HOST_BACK_TO_LIST, roles=BUTTON_ROLES, timeout=timeout)
    app.wait_for(name_is=texts.HOST_PAUSE, roles=("push button", "check box", "toggle button"), timeout=timeout)
    s.log(f"{player}'s own page shows; going back to the list")
    app.press(back)
    wait_for_rows(s, [player], timeout=timeout)


def exit_and_stop(s, count, players=(), timeout=STEP_S):
    """"Exit app", answered with "Exit and stop <count>" on the question it asks, which names each
    of `players` (the ones playing)."""
    app = s.app
    press_when_enabled(app, texts.HOST_EXIT_APP)
    question = texts.HOST_EXIT_QUESTION.format(count=count)
    app.wait_for(name_is=question, timeout=timeout)
    for player in players:
        app.wait_for_text(f"• {player} — ", timeout=timeout)
    s.log(f"asked {question!r}, naming {list(players)}")
    press_when_enabled(app, texts.HOST_EXIT_CONFIRM.format(count=count))


def device_channels(s):
    """{player name: channel id} of the players the host set up, as the stand-in serves them."""
    return {d["name"]: d["channel"] for d in s.standin.command("devices")["devices"] if d.get("host")}


def start_playing(s, timeout=90):
    """On a player's own page: presses its "Play" until it plays; returns False when it already
    played (its control read "Pause")."""
    from .flows import decline_telemetry
    app = s.app

    def find():
        if app.find_all(name_is=texts.TELEMETRY_QUESTION):
            decline_telemetry(app)
        # The player's play control is a checkable button (a check box to assistive technology).
        for node in app.find_all(roles=("push button", "check box", "toggle button")):
            if name(node) in (texts.HOST_PLAY, texts.HOST_PAUSE):
                return node, name(node)
        return None, None

    return _press_until_playing(s, find, "the player", timeout)


def own_pitches(recorder, mark, own, others):
    """The loud one-second pitches on `recorder` after `mark`; fails on any that is not one of `own`
    or that is one of `others` (another player's tones)."""
    pitches = recorder.pitches_since(mark)
    strays = [hz for hz in pitches if not any(same_pitch(hz, t, PITCH_TOLERANCE_PCT) for t in own)]
    crossed = [hz for hz in pitches if any(same_pitch(hz, t, PITCH_TOLERANCE_PCT) for t in others)]
    assert not crossed, f"{recorder.sink} carries another player's tones: {crossed} (all: {pitches})"
    assert not strays, f"{recorder.sink} carries tones not of its own channel {own}: {strays}"
    return pitches


def hear_apart(s, players, which=None):
    """The sink of each player of `which` (all of `players` when None) carries its own channel's
    tones and none of the others'. `players` maps a player to (its recorder, its channel's tones)."""
    which = list(players) if which is None else which
    for player in which:
        recorder, own = players[player]
        hz, waited = recorder.wait_for_tone(own, timeout=FIRST_TONE_S, tolerance_pct=PITCH_TOLERANCE_PCT)
        s.log(f"{player}: {hz} Hz on {recorder.sink} {waited:.1f} s after Play")
    marks = {player: players[player][0].mark() for player in which}
    deadline = time.monotonic() + APART_S
    while True:
        heard = {player: players[player][0].pitches_since(marks[player]) for player in which}
        if all(len(pitches) >= APART_STRETCHES for pitches in heard.values()):
            break
        if time.monotonic() > deadline:
            raise AssertionError(f"not {APART_STRETCHES} loud seconds on each sink within {APART_S} s: {heard}")
        time.sleep(0.5)
    for player in which:
        recorder, own = players[player]
        others = [hz for other, (_, tones) in players.items() if other != player for hz in tones]
        pitches = own_pitches(recorder, marks[player], own, others)
        s.log(f"{player} on {recorder.sink}: {[round(hz, 1) for hz in pitches]} Hz, all its own")
