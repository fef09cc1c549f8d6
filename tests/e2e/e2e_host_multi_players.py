#!/usr/bin/env python3
"""The playback host on a computer with two outputs: the installed program started with --host-mode
sets up two players by a staff sign-in, each on its own null sink. The output step lists both sinks
by description and its 2-second listen test is heard on the chosen sink only; the second player's
step shows the first sink in use. Play on both: each sink carries its own player's channel (the
stand-in gives each player a channel of its own) and none of the other's. After a restart (SIGTERM,
start again) the list shows both, each row naming its bound output, and Play is heard on each one's
sink again. Staff open the terrace's own page and go back to the list; the terrace sink is then
unloaded while both play: its row reads "Output lost" and the bar plays on; loaded again under the
same name, the terrace sink carries its player's music again within seconds with nothing pressed,
and the bar never stops. Unloaded once more, staff press "Look for the bound output again" while it
is away (the retry finds nothing); loaded again, the terrace's music comes back with nothing more
pressed, and the bar plays on. The sound server then ends the terrace's stream while its sink stays:
its music comes back there with nothing pressed, and the bar plays on. "Exit app" asks "Exit and stop 2 players?" and both sinks fall silent."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qavi_e2e  # noqa: E402
from qavi_e2e import flows, host, texts  # noqa: E402
from qavi_e2e.ui import App, name  # noqa: E402
from qavi_e2e.world import SECOND_SINK, SECOND_SINK_DESCRIPTION, SINK, SINK_DESCRIPTION, wait_until  # noqa: E402

QUIET_S = 20
BAR = "Bar"
TERRACE = "Terrace"
# The row texts of an output (Vietnamese; English in the comments).
OUTPUT_LOST = "Mất ngõ ra"                     # Output lost
NO_OUTPUT_BOUND = "Chưa gắn ngõ ra"            # No output bound
CHOOSE_OUTPUT_FIRST = "Chọn ngõ ra trước khi dùng"  # Choose an output before use
RETRY_OUTPUT = "Tìm lại ngõ ra đã gắn"         # Look for the bound output again
# From the sink's return to its player's music on it, with nothing pressed (plus the tone's
# one-second hold).
RETURN_S = 5
# From the sound server ending a player's stream to its music back on the same sink, nothing
# pressed: the rebuild's wait, the rebuild and the tone's one-second hold. The stream is ended a
# moment after the player was rebuilt from two faults in a row (the unplug rounds just before), so
# the wait is the back-off's third step, 8 s, not the first.
STREAM_RETURN_S = 15
# From a player's music heard again to its row offering "Pause".
ROW_FOLLOWS_S = 3


def play_both(s, players):
    """Play on each row (neither plays before: the players have no weekly slot that would start
    them), then each sink carries its own player's music."""
    for player in players:
        assert host.play(s, player), f"{player} played before its Play was pressed"
    host.hear_apart(s, players)


def row_texts(s, player):
    """The texts of the player's row in the list (its cells' labels)."""
    row = host.player_row(s.app, player)
    return [name(node) for node in App(row).nodes()] if row is not None else []


def rows_show_outputs(s, outputs, timeout=host.STEP_S):
    """Each player's row names its bound output ({player: output description}) and none asks for
    one to be chosen."""
    deadline = time.monotonic() + timeout
    while True:
        texts_by_row = {player: row_texts(s, player) for player in outputs}
        shown = all(output in texts_by_row[player] for player, output in outputs.items())
        asking = [player for player, found in texts_by_row.items()
                  if any(NO_OUTPUT_BOUND in text or CHOOSE_OUTPUT_FIRST in text for text in found)]
        if shown and not asking:
            return texts_by_row
        if time.monotonic() > deadline:
            raise AssertionError(f"the rows do not name their outputs {outputs}: {texts_by_row}")
        time.sleep(0.5)


def sink_comes_back(s, players, player, sink, description, retry_while_away=False):
    """Unloads `player`'s sink while every player plays and loads it again: its row reads "Output
    lost" meanwhile, the others play on, and the sink carries its player's music again within
    RETURN_S of its return with nothing (more) pressed. With `retry_while_away`, staff press "Look
    for the bound output again" on the row while the sink is away. Returns the new recorder of the
    sink."""
    others = others_marked(players, player)
    host.unload_sink(s, sink)
    players[player][0].stop()
    deadline = time.monotonic() + host.STEP_S
    while not host.player_row(s.app, player) or OUTPUT_LOST not in name(host.player_row(s.app, player)):
        if time.monotonic() > deadline:
            raise AssertionError(f"{player}'s row does not read {OUTPUT_LOST!r}: {row_texts(s, player)}")
        time.sleep(0.5)
    s.log(f"{sink} unloaded; {player}'s row reads {OUTPUT_LOST!r}")
    if retry_while_away:
        retry, _ = host.row_button(s.app, player, (RETRY_OUTPUT,))
        assert retry is not None, f"{player}'s row offers no {RETRY_OUTPUT!r}: {row_texts(s, player)}"
        s.app.press(retry)
        # The retry finds the output away; give it the time to fail before the output returns.
        time.sleep(2)
        s.log(f"{RETRY_OUTPUT!r} pressed while {sink} is away; the row reads {row_texts(s, player)}")

    returned = host.reload_sink(s, sink, description)
    hz, waited = returned.wait_for_tone(players[player][1], timeout=RETURN_S + 1,
                                        tolerance_pct=host.PITCH_TOLERANCE_PCT)
    s.log(f"{sink} loaded again: {player} plays {hz} Hz on it {waited:.1f} s later, nothing pressed")
    row_follows_the_music(s, player)

    # The others played all along: every second since the unload was loud and their own.
    others_played_on(s, others, f"{sink} was away")
    players[player] = (returned, players[player][1])
    return returned


def stream_comes_back(s, players, player, sink):
    """Ends `player`'s stream from the sound server's side while its sink stays: its music returns
    there within STREAM_RETURN_S with nothing pressed, and the others play on."""
    others = others_marked(players, player)
    recorder, tones = players[player]
    hz, waited = host.music_comes_back_after_ended_streams(s, recorder, sink, tones, STREAM_RETURN_S,
                                                           tolerance_pct=host.PITCH_TOLERANCE_PCT)
    s.log(f"{player}'s stream ended on {sink}: {hz} Hz back {waited:.1f} s later, nothing pressed")
    row_follows_the_music(s, player)
    others_played_on(s, others, f"{player}'s stream was ended")


def others_marked(players, player):
    """The players other than `player`, each with its recorder's mark now, and the time now."""
    return ({other: (recorder, own, recorder.mark()) for other, (recorder, own) in players.items() if other != player},
            time.monotonic())


def others_played_on(s, others, meanwhile):
    """Every second since `others_marked` was loud on each other player's sink, and its own."""
    marked, began = others
    elapsed = time.monotonic() - began
    for other, (recorder, own, mark) in marked.items():
        pitches = host.own_pitches(recorder, mark, own, [])
        assert len(pitches) >= int(elapsed) - 1, \
            f"{other} stopped while {meanwhile}: {len(pitches)} loud seconds of {elapsed:.1f}"
        s.log(f"{other} played on: {len(pitches)} loud seconds of {elapsed:.1f}")


def row_follows_the_music(s, player, within=ROW_FOLLOWS_S):
    """`player`'s row offers "Pause" within `within` seconds of its music being heard: the row
    follows the player's state as the program publishes it, a moment after the sound server
    carries the sound, so it is awaited rather than read once."""
    heard = time.monotonic()
    wait_until(lambda: host.row_button(s.app, player, (texts.HOST_PLAY, texts.HOST_PAUSE))[1] == texts.HOST_PAUSE,
               within, what=f"{player}'s row to offer {texts.HOST_PAUSE!r} once its music was heard")
    s.log(f"{player}'s row reads {texts.HOST_PAUSE!r} {time.monotonic() - heard:.1f} s after its music was heard")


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
    host.set_up_player(s, BAR, SINK_DESCRIPTION, front, [terrace])

    # The completion page's "Add player": a second setup of the same account's zone.
    host.add_player(s, account)
    listed = host.set_up_player(s, TERRACE, SECOND_SINK_DESCRIPTION, terrace, [front])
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
    shown = rows_show_outputs(s, {BAR: SINK_DESCRIPTION, TERRACE: SECOND_SINK_DESCRIPTION})
    s.log(f"after the restart the rows name their outputs: {shown}")
    play_both(s, players)

    # The terrace's sink goes away and comes back while both play, after staff looked at the
    # terrace's own page (which checks the computer's outputs) and went back to the list.
    host.open_page_and_back(s, TERRACE)
    terrace = sink_comes_back(s, players, TERRACE, SECOND_SINK, SECOND_SINK_DESCRIPTION)
    # Away again, and staff look for it before it is back: the retry that finds nothing keeps the
    # wish to play, and the return brings the music back.
    terrace = sink_comes_back(s, players, TERRACE, SECOND_SINK, SECOND_SINK_DESCRIPTION, retry_while_away=True)
    # The sound server drops the terrace's stream while its output stays.
    stream_comes_back(s, players, TERRACE, SECOND_SINK)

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
