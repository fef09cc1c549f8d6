#!/usr/bin/env python3
"""The playback host over a venue's weeks of output trouble: two players set up by a staff sign-in,
each on its own null sink, both playing. Then rounds of both players' streams ended by the sound
server (their sinks stay), rounds of the terrace's sink unplugged for 2 s and plugged back in, rounds
of the sound server dropping every client of the program, and rounds of the service away for a
while and back; after each round each sink carries its own player's music again with nothing
pressed. Every round but the service's rebuilds the routes of the players it touched. The program's threads and open files, read from
/proc after each round, end within a few of what they were after the first round (which also makes
what the host builds once, at its first rebuild: its watch of the sound server's outputs), and at
the end both players are heard apart on their own sinks. Resident memory is logged.

The rounds are few by default, so that the scenario runs in a couple of minutes;
QAVI_E2E_ENDED_STREAM_ROUNDS and QAVI_E2E_UNPLUG_ROUNDS raise them (20 and 10 make the long run)."""

import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qavi_e2e  # noqa: E402
from qavi_e2e import flows, host  # noqa: E402
from qavi_e2e.outputs import end_streams, music_back_after_gap  # noqa: E402
from qavi_e2e.world import (PIPEWIRE, SECOND_SINK, SECOND_SINK_DESCRIPTION, SINK, SINK_DESCRIPTION,  # noqa: E402
                            process_usage, resident_memory_tells_leaks)

# At least one: the first round's reading is what the others are measured against.
ENDED_ROUNDS = max(1, int(os.environ.get("QAVI_E2E_ENDED_STREAM_ROUNDS", "4")))
UNPLUG_ROUNDS = int(os.environ.get("QAVI_E2E_UNPLUG_ROUNDS", "2"))
CLIENT_DROP_ROUNDS = int(os.environ.get("QAVI_E2E_CLIENT_DROP_ROUNDS", "3"))
OUTAGE_ROUNDS = int(os.environ.get("QAVI_E2E_OUTAGE_ROUNDS", "2"))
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
# How long the service stays away in an outage round, and how long its return may take to be
# noticed: both players' gateway streams open again (the reconnect's back-off under load).
OUTAGE_S = 6
RECONNECT_S = 60
# Resident memory a round of one kind may add, by the median of the rounds' differences after
# the first half of them; judged only from this many rounds on, fewer being too few to tell a
# round's share from the steps the music makes on its own (a new track's buffers, a cache's fill).
# Each dropped client once kept about 100 KB: the pixmaps of icons drawn afresh for the rebuilt rows.
RSS_PER_ROUND_KB = 60
RSS_JUDGED_FROM_ROUNDS = 16


def program_clients(s, pid):
    """The sound server's client indices of process `pid`."""
    listed = subprocess.run(["pactl", "list", "clients"], env=s.world.env, check=True, capture_output=True,
                            text=True).stdout
    return [block.split("\n", 1)[0].strip() for block in listed.split("Client #")[1:]
            if f'application.process.id = "{pid}"' in block]


def drop_clients(s, pid):
    """The sound server drops every client of the program (its streams, its watch of the outputs),
    as a server that ends a client's connection does; returns how many it dropped."""
    clients = program_clients(s, pid)
    if not clients:
        raise AssertionError("the program has no client of the sound server to drop")
    if s.world.sound_server == PIPEWIRE:
        raise AssertionError("clients are dropped with PulseAudio's command line; run no client-drop rounds on PipeWire")
    for client in clients:
        subprocess.run(["pacmd", "kill-client", client], env=s.world.env, check=True, capture_output=True)
    return len(clients)


def gateway_streams_opened(s):
    return sum(1 for r in s.standin.records("requests")
               if r.get("service") == "api" and r.get("path", "").endswith("DeviceGatewayService/Subscribe"))


def rss_per_round(readings):
    """The median of what each round added to resident memory (KiB) after the first half."""
    later = [r["rss_kb"] for r in readings[len(readings) // 2:]]
    return statistics.median(b - a for a, b in zip(later, later[1:]))


def judge_rss(kind, readings):
    if len(readings) < RSS_JUDGED_FROM_ROUNDS:
        return
    added = rss_per_round(readings)
    assert added <= RSS_PER_ROUND_KB, \
        f"each {kind} round keeps {added} KiB of resident memory after the first {len(readings) // 2}: " \
        f"{[r['rss_kb'] for r in readings]}"


def back_on(s, recorder, tones, player, what, timeout, mark=None):
    """`player` heard on `recorder`'s sink again; with `mark`, after the gap its ended stream left
    there since the mark (not the old stream's last second)."""
    if mark is None:
        hz, waited = recorder.wait_for_tone(tones, timeout=timeout, tolerance_pct=host.PITCH_TOLERANCE_PCT)
    else:
        hz, waited = music_back_after_gap(recorder, mark, tones, timeout, tolerance_pct=host.PITCH_TOLERANCE_PCT)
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

    def marks():
        return {player: recorder.mark() for player, (recorder, _) in players.items()}

    def both_back_on(what, timeout, since=None):
        for player, (recorder, player_tones) in players.items():
            back_on(s, recorder, player_tones, player, what, timeout, mark=since[player] if since else None)

    pid = s.world.program.pid
    s.log(f"both playing: {process_usage(pid)}")
    readings = []
    start = None

    for number in range(1, ENDED_ROUNDS + 1):
        before = marks()
        for sink in (SINK, SECOND_SINK):
            end_streams(s, sink)
        s.log(f"ended-stream round {number}: the sound server ended both players' streams")
        both_back_on(f"ended-stream round {number}", STREAM_RETURN_S, since=before)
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

    dropped = []
    for number in range(1, CLIENT_DROP_ROUNDS + 1):
        before = marks()
        count = drop_clients(s, pid)
        s.log(f"client-drop round {number}: the sound server dropped the program's {count} clients")
        both_back_on(f"client-drop round {number}", STREAM_RETURN_S, since=before)
        dropped.append(process_usage(pid))
        s.log(f"after client-drop round {number}: {dropped[-1]}")
    readings += dropped

    outages = []
    for number in range(1, OUTAGE_ROUNDS + 1):
        opened = gateway_streams_opened(s)
        s.standin.command("api", up=False)
        time.sleep(OUTAGE_S)
        s.standin.command("api", up=True)
        deadline = time.monotonic() + RECONNECT_S
        while gateway_streams_opened(s) < opened + 2:
            assert time.monotonic() < deadline, \
                f"outage round {number}: the players' gateway streams not open again {RECONNECT_S} s after the service's return"
            time.sleep(0.5)
        s.log(f"outage round {number}: the service away {OUTAGE_S} s; both players' streams open again")
        both_back_on(f"outage round {number}", RETURN_S)
        outages.append(process_usage(pid))
        s.log(f"after outage round {number}: {outages[-1]}")
    readings += outages

    # Both heard apart at the end, each on its own sink.
    host.hear_apart(s, players)
    final = process_usage(pid)
    s.log(f"start {start}, end {final}; rounds: {[(r['threads'], r['fds'], r['rss_kb']) for r in readings]}")
    assert final["threads"] <= start["threads"] + THREAD_MARGIN, \
        f"threads {start['threads']} -> {final['threads']} after {len(readings)} rounds"
    assert final["fds"] <= start["fds"] + FD_MARGIN, \
        f"open files {start['fds']} -> {final['fds']} after {len(readings)} rounds"
    if resident_memory_tells_leaks(pid):
        judge_rss("client-drop", dropped)
        judge_rss("outage", outages)
    else:
        s.log("resident memory not judged: an instrumented program's grows with the sanitizer's quarantine")

if __name__ == "__main__":
    qavi_e2e.run(host_rebuilds_leak_nothing, second_sink=True)
