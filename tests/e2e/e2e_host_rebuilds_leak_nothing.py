#!/usr/bin/env python3
"""The playback host over a venue's weeks of output trouble: two players set up by a staff sign-in,
each on its own null sink, both playing. Then rounds of both players' streams ended by the sound
server (their sinks stay), and rounds of the terrace's sink unplugged for 2 s and plugged back in;
after each round each sink carries its own player's music again with nothing pressed. Every round
rebuilds the routes of the players it touched. The program's threads and open files, read from
/proc after each round, end within a few of what they were after the first round (which also makes
what the host builds once, at its first rebuild: its watch of the sound server's outputs), and at
the end both players are heard apart on their own sinks. Resident memory is logged.

The rounds are few by default, so that the scenario runs in a couple of minutes;
QAVI_E2E_ENDED_STREAM_ROUNDS and QAVI_E2E_UNPLUG_ROUNDS raise them (20 and 10 make the long run)."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qavi_e2e  # noqa: E402
from qavi_e2e import flows, host  # noqa: E402
from qavi_e2e.outputs import end_streams  # noqa: E402
from qavi_e2e.world import SECOND_SINK, SECOND_SINK_DESCRIPTION, SINK, SINK_DESCRIPTION, process_usage  # noqa: E402

# At least one: the first round's reading is what the others are measured against.
ENDED_ROUNDS = max(1, int(os.environ.get("QAVI_E2E_ENDED_STREAM_ROUNDS", "4")))
UNPLUG_ROUNDS = int(os.environ.get("QAVI_E2E_UNPLUG_ROUNDS", "2"))
BAR = "Bar"
TERRACE = "Terrace"
# From the streams ended to the music back: the host's wait before a rebuild, which doubles for a
# player that faults again soon after its last rebuild (up to 15 s), the rebuild and the tone's hold.
STREAM_RETURN_S = 30
# From the sink's return to its player's music on it.
RETURN_S = 15
UNPLUGGED_S = 2
# Descriptors and threads come and go with connections and the sound server's clients; each
# rebuilt route used to keep 2 threads and 4 descriptors for good.
FD_MARGIN = 8
THREAD_MARGIN = 4


def back_on(s, recorder, tones, player, what, timeout):
    hz, waited = recorder.wait_for_tone(tones, timeout=timeout, tolerance_pct=host.PITCH_TOLERANCE_PCT)
    s.log(f"{what}: {player} plays {hz} Hz on {recorder.sink} again {waited:.1f} s later, nothing pressed")


def host_rebuilds_leak_nothing(s):
    s.start_standin()
    catalog = s.standin.catalog()
    account = catalog["account"]
    front = s.recorder(SINK)
    terrace = s.recorder(SECOND_SINK)

    host.set_up_two_players(s, account, (BAR, SINK_DESCRIPTION, front), (TERRACE, SECOND_SINK_DESCRIPTION, terrace))
    channels = host.device_channels(s)
    tones = {BAR: flows.channel_tones(catalog, channels[BAR]), TERRACE: flows.channel_tones(catalog, channels[TERRACE])}
    for player in (BAR, TERRACE):
        host.play(s, player)
    players = {BAR: (front, tones[BAR]), TERRACE: (terrace, tones[TERRACE])}
    host.hear_apart(s, players)

    pid = s.world.program.pid
    s.log(f"both playing: {process_usage(pid)}")
    readings = []
    start = None

    for number in range(1, ENDED_ROUNDS + 1):
        for sink in (SINK, SECOND_SINK):
            end_streams(s, sink)
        s.log(f"ended-stream round {number}: the sound server ended both players' streams")
        back_on(s, front, tones[BAR], BAR, f"ended-stream round {number}", STREAM_RETURN_S)
        back_on(s, terrace, tones[TERRACE], TERRACE, f"ended-stream round {number}", STREAM_RETURN_S)
        readings.append(process_usage(pid))
        s.log(f"after ended-stream round {number}: {readings[-1]}")
        if start is None:
            start = readings[-1]

    for number in range(1, UNPLUG_ROUNDS + 1):
        host.unload_sink(s, SECOND_SINK)
        terrace.stop()
        time.sleep(UNPLUGGED_S)
        terrace = host.reload_sink(s, SECOND_SINK, SECOND_SINK_DESCRIPTION)
        back_on(s, terrace, tones[TERRACE], TERRACE, f"unplug round {number}", RETURN_S)
        players[TERRACE] = (terrace, tones[TERRACE])
        readings.append(process_usage(pid))
        s.log(f"after unplug round {number}: {readings[-1]}")

    # Both heard apart at the end, each on its own sink.
    host.hear_apart(s, players)
    final = process_usage(pid)
    s.log(f"start {start}, end {final}; rounds: {[(r['threads'], r['fds'], r['rss_kb']) for r in readings]}")
    assert final["threads"] <= start["threads"] + THREAD_MARGIN, \
        f"threads {start['threads']} -> {final['threads']} after {ENDED_ROUNDS} + {UNPLUG_ROUNDS} rounds"
    assert final["fds"] <= start["fds"] + FD_MARGIN, \
        f"open files {start['fds']} -> {final['fds']} after {ENDED_ROUNDS} + {UNPLUG_ROUNDS} rounds"


if __name__ == "__main__":
    qavi_e2e.run(host_rebuilds_leak_nothing, second_sink=True)
