"""A started program with its window and accessible tree, for each test."""

import sys
import time
import unittest

import desktop


class ProgramTest(unittest.TestCase):
    env = {}
    closed = ()  # standard descriptors to start the program without

    def setUp(self):
        self.screen = desktop.Screen()
        self.program = desktop.Program(env=self.env, closed=self.closed)
        self.addCleanup(self.program.kill)
        self.addCleanup(self.screen.close)
        # A window maps within a second, also under a sanitizer; on a busy
        # single core it has been seen to take more than ten. A late one is
        # said on standard error, with where the program's threads were.
        self.window = self.screen.window_of(self.program.pid, timeout=30)
        self.window_seen = time.monotonic()
        took = self.window_seen - self.program.started
        if self.window is None or took > 5:
            print("\nthe window came after %.1f s; the program's threads: %s"
                  % (took, desktop.where_threads_are(self.program.pid)), file=sys.stderr)
        self.assertIsNotNone(self.window, "no window appeared")

    def accessible_app(self):
        app = desktop.application(self.program.pid)
        self.assertIsNotNone(app, "the program is not on the accessibility bus")
        return app

    def close_and_wait(self, within=1.0):
        """Closes the window as a window manager does; the exit status."""
        self.screen.close_like_window_manager(self.window)
        status = self.program.wait(within)
        if status is None or status != 0:
            print("\n".join(line for _, line in self.program.lines()[-30:]))
        self.assertIsNotNone(status, "still running %.1f s after the close" % within)
        return status

    def assert_only_log_lines(self):
        """Every line on standard error is one of the program's own."""
        for _, line in self.program.lines():
            self.assertNotIn("WARNING", line)
            parsed = desktop.parse_log_line(line)
            self.assertIsNotNone(parsed, "not a log line: %r in %r" % (line, self.program.lines()))
            message = parsed[1]
            self.assertTrue(message == "sleep" or message.startswith("name= Test "), line)
