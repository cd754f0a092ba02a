"""The real binary where a launcher, the display or the machine is not kind:
standard descriptors closed at start, the X server going away mid-cycle,
and the whole process stopped for a while."""

import signal
import time
import unittest

import desktop
from base import ProgramTest

LOST = 'velquorin: lost the connection to the X display "%s"'


class StandardErrorClosed(ProgramTest):
    closed = (2,)

    def test_the_program_runs_cycles_and_closes(self):
        app = self.accessible_app()
        self.assertTrue(desktop.wait_until(lambda: desktop.test_group_names(app), 5, 0.02),
                        "no test group appeared")
        self.assertEqual(self.close_and_wait(within=2.0), 0)


class AllStandardDescriptorsClosed(StandardErrorClosed):
    closed = (0, 1, 2)


class LostXDisplay(unittest.TestCase):
    def test_one_line_naming_the_display_and_status_1(self):
        server = desktop.PrivateXServer()
        self.addCleanup(server.stop)
        program = desktop.Program(env={"DISPLAY": server.display}, drop=("WAYLAND_DISPLAY",))
        self.addCleanup(program.kill)
        self.assertTrue(program.wait_for_lines(4), program.lines())
        gone = time.monotonic()
        server.stop()
        status = program.wait(3)
        self.assertEqual(status, 1, "status %r, %.1f s after the server went" % (status, time.monotonic() - gone))
        lines = [line for _, line in program.lines()]
        self.assertEqual(lines[-1], LOST % server.display)
        for line in lines[:-1]:
            self.assertIsNotNone(desktop.parse_log_line(line), "not a whole log line: %r" % line)


class Stall(ProgramTest):
    def test_after_a_stop_each_tick_comes_a_period_after_the_last(self):
        self.assertTrue(self.program.wait_for_lines(4))
        self.program.process.send_signal(signal.SIGSTOP)
        time.sleep(1.0)
        resumed = time.monotonic()
        self.program.process.send_signal(signal.SIGCONT)
        self.assertTrue(desktop.wait_until(
            lambda: len([t for t, line in self.program.lines() if t > resumed and line.endswith(" sleep")]) >= 6,
            5))
        ticks = [t for t, line in self.program.lines() if t > resumed and line.endswith(" sleep")]
        gaps = [b - a for a, b in zip(ticks, ticks[1:])]
        self.assertGreaterEqual(min(gaps), 0.8 * 0.3, "gaps after the stop: %r" % gaps)
        self.assertEqual(self.close_and_wait(), 0)
        self.assert_only_log_lines()


if __name__ == "__main__":
    unittest.main()
