"""The group cycler in the real binary: its log, the group beside "Numbers",
and closing the window in either phase of the cycle."""

import re
import statistics
import time
import unittest

import desktop
from base import ProgramTest


def row_groups(app):
    """Titles of the groups in the page's row, left to right, or None while
    the tree is changing under us."""
    try:
        return [(c.name, desktop.extents(c)) for c in desktop.row_panels(app)]
    except Exception:
        return None


class Cycle(ProgramTest):
    def test_log_timing_and_order(self):
        # Enough ticks to see "Test 9" followed by "Test 10".
        self.assertTrue(self.program.wait_for_lines(33, timeout=15), self.program.messages())
        lines = self.program.lines()[:33]
        self.assert_only_log_lines()
        messages = [desktop.parse_log_line(line)[1] for _, line in lines]
        self.assertEqual(messages, desktop.expected_messages(22)[:33])
        self.assertIn("name= Test 9", messages)
        self.assertEqual(messages[messages.index("name= Test 9") + 3], "name= Test 10")

        # The first tick 1.3 s after the start, or as soon as the page is
        # up where that is later (a build that starts slowly, the
        # sanitizers); then every 300 ms.
        sleeps = [t for (t, line), m in zip(lines, messages) if m == "sleep"]
        first = sleeps[0] - self.program.started
        due = max(1.3, self.window_seen - self.program.started)
        # A little late on a busy machine, not a sluggish first wait.
        self.assertTrue(1.29 <= first <= due + 0.3, "first tick %.2f s after the start, due at %.2f" % (first, due))
        periods = [b - a for a, b in zip(sleeps, sleeps[1:])][:16]
        self.assertEqual(len(periods), 16)
        self.assertTrue(0.29 <= statistics.median(periods) <= 0.33, periods)

        # The stamp is the local time of writing.
        stamp = desktop.parse_log_line(lines[-1][1])[0]
        self.assertLess(abs((stamp - stamp.now()).total_seconds()), 5)

    def test_the_group_sits_right_of_numbers_at_its_natural_width(self):
        app = self.accessible_app()

        def with_test_group():
            """The row once a test group is in it and laid out: GTK places
            a new group on its next frame, not at once."""
            groups = row_groups(app)
            if not groups or len(groups) != 2 or not groups[1][0].startswith("Test "):
                return None
            (_, numbers), (_, group) = groups
            return groups if group[0] >= numbers[0] + numbers[2] and group[2] > 0 else None

        groups = desktop.wait_until(with_test_group, 5)
        self.assertTrue(groups, "no test group appeared right of Numbers: %r" % row_groups(app))
        (numbers_name, numbers_box), (title, box) = groups
        self.assertEqual(numbers_name, "Numbers")
        # The row is padded: 12 px between its children.
        self.assertEqual(box[0] - (numbers_box[0] + numbers_box[2]), 12, "the gap right of Numbers")
        natural = box[2]

        self.screen.resize(self.window, 800, 300)
        # A later group than that one, so that it is laid out afresh.
        number = int(title.split()[1])
        def a_later_group():
            groups = with_test_group()
            return groups if groups and int(groups[1][0].split()[1]) > number else None
        groups = desktop.wait_until(a_later_group, 5)
        self.assertTrue(groups, "no group after %s" % title)
        (_, wide_numbers), (title, box) = groups
        self.assertGreaterEqual(wide_numbers[2], numbers_box[2] + 450, "Numbers takes the new width")
        self.assertLessEqual(abs(box[2] - natural), 8, "the test group keeps its natural width")
        self.assertLess(box[2], 100)

    def test_numbers_values_stay_linked_while_groups_come_and_go(self):
        numbers = desktop.Numbers(self.accessible_app())
        desktop.set_value(numbers.spinbox, 60)
        self.assertEqual(numbers.settle((60, 60, 60)), (60, 60, 60))
        seen = set()
        deadline = time.monotonic() + 2.0
        while time.monotonic() < deadline:
            seen.add(numbers.values())
            time.sleep(0.02)
        self.assertEqual(seen, {(60, 60, 60)}, "a tick disturbed the values")

        # Changing them while the cycler runs.
        for n in (30, 75, 21, 100):
            desktop.set_value(numbers.slider, n)
            expected = (max(n, 47), n, n)
            self.assertEqual(numbers.settle(expected), expected)
        x, y, w, h = desktop.extents(numbers.spinbox)
        self.screen.click(x + 10, y + h / 2)
        for _ in range(5):
            self.screen.key("Down")
        self.assertEqual(numbers.settle((95, 95, 95)), (95, 95, 95))


class ScreenReader(ProgramTest):
    def test_the_row_announces_each_group_added_and_removed(self):
        app = self.accessible_app()
        row = desktop.find(app, "panel", "Numbers").parent.path
        events = desktop.Events("object:children-changed")
        self.addCleanup(events.close)

        def changes():
            found = [(kind.rsplit(":", 1)[1], index, child, name)
                     for kind, source, index, child, name in events.received if source == row]
            if found and found[0][0] == "remove":  # a group added before we listened
                found.pop(0)
            return found
        # Three groups come and go.
        events.pump_until(lambda: len(changes()) >= 6)
        changes = changes()
        adds, removes = changes[0::2], changes[1::2]
        self.assertGreaterEqual(len(adds), 3, changes)
        self.assertEqual({kind for kind, *_ in adds}, {"add"}, changes)
        self.assertEqual({kind for kind, *_ in removes}, {"remove"}, changes)
        first = int(adds[0][3].split()[1])
        self.assertEqual([name for *_, name in adds], ["Test %d" % n for n in range(first, first + len(adds))])
        self.assertEqual({index for _, index, *_ in changes}, {1}, "the group is child 1 of the row")
        for added, removed in zip(adds, removes):
            self.assertEqual(removed[2], added[2], "the child removed is the one added")


class Closing(ProgramTest):
    # GDK's own warning when a client destroys the window under it: the one
    # line on standard error that is not the program's.
    DESTROYED = re.compile(r"Gdk-WARNING .*unexpectedly destroyed")

    def close_in_phase(self, shown, destroyed=False):
        app = self.accessible_app()

        def in_phase():
            groups = row_groups(app)
            return groups is not None and (len(groups) == 2) == shown and self.program.lines()

        self.assertTrue(desktop.wait_until(in_phase, 5, 0.005))
        if not destroyed:
            self.assertEqual(self.close_and_wait(within=1.0), 0)
            self.assert_only_log_lines()
            return
        self.screen.destroy(self.window)
        status = self.program.wait(1.0)
        lines = [line for _, line in self.program.lines()]
        self.assertEqual(status, 0, "\n".join(lines[-10:]))
        others = [line for line in lines if line and desktop.parse_log_line(line) is None]
        self.assertEqual(len(others), 1, others)
        self.assertRegex(others[0], self.DESTROYED)

    def test_with_a_group_shown(self):
        self.close_in_phase(shown=True)

    def test_with_no_group_shown(self):
        self.close_in_phase(shown=False)

    # Another client destroys the window: it ends as a close does.
    def test_destroyed_with_a_group_shown(self):
        self.close_in_phase(shown=True, destroyed=True)

    def test_destroyed_with_no_group_shown(self):
        self.close_in_phase(shown=False, destroyed=True)

    def test_during_a_sleep_as_soon_as_the_window_shows(self):
        # The cycler is asleep (in its first wait, unless this build starts
        # slowly): the sleep must end at once, not run its course.
        closed = time.monotonic()
        # Under a second: the first wait alone would still run for most of one.
        self.assertEqual(self.close_and_wait(within=0.8), 0)
        late = [line for t, line in self.program.lines() if t > closed + 0.1]
        self.assertEqual(late, [], "lines written after the close")
        self.assert_only_log_lines()


if __name__ == "__main__":
    unittest.main()
