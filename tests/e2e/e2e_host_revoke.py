#!/usr/bin/env python3
"""The playback host with two players, each on its own null sink, both playing: the service revokes
one of them. Its sink falls silent within a second, its row reads "Player revoked" and its transport
control is disabled with "This player has been revoked."; the other player's sink goes on carrying
its own channel as before. After a restart (SIGTERM, start again) the revoked player stays revoked
and silent, while the other one plays again on Play."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qavi_e2e  # noqa: E402
from qavi_e2e import flows, host, texts  # noqa: E402
from qavi_e2e.sound import RATE, SILENCE_DBFS, level_dbfs  # noqa: E402
from qavi_e2e.ui import App, name  # noqa: E402
from qavi_e2e.world import SECOND_SINK, SECOND_SINK_DESCRIPTION, SINK, SINK_DESCRIPTION, WorldError  # noqa: E402

# The revoked player's sink is silent this soon after the service refused its credential.
SILENT_WITHIN_S = 1.0
# How long after the revoke the sinks are looked at.
AFTER_REVOKE_S = 8
QUIET_S = 20
BAR = "Bar"
TERRACE = "Terrace"
# The row's status and the disabled transport control's reason (Vietnamese, the default language).
STATUS_REVOKED = "Bộ phát đã bị thu hồi"          # Player revoked
REASON_REVOKED = "Bộ phát này đã bị thu hồi."      # This player has been revoked.


def play_and_hear(s, players, which):
    """Play on each row of `which`, then each of those sinks carries its own player's tones."""
    for player in which:
        assert host.play(s, player), f"{player} played before its Play was pressed"
    host.hear_apart(s, players, which)


def silent_from(recorder, mark, window=0.25):
    """Seconds after `mark` from which every `window` of the recording stays below silence; None when
    the recording after `mark` ends loud."""
    samples = recorder.since(mark)
    count = int(window * RATE)
    levels = [level_dbfs(samples[i:i + count]) for i in range(0, len(samples) - count + 1, count)]
    quiet_from = None
    for index, level in enumerate(levels):
        if level < SILENCE_DBFS:
            if quiet_from is None:
                quiet_from = index
        else:
            quiet_from = None
    return None if quiet_from is None else quiet_from * window


def assert_revoked_row(s, player, timeout=host.STEP_S):
    """The player's row reads revoked, and its transport control is disabled with the reason."""
    app = s.app
    deadline = time.monotonic() + timeout
    while True:
        row = host.player_row(app, player)
        shown = name(row) if row is not None else None
        disabled = []
        if row is not None:
            disabled = [n for n in App(row).find_all(roles=host.BUTTON_ROLES)
                        if name(n) == f"{texts.HOST_PLAY}. {REASON_REVOKED}" and not host.enabled(n)]
        if shown is not None and shown.endswith(STATUS_REVOKED) and disabled:
            s.log(f"{player}'s row: {shown!r}, its control: {name(disabled[0])!r}")
            return
        if time.monotonic() > deadline:
            raise WorldError(f"{player}'s row does not read revoked within {timeout} s: {shown!r}; "
                             f"showing: {app.describe()[:3000]}")
        time.sleep(0.3)


def host_revoke(s):
    s.start_standin()
    catalog = s.standin.catalog()
    account = catalog["account"]
    front = s.recorder(SINK)
    terrace = s.recorder(SECOND_SINK)

    host.set_up_two_players(s, account, (BAR, SINK_DESCRIPTION, front), (TERRACE, SECOND_SINK_DESCRIPTION, terrace))

    devices = {d["name"]: d for d in s.standin.command("devices")["devices"] if d.get("host")}
    assert devices.get(BAR) and devices.get(TERRACE), devices
    players = {BAR: (front, flows.channel_tones(catalog, devices[BAR]["channel"])),
               TERRACE: (terrace, flows.channel_tones(catalog, devices[TERRACE]["channel"]))}
    play_and_hear(s, players, [BAR, TERRACE])

    # The service revokes the bar's player alone.
    marks = {player: recorder.mark() for player, (recorder, _) in players.items()}
    s.standin.command("revoke", device=devices[BAR]["id"])
    s.log(f"the stand-in revoked {BAR} ({devices[BAR]['id']})")
    time.sleep(AFTER_REVOKE_S)
    onset = silent_from(front, marks[BAR])
    assert onset is not None, f"{front.sink} still sounds {AFTER_REVOKE_S} s after the revoke " \
                              f"({front.loudest_since(marks[BAR]):.1f} dBFS)"
    assert onset <= SILENT_WITHIN_S, f"{front.sink} fell silent {onset:.2f} s after the revoke, " \
                                     f"not within {SILENT_WITHIN_S} s"
    s.log(f"{BAR} on {front.sink}: silent {onset:.2f} s after the revoke")
    kept = host.own_pitches(terrace, marks[TERRACE], players[TERRACE][1], players[BAR][1])
    assert len(kept) >= AFTER_REVOKE_S - 2, \
        f"{terrace.sink} did not play on through the revoke: {len(kept)} loud seconds of {AFTER_REVOKE_S}"
    s.log(f"{TERRACE} on {terrace.sink} played on: {[round(hz, 1) for hz in kept]} Hz")
    assert_revoked_row(s, BAR)
    row = host.player_row(s.app, TERRACE)
    assert row is not None and not name(row).endswith(STATUS_REVOKED), f"{TERRACE}'s row: {name(row)!r}"
    assert s.world.program.poll() is None, "the program ended"

    # A restart keeps the bar's player revoked and silent; the terrace plays again.
    status = s.world.stop_program()
    assert status == 0, f"the ordered quit ended with {status}"
    front.wait_for_silence(timeout=QUIET_S)
    terrace.wait_for_silence(timeout=QUIET_S)
    s.log("stopped by SIGTERM; both sinks silent; starting again")
    marks = {player: recorder.mark() for player, (recorder, _) in players.items()}
    s.start_program([host.HOST_MODE])
    rows = host.wait_for_rows(s, [BAR, TERRACE])
    s.log(f"after the restart: {rows}")
    assert_revoked_row(s, BAR)
    play_and_hear(s, players, [TERRACE])
    loudest = front.loudest_since(marks[BAR])
    assert loudest < SILENCE_DBFS, f"{front.sink} sounded at {loudest:.1f} dBFS after the restart"
    s.log(f"{BAR} stays revoked and silent after the restart; {TERRACE} plays")

    host.exit_and_stop(s, 1, players=[TERRACE])
    try:
        s.world.program.wait(host.STEP_S)
    except Exception:
        raise AssertionError(f"the program still runs {host.STEP_S} s after \"Exit and stop 1\"")
    terrace.wait_for_silence(timeout=QUIET_S)


if __name__ == "__main__":
    qavi_e2e.run(host_revoke, second_sink=True)
