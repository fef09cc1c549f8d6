#!/usr/bin/env python3
"""The single player's sound server stalls without going away, and staff press on the media controls
meanwhile: paired and playing, the server is frozen (SIGSTOP) for 40 s with Pause pressed 2 s into
the freeze (after SIGCONT the player stays paused and silent; Play brings the music back), then
frozen 40 s with Next pressed 2 s in (after SIGCONT the next track plays, and plays on), then frozen with the
ordered quit (SIGTERM) sent 3 s in: the program ends within a few seconds with status 0, the server
still frozen. The media controls, and the presses themselves, answer within about a second
throughout. Then, twice, the program started again and playing: its stream ended by the server,
the server frozen at once (the stream the player opens in its place is never answered) and SIGTERM
sent 0.1 s and 1 s later: the program ends within 1 s with status 0."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qavi_e2e  # noqa: E402
from qavi_e2e import flows, stall  # noqa: E402

# The music heard this long before the first freeze.
PLAYING_S = 3


def sound_server_frozen_quit(s):
    playing, tones = flows.pair_and_hear_channel(s, tolerance_pct=stall.PITCH_TOLERANCE_PCT)
    assert len(tones) > 1, f"the playing channel has one tone only: {tones}"
    time.sleep(PLAYING_S)

    run = stall.FrozenServerRun(s, playing.recorder, tones)
    try:
        run.pause_during_freeze("Pause 2 s into the freeze")
        heard = run.play("Play after the paused freeze")
        run.next_during_freeze("Next 2 s into the freeze", heard)
        run.quit_during_freeze("SIGTERM 3 s into the freeze")
        for after in (0.1, 1.0):
            run.start_again(f"started again for the quit {after:g} s into an opening")
            run.quit_as_stream_opens(f"SIGTERM {after:g} s after the stream ended and the server froze", after)
        run.finish()
    finally:
        run.close()


if __name__ == "__main__":
    qavi_e2e.run(sound_server_frozen_quit)
