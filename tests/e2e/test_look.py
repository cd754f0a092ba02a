"""What the window draws, read from the screen and the accessibility bus: a
group is its bold title at its start edge with no frame around it, in
either direction of text, and the slider draws no value but says it in its
tooltip, whoever changed it."""

import os
import subprocess
import tempfile
import time

import desktop
from base import ProgramTest


def bold(label):
    """Whether the label's text is set bold (Pango's weight, 700 for bold)."""
    attributes = label.queryText().getAttributeRun(0, False)[0]
    weights = [int(a.split(":", 1)[1]) for a in attributes if a.startswith("weight:")]
    return bool(weights) and weights[0] >= 700


def on_screen(box, width, height):
    """Whether extents (x, y, width, height) are a box of some size on a
    screen of that size."""
    x, y, w, h = box
    return w > 0 and h > 0 and 0 <= x and x + w <= width and 0 <= y and y + h <= height


class Groups(ProgramTest):
    right_to_left = False

    def reading(self, app):
        """The row's groups, each as (title, its extents, its title's
        extents, whether the title is bold), and what the screen shows of
        the page, once a test group is in the row and laid out; the tree is
        read again after the pixels, so both are of one moment."""
        def once():
            try:
                groups = []
                for panel in desktop.row_panels(app):
                    label = desktop.find(panel, "label", panel.name)
                    groups.append((panel.name, desktop.extents(panel), desktop.extents(label), bold(label)))
            except Exception:  # the tree changed under us
                return None
            # Before GTK places a new group, its extents can be anything
            # (-2147483648, say): only boxes on the screen are laid out.
            width, height = self.screen.size()
            if len(groups) != 2 or not all(on_screen(box, width, height) for g in groups for box in g[1:3]):
                return None
            return groups

        def settled():
            before = once()
            if before is None:
                return None
            time.sleep(0.05)  # GTK draws the new layout on its next frame
            x = min(g[1][0] for g in before) - 2
            y = min(g[1][1] for g in before) - 2
            right = max(g[1][0] + g[1][2] for g in before) + 2
            bottom = max(g[1][1] + g[1][3] for g in before) + 2
            pixels = self.screen.pixels(x, y, right - x, bottom - y)

            def drawn(title):
                """Whether the title shows yet: GTK draws a little after it
                lays out, later still on a busy machine."""
                lx, ly, lw, lh = title
                page = pixels[ly - y][lx - 1 - x]
                return any(pixels[py - y][px - x] != page for px in range(lx, lx + lw) for py in range(ly, ly + lh))
            if once() != before or not all(drawn(g[2]) for g in before):
                return None
            return before, (x, y, pixels)
        found = desktop.wait_until(settled, 10)
        self.assertIsNotNone(found, "no test group laid out and drawn beside Numbers: %r" % once())
        return found

    def test_each_group_is_a_bold_title_at_its_start_edge_without_a_frame(self):
        self.screen.move_away()  # a tooltip would cover the page
        app = self.accessible_app()
        groups, (left, top, pixels) = self.reading(app)

        def at(x, y):
            return pixels[y - top][x - left]

        (first, first_box, _, _), (second, second_box, _, _) = groups
        self.assertEqual(first, "Numbers")
        self.assertTrue(second.startswith("Test "), second)
        if self.right_to_left:
            self.assertLess(second_box[0], first_box[0], "the test group is not left of Numbers")
        else:
            self.assertGreater(second_box[0], first_box[0], "the test group is not right of Numbers")
        for name, (x, y, w, h), (lx, ly, lw, lh), is_bold in groups:
            with self.subTest(group=name):
                self.assertTrue(is_bold, "the title is not bold")
                if self.right_to_left:
                    self.assertEqual(lx + lw, x + w, "the title is not at the group's right edge")
                else:
                    self.assertEqual(lx, x, "the title is not at the group's left edge")
                self.assertEqual(ly, y, "the title is not at the group's top")
                # The page's own colour, just outside the group.
                page = at(x - 1, y + h // 2)
                title = {(px, py) for px in range(lx, lx + lw) for py in range(ly, ly + lh)}
                # No frame: the group's edges show the page, but where its
                # title is; an empty group shows nothing but its title.
                if name == "Numbers":
                    edges = ([(x, py) for py in range(y, y + h)] + [(x + w - 1, py) for py in range(y, y + h)]
                             + [(px, y + h - 1) for px in range(x, x + w)])
                else:
                    edges = [(px, py) for px in range(x, x + w) for py in range(y, y + h)]
                drawn = [p for p in edges if p not in title and at(*p) != page]
                self.assertEqual(drawn[:5], [], "drawn where the page should show, of %d pixels" % len(edges))


class GroupsRightToLeft(Groups):
    """The same in a right-to-left language, whose locale is made here, as
    the system may not have it."""
    right_to_left = True

    @classmethod
    def setUpClass(cls):
        cls.locales = tempfile.TemporaryDirectory()
        subprocess.run(["localedef", "-i", "he_IL", "-f", "UTF-8", os.path.join(cls.locales.name, "he_IL.UTF-8")],
                       check=True, stdout=subprocess.DEVNULL)
        cls.env = {"LOCPATH": cls.locales.name, "LANG": "he_IL.UTF-8", "LC_ALL": "he_IL.UTF-8"}

    @classmethod
    def tearDownClass(cls):
        cls.locales.cleanup()


class Slider(ProgramTest):
    def test_the_slider_draws_no_value(self):
        numbers = desktop.Numbers(self.accessible_app())
        x, y, w, h = desktop.extents(numbers.slider)

        def drawn_rows():
            """The rows of the slider with anything but the page in them,
            once GTK has drawn it."""
            pixels = self.screen.pixels(x - 1, y, w + 1, h)
            page = pixels[h // 2][0]  # the group's margin beside the slider
            return [i for i, row in enumerate(pixels) if any(p != page for p in row[1:])]
        rows = desktop.wait_until(drawn_rows, 10)
        self.assertTrue(rows, "no slider drawn")
        # A slider alone is one band, its trough and knob; a value drawn
        # above it is a band of its own, with the page between.
        self.assertEqual(rows, list(range(rows[0], rows[-1] + 1)), "more than one band drawn")

    def tooltip(self, x, y):
        """The tooltip's pixels once it shows with the pointer resting at
        (x, y). The pointer comes from 6 px away, once the tooltip shows
        there: a key hides a tooltip until the pointer moves, and GTK must
        have seen it move before it rests."""
        self.screen.move(x + 6, y)
        self.assertTrue(desktop.wait_until(self.screen.popups, 10), "no tooltip showed")
        self.screen.move(x, y)
        shown = desktop.wait_until(self.screen.popups, 10)
        self.assertTrue(shown, "no tooltip showed")
        _, tx, ty, tw, th = shown[0]

        def drawn():
            """Its pixels once they hold still and show more than one colour:
            GTK draws a new tooltip a frame or more after mapping it."""
            first = self.screen.pixels(tx, ty, tw, th)
            time.sleep(0.05)
            again = self.screen.pixels(tx, ty, tw, th)
            return again if again == first and len({p for row in again for p in row}) > 1 else None
        pixels = desktop.wait_until(drawn, 10)
        self.assertIsNotNone(pixels, "the tooltip was never drawn")
        return pixels

    def test_the_tooltip_says_the_value_after_the_setters_and_the_users_changes(self):
        numbers = desktop.Numbers(self.accessible_app())
        self.assertEqual(numbers.slider.description, "21")
        x, y, w, h = desktop.extents(numbers.slider)
        first = self.tooltip(x + w / 2, y + h / 2)

        # The spin box's change is copied into the slider by its setter.
        sx, sy, sw, sh = desktop.extents(numbers.spinbox)
        self.screen.click(sx + 10, sy + sh / 2)
        self.screen.key("Up")
        self.assertEqual(numbers.settle((48, 48, 48)), (48, 48, 48))
        self.assertTrue(desktop.wait_until(lambda: numbers.slider.description == "48", 3), numbers.slider.description)
        at48 = self.tooltip(x + w / 2, y + h / 2)
        self.assertNotEqual(at48, first, "the tooltip still shows the old value")

        # The user's own: a click on the trough, which takes the slider
        # there, then a key. The slider narrows while a test group shows,
        # so the point is right of the knob at 48 whichever way it is laid
        # out when the click comes.
        x, y, w, h = desktop.extents(numbers.slider)
        self.screen.click(x + w * 0.6, y + h / 2)
        self.assertTrue(desktop.wait_until(lambda: numbers.values()[1] > 50, 3), numbers.values())
        clicked = numbers.values()[1]
        self.screen.key("Right")
        self.assertEqual(numbers.settle((clicked + 1,) * 3), (clicked + 1,) * 3)
        self.assertTrue(desktop.wait_until(lambda: numbers.slider.description == str(clicked + 1), 3),
                        numbers.slider.description)
        self.assertNotEqual(self.tooltip(x + w * 0.7, y + h / 2), at48, "the tooltip still shows 48")
