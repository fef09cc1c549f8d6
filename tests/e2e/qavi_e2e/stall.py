"""The single player's sound server stalled: frozen (SIGSTOP) for a while with the program playing,
then let go (SIGCONT), while the media controls are asked for their status all the while. Each
freeze is measured: the longest answer of the media controls during it, how long after SIGCONT
the music played again, and whether it then played on. Bounds that are missed are collected and failed together at the end, so a
run tells every freeze's numbers; a program that ends, or music that never returns, fails at once."""

import os
import signal
import time

from . import describe_status, mpris, outputs
from .sound import SIGNAL_DBFS, same_pitch
from .world import SINK, write_stacks

# How long each freeze lasts: past libpulse's 30 s reply timeout and the player's 30 s stall watchdog.
FREEZE_S = 40.0
# The longest the media controls may take to answer, during a freeze or not (timed in this process:
# the program's answer, with no client process's start in it).
ANSWER_S = 1.0
# From SIGCONT to the music playing again (the start of a steady second of a tone).
BACK_S = 5.0
# How long music that is late is still waited for, so that the run tells how late it was.
LATE_S = 45.0
# The hold that tells steady music from what the sound server still held from before the freeze.
HOLD_S = 1.0
# Once back, the music is listened to this long: long enough for whatever the freeze misled in the
# player (a playhead that stood still for the length of the freeze) to act. Meanwhile it may fall
# silent only as briefly as between two tracks.
STAYS_S = 20.0
LONGEST_QUIET_S = 2.0
# From SIGTERM to the program's end.
QUIT_S = 5.0
# From SIGTERM to the program's end while its stream is being opened on the frozen server: the quit
# ends that wait as a press does, never waiting for the output's 5 s bound on the opening.
QUIT_OPENING_S = 1.0
# From the program's start to its music.
STARTS_S = 60.0
# After a freeze with Pause pressed: how long the player is watched staying paused, and how much
# sound the sink may still play after SIGCONT (what the server held from before the freeze; the
# player's streams keep well under half a second).
PAUSED_WATCH_S = 5.0
PAUSED_TAIL_S = 0.5
# A media-control call unanswered this long during a freeze: the program's threads are written down
# then (once a freeze, into the logs a failed run keeps), to show where it waits.
STACKS_AFTER_S = 3.0
PITCH_TOLERANCE_PCT = 2.0


def _sleep_until(instant):
    left = instant - time.monotonic()
    if left > 0:
        time.sleep(left)


class Spell:
    """One freeze and what was measured around it."""

    def __init__(self, label, watch):
        self.label = label
        self.watch = watch
        self.frozen = None
        self.longest = 0.0
        self.asked = 0
        self.unanswered = 0
        self.pending = []   # presses made during the freeze, their answers still to come
        self.presses = []   # (method, answered, seconds)
        self.back = None    # seconds from SIGCONT to the music, when it came
        self.hz = None
        self.quiet = None   # the longest silence in the STAYS_S seconds after the music came back
        self.quit = None    # seconds from SIGTERM to the program's end
        self.notes = []

    def settle(self, cut=None):
        """Waits for the answers of the calls made during the freeze (the last status call, the
        presses) and takes the numbers of those under way between the freeze's start and its end,
        or only of what happened before `cut` when given."""
        self.watch.stop(LATE_S + 30)
        until = self.frozen.thawed if cut is None else cut
        self.longest, self.asked, self.unanswered = self.watch.longest(self.frozen.began, until, cut=cut is not None)
        for press in self.pending:
            answered, took = press.outcome(LATE_S + 30)
            self.presses.append((press.method, answered, took))
        self.pending = []

    def summary(self):
        parts = [f"frozen {self.frozen.frozen_for():.1f} s from {self.frozen.began_utc}",
                 f"longest media-control answer {self.longest:.3f} s ({self.asked} asked"
                 + (f", {self.unanswered} unanswered" if self.unanswered else "") + ")"]
        parts += [f"{method} answered in {took:.3f} s" if answered else f"{method} unanswered after {took:.1f} s"
                  for method, answered, took in self.presses]
        if self.back is not None:
            parts.append(f"music back {self.back:.2f} s after SIGCONT ({self.hz:g} Hz)")
        if self.quiet is not None:
            parts.append(f"longest silence in the {STAYS_S:g} s after {self.quiet:.2f} s")
        if self.quit is not None:
            parts.append(f"ended {self.quit:.2f} s after SIGTERM")
        return f"{self.label}: " + "; ".join(parts + self.notes)


class FrozenServerRun:
    """The freezes of one scenario over one program that plays `tones` (recorded by `recorder`)."""

    def __init__(self, s, recorder, tones):
        self.s = s
        self.recorder = recorder
        self.tones = list(tones)
        self.controls = mpris.MediaControls(s.world)
        self.findings = []
        self.spells = []

    def close(self):
        self.controls.close()

    # ---- checks --------------------------------------------------------------------------------

    def find(self, text):
        self.s.log(f"FINDING {text}")
        self.findings.append(text)

    def assert_running(self, label):
        process = self.s.world.program
        if process.poll() is not None:
            raise AssertionError(f"{label}: the program ended with {describe_status(process.returncode)}; "
                                 f"so far: {self.summaries()}")

    def others(self, hz):
        return [t for t in self.tones if not same_pitch(t, hz, PITCH_TOLERANCE_PCT)]

    # ---- one freeze ----------------------------------------------------------------------------

    def freeze(self, label, steps=(), seconds=FREEZE_S, until=None, stuck=None):
        """Freezes the sound server for `seconds` (or until `until()` says so, asked every 10 ms),
        running each (seconds into the freeze, step) of `steps` at its moment (a step returns at
        once: presses go on threads of their own, and a Press it returns is waited for in
        Spell.settle()), with the media controls asked throughout. Returns the Spell as soon as
        the server goes on. When a status call has waited STACKS_AFTER_S during the freeze, or
        `stuck()` says so, the program's threads are written down then (once a freeze)."""
        watch = mpris.AnswerWatch(self.controls).start()
        spell = Spell(label, watch)
        try:
            with outputs.freeze_sound_server(self.s, self.recorder) as frozen:
                spell.frozen = frozen
                self.s.log(f"{label}: the sound server frozen")
                for at, step in sorted(steps, key=lambda pair: pair[0]):
                    _sleep_until(frozen.began + at)
                    pressed = step()
                    if isinstance(pressed, mpris.Press):
                        spell.pending.append(pressed)
                end = frozen.began + seconds
                stacks_written = False
                while time.monotonic() < end and not (until and until()):
                    if not stacks_written and (watch.waiting_for() >= STACKS_AFTER_S or (stuck and stuck())):
                        stacks_written = True
                        self._write_stacks(label, watch)
                    time.sleep(0.01)
            self.s.log(f"{label}: the sound server goes on after {frozen.frozen_for():.1f} s")
        finally:
            watch.stop(0)
        self.spells.append(spell)
        return spell

    def _write_stacks(self, label, watch):
        """The program's threads while it waits in a freeze, in the logs a failed run keeps."""
        name = f"program-stacks-frozen-{len(self.spells) + 1}.txt"
        waiting = watch.waiting_for()
        began = time.monotonic()
        if write_stacks(self.s.world.program, os.path.join(self.s.world.logs, name)):
            self.s.log(f"{label}: the program waits (a media-control call for {waiting:.1f} s); its threads written "
                       f"to {name} in {time.monotonic() - began:.1f} s")

    def judge_answers(self, spell, unanswered_ok=False):
        spell.settle()
        worst = max([spell.longest] + [took for _, answered, took in spell.presses])
        if worst > ANSWER_S:
            self.find(f"{spell.label}: the media controls took {worst:.3f} s to answer (bound {ANSWER_S:g} s)")
        if spell.unanswered and not unanswered_ok:
            self.find(f"{spell.label}: {spell.unanswered} of {spell.asked} status calls got no answer")
        for method, answered, took in spell.presses:
            if not answered:
                self.find(f"{spell.label}: {method} got no answer ({took:.1f} s)")

    def music_back(self, spell, choices):
        """Waits until one of `choices` plays steadily after the freeze's end and notes how long after
        SIGCONT it began; a program that ended, or music not back within LATE_S, fails at once."""
        self.assert_running(spell.label)
        waiting_from = time.monotonic()
        try:
            hz, waited = self.recorder.wait_for_tone_after(spell.frozen.mark, choices, timeout=LATE_S,
                                                           tolerance_pct=PITCH_TOLERANCE_PCT, hold=HOLD_S)
        except AssertionError as missing:
            self.assert_running(spell.label)
            raise AssertionError(f"{spell.label}: none of {choices} Hz within {LATE_S:g} s of SIGCONT ({missing}); "
                                 f"so far: {self.summaries()}")
        spell.back = waiting_from - spell.frozen.thawed + waited
        spell.hz = hz
        if spell.back > BACK_S:
            self.find(f"{spell.label}: the music came back {spell.back:.2f} s after SIGCONT (bound {BACK_S:g} s)")
        self.music_stays(spell)
        return hz

    def music_stays(self, spell):
        """Listens STAYS_S seconds to the music that came back; the longest silence meanwhile must
        stay under LONGEST_QUIET_S."""
        mark = self.recorder.mark()
        time.sleep(STAYS_S)
        self.assert_running(spell.label)
        spell.quiet = self.recorder.longest_quiet_since(mark)
        if spell.quiet > LONGEST_QUIET_S:
            self.find(f"{spell.label}: the music that came back fell silent for {spell.quiet:.2f} s within "
                      f"{STAYS_S:g} s (bound {LONGEST_QUIET_S:g} s)")

    # ---- the freezes the scenarios ask for ----------------------------------------------------

    def next_then_freeze(self, label, heard, delay=0.030):
        """Presses Next and freezes the server `delay` s after it was asked; the next track (a tone
        other than `heard`) must play after SIGCONT. Returns its tone."""
        answered, took, error = self.controls.press("Next")
        pressed = time.monotonic() - took
        assert answered, f"{label}: Next got no answer before the freeze ({error})"
        _sleep_until(pressed + delay)
        spell = self.freeze(label)
        spell.notes.append(f"frozen {(spell.frozen.began - pressed) * 1000:.0f} ms after Next was asked "
                           f"(answered in {took * 1000:.0f} ms)")
        return self.heard_again(spell, self.others(heard))

    def heard_again(self, spell, tones):
        """After SIGCONT: waits for one of `tones` to play, judges the media controls' answers
        during the freeze and logs the freeze. Returns the tone heard."""
        hz = self.music_back(spell, tones)
        self.judge_answers(spell)
        self.s.log(spell.summary())
        return hz

    def freeze_mid_track(self, label):
        """Freezes the server with nothing pressed; music must play after SIGCONT. Returns its tone."""
        spell = self.freeze(label)
        return self.heard_again(spell, self.tones)

    def freeze_at_natural_change(self, label, heard, timeout):
        """Waits (up to `timeout` s, nothing pressed) until the media controls announce another track
        than the one playing, its end come by itself, and freezes the server at once, as the next
        track's load begins; the new track (a tone other than `heard`) must play after SIGCONT.
        Returns its tone."""
        before, took, error = self.controls.track_id()
        assert before, f"{label}: the media controls name no track ({error})"
        watch = mpris.TrackChangeWatch(self.controls, before)
        try:
            now = watch.wait(timeout)
            assert now, f"{label}: no other track announced within {timeout:g} s ({before})"
            spell = self.freeze(label)
        finally:
            watch.close()
        spell.notes.append(f"frozen {(spell.frozen.began - watch.seen) * 1000:.1f} ms after the change to "
                           f"{now.rsplit('/', 1)[-1]} was announced")
        return self.heard_again(spell, self.others(heard))

    def pause_during_freeze(self, label, at=2.0):
        """Presses Pause `at` s into a freeze; after SIGCONT the player must stay paused and silent."""
        spell = self.freeze(label, steps=[(at, lambda: self.controls.press_on_thread("Pause"))])
        self.assert_running(label)
        time.sleep(PAUSED_WATCH_S)
        self.assert_running(label)
        status, took, error = self.controls.status()
        sounding = self.recorder.sounding_seconds_since(spell.frozen.mark)
        recent = self.recorder.steady_level(2.0)
        spell.notes.append(f"{PAUSED_WATCH_S:g} s after SIGCONT: {status} (answered in {took:.3f} s), "
                           f"{sounding:.2f} s of sound since SIGCONT, the last 2 s at {recent:.1f} dBFS")
        if status != "Paused":
            self.find(f"{label}: the player is {status!r} {PAUSED_WATCH_S:g} s after SIGCONT, not paused ({error})")
        if sounding > PAUSED_TAIL_S or recent >= SIGNAL_DBFS:
            self.find(f"{label}: the sink played {sounding:.2f} s after SIGCONT (the last 2 s at {recent:.1f} dBFS) "
                      f"though Pause was pressed")
        self.judge_answers(spell)
        self.s.log(spell.summary())

    def play(self, label):
        """Presses Play; the music must come back within BACK_S. Returns its tone."""
        mark = self.recorder.mark()
        answered, took, error = self.controls.press("Play")
        assert answered, f"{label}: Play got no answer ({error})"
        if took > ANSWER_S:
            self.find(f"{label}: Play took {took:.3f} s to answer (bound {ANSWER_S:g} s)")
        hz, back = self.recorder.wait_for_tone_after(mark, self.tones, timeout=LATE_S,
                                                     tolerance_pct=PITCH_TOLERANCE_PCT, hold=HOLD_S)
        if back > BACK_S:
            self.find(f"{label}: the music came back {back:.2f} s after Play (bound {BACK_S:g} s)")
        self.s.log(f"{label}: Play answered in {took:.3f} s; {hz:g} Hz back {back:.2f} s later")
        return hz

    def next_during_freeze(self, label, heard, at=2.0):
        """Presses Next `at` s into a freeze; after SIGCONT the next track (a tone other than `heard`)
        must play. Returns its tone."""
        spell = self.freeze(label, steps=[(at, lambda: self.controls.press_on_thread("Next"))])
        return self.heard_again(spell, self.others(heard))

    def quit_during_freeze(self, label, at=3.0):
        """Sends SIGTERM `at` s into a freeze; the program must end within QUIT_S with status 0. The
        server goes on as soon as the program ended, else at the freeze's end."""
        process = self.s.world.program
        moments = {}

        def terminate():
            self.assert_running(label)
            moments["sent"] = time.monotonic()
            self.s.world.signal_program(signal.SIGTERM)

        def ended():
            if process.poll() is not None:
                moments.setdefault("ended", time.monotonic())
                return True
            return False

        def stuck():
            return "sent" in moments and time.monotonic() - moments["sent"] > QUIT_S and not ended()

        spell = self.freeze(label, steps=[(at, terminate)], until=ended, stuck=stuck)
        if not ended():
            self.s.log(f"{label}: the program still runs at SIGCONT; waiting for it")
            deadline = time.monotonic() + LATE_S
            while not ended() and time.monotonic() < deadline:
                time.sleep(0.01)
        if not ended():
            raise AssertionError(f"{label}: the program still runs {time.monotonic() - moments['sent']:.1f} s "
                                 f"after SIGTERM; so far: {self.summaries()}")
        spell.quit = moments["ended"] - moments["sent"]
        spell.notes.append(f"ended with {describe_status(process.returncode)}")
        # Only the calls under way before SIGTERM count: afterwards the program is on its way out.
        spell.settle(cut=moments["sent"])
        if spell.longest > ANSWER_S:
            self.find(f"{label}: before SIGTERM the media controls took {spell.longest:.3f} s to answer "
                      f"(bound {ANSWER_S:g} s)")
        if spell.quit > QUIT_S:
            self.find(f"{label}: the program ended {spell.quit:.2f} s after SIGTERM (bound {QUIT_S:g} s)")
        if process.returncode != 0:
            self.find(f"{label}: the program ended with {describe_status(process.returncode)}, not status 0")
        self.s.log(spell.summary())

    def start_again(self, label):
        """Starts the program again (it ended with the last quit) and waits for its music."""
        mark = self.recorder.mark()
        self.s.start_program()
        hz, waited = self.recorder.wait_for_tone_after(mark, self.tones, timeout=STARTS_S,
                                                       tolerance_pct=PITCH_TOLERANCE_PCT, hold=HOLD_S)
        self.s.log(f"{label}: {hz:g} Hz {waited:.1f} s after the start")

    def quit_as_stream_opens(self, label, after):
        """Ends the program's stream from the sound server's side and freezes the server at once, so
        that the stream the player opens in its place is never answered, and sends SIGTERM `after` s
        later: the program must end within QUIT_OPENING_S with status 0. The server goes on once the
        program ended, or LATE_S after SIGTERM."""
        process = self.s.world.program
        self.assert_running(label)
        ended = outputs.end_streams(self.s, SINK)
        with outputs.freeze_sound_server(self.s) as frozen:
            self.s.log(f"{label}: the sound server ended {ended} stream(s) and was frozen")
            _sleep_until(frozen.began + after)
            self.assert_running(label)
            sent = time.monotonic()
            self.s.world.signal_program(signal.SIGTERM)
            stacks_written = False
            while process.poll() is None and time.monotonic() < sent + LATE_S:
                if not stacks_written and time.monotonic() - sent > QUIT_OPENING_S:
                    stacks_written = True
                    name = f"program-stacks-quit-{after:g}s.txt"
                    if write_stacks(process, os.path.join(self.s.world.logs, name)):
                        self.s.log(f"{label}: the program still runs; its threads written to {name}")
                time.sleep(0.005)
            took = time.monotonic() - sent
        if process.poll() is None:
            raise AssertionError(f"{label}: the program still runs {took:.1f} s after SIGTERM")
        self.s.log(f"{label}: ended {took:.2f} s after SIGTERM with {describe_status(process.returncode)} "
                   f"(SIGTERM {(sent - frozen.began) * 1000:.0f} ms after the freeze)")
        if took > QUIT_OPENING_S:
            self.find(f"{label}: the program ended {took:.2f} s after SIGTERM (bound {QUIT_OPENING_S:g} s)")
        if process.returncode != 0:
            self.find(f"{label}: the program ended with {describe_status(process.returncode)}, not status 0")

    # ---- the end -------------------------------------------------------------------------------

    def summaries(self):
        return " | ".join(spell.summary() for spell in self.spells if spell.frozen)

    def finish(self):
        for spell in self.spells:
            self.s.log(f"SUMMARY {spell.summary()}")
        assert not self.findings, f"{len(self.findings)} finding(s):\n  " + "\n  ".join(self.findings)
