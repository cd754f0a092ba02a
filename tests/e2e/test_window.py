"""The window, its page and the linked "Numbers" controls, seen from outside."""

import collections
import os
import re
import subprocess
import tempfile
import time
import unittest

import desktop
from base import ProgramTest


class Window(ProgramTest):
    def test_title_size_and_single_tab(self):
        name = self.window.get_wm_name()
        self.assertEqual(name, "Velquorin")
        width, height = self.screen.geometry(self.window)
        self.assertEqual(width, 300)
        self.assertTrue(200 <= height <= 300, "height %d: GTK may only grow it to fit" % height)

        app = self.accessible_app()
        frames = desktop.find_all(app, "frame")
        self.assertEqual([f.name for f in frames], ["Velquorin"])
        self.assertEqual(desktop.find_all(app, "menu bar"), [])
        tabs = desktop.find(app, "page tab list")
        pages = [p for p in tabs if p.getRoleName() == "page tab"]
        self.assertEqual([p.name for p in pages], ["QOB Splash"])
        self.assertTrue(pages[0].getState().contains(desktop.pyatspi.STATE_SELECTED))

    def test_numbers_holds_the_three_controls_one_under_another(self):
        numbers = desktop.Numbers(self.accessible_app())
        self.assertIsNotNone(numbers.group)
        self.assertEqual(desktop.value_range(numbers.spinbox), (47, 100))
        self.assertEqual(desktop.value_range(numbers.slider), (21, 100))
        self.assertEqual(numbers.values(), (47, 21, 0), "spin box at 47, slider at 21, bar empty")
        tops = [desktop.extents(c)[1] for c in (numbers.spinbox, numbers.slider, numbers.progressbar)]
        self.assertEqual(tops, sorted(tops))
        self.assertEqual(len(set(tops)), 3)
        lefts = {desktop.extents(c)[0] for c in (numbers.spinbox, numbers.slider, numbers.progressbar)}
        self.assertEqual(len(lefts), 1, "one column")

    def test_values_set_by_an_assistive_technology_link_the_controls(self):
        numbers = desktop.Numbers(self.accessible_app())
        # (control, value set, spin box, slider, bar) in the order a user
        # might go; each step starts from the one before.
        cases = [
            ("spinbox", 60, 60, 60, 60),
            ("slider", 30, 47, 30, 30),   # the spin box holds no less than 47
            ("slider", 60, 60, 60, 60),
            ("slider", 21, 47, 21, 21),
            ("slider", 100, 100, 100, 100),
            ("spinbox", 47, 47, 47, 47),
            ("spinbox", 100, 100, 100, 100),
            ("slider", 22, 47, 22, 22),  # no echo back: the bar keeps the slider's value
        ]
        for control, number, *expected in cases:
            with self.subTest(control=control, value=number):
                desktop.set_value(getattr(numbers, control), number)
                self.assertEqual(numbers.settle(tuple(expected)), tuple(expected))

    def test_keys_and_pointer_link_the_controls(self):
        numbers = desktop.Numbers(self.accessible_app())
        x, y, w, h = desktop.extents(numbers.spinbox)
        self.screen.click(x + 10, y + h / 2)  # focus the spin box's text
        for key, expected in [("Up", (48, 48, 48)), ("Up", (49, 49, 49)), ("Down", (48, 48, 48))]:
            with self.subTest(key=key):
                self.screen.key(key)
                self.assertEqual(numbers.settle(expected), expected)

        # The wheel over the spin box.
        self.screen.click(x + 10, y + h / 2, button=4)
        self.assertEqual(numbers.settle((49, 49, 49)), (49, 49, 49))

        # A click on the slider's trough takes the slider to that point; the
        # spin box follows, clamped, and the bar shows the slider's value.
        x, y, w, h = desktop.extents(numbers.slider)
        self.screen.click(x + w * 0.1, y + h / 2)
        self.assertTrue(desktop.wait_until(lambda: numbers.values()[1] < 40, 3), numbers.values())
        spin, slider, bar = numbers.values()
        self.assertEqual((spin, bar), (47, slider))
        self.screen.key("Right")
        self.assertEqual(numbers.settle((47, slider + 1, slider + 1)), (47, slider + 1, slider + 1))

    def test_a_drag_moves_the_slider_in_whole_steps(self):
        # A pixel of the trough is less than a step: the knob, the value
        # and the bar that follows it stay on whole numbers all the way.
        numbers = desktop.Numbers(self.accessible_app())
        x, y, w, h = desktop.extents(numbers.slider)
        start = x + 6  # the knob, at the slider's minimum
        self.screen.press(start, y + h / 2)
        self.addCleanup(self.screen.release)
        seen = []
        for dx in range(1, 61):
            self.screen.move(start + dx, y + h / 2)
            time.sleep(0.01)
            seen.append(desktop.value(numbers.slider))
        self.screen.release()
        # Where the pointer let go decides where the knob ends, however
        # many of the steps between a busy machine showed.
        self.assertTrue(desktop.wait_until(lambda: desktop.value(numbers.slider) >= 31, 5),
                        "the drag hardly moved the slider: %r" % desktop.value(numbers.slider))
        seen.append(desktop.value(numbers.slider))
        self.assertEqual([v for v in seen if v != round(v)][:5], [], "the slider stopped between steps")
        slider = round(desktop.value(numbers.slider))
        self.assertEqual(numbers.settle((max(47, slider), slider, slider)), (max(47, slider), slider, slider))

    def test_numbers_widens_with_the_window(self):
        numbers = desktop.Numbers(self.accessible_app())
        before = desktop.extents(numbers.group)[2]
        self.screen.resize(self.window, 700, 300)
        self.assertTrue(desktop.wait_until(lambda: desktop.extents(numbers.group)[2] >= before + 390, 3),
                        "Numbers is %d wide after widening by 400" % desktop.extents(numbers.group)[2])

    def test_made_smaller_than_its_minimum_it_says_nothing(self):
        # As a tiling window manager does, which ignores size hints: too
        # narrow, too low, both, and next to nothing. GTK takes the window
        # back to its minimum each time.
        for size in [(300, 211), (300, 60), (250, 150), (100, 100), (1, 1), (40, 300)]:
            with self.subTest(size=size):
                self.screen.resize(self.window, *size)
                self.assertTrue(desktop.wait_until(lambda: self.screen.geometry(self.window) != size, 3),
                                "the window stayed at %r" % (size,))
        self.assertEqual(self.close_and_wait(within=1.0), 0)
        self.assert_only_log_lines()

    def test_closing_ends_the_program_with_status_0(self):
        self.assertEqual(self.close_and_wait(within=1.0), 0)
        self.assertEqual(self.program.stdout, b"")
        self.assert_only_log_lines()


class DesktopIdentity(ProgramTest):
    def test_wm_class_names_the_desktop_entry(self):
        # The desktop finds the entry by WM_CLASS: its instance is the
        # entry's ID, its class the entry's StartupWMClass (or the ID).
        entry_id, keys = desktop.desktop_entry()
        instance, klass = self.window.get_wm_class()
        self.assertEqual(instance, entry_id)
        self.assertEqual(klass, keys.get("StartupWMClass", entry_id))
        # Run from the build tree, with the icon perhaps not installed:
        # nothing is said about it.
        self.assertEqual(self.close_and_wait(within=1.0), 0)
        self.assert_only_log_lines()


class WindowWithoutAccessibilityBridge(ProgramTest):
    env = {"NO_AT_BRIDGE": "1"}

    def test_nothing_but_the_programs_own_lines_reach_standard_error(self):
        self.assertTrue(self.program.wait_for_lines(3), self.program.lines())
        self.assertEqual(self.close_and_wait(within=1.0), 0)
        self.assert_only_log_lines()


# A GL library, by the names Mesa and libglvnd give them: libGL, libGLX_*,
# libEGL*, libGLES*, libOpenGL, Mesa's gallium library or a DRI driver.
GL_LIBRARY = re.compile(r"/(lib(GL|GLX|EGL|GLES\w*|OpenGL|gallium)\b[^/]*\.so[^/]*|[^/]*_dri\.so)$")


class OpenGLProbe(unittest.TestCase):
    """GTK's GL probe on X11 loads GL libraries for nothing the program
    draws: it is skipped unless the user sets GDK_GL, and the window looks
    the same either way. Each run starts on a display where no GTK program
    has probed yet."""

    def run_and_look(self, env):
        """The GL libraries mapped, and the window's pixels as it shows them
        between two groups, when only "Numbers" is on the page."""
        screen = desktop.Screen()
        self.addCleanup(screen.close)
        desktop.xwindow.forget_gl_probe(screen.display)
        # The spin box's cursor would blink, and no two frames agree.
        config = tempfile.TemporaryDirectory()
        self.addCleanup(config.cleanup)
        os.mkdir(os.path.join(config.name, "gtk-3.0"))
        with open(os.path.join(config.name, "gtk-3.0", "settings.ini"), "w") as f:
            f.write("[Settings]\ngtk-cursor-blink = false\n")
        program = desktop.Program(env=dict(env, XDG_CONFIG_HOME=config.name))
        self.addCleanup(program.kill)
        window = screen.window_of(program.pid)
        self.assertIsNotNone(window, "no window appeared")

        def look():
            g = window.get_geometry()
            return g.width, g.height, window.get_image(0, 0, g.width, g.height, desktop.X.ZPixmap, 0xFFFFFFFF).data

        # Each group's frame is seen once, with its own title; the frame
        # between groups comes back after every one. Frames are counted as
        # they settle, each time the window has changed since, however long
        # the machine takes to draw them.
        settled = collections.Counter()
        last = [None]

        def between_groups():
            first = look()
            time.sleep(0.05)
            if look() == first and first != last[0]:
                last[0] = first
                settled[first] += 1
            return next((frame for frame, times in settled.items() if times >= 2), None)
        pixels = desktop.wait_until(between_groups, 30, 0)
        self.assertIsNotNone(pixels, "no frame came back between the groups")
        with open("/proc/%d/maps" % program.pid) as f:
            libraries = {line.split()[-1] for line in f if GL_LIBRARY.search(line.rstrip())}
        program.kill()
        return libraries, pixels

    def test_no_gl_library_unless_the_user_sets_gdk_gl(self):
        libraries, plain = self.run_and_look({})
        self.assertEqual(libraries, set(), "GL libraries are mapped")
        libraries, probed = self.run_and_look({"GDK_GL": "legacy"})
        self.assertTrue(libraries, "the user's GDK_GL was overridden")
        self.assertTrue(plain == probed, "the window looks different without the probe")


class WithoutDisplay(unittest.TestCase):
    def test_status_1_and_one_line_naming_the_cause(self):
        # An empty variable names no display, as an unset one.
        for empty in ((), ("DISPLAY",), ("WAYLAND_DISPLAY",), ("DISPLAY", "WAYLAND_DISPLAY")):
            with self.subTest(empty=empty):
                env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
                env.update((name, "") for name in empty)
                done = subprocess.run([desktop.BINARY], env=env, capture_output=True, timeout=10)
                self.assertEqual(done.returncode, 1)
                self.assertEqual(done.stderr,
                                 b"velquorin: cannot open a display: neither DISPLAY nor WAYLAND_DISPLAY is set\n")
                self.assertEqual(done.stdout, b"")

    def test_a_display_that_cannot_be_opened_is_named_safely(self):
        # (DISPLAY, WAYLAND_DISPLAY, what the line quotes): control
        # characters and bytes that are not UTF-8 escaped, a long value cut.
        long = ":" + "9" * 100000
        cases = [
            (b":4242", None, '"%s"' % ":4242"),
            (b"\x1b]0;owned\x07:1\r\x08\x1b[2K", None, r'"\e]0;owned\a:1\r\b\e[2K"'),
            (b":1\xff\xfe\xc3", None, r'":1\xFF\xFE\xC3"'),
            (b":1 \xc3\xa9 \\ \"", None, r'":1 é \\ \""'),
            (long.encode(), None, '"%s…"' % long[:200]),
            (None, b"\x1b[31mred\x9b\x07", r'"\e[31mred\x9B\a"'),
        ]
        for x11, wayland, shown in cases:
            with self.subTest(DISPLAY=x11 and x11[:40], WAYLAND_DISPLAY=wayland):
                env = {k: v for k, v in os.environb.items() if k not in (b"DISPLAY", b"WAYLAND_DISPLAY")}
                if x11 is not None:
                    env[b"DISPLAY"] = x11
                if wayland is not None:
                    env[b"WAYLAND_DISPLAY"] = wayland
                done = subprocess.run([desktop.BINARY], env=env, capture_output=True, timeout=10)
                self.assertEqual(done.returncode, 1)
                what = "X" if wayland is None else "Wayland"
                self.assertEqual(done.stderr.decode(errors="replace"), "velquorin: cannot open the %s display %s\n" % (what, shown))
                self.assertEqual([b for b in done.stderr if b < 0x20 and b != 0x0A], [], "control bytes")


if __name__ == "__main__":
    unittest.main()
