"""The harness's check of the program's end, on stand-in programs: run() ends the program a scenario
leaves with the ordered quit and fails the scenario when it ends with another status or writes a
sanitizer report as it ends, showing the end of its standard error; a scenario's own failure stays
the one reported."""

import contextlib
import io
import os
import signal
import sys
import tempfile
import unittest
from unittest import mock

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qavi_e2e  # noqa: E402
from qavi_e2e import World, wait_until  # noqa: E402

# A program that answers SIGTERM the way it is told: writes `at_exit` to its standard error and ends
# with `status`; with `ends_itself`, it ends so at once without a signal.
PROGRAM = """#!/usr/bin/python3
import os, signal, sys, time

def end(*_):
    sys.stderr.write({at_exit!r})
    sys.stderr.flush()
    os._exit({status})

signal.signal(signal.SIGTERM, end)
sys.stderr.write("stand-in program ready\\n")
sys.stderr.flush()
if {ends_itself}:
    end()
while True:
    time.sleep(1)
"""

LEAK_REPORT = ("=================================================================\n"
               "==4242==ERROR: LeakSanitizer: detected memory leaks\n"
               "Direct leak of 272 byte(s) in 1 object(s) allocated from:\n")


class ProgramEnd(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory(prefix="qavi-harness-close-")

    def tearDown(self):
        self.folder.cleanup()

    def program(self, status=0, at_exit="", ends_itself=False):
        path = os.path.join(self.folder.name, "program")
        with open(path, "w", encoding="utf-8") as handle:
            handle.write(PROGRAM.format(status=status, at_exit=at_exit, ends_itself=ends_itself))
        os.chmod(path, 0o755)
        return path

    def run_scenario(self, program, scenario):
        """Runs `scenario` through run() without the world's services; its exit status and output."""
        output = io.StringIO()
        environment = {"QAVI_E2E_PROGRAM": program, "QAVI_E2E_ARTIFACTS": ""}
        with mock.patch.dict(os.environ, environment), mock.patch.object(World, "start_services"), \
                contextlib.redirect_stdout(output), contextlib.redirect_stderr(output):
            with self.assertRaises(SystemExit) as exited:
                qavi_e2e.run(scenario, needs_standin=False)
        return exited.exception.code, output.getvalue()

    @staticmethod
    def started(s):
        s.world.start_program()
        wait_until(lambda: "stand-in program ready" in s.world.service_log("program"), 10, what="the program")

    def test_an_ordered_quit_passes(self):
        status, output = self.run_scenario(self.program(at_exit="saved; bye\n"), self.started)
        self.assertEqual(status, 0, output)
        self.assertIn("PASS started", output)

    def test_a_wrong_status_at_the_quit_fails_and_shows_the_standard_error(self):
        status, output = self.run_scenario(self.program(status=3, at_exit="last words\n"), self.started)
        self.assertEqual(status, 1, output)
        self.assertIn("the ordered quit (SIGTERM) ended with status 3, not status 0", output)
        self.assertIn("last words", output)
        self.assertIn("FAIL started", output)

    def test_a_sanitizer_report_at_the_exit_fails(self):
        # As the leak check at the exit writes it; failing on the report alone, whatever the status.
        for exit_status in (0, 23):
            with self.subTest(exit_status=exit_status):
                status, output = self.run_scenario(self.program(status=exit_status, at_exit=LEAK_REPORT),
                                                   self.started)
                self.assertEqual(status, 1, output)
                self.assertIn("ERROR: LeakSanitizer: detected memory leaks", output)
                self.assertIn("Direct leak of 272 byte(s)", output)

    def test_a_program_that_ended_by_itself_fails_unless_in_order(self):
        def ended(s):
            self.started(s)
            wait_until(lambda: s.world.program.poll() is not None, 10, what="the program's end")

        status, output = self.run_scenario(self.program(status=134, at_exit="abort\n", ends_itself=True), ended)
        self.assertEqual(status, 1, output)
        self.assertIn("the program ended by itself with status 134", output)
        status, output = self.run_scenario(self.program(status=0, ends_itself=True), ended)
        self.assertEqual(status, 0, output)

    def test_an_end_the_scenario_caused_and_judged_is_not_judged_again(self):
        def killed(s):
            self.started(s)
            assert s.world.stop_program(signal.SIGKILL) == -signal.SIGKILL

        status, output = self.run_scenario(self.program(), killed)
        self.assertEqual(status, 0, output)

    def test_the_scenarios_own_failure_stays_the_one_reported(self):
        def failing(s):
            self.started(s)
            raise AssertionError("the scenario's own failure")

        status, output = self.run_scenario(self.program(status=3, at_exit=LEAK_REPORT), failing)
        self.assertEqual(status, 1, output)
        own = output.index("AssertionError: the scenario's own failure")
        besides = output.index("besides, at the program's end: the ordered quit (SIGTERM) ended with status 3")
        self.assertLess(own, besides)
        self.assertEqual(output.count("Traceback"), 1, output)
        # The program's log, printed after the failure, holds what it wrote as it ended.
        self.assertIn("ERROR: LeakSanitizer", output[besides:])


if __name__ == "__main__":
    unittest.main()
