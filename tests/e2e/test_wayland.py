"""The program on a Wayland compositor (headless weston), through GTK's own
Wayland backend: its tree over AT-SPI, the linked values, the cycling group
and the log. Headless weston cannot press a close button, so the test ends
the program with SIGTERM; closing is tested on X."""

import re
import signal
import time
import unittest

import desktop
import wayland  # from scripts/, which desktop puts on the path

# Headless weston offers no input seat, and GTK says so once when the window
# first shows; the program has no part in it.
NO_SEAT = re.compile(r"\(org\.velquorin\.Velquorin:\d+\): Gdk-CRITICAL \*\*: \d\d:\d\d:\d\d\.\d{3}: "
                     r"gdk_seat_get_keyboard: assertion 'GDK_IS_SEAT \(seat\)' failed")


def without_the_seat_complaint(lines):
    """The lines with GTK's one no-seat line (and the blank line GLib puts
    before it) taken out; fails if it comes more than once. GLib writes the
    blank line apart, so a log line from the cycler may come between."""
    kept, seen = [], 0
    for line in lines:
        if NO_SEAT.fullmatch(line):
            seen += 1
            if "" in kept[-2:]:
                del kept[len(kept) - 1 - kept[::-1].index("")]
            continue
        kept.append(line)
    if seen > 1:
        raise AssertionError("GTK's no-seat line came %d times" % seen)
    return kept


def start_on_weston(test, env=None, stderr=None):
    """A headless weston of the test's own, and the program started on it;
    both go when the test ends."""
    try:
        weston = wayland.HeadlessWeston()
    except RuntimeError as e:
        test.fail(str(e))
    test.addCleanup(weston.stop)
    # GDK_BACKEND is left to GTK, which picks Wayland from WAYLAND_DISPLAY.
    program = desktop.Program(env=dict(weston.env, **(env or {})), drop=("DISPLAY", "GDK_BACKEND"), stderr=stderr)
    test.addCleanup(program.kill)
    return weston, program


class OnWayland(unittest.TestCase):
    def setUp(self):
        self.weston, self.program = start_on_weston(self)

    def test_runs_links_cycles_and_logs(self):
        app = desktop.application(self.program.pid)
        self.assertIsNotNone(app, "the program is not on the accessibility bus")
        self.assertEqual([f.name for f in desktop.find_all(app, "frame")], ["Velquorin"])
        tab = desktop.find(app, "page tab", "QOB Splash")
        self.assertIsNotNone(tab)
        numbers = desktop.Numbers(app)
        self.assertIsNotNone(numbers.group)
        self.assertEqual(numbers.values(), (47, 21, 0))

        for control, number, expected in [("spinbox", 60, (60, 60, 60)), ("slider", 30, (47, 30, 30)),
                                          ("slider", 100, (100, 100, 100))]:
            with self.subTest(control=control, value=number):
                desktop.set_value(getattr(numbers, control), number)
                self.assertEqual(numbers.settle(expected), expected)
                # With no seat, no tooltip can show; the value is still told.
                self.assertEqual(numbers.slider.description, str(expected[1]))

        # A test group shows beside "Numbers" in the tree.
        self.assertTrue(desktop.wait_until(lambda: desktop.test_group_names(app), 5, 0.02),
                        "no test group appeared")

        self.assertTrue(self.program.wait_for_lines(8, timeout=10))
        self.program.process.send_signal(signal.SIGTERM)
        self.assertEqual(self.program.wait(5), -signal.SIGTERM)

        lines = without_the_seat_complaint([line for _, line in self.program.lines()])
        messages = []
        for line in lines:
            parsed = desktop.parse_log_line(line)
            self.assertIsNotNone(parsed, "not the program's line: %r in %r" % (line, lines))
            messages.append(parsed[1])
        self.assertEqual(messages, desktop.expected_messages(len(messages))[:len(messages)])

    def test_the_compositor_going_away_ends_the_program_with_gtks_reason(self):
        self.assertIsNotNone(desktop.application(self.program.pid), "the program is not on the accessibility bus")
        self.assertTrue(self.program.wait_for_lines(4, timeout=10), self.program.lines())
        self.weston.kill()
        status = self.program.wait(3)
        self.assertIsNotNone(status, "still running 3 s after the compositor went")
        self.assertNotEqual(status, 0)
        lines = without_the_seat_complaint([line for _, line in self.program.lines()])
        # GTK says why, once; the program adds nothing of its own. GDK words
        # it as the display's read error or as the compositor's hang-up,
        # whichever it notices first.
        reasons = [line for line in lines if desktop.parse_log_line(line) is None]
        self.assertEqual(len(reasons), 1, lines)
        self.assertRegex(reasons[0], r"^Gdk-Message: .*(display|compositor)")
        self.assertNotIn("velquorin:", reasons[0])


class ApplicationId(unittest.TestCase):
    def test_the_toplevel_carries_the_desktop_entrys_id(self):
        # GTK's requests to the compositor, as WAYLAND_DEBUG shows them:
        # xdg_toplevel@N before libwayland 1.23, xdg_toplevel#N since.
        _, program = start_on_weston(self, env={"WAYLAND_DEBUG": "client"})
        request = re.compile(r'xdg_toplevel[@#]\d+\.set_app_id\("([^"]*)"\)')
        self.assertTrue(desktop.wait_until(
            lambda: any(request.search(line) for _, line in program.lines()), 10), "no set_app_id request seen")
        ids = request.findall("\n".join(line for _, line in program.lines()))
        self.assertEqual(ids, [desktop.desktop_entry()[0]])


class BlockedLogOnWayland(unittest.TestCase):
    def test_the_compositor_going_away_ends_the_program_at_once(self):
        stderr = desktop.FullPipe(room=150)
        weston, program = start_on_weston(self, stderr=stderr.fd)
        self.assertIsNotNone(desktop.application(program.pid), "the program is not on the accessibility bus")
        self.assertTrue(desktop.wait_until(program.blocked_writing, 10), "the log never blocked")
        gone = time.monotonic()
        weston.kill()
        status = program.wait(1.0)
        self.assertEqual(status, 1, "%.1f s after the compositor went" % (time.monotonic() - gone))
        # GTK's reason is dropped when there is no room for it, never waited for.
        for line in without_the_seat_complaint(desktop.whole_lines(stderr.drain())):
            if not line.startswith("Gdk-Message: "):
                self.assertIsNotNone(desktop.parse_log_line(line), "not a whole log line: %r" % line)

    def test_gtks_reason_waits_a_moment_for_a_reader_that_takes_it(self):
        # GDK ends the process itself right after its reason: the reason,
        # behind a log line the stalled reader has not taken, is waited for
        # a fifth of a second, and the reader comes back well within it.
        stderr = desktop.FullPipe(room=0)
        weston, program = start_on_weston(self, stderr=stderr.fd)
        self.assertTrue(desktop.wait_until(program.blocked_writing, 10), "the log never blocked")
        weston.kill()
        time.sleep(0.1)
        lines = without_the_seat_complaint(desktop.whole_lines(stderr.drain()))
        self.assertEqual(program.wait(1.0), 1)
        self.assertEqual(len([line for line in lines if line.startswith("Gdk-Message: ")]), 1, lines)


class SeatLineFilter(unittest.TestCase):
    """Only GTK's no-seat line is set aside, and only once."""

    LINE = ("(org.velquorin.Velquorin:42): Gdk-CRITICAL **: 20:15:42.863: "
            "gdk_seat_get_keyboard: assertion 'GDK_IS_SEAT (seat)' failed")

    def test_filter(self):
        self.assertEqual(without_the_seat_complaint(["", self.LINE, "2026/12/20 20:15:44 sleep"]),
                         ["2026/12/20 20:15:44 sleep"])
        self.assertEqual(without_the_seat_complaint(["", "2026/12/20 20:15:44 sleep", self.LINE]),
                         ["2026/12/20 20:15:44 sleep"])
        other = self.LINE.replace("gdk_seat_get_keyboard", "gtk_box_pack_start")
        self.assertEqual(without_the_seat_complaint(["", other]), ["", other])
        with self.assertRaises(AssertionError):
            without_the_seat_complaint([self.LINE, self.LINE])


if __name__ == "__main__":
    unittest.main()
