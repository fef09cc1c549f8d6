#!/usr/bin/env python3
"""The playback host on a computer with two outputs: the installed program started with --host-mode
sets up two players by a staff sign-in, each on its own null sink. The output step lists both sinks
by description and its 2-second listen test is heard on the chosen sink only; the second player's
step shows the first sink in use. Play on both: each sink carries its own player's channel (the
stand-in gives each player a channel of its own) and none of the other's. After a restart (SIGTERM,
start again) the list shows both and Play is heard on each one's sink again; "Exit app" asks
"Exit and stop 2 players?" and both sinks fall silent."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qavi_e2e  # noqa: E402
from qavi_e2e import flows, host, texts  # noqa: E402
from qavi_e2e.sound import same_pitch  # noqa: E402
from qavi_e2e.world import SECOND_SINK, SECOND_SINK_DESCRIPTION, SINK, SINK_DESCRIPTION, WorldError  # noqa: E402

PITCH_TOLERANCE_PCT = 2.0
# From Play to the first second of a tone: the schedule, the first download over loopback and
# the decoder's start, on a machine busy with other tests.
FIRST_TONE_S = 90
# Loud one-second stretches each sink must show (all of its own player) once both play.
APART_STRETCHES = 4
APART_S = 60
QUIET_S = 20
BAR = "Bar"
TERRACE = "Terrace"


def set_up_player(s, player, sink_description, chosen, others):
    host.name_player(s, player)
    listed = host.choose_output(s, sink_description)
    missing = {SINK_DESCRIPTION, SECOND_SINK_DESCRIPTION} - set(listed)
    assert not missing, f"the output step does not list {missing}: {listed}"
    host.listen_test(s, chosen, others)
    host.finish_setup(s)
    s.log(f"{player} set up on {sink_description}")
    return listed


def hear_apart(s, players):
    """Each player's sink carries its own channel's tones and none of the other's. `players` maps a
    player to (its recorder, its channel's tones)."""
    for player, (recorder, own) in players.items():
        hz, waited = recorder.wait_for_tone(own, timeout=FIRST_TONE_S, tolerance_pct=PITCH_TOLERANCE_PCT)
        s.log(f"{player}: {hz} Hz on {recorder.sink} {waited:.1f} s after Play")
    marks = {player: recorder.mark() for player, (recorder, _) in players.items()}
    deadline = time.monotonic() + APART_S
    while True:
        heard = {player: recorder.pitches_since(marks[player]) for player, (recorder, _) in players.items()}
        if all(len(pitches) >= APART_STRETCHES for pitches in heard.values()):
            break
        if time.monotonic() > deadline:
            raise AssertionError(f"not {APART_STRETCHES} loud seconds on each sink within {APART_S} s: {heard}")
        time.sleep(0.5)
    for player, (recorder, own) in players.items():
        others = [hz for other, (_, tones) in players.items() if other != player for hz in tones]
        pitches = heard[player]
        strays = [hz for hz in pitches if not any(same_pitch(hz, t, PITCH_TOLERANCE_PCT) for t in own)]
        crossed = [hz for hz in pitches if any(same_pitch(hz, t, PITCH_TOLERANCE_PCT) for t in others)]
        assert not crossed, f"{recorder.sink} carries the other player's tones: {crossed} (all: {pitches})"
        assert not strays, f"{recorder.sink} carries tones not of {player}'s channel {own}: {strays}"
        s.log(f"{player} on {recorder.sink}: {[round(hz, 1) for hz in pitches]} Hz, all its own")


def play_both(s, players):
    """Play on each row (neither plays before: the players have no weekly slot that would start
    them), then each sink carries its own player's music."""
    for player in players:
        assert host.play(s, player), f"{player} played before its Play was pressed"
    hear_apart(s, players)


def host_multi_players(s):
    s.start_standin()
    catalog = s.standin.catalog()
    account = catalog["account"]
    front = s.recorder(SINK)
    terrace = s.recorder(SECOND_SINK)

    s.start_program([host.HOST_MODE])
    host.open_welcome(s)
    host.press_when_enabled(s.app, texts.HOST_SET_UP_MULTIPLE)
    host.sign_in(s, account)
    set_up_player(s, BAR, SINK_DESCRIPTION, front, [terrace])

    # The completion page's "Add player": a second setup of the same account's zone.
    host.press_when_enabled(s.app, texts.HOST_ADD_PLAYER)
    deadline = time.monotonic() + host.STEP_S
    while not s.app.find_all(name_is=texts.HOST_PLAYER_NAME, roles=host.FIELD_ROLES):
        if s.app.find_all(name_is=texts.HOST_EMAIL, roles=host.FIELD_ROLES):
            host.sign_in(s, account)
        if time.monotonic() > deadline:
            raise WorldError(f"the add-player flow shows no name field: {s.app.describe()[:3000]}")
        time.sleep(0.5)
    listed = set_up_player(s, TERRACE, SECOND_SINK_DESCRIPTION, terrace, [front])
    in_use = texts.HOST_IN_USE_BY.format(owner=BAR)
    assert listed.get(SINK_DESCRIPTION) == in_use, \
        f"the second setup lists {SINK_DESCRIPTION} as {listed.get(SINK_DESCRIPTION)!r}, not {in_use!r}"

    host.press_when_enabled(s.app, texts.HOST_OPEN_PLAYER_LIST)
    rows = host.wait_for_rows(s, [BAR, TERRACE])
    s.log(f"player list: {rows}")
    channels = host.device_channels(s)
    s.log(f"the stand-in serves {channels}")
    assert channels.get(BAR) and channels.get(TERRACE) and channels[BAR] != channels[TERRACE], channels
    players = {BAR: (front, flows.channel_tones(catalog, channels[BAR])),
               TERRACE: (terrace, flows.channel_tones(catalog, channels[TERRACE]))}
    play_both(s, players)

    # A restart keeps both players, each on its own output.
    status = s.world.stop_program()
    assert status == 0, f"the ordered quit ended with {status}"
    front.wait_for_silence(timeout=QUIET_S)
    terrace.wait_for_silence(timeout=QUIET_S)
    s.log("stopped by SIGTERM; both sinks silent; starting again")
    s.start_program([host.HOST_MODE])
    rows = host.wait_for_rows(s, [BAR, TERRACE])
    s.log(f"after the restart: {rows}")
    play_both(s, players)

    host.exit_and_stop(s, 2, players=[BAR, TERRACE])
    try:
        s.world.program.wait(host.STEP_S)
    except Exception:
        raise AssertionError(f"the program still runs {host.STEP_S} s after \"Exit and stop 2\"")
    assert s.world.program.returncode == 0, f"the exit ended with {s.world.program.returncode}"
    front.wait_for_silence(timeout=QUIET_S)
    terrace.wait_for_silence(timeout=QUIET_S)
    s.log("exited; both sinks silent")


if __name__ == "__main__":
    qavi_e2e.run(host_multi_players, second_sink=True)
