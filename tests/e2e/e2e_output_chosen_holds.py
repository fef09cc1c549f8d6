#!/usr/bin/env python3
"""The single player with crossfade on, moved to a second output as a desktop's sound settings move a
program (`pactl move-sink-input` of the stream that plays): the next three tracks, each faded in on
the other deck, are all heard on the chosen output and nothing on the default one. Then the chosen
output is unplugged and plugged back in: the music goes where the sound server puts it (the default
output while the chosen one is away, the chosen one again once it is back), and the track after
that is heard on the chosen output still.

PipeWire's session manager does not give a stream moved by hand back to its output when that
output returns: the music stays on the default output. There the player follows the server as well
and does not move the music back itself: the track after the return plays on the default output,
and nothing on the returned one."""

import configparser
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qavi_e2e  # noqa: E402
from qavi_e2e import flows, outputs  # noqa: E402
from qavi_e2e.sound import SIGNAL_DBFS, same_pitch  # noqa: E402
from qavi_e2e.world import PIPEWIRE, SECOND_SINK, SECOND_SINK_DESCRIPTION, SINK, WorldError  # noqa: E402

PITCH_TOLERANCE_PCT = 2.0
# How many track changes are heard on the chosen output.
TRACKS = 3
# From one track's start to the next one's, with crossfade (the stand-in's tracks last 30 s).
NEXT_TRACK_S = 40
# From the move (or an output plugged in or out) to the music on the output it went to.
MOVED_S = 5
# After the move, the default output may still play what the server had queued for it.
SETTLE_S = 1.0


def enable_crossfade(world):
    """Crossfade on from the first start, as a venue that switched it on in the settings."""
    os.makedirs(world.data_folder(), exist_ok=True)
    path = os.path.join(world.data_folder(), "preferences.ini")
    parser = configparser.ConfigParser(interpolation=None)
    parser.optionxform = str
    parser["General"] = {"qavi.crossfadeEnabled": "true"}
    with open(path, "w", encoding="utf-8") as handle:
        parser.write(handle)


def sink_inputs(s):
    """The sound server's playback streams: [{index, sink (index), corked, application}]."""
    listed = subprocess.run(["pactl", "list", "sink-inputs"], env=s.world.env, check=True, capture_output=True,
                            text=True).stdout
    found = []
    for block in listed.split("Sink Input #")[1:]:
        entry = {"index": block.split("\n", 1)[0].strip(), "corked": None, "sink": None, "application": ""}
        for line in block.splitlines():
            line = line.strip()
            if line.startswith("Sink:"):
                entry["sink"] = line.split(":", 1)[1].strip()
            elif line.startswith("Corked:"):
                entry["corked"] = line.split(":", 1)[1].strip() == "yes"
            elif line.startswith("application.name ="):
                entry["application"] = line.split("=", 1)[1].strip().strip('"')
        found.append(entry)
    return found


def sink_index(s, sink):
    for line in subprocess.run(["pactl", "list", "short", "sinks"], env=s.world.env, check=True,
                               capture_output=True, text=True).stdout.splitlines():
        fields = line.split("\t")
        if len(fields) > 1 and fields[1] == sink:
            return fields[0]
    raise WorldError(f"no sink {sink}")


def move_playing_stream(s, sink):
    """Moves the program's stream that plays now (and only that one) to `sink`, as a desktop's
    choice of output for the program does; returns its index."""
    playing = [e for e in sink_inputs(s) if e["application"] == "Qavi BGM" and e["corked"] is False]
    if len(playing) != 1:
        raise AssertionError(f"not one stream of the program plays: {sink_inputs(s)}")
    subprocess.run(["pactl", "move-sink-input", playing[0]["index"], sink], env=s.world.env, check=True)
    return playing[0]["index"]


def next_track_on(s, recorder, tones, current, timeout, number):
    """Waits until a tone other than `current` plays on `recorder`; returns it."""
    others = [h for h in tones if not same_pitch(h, current, PITCH_TOLERANCE_PCT)]
    hz, waited = recorder.wait_for_tone_after(recorder.mark(), others, timeout=timeout,
                                              tolerance_pct=PITCH_TOLERANCE_PCT)
    s.log(f"track {number}: {hz} Hz on {recorder.sink} {waited:.1f} s later")
    return hz


def nothing_on(recorder, mark, what):
    loudest = recorder.loudest_since(mark)
    assert loudest < SIGNAL_DBFS, f"{what}: the default output played ({loudest:.1f} dBFS)"


def return_without_move_back(s, on_default, tones, hz):
    """PipeWire: the chosen output plugged back in, the music stays where the server put it (the
    default output), and the next track too; nothing plays on the returned output."""
    returned = outputs.reload_sink(s, SECOND_SINK, SECOND_SINK_DESCRIPTION)
    time.sleep(MOVED_S)
    on_returned_from = returned.mark()
    hz = next_track_on(s, on_default, tones, hz, NEXT_TRACK_S, TRACKS + 1)
    loudest = returned.loudest_since(on_returned_from)
    assert loudest < SIGNAL_DBFS, f"the returned output played ({loudest:.1f} dBFS) though the server left the music"
    s.log(f"{SECOND_SINK} loaded again: PipeWire leaves the music on {SINK}, the next track plays there, "
          f"nothing on {SECOND_SINK}; the decks' streams: {outputs.program_streams(s)}")


def output_chosen_holds(s):
    enable_crossfade(s.world)
    playing, tones = flows.pair_and_hear_channel(s, tolerance_pct=PITCH_TOLERANCE_PCT)
    assert len(tones) > 2, f"the playing channel has too few tones: {tones}"
    on_default = playing.recorder
    on_chosen = s.recorder(SECOND_SINK)

    moved = move_playing_stream(s, SECOND_SINK)
    hz, waited = on_chosen.wait_for_tone(tones, timeout=MOVED_S, tolerance_pct=PITCH_TOLERANCE_PCT)
    s.log(f"stream {moved} moved to {SECOND_SINK}: {hz} Hz there {waited:.1f} s later")
    time.sleep(SETTLE_S)
    quiet_from = on_default.mark()

    log_before = s.world.app_log()
    for number in range(1, TRACKS + 1):
        hz = next_track_on(s, on_chosen, tones, hz, NEXT_TRACK_S, number)
        nothing_on(on_default, quiet_from, f"up to track {number}")
    faded = s.world.app_log()[len(log_before):].count("standby prepared for")
    assert faded >= TRACKS - 1, f"the tracks were not faded in on the other deck ({faded} prepared)"
    streams = [e for e in sink_inputs(s) if e["application"] == "Qavi BGM"]
    chosen_index = sink_index(s, SECOND_SINK)
    assert all(e["sink"] == chosen_index for e in streams), f"a deck's stream is elsewhere: {streams}"
    s.log(f"{TRACKS} tracks on {SECOND_SINK}, none on {SINK}; the decks' streams: {streams}")

    # The chosen output unplugged: the server carries the music to the default output.
    away_from = on_default.mark()
    outputs.unload_sink(s, SECOND_SINK)
    on_chosen.stop()
    away, waited = on_default.wait_for_tone_after(away_from, tones, timeout=MOVED_S,
                                                  tolerance_pct=PITCH_TOLERANCE_PCT)
    s.log(f"{SECOND_SINK} unloaded: {away} Hz on {SINK} {waited:.1f} s later")
    time.sleep(2)

    if s.world.sound_server == PIPEWIRE:
        return_without_move_back(s, on_default, tones, away)
        return

    # Plugged back in: the server brings the music back, and the next track plays there too.
    returned = outputs.reload_sink(s, SECOND_SINK, SECOND_SINK_DESCRIPTION)
    hz, waited = returned.wait_for_tone(tones, timeout=MOVED_S, tolerance_pct=PITCH_TOLERANCE_PCT)
    s.log(f"{SECOND_SINK} loaded again: {hz} Hz on it {waited:.1f} s later")
    time.sleep(SETTLE_S)
    quiet_from = on_default.mark()
    hz = next_track_on(s, returned, tones, hz, NEXT_TRACK_S, TRACKS + 1)
    nothing_on(on_default, quiet_from, "after the output's return")
    s.log(f"the track after the return on {SECOND_SINK} too, none on {SINK}")


if __name__ == "__main__":
    qavi_e2e.run(output_chosen_holds, second_sink=True)
