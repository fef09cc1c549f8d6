"""End-to-end harness of the installed player: each scenario runs in its own private world (see
world.py) and drives the program over the accessibility bus.

A scenario is a function taking a Scenario; `run()` builds the world, calls it, ends the program in
order and checks that end (end_program()), keeps the logs of a failed run, and ends the process with 0
(passed), 1 (failed) or 77 (skipped: the test build or the stand-in is not there)."""

import os
import signal
import sys
import time
import traceback

from .world import World, WorldError, wait_until  # noqa: F401

SKIPPED = 77


class Skip(Exception):
    pass


class Scenario:
    def __init__(self, world):
        self.world = world
        self._app = None
        self._recorders = {}  # sink -> Recorder
        self.started = time.monotonic()

    def log(self, message):
        print(f"[{time.monotonic() - self.started:7.2f} s] {message}", flush=True)

    @property
    def standin(self):
        return self.world.standin

    def start_standin(self, arguments=()):
        port = int(os.environ.get("QAVI_E2E_API_PORT", "47443"))
        standin = self.world.start_standin(port, arguments)
        self.log(f"stand-in ready: {standin.ready}")
        return standin

    def start_program(self, arguments=()):
        process = self.world.start_program(arguments)
        from .ui import App
        self._app = App.wait(process.pid, process=process)
        self.log(f"program started (pid {process.pid})")
        return self._app

    @property
    def app(self):
        return self._app

    def recorder(self, sink=None):
        """The recording of `sink`'s monitor (the world's first sink by default), started on first use."""
        from .world import SINK
        sink = sink or SINK
        if sink not in self._recorders:
            from .sound import Recorder
            path = os.path.join(self.world.root, "monitor.raw" if sink == SINK else f"monitor-{sink}.raw")
            self._recorders[sink] = Recorder(self.world.env, sink, path).start()
        return self._recorders[sink]

    def close(self):
        for recorder in self._recorders.values():
            recorder.stop()



# Qt's complaint about a font scaled from a size the theme never set (a pixel-sized font reads
# -1 points), e.g. "QFont::setPointSizeF: Point size <= 0 (-1.300000), must be greater than 0".
QT_FONT_WARNINGS = ("Point size <= 0", "Pixel size <= 0")


def assert_no_qt_font_warnings(world):
    """The program's standard error (kept in its log) holds no Qt font-size warning."""
    found = [line for line in world.service_log("program").splitlines()
             if any(warning in line for warning in QT_FONT_WARNINGS)]
    assert not found, "Qt font warnings on the program's standard error:\n" + "\n".join(found[:5])


# What an instrumented program (scripts/test --sanitize) writes to its standard error when it finds a
# fault; a report ends the run's program or is a fault of its own.
SANITIZER_REPORTS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:")


def assert_no_sanitizer_reports(world):
    """The program's standard error (kept in its log) holds no sanitizer report."""
    text = world.service_log("program")
    found = [line for line in text.splitlines() if any(report in line for report in SANITIZER_REPORTS)]
    assert not found, "sanitizer reports on the program's standard error:\n" + "\n".join(found[:5])


# The program's ordered quit: on SIGTERM it shuts down in order and ends with this status
# (src/app/main.cpp). An instrumented program checks its memory for leaks as it ends, which takes a
# while on a loaded machine.
ORDERED_QUIT_STATUS = 0
ORDERED_QUIT_S = 60


class ProgramEndError(AssertionError):
    """How the program ended is a fault; `problem` says which, the message adds its standard error's tail."""

    def __init__(self, problem, log, text):
        tail = "\n".join(text.splitlines()[-60:])
        super().__init__(f"at the program's end: {problem}; its standard error ({log}.log) ends:\n{tail}")
        self.problem = problem


def describe_status(status):
    """How a process ended: "status N", or "signal NAME" for one a signal ended."""
    if status is not None and status < 0:
        try:
            return f"signal {signal.Signals(-status).name}"
        except ValueError:
            return f"signal {-status}"
    return f"status {status}"


def end_program(world, timeout=ORDERED_QUIT_S):
    """Ends the program a scenario leaves and checks that end before its log goes: one still running
    gets the ordered quit and must end with its status; one that ended by itself must have ended so
    too (how an end that the scenario caused through stop_program() went, the scenario judged). Its
    standard error, complete only now, must hold no sanitizer report: a leak, or a fault while
    shutting down, is written at the exit. Raises ProgramEndError."""
    process = world.program
    if process is None:
        return
    log = world.log_name_of(process)
    problem = None
    if process.poll() is None:
        try:
            status = world.stop_program(signal.SIGTERM, timeout)
        except WorldError as error:
            problem = str(error)
        else:
            if status != ORDERED_QUIT_STATUS:
                problem = (f"the ordered quit (SIGTERM) ended with {describe_status(status)}, "
                           f"not status {ORDERED_QUIT_STATUS}")
    elif not world.stopped_by_signal(process) and process.returncode != ORDERED_QUIT_STATUS:
        problem = f"the program ended by itself with {describe_status(process.returncode)}"
    text = world.service_log(log)
    if problem is None:
        found = [line for line in text.splitlines() if any(report in line for report in SANITIZER_REPORTS)]
        if found:
            problem = "sanitizer reports on its standard error: " + "; ".join(found[:3])
    if problem:
        raise ProgramEndError(problem, log, text)


def _setting(name):
    value = os.environ.get(name, "")
    return value if value else None


def run(scenario, needs_standin=True, timezone="UTC", second_sink=False):
    program = _setting("QAVI_E2E_PROGRAM")
    standin = _setting("QAVI_E2E_STANDIN")
    artifacts = _setting("QAVI_E2E_ARTIFACTS")
    name = scenario.__name__
    if not program or not os.access(program, os.X_OK):
        print(f"SKIP {name}: no installed test build of the program (QAVI_E2E_PROGRAM={program})")
        sys.exit(SKIPPED)
    if needs_standin and (not standin or not os.access(standin, os.X_OK)):
        print(f"SKIP {name}: the stand-in service is not built (QAVI_E2E_STANDIN={standin})")
        sys.exit(SKIPPED)
    world = World(program, standin, timezone=timezone, artifacts=artifacts, name=name, second_sink=second_sink)
    context = Scenario(world)
    status = 0
    scenario_done = False
    try:
        world.start_services()
        scenario(context)
        scenario_done = True
        end_program(world)
        assert_no_qt_font_warnings(world)
        assert_no_sanitizer_reports(world)
        context.log(f"PASS {name}")
    except Skip as reason:
        context.log(f"SKIP {name}: {reason}")
        status = SKIPPED
    except Exception as failure:
        traceback.print_exc()
        status = 1
        kept = world.keep_artifacts("failed")  # first: the stacks of a program that hangs
        if not scenario_done:
            # The scenario's own failure stays the one reported; the program's end is told beside it.
            try:
                end_program(world)
            except ProgramEndError as error:
                context.log(f"besides, at the program's end: {error.problem}")
            if kept:
                world.copy_logs(kept)
        if kept:
            context.log(f"FAIL {name}: logs kept in {kept}")
        else:
            context.log(f"FAIL {name}")
            # A failed end already showed the program's standard error.
            logs = ("standin",) if isinstance(failure, ProgramEndError) else ("program", "standin")
            for log in logs:
                text = world.service_log(log)
                if text:
                    print(f"---- {log} (last 60 lines) ----\n" + "\n".join(text.splitlines()[-60:]))
    finally:
        context.close()
        world.close()
    sys.exit(status)
