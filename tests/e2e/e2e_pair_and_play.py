#!/usr/bin/env python3
"""First start with an empty HOME: staff sign-in, "Use a pairing code", the code read from the screen
and claimed at the stand-in; the program keeps the paired record and its token in the real keyring
(and nowhere in its files) and plays the schedule's channel to the null sink. The sound server then
ends the player's stream while the output stays: the music comes back with nothing pressed. The
computer's only output is unplugged (its sink unloaded): the player says no audio output device is
found, and the desktop's media controls do not report it playing; plugged back in, the notice goes,
the music comes back with nothing pressed and the media controls report it playing. On PipeWire the
server then offers its placeholder sink ("auto_null", also its default), which is no output: the
track waits there as on PulseAudio, none of the program's streams plays on it."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qavi_e2e  # noqa: E402
from qavi_e2e import flows, keyring, mpris, outputs, texts  # noqa: E402
from qavi_e2e.secrets import assert_not_in_files  # noqa: E402
from qavi_e2e.world import PIPEWIRE, SINK, SINK_DESCRIPTION  # noqa: E402

# What PipeWire offers while it has no output, as its default output too.
PLACEHOLDER_SINK = "auto_null"

# Time from the claim to the first second of the tone: the player's start, the schedule, the first
# download over loopback and the decoder's start.
FIRST_TONE_S = 60
PITCH_TOLERANCE_PCT = 2.0
# From the sound server ending the player's stream, or from the output's return, to the music on
# it again with nothing pressed (plus the tone's one-second hold).
RETURN_S = 12
# The window's notices follow the output within this long.
NOTICE_S = 30


def pair_and_play(s):
    s.start_standin()
    catalog = s.standin.catalog()
    known = flows.tones(catalog)
    assert known, f"the stand-in's catalogue has no tones: {catalog}"
    recorder = s.recorder()
    s.start_program()
    code = flows.pair(s)
    s.log(f"paired with code {code}")

    scheduled = catalog.get("schedule", {}).get("channel")
    expected = flows.channel_tones(catalog, scheduled) if scheduled else list(known)
    s.log(f"the schedule's channel: {scheduled or 'not named by the stand-in; any catalogue tone'}")
    hz, waited = recorder.wait_for_tone(expected, timeout=FIRST_TONE_S, tolerance_pct=PITCH_TOLERANCE_PCT)
    s.log(f"heard {hz} Hz (channel {known[hz][0]}) {waited:.1f} s after the claim")

    token_item = keyring.item_for_key(s.world.env, "qavi_device_token")
    record_item = keyring.item_for_key(s.world.env, "qavi_paired_device")
    assert token_item and token_item["secret"], "no device token in the keyring"
    assert record_item and record_item["secret"], "no paired-device record in the keyring"
    token = token_item["secret"].decode(errors="replace").strip()
    s.log(f"keyring holds the token ({len(token)} characters) and the record")

    # The token the program stores is the one it sends.
    requests = s.standin.records("requests")
    sent = [r for r in requests if token in str(r.get("headers", ""))]
    assert sent, "no request carried the stored token"
    assert_not_in_files(s.world, [token.encode()], what="the device token")

    # The sound server ends the player's stream; the output stays.
    hz, waited = outputs.music_comes_back_after_ended_streams(s, recorder, SINK, expected, RETURN_S,
                                                              tolerance_pct=PITCH_TOLERANCE_PCT)
    s.log(f"the stream ended by the sound server: {hz} Hz back {waited:.1f} s later, nothing pressed")

    # The first start's question about diagnostic logs is answered, as a venue's staff would.
    flows.decline_telemetry(s.app)

    # The only output unplugged: the player says so. Plugged back in: the notice goes and the music
    # comes back, nothing pressed.
    outputs.unload_sink(s, SINK)
    recorder.stop()
    s.app.wait_for(name_is=texts.NO_AUDIO_OUTPUT, timeout=NOTICE_S)
    s.log(f"{SINK} unloaded; the window says {texts.NO_AUDIO_OUTPUT!r}")
    time.sleep(3)
    # The desktop's media controls do not claim that the silent player plays.
    away = mpris.playback_status(s.world)
    assert away != "Playing", "the media controls report Playing while no output is there"
    if s.world.sound_server == PIPEWIRE:
        offered = s.world.sink_names()
        assert offered == [PLACEHOLDER_SINK], f"PipeWire offers {offered}, not only its placeholder sink"
        playing = outputs.program_streams(s, playing=True)
        assert not playing, f"the program plays on into the placeholder sink: {playing}"
        s.log(f"PipeWire offers only {PLACEHOLDER_SINK}; none of the program's streams plays there")
    returned = outputs.reload_sink(s, SINK, SINK_DESCRIPTION)
    hz, waited = returned.wait_for_tone(expected, timeout=RETURN_S, tolerance_pct=PITCH_TOLERANCE_PCT)
    s.log(f"{SINK} loaded again: {hz} Hz on it {waited:.1f} s later, nothing pressed")
    deadline = time.monotonic() + NOTICE_S
    while s.app.find_all(name_is=texts.NO_AUDIO_OUTPUT):
        if time.monotonic() > deadline:
            raise AssertionError(f"the window still says {texts.NO_AUDIO_OUTPUT!r} {NOTICE_S} s after the output "
                                 f"returned: {s.app.describe()[:3000]}")
        time.sleep(0.5)
    s.log("the notice is gone")
    back = mpris.playback_status(s.world)
    assert back == "Playing", f"the media controls report {back!r} while the music plays again"
    s.log(f"the media controls reported {away!r} while the output was away, {back!r} once it played again")


if __name__ == "__main__":
    qavi_e2e.run(pair_and_play)
