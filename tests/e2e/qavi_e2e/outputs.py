"""The sound server's outputs as a venue's computer sees them change: an output unplugged and plugged
back in (its null sink unloaded and loaded again), a player's stream ended by the sound server
while the output stays, and the sound server stalled (frozen) for a while."""

import datetime
import os
import subprocess
import time

from .sound import BYTES_PER_SAMPLE, RATE, SILENCE_DBFS, Recorder, level_dbfs
from .world import PIPEWIRE, WorldError, wait_until


def _pactl(s, *arguments):
    return subprocess.run(["pactl", *arguments], env=s.world.env, check=True, capture_output=True, text=True).stdout


def sink_module(s, sink):
    """The index of the module that loaded the null sink `sink`."""
    listed = _pactl(s, "list", "short", "modules")
    for line in listed.splitlines():
        fields = line.split("\t")
        if len(fields) > 2 and fields[1] == "module-null-sink" and f"sink_name={sink} " in fields[2] + " ":
            return fields[0]
    raise WorldError(f"no module loaded the sink {sink}: {listed}")


def unload_sink(s, sink):
    """Unloads the null sink `sink`, as an output unplugged. PipeWire then offers its placeholder
    sink ("auto_null") when no other is left."""
    _pactl(s, "unload-module", sink_module(s, sink))
    wait_until(lambda: sink not in s.world.sink_names(), 5, interval=0.02, what=f"the sink {sink} gone")


def program_streams(s, playing=None):
    """The program's playback streams of sink_inputs(s); only those that play (or are corked)
    when `playing` says."""
    return [e for e in sink_inputs(s)
            if e["application"] == "Qavi BGM" and (playing is None or e["corked"] is (not playing))]


def load_sink(s, sink, description):
    """Loads the null sink `sink` again under its description, as the output plugged back in."""
    _pactl(s, "load-module", "module-null-sink", f"sink_name={sink}", "norewinds=1",
           f"sink_properties=device.description={description}")
    # PipeWire lists the sink a moment after it answers the load.
    wait_until(lambda: sink in s.world.sink_names(), 5, interval=0.02, what=f"the sink {sink} listed")


def reload_sink(s, sink, description):
    """load_sink(), and returns a new recording of the sink (kept by the session, which stops it at
    the end)."""
    load_sink(s, sink, description)
    returned = Recorder(s.world.env, sink, os.path.join(s.world.root, f"monitor-{sink}-returned.raw")).start()
    s._recorders[sink] = returned
    return returned


def sink_inputs(s):
    """The sound server's playback streams: [{index, sink (index), corked, application, object_id}];
    object_id is PipeWire's id of the stream's node (None on PulseAudio)."""
    found = []
    for block in _pactl(s, "list", "sink-inputs").split("Sink Input #")[1:]:
        entry = {"index": block.split("\n", 1)[0].strip(), "corked": None, "sink": None, "application": "",
                 "object_id": None}
        for line in block.splitlines():
            line = line.strip()
            if line.startswith("Sink:"):
                entry["sink"] = line.split(":", 1)[1].strip()
            elif line.startswith("Corked:"):
                entry["corked"] = line.split(":", 1)[1].strip() == "yes"
            elif line.startswith("application.name ="):
                entry["application"] = line.split("=", 1)[1].strip().strip('"')
            elif line.startswith("object.id ="):
                entry["object_id"] = line.split("=", 1)[1].strip().strip('"')
        found.append(entry)
    return found


def end_stream(s, stream):
    """Ends one of sink_inputs(s) from the sound server's side; its client is told the stream was
    killed, as by a server that drops it."""
    if s.world.sound_server == PIPEWIRE:
        # PipeWire has no command-line module: its stream's node is destroyed (its index in the
        # PulseAudio service is not the node's id).
        if not stream["object_id"]:
            raise WorldError(f"no PipeWire node named for stream {stream}")
        subprocess.run(["pw-cli", "destroy", stream["object_id"]], env=s.world.env, check=True, capture_output=True)
    else:
        # pactl has no such command; pacmd has it (and loads the server's command module for it).
        subprocess.run(["pacmd", "kill-sink-input", stream["index"]], env=s.world.env, check=True,
                       capture_output=True)


def end_streams(s, sink):
    """Ends every stream playing on `sink` from the sound server's side, as a sound server that
    drops a client's stream (the output itself stays); returns how many it ended."""
    sinks = {}
    for line in _pactl(s, "list", "short", "sinks").splitlines():
        fields = line.split("\t")
        if len(fields) > 1:
            sinks[fields[1]] = fields[0]
    if sink not in sinks:
        raise WorldError(f"no sink {sink} to end streams on: {sinks}")
    ended = 0
    for stream in sink_inputs(s):
        if stream["sink"] == sinks[sink]:
            end_stream(s, stream)
            ended += 1
    if not ended:
        raise WorldError(f"nothing plays on {sink}")
    return ended


def music_comes_back_after_ended_streams(s, recorder, sink, tones, timeout, tolerance_pct=2.0):
    """Ends the streams playing on `sink` (recorded by `recorder`) and waits until one of `tones`
    plays there again, with nothing pressed; returns (hz, seconds from the end until the music that
    came back held)."""
    mark = recorder.mark()
    ended = end_streams(s, sink)
    s.log(f"the sound server ended {ended} stream(s) on {sink}")
    return music_back_after_gap(recorder, mark, tones, timeout, tolerance_pct=tolerance_pct)


def music_back_after_gap(recorder, mark, tones, timeout, tolerance_pct=2.0):
    """Waits for the gap that an ended stream left on `recorder`'s sink after `mark`, then for one
    of `tones` in what the sink recorded after that gap; returns (hz, seconds from the call until
    the music held). The last second before the gap still holds the old stream's tone, which must
    not pass for the music that came back."""
    began = time.monotonic()
    gap = silent_point_since(recorder, mark, timeout)
    assert gap is not None, f"{recorder.sink} never fell silent within {timeout} s after its streams were ended"
    hz, _ = recorder.wait_for_tone_after(gap, tones, timeout=max(1.0, timeout - (time.monotonic() - began)),
                                          tolerance_pct=tolerance_pct)
    return hz, time.monotonic() - began


def silent_point_since(recorder, mark, timeout, window_s=0.01):
    """The point of `recorder` that ends the first silent `window_s` stretch after `mark`, waiting
    up to `timeout` seconds for one; None when none came. The single player starts its source again
    within a tenth of a second: short windows see its gap."""
    window = int(window_s * RATE)
    deadline = time.monotonic() + timeout
    while True:
        samples = recorder.since(mark)
        for i in range(0, len(samples) - window + 1, window):
            if level_dbfs(samples[i:i + window]) < SILENCE_DBFS:
                return mark + (i + window) * BYTES_PER_SAMPLE
        if time.monotonic() >= deadline:
            return None
        time.sleep(0.05)


def stop_sound_server(s, sink):
    """Ends the sound server, as one that crashed and stays away, with the recording of `sink`."""
    old = s._recorders.pop(sink, None)
    s.world.stop_sound_server()
    if old:
        old.stop()


def start_sound_server(s, sink):
    """Starts the sound server again with its sinks, and returns a new recording of `sink` (kept by
    the session, which stops it at the end)."""
    s.world.start_sound_server()
    returned = Recorder(s.world.env, sink, os.path.join(s.world.root, f"monitor-{sink}-restarted.raw")).start()
    s._recorders[sink] = returned
    return returned


def restart_sound_server(s, sink):
    """Ends the sound server and starts it again with its sinks, and returns a new recording of
    `sink` (kept by the session, which stops it at the end)."""
    stop_sound_server(s, sink)
    return start_sound_server(s, sink)


def quietest_dbfs_since(recorder, mark, window=0.25):
    """The lowest level (dBFS) of the `window`-second stretches recorded after `mark`."""
    samples = recorder.since(mark)
    count = int(window * RATE)
    return min((level_dbfs(samples[i:i + count]) for i in range(0, len(samples) - count + 1, count)),
               default=float("-inf"))


class FrozenSoundServer:
    """The world's sound server stopped (SIGSTOP) from the `with` statement on, as a daemon that
    stalls without going away, until thaw() or the block's end, whichever comes first: a failure
    inside the block never leaves it stopped. `began` and `thawed` are monotonic instants; `mark`
    is the point of `recorder` (when given) at the thaw, where what the sink played afterwards
    starts (a frozen sink records nothing)."""

    def __init__(self, s, recorder=None):
        self._world = s.world
        self._recorder = recorder
        self.began = None
        self.began_utc = None
        self.thawed = None
        self.mark = None

    def __enter__(self):
        self._world.freeze_sound_server()
        self.began = time.monotonic()
        # As the program's log writes its instants, to line the two up.
        self.began_utc = datetime.datetime.now(datetime.timezone.utc).strftime("%H:%M:%S.%fZ")
        return self

    def thaw(self):
        if self.thawed is not None:
            return
        try:
            if self._recorder is not None:
                self.mark = self._recorder.mark()
        finally:
            self._world.thaw_sound_server()
            self.thawed = time.monotonic()

    def __exit__(self, *failure):
        self.thaw()
        return False

    def frozen_for(self):
        """Seconds since the freeze began (until the thaw once thawed)."""
        return (self.thawed if self.thawed is not None else time.monotonic()) - self.began


def freeze_sound_server(s, recorder=None):
    """A FrozenSoundServer for a `with` statement."""
    return FrozenSoundServer(s, recorder)
