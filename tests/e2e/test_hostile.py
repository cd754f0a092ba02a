"""The real binary where a launcher, the display or the machine is not kind:
standard descriptors closed at start, the X server going away mid-cycle,
the whole process stopped for a while, standard error's or standard
output's reader stalled, and the X server grabbed by another client."""

import contextlib
import fcntl
import glob
import itertools
import os
import re
import select
import signal
import socket
import subprocess
import tempfile
import threading
import time
import tty
import unittest

import desktop
from base import ProgramTest

LOST = 'velquorin: lost the connection to the X display "%s"'


class StandardErrorClosed(ProgramTest):
    """Started with standard error closed (and all three): each closed one
    is /dev/null, so that the log goes there and into no descriptor opened
    later (the display's, the toolkit's), and the program cycles and
    closes."""
    closed = (2,)

    def test_the_program_runs_cycles_and_closes(self):
        app = self.accessible_app()
        self.assertTrue(desktop.wait_until(lambda: desktop.test_group_names(app), 5, 0.02),
                        "no test group appeared")
        for fd in self.closed:
            self.assertEqual(os.readlink("/proc/%d/fd/%d" % (self.program.pid, fd)), os.devnull, fd)
        self.assertEqual(self.close_and_wait(within=2.0), 0)


class AllStandardDescriptorsClosed(StandardErrorClosed):
    closed = (0, 1, 2)


class LostXDisplay(unittest.TestCase):
    """The X server goes mid-cycle: one line naming the display, status 1;
    also while standard output is a full pipe that nobody reads, with GLib's
    debug messages bound for it, which holds up nothing on standard error."""

    def test_one_line_naming_the_display_and_status_1(self):
        for stalled_stdout in (False, True):
            with self.subTest(stalled_stdout=stalled_stdout), contextlib.ExitStack() as stack:
                server = desktop.PrivateXServer()
                stack.callback(server.stop)
                env, stdout = {"DISPLAY": server.display}, None
                if stalled_stdout:
                    stdout = desktop.FullPipe(room=0)
                    stack.callback(stdout.drain)
                    env["G_MESSAGES_DEBUG"] = "all"
                program = desktop.Program(env=env, drop=("WAYLAND_DISPLAY",),
                                          stdout=stdout.fd if stdout else None)
                stack.callback(program.kill)
                if stalled_stdout:
                    self.assertTrue(desktop.wait_until(lambda: program.blocked_writing(1), 10),
                                    "no debug message waited for standard output")
                self.assertTrue(program.wait_for_lines(4), program.lines())
                gone = time.monotonic()
                server.stop()
                status = program.wait(3)
                self.assertEqual(status, 1,
                                 "status %r, %.1f s after the server went" % (status, time.monotonic() - gone))
                lines = [line for _, line in program.lines()]
                self.assertEqual(lines[-1], LOST % server.display)
                self.assertFalse(program.unterminated, "the last line has no newline")
                for line in lines[:-1]:
                    self.assertIsNotNone(desktop.parse_log_line(line), "not a whole log line: %r" % line)


class BlockedStandardError(unittest.TestCase):
    """Standard error's reader stalls, so the cycler's log write blocks: the
    window stays live, and the process still ends at once when the window
    closes or the display goes; what was written comes out whole."""

    # (stalled standard error, how the program ends, its status)
    CASES = [
        (lambda: desktop.FullPipe(room=150), "window closed", 0),
        (lambda: desktop.StoppedTerminal(lines=4), "window closed", 0),
        (lambda: desktop.FullPipe(room=150), "X server killed", 1),
        (lambda: desktop.StoppedTerminal(lines=4), "X server killed", 1),
    ]

    def test_the_window_stays_live_and_the_process_ends_at_once(self):
        for make, end, expected in self.CASES:
            stderr = make()
            with self.subTest(stderr=type(stderr).__name__, end=end), contextlib.ExitStack() as stack:
                server = desktop.PrivateXServer()
                stack.callback(server.stop)
                program = desktop.Program(env={"DISPLAY": server.display}, drop=("WAYLAND_DISPLAY",),
                                          stderr=stderr.fd)
                stack.callback(program.kill)
                screen = desktop.Screen(server.display)
                stack.callback(screen.close)
                window = screen.window_of(program.pid)
                self.assertIsNotNone(window, "no window appeared")
                stderr.let_through()
                self.assertTrue(desktop.wait_until(program.blocked_writing, 10),
                                "the log never blocked")

                app = desktop.application(program.pid)
                numbers = desktop.Numbers(app)
                desktop.set_value(numbers.spinbox, 60)
                self.assertEqual(numbers.settle((60, 60, 60)), (60, 60, 60), "the window froze")
                # The cycler waits for its line: no group comes or goes.
                shown = set()
                for _ in range(8):
                    names = desktop.test_group_names(app)  # None while it changes
                    shown.add(tuple(names) if names is not None else None)
                    time.sleep(0.15)
                self.assertEqual(len(shown), 1, "the cycler ran on while its log line waited: %r" % shown)

                ended = time.monotonic()
                if end == "window closed":
                    screen.close_like_window_manager(window)
                else:
                    screen.close()
                    server.stop()
                status = program.wait(1.0)
                self.assertEqual(status, expected, "%.1f s after the %s" % (time.monotonic() - ended, end))

                lines = desktop.whole_lines(stderr.drain())
                if lines and lines[-1] == LOST % server.display:
                    lines.pop()  # said if there was room
                messages = []
                for line in lines:
                    parsed = desktop.parse_log_line(line)
                    self.assertIsNotNone(parsed, "not a whole log line: %r" % line)
                    messages.append(parsed[1])
                self.assertGreaterEqual(len(messages), 4, "the lines from before the stall")
                self.assertEqual(messages, desktop.expected_messages(len(messages))[:len(messages)])


class NoThreadToBeHadAtTheClose(unittest.TestCase):
    """No thread to be had once the window is up, as at a limit on
    processes, and the log stalled on a full pipe that nobody reads: the
    close ends the process at once all the same."""

    def test_the_close_ends_at_once(self):
        with contextlib.ExitStack() as stack:
            stderr = desktop.FullPipe(room=0)
            stack.callback(stderr.drain)
            directory = stack.enter_context(tempfile.TemporaryDirectory())
            env = {"LIBRARY_REFUSE_CLONE": "1", "LIBRARY_AFTER": os.path.join(directory, "after"),
                   "LIBRARY_DONE": os.path.join(directory, "done")}
            if os.environ.get("VELQUORIN_SANITIZED") == "address":
                env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
            program, screen, window = start_with_stdio_library(self, stack, env, stderr=stderr.fd)
            open(env["LIBRARY_AFTER"], "w").close()
            self.assertTrue(desktop.wait_until(lambda: os.path.exists(env["LIBRARY_DONE"]), 10))
            self.assertTrue(desktop.wait_until(program.blocked_writing, 10), "the log never blocked")
            closed = time.monotonic()
            screen.close_like_window_manager(window)
            status = program.wait(1.5)
            self.assertEqual(status, 0, "%.1f s after the close" % (time.monotonic() - closed))


class SlowTerminal(unittest.TestCase):
    """Standard output a terminal that a library has filled through a
    description of its own, whose reader then takes 2 KiB and holds: a
    longer GLib message given on the UI thread comes back at once, the
    window stays live, and the message comes whole once the reader takes
    it."""

    def test_the_window_stays_live(self):
        with contextlib.ExitStack() as stack:
            master, slave = os.openpty()
            tty.setraw(slave)
            stack.callback(os.close, slave)
            stack.callback(os.close, master)
            directory = stack.enter_context(tempfile.TemporaryDirectory())
            done, when, given = (os.path.join(directory, name) for name in ("done", "when", "given"))
            env = {"LIBRARY_FILL": "1", "LIBRARY_INFO_BYTES": "4000", "LIBRARY_INFO_WHEN": when,
                   "LIBRARY_INFO_GIVEN": given, "G_MESSAGES_DEBUG": "library", "LIBRARY_DONE": done,
                   "GTK_MODULES": os.environ["VELQUORIN_STDIO_LIBRARY"]}
            program, screen, window = start_with_stdio_library(self, stack, env, stdout=slave)
            self.assertTrue(desktop.wait_until(lambda: os.path.exists(done), 10), "the library never filled it")
            # Some room, less than the message needs, once the terminal
            # says so: a write of it would wait for the reader, which takes
            # nothing more till the close.
            first = b""
            while len(first) < 2048:
                first += os.read(master, 2048 - len(first))
            self.assertTrue(select.select([], [slave], [], 10)[1], "the terminal never had room")
            open(when, "w").close()
            self.assertTrue(desktop.wait_until(lambda: os.path.exists(given), 10),
                            "the window waited for the terminal")
            numbers = desktop.Numbers(desktop.application(program.pid))
            desktop.set_value(numbers.spinbox, 60)
            self.assertEqual(numbers.settle((60, 60, 60)), (60, 60, 60), "the window froze")
            rest = read_in_background(master)
            screen.close_like_window_manager(window)
            self.assertEqual(program.wait(10), 0)
            taken = lambda: first + rest()  # noqa: E731
            desktop.wait_until(lambda: b"x" * 4000 in taken(), 5)
            # On a terminal, GLib colours the level's name.
            info = [line for line in taken().split(b"\n") if b"INFO" in line]
            self.assertEqual(len(info), 1, [line[:100] for line in info])
            self.assertTrue(re.search(rb"library-\S*INFO\S*: \S+: x{4000}\r?$", info[0]), info[0][:100])


class MessageStuckAtTheClose(unittest.TestCase):
    """A GTK message waits for standard error's stalled reader when the
    window closes, before any tick has logged: the process ends at once all
    the same, whether its file is a pipe or a socket: the toolkit's writer
    waits for room in poll(2), holding no lock that exit needs."""

    CASES = [lambda: desktop.FullPipe(room=0), desktop.FullSocket]

    def test_the_process_ends_at_once(self):
        for make in self.CASES:
            stderr = make()
            with self.subTest(stderr=type(stderr).__name__), contextlib.ExitStack() as stack:
                stack.callback(stderr.drain)
                # GTK says, at its start, that it cannot load the module.
                program = desktop.Program(env={"GTK_MODULES": "velquorin-no-such-module"},
                                          drop=("WAYLAND_DISPLAY",), stderr=stderr.fd)
                stack.callback(program.kill)
                screen = desktop.Screen()
                stack.callback(screen.close)
                window = screen.window_of(program.pid)
                self.assertIsNotNone(window, "no window appeared")
                self.assertTrue(desktop.wait_until(program.blocked_writing, 10),
                                "the message never blocked")
                closed = time.monotonic()
                screen.close_like_window_manager(window)
                status = program.wait(1.0)
                self.assertEqual(status, 0, "%.1f s after the close" % (time.monotonic() - closed))


LIBRARY_LINE = re.compile(r"library-\d{6} x{84}")


def with_stdio_library(env):
    """env for the program with a library in it that prints through stdio
    (tests/e2e/stdio_library.c), uninstrumented as the system's are."""
    env = dict(env, LD_PRELOAD=os.environ["VELQUORIN_STDIO_LIBRARY"])
    if os.environ.get("VELQUORIN_SANITIZED") == "address":
        # The preloaded library comes before AddressSanitizer's runtime.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", os.environ.get("ASAN_OPTIONS", "")) + ":verify_asan_link_order=0"
    return env


def start_with_stdio_library(test, stack, env, wrapper=(), **streams):
    """The program with that library in it on X, and its window; ended with
    the stack. devnull for a stream gives it /dev/null."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    stack.callback(os.close, devnull)
    streams = {name: devnull if fd == "devnull" else fd for name, fd in streams.items()}
    program = desktop.Program(env=with_stdio_library(env), drop=("WAYLAND_DISPLAY",), wrapper=wrapper, **streams)
    stack.callback(program.kill)
    screen = desktop.Screen()
    stack.callback(screen.close)
    window = screen.window_of(program.pid)
    test.assertIsNotNone(window, "no window appeared; status %s, standard error: %s"
                         % (program.process.poll(), program.lines()[-5:]))
    return program, screen, window


class LibraryPrintingThroughStdio(unittest.TestCase):
    """A library's printf lines, never flushed, on a pipe or a file that
    both streams share: stdio would write them in blocks that end inside a
    line, with log lines landing between two blocks."""

    def test_its_lines_and_the_log_lines_stay_whole(self):
        for kind in ("pipe", "file"):
            with self.subTest(both_streams=kind), contextlib.ExitStack() as stack:
                done = os.path.join(stack.enter_context(tempfile.TemporaryDirectory()), "done")
                if kind == "pipe":
                    read, write = os.pipe()
                    chunks = []
                    reader = threading.Thread(target=lambda: chunks.extend(iter(lambda: os.read(read, 65536), b"")))
                    reader.start()
                else:
                    out = stack.enter_context(tempfile.TemporaryFile())
                    write = os.dup(out.fileno())
                # From 0.5 s to about 4.5 s, while the log ticks from 1.3 s.
                env = with_stdio_library({"LIBRARY_LINES": "400", "LIBRARY_EVERY_MS": "10", "LIBRARY_DONE": done})
                program = desktop.Program(env=env, drop=("WAYLAND_DISPLAY",), stdout=write, stderr=write)
                stack.callback(program.kill)
                os.close(write)
                screen = desktop.Screen()
                stack.callback(screen.close)
                window = screen.window_of(program.pid)
                self.assertIsNotNone(window, "no window appeared")

                def so_far():
                    if kind == "pipe":
                        return b"".join(list(chunks))
                    with open("/proc/%d/fd/%d" % (os.getpid(), out.fileno()), "rb") as f:
                        return f.read()
                # The library done, and ticks logged meanwhile, however long
                # a busy machine takes.
                self.assertTrue(desktop.wait_until(lambda: os.path.exists(done) and so_far().count(b" sleep\n") >= 4, 30),
                                "the library or the log did not come")
                screen.close_like_window_manager(window)
                self.assertEqual(program.wait(5), 0)
                if kind == "pipe":
                    reader.join()
                    os.close(read)
                    data = b"".join(chunks)
                else:
                    out.seek(0)
                    data = out.read()
                lines = desktop.whole_lines(data)
                library = [line for line in lines if LIBRARY_LINE.fullmatch(line)]
                log = [line for line in lines if desktop.parse_log_line(line)]
                self.assertEqual([line for line in lines if line not in library and line not in log][:3], [],
                                 "neither a whole log line nor a whole line of the library's")
                self.assertEqual(len(library), 400)
                self.assertGreaterEqual(len(log), 6)


class ALibrarysForkedChild(unittest.TestCase):
    """A library forks a helper, which prints a line and calls exit(): the
    exit handlers run in a child that has only the forking thread, and none
    of the program's state may wait there for threads of the parent. With
    standard error full as the child gives a GLib warning, the child writes
    it itself at its exit, once the reader reads again."""

    def test_the_child_ends_with_status_0_and_says_its_warning(self):
        # Standard error full from the start, its reader taking 1 KiB every
        # so often: at once, or from 2 s in, long after the fork at 0.5 s.
        # The pipe of one page has room again only once its page is read
        # whole, four reads in: at 8 s in the slow row, then the wait's 10 s.
        for every in (0.01, 2.0):
            with self.subTest(reader_every=every), contextlib.ExitStack() as stack:
                report = os.path.join(stack.enter_context(tempfile.TemporaryDirectory()), "report")
                env = {"LIBRARY_LINES": "1", "LIBRARY_FORK": report, "LIBRARY_WARN_FORKED": "1"}
                if os.environ.get("VELQUORIN_SANITIZED") == "address":
                    # LeakSanitizer in the child, which has only the forking
                    # thread, counts what the parent's other threads point
                    # to as leaked, and ends the child with status 1 for it.
                    env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
                stderr = desktop.SlowReader(every=every)
                program, screen, window = start_with_stdio_library(self, stack, env, stdout="devnull",
                                                                   stderr=stderr.fd)

                def reported():
                    with contextlib.suppress(FileNotFoundError), open(report) as f:
                        return f.read()
                self.assertTrue(desktop.wait_until(reported, 10 + 4 * every), "the child never ended")
                self.assertEqual(reported(), "status 0\n")
                screen.close_like_window_manager(window)
                self.assertEqual(program.wait(5 * desktop.SLOWER), 0)
                self.assertRegex(stderr.drain(), rb"library-WARNING \*\*: [0-9:.]+: library-in-child\n")


class ClosingWithALibrarysTextOnAStalledStream(unittest.TestCase):
    """Standard output or standard error a full pipe, a full stream socket,
    a terminal held with Ctrl-S or a pty's master whose terminal is full,
    nobody reading, the other stream /dev/null, and a library's printf text
    that stdio holds for that stream, and more that it prints from its
    destructor inside exit(): the close ends the process with status 0
    within the last word's wait and a little, whether the text waits in
    stdio's buffer (no newline yet) or in the library's own write of whole
    lines."""

    def test_the_process_ends_at_once(self):
        stalled = {"full pipe": lambda: desktop.FullPipe(room=0), "full stream socket": desktop.FullSocket,
                   "terminal held with Ctrl-S": lambda: desktop.StoppedTerminal(0),
                   "full pty master": desktop.FullMaster}
        # The library's text: lines, a text with no newline, or only what
        # it prints inside exit(), once the streams are readied for it.
        texts = ("lines", "no newline", "at exit only")
        for (kind, make), text, stream in itertools.product(stalled.items(), texts, ("stdout", "stderr")):
            newline = text == "lines"
            with self.subTest(stream=stream, file=kind, text=text), contextlib.ExitStack() as stack:
                if newline and os.environ.get("VELQUORIN_SANITIZED") == "thread":
                    # The library's own write blocks under stdio's lock, and
                    # ThreadSanitizer's _exit flushes standard output under it.
                    continue
                stdout = make()
                if kind == "terminal held with Ctrl-S":
                    stdout.let_through()
                stack.callback(stdout.drain)
                done = os.path.join(stack.enter_context(tempfile.TemporaryDirectory()), "done")
                env = {"LIBRARY_LINES": "0" if text == "at exit only" else "10", "LIBRARY_EVERY_MS": "1",
                       "LIBRARY_DONE": done, "LIBRARY_STREAM": stream, "LIBRARY_AT_EXIT": "library-at-exit\n"}
                if text == "no newline":
                    env["LIBRARY_NO_NEWLINE"] = "1"
                if stream == "stderr":
                    # Buffered by the library, as standard error is not.
                    env["LIBRARY_BUFFER"] = "4096"
                streams = {"stdout": "devnull", "stderr": "devnull", stream: stdout.fd}
                program, screen, window = start_with_stdio_library(self, stack, env, **streams)
                if newline and stream == "stdout":
                    # Its first line's write waits for the stalled reader.
                    self.assertTrue(desktop.wait_until(lambda: program.blocked_writing(1), 10),
                                    "the library's write never blocked")
                else:
                    self.assertTrue(desktop.wait_until(lambda: os.path.exists(done), 10),
                                    "the library never printed")
                closed = time.monotonic()
                screen.close_like_window_manager(window)
                status = program.wait(1.0)
                self.assertEqual(status, 0, "%.1f s after the close" % (time.monotonic() - closed))


class ClosingWithALibrarysTextLeftInStdio(unittest.TestCase):
    """A library's lines and then a text with no newline, narrow or wide,
    left in stdio's buffer at the close, standard output a pipe that is
    read: all of it comes, whole and in order, the text last."""

    def test_the_text_comes_whole_at_the_end(self):
        for wide in (False, True):
            with self.subTest(wide=wide), contextlib.ExitStack() as stack:
                done = os.path.join(stack.enter_context(tempfile.TemporaryDirectory()), "done")
                env = {"LIBRARY_LINES": "3", "LIBRARY_EVERY_MS": "1", "LIBRARY_DONE": done,
                       "LIBRARY_TAIL": "WIDETAIL-no-newline" if wide else "TAIL-no-newline"}
                if wide:
                    env["LIBRARY_WIDE"] = "1"
                read, write = os.pipe()
                stack.callback(os.close, read)
                taken = read_in_background(read)
                stack.callback(os.close, write)
                program, screen, window = start_with_stdio_library(self, stack, env, stdout=write)
                self.assertTrue(desktop.wait_until(lambda: os.path.exists(done), 10), "the library never printed")
                screen.close_like_window_manager(window)
                self.assertEqual(program.wait(5), 0)
                self.assertTrue(desktop.wait_until(lambda: taken().endswith(env["LIBRARY_TAIL"].encode()), 5))
                data = taken()
                *lines, tail = data.split(b"\n")
                self.assertEqual(tail, env["LIBRARY_TAIL"].encode(), data[-200:])
                self.assertEqual(len(lines), 3, data)
                for line in lines:
                    self.assertRegex(line.decode(errors="replace"), LIBRARY_LINE.pattern)


# A command that runs the program with no /proc, the library only in the
# program, not in the commands before it. The namespace's /proc is made
# private before anything is mounted on it, so that nothing reaches the
# host's; the root's propagation is left as it is, which a chroot's root,
# not a mount, cannot change.
NO_PROC = ("env", "-u", "LD_PRELOAD", "unshare", "--mount", "--propagation", "unchanged", "sh", "-c",
           'mount --make-private /proc && mount -t tmpfs none /proc && '
           'LD_PRELOAD="$VELQUORIN_STDIO_LIBRARY" exec "$0"')


class LibraryToTheClose(unittest.TestCase):
    """The program with the library in it, run to its close."""

    def run_to_close(self, stack, env, stream, kind="pipe", ticks=0, wrapper=(), status=0, within=1.0,
                     **others):
        """Starts the program with the library printing to stream (a pipe
        read meanwhile, or a file; a "slow pipe" read at 80 KB/s, a
        "trickling pipe" of one page read 512 bytes every 0.1 s, so that a
        writer it holds wakes only every 0.8 s (also "non-blocking"), a
        "held pipe" read so only from the close on; a "full slow pipe" full
        from the start, then read at 80 KB/s, a "full pipe held past the
        close" read from 0.1 s after it), the other stream as others say,
        closes it once the library is done and ticks log lines have come,
        and gives what stream's file got. The close must end the process
        within that many seconds. With a status other than 0, the library ends the
        process with it, and the window is not closed."""
        done = os.path.join(stack.enter_context(tempfile.TemporaryDirectory()), "done")
        env = dict(env, LIBRARY_DONE=done, LIBRARY_STREAM=stream)
        closed = threading.Event()
        if kind != "file":
            read, write = os.pipe()
            stack.callback(os.close, read)
            chunks = []
            if kind.endswith("trickling pipe"):
                fcntl.fcntl(write, fcntl.F_SETPIPE_SZ, 4096)
                os.set_blocking(write, not kind.startswith("non-blocking"))
            if kind.startswith("full"):
                os.set_blocking(write, False)
                with contextlib.suppress(BlockingIOError):
                    while os.write(write, b"z" * 4096):
                        pass
                os.set_blocking(write, True)

            def take():
                if kind in ("held pipe", "full pipe held past the close"):
                    closed.wait()
                    time.sleep(0.1 if kind.startswith("full") else 0)
                size, pause = (512, 0.1) if kind.endswith("trickling pipe") else (4096, 0.05) if "slow" in kind \
                    else (65536, 0)
                for chunk in iter(lambda: os.read(read, size), b""):
                    chunks.append(chunk)
                    time.sleep(pause)
            reader = threading.Thread(target=take, daemon=True)
            reader.start()
        else:
            out = stack.enter_context(tempfile.TemporaryFile())
            write = os.dup(out.fileno())
        # The log goes to standard error, read by the test, unless the
        # library's text does.
        try:
            program, screen, window = start_with_stdio_library(self, stack, env, wrapper,
                                                               **dict(others, **{stream: write}))
        finally:
            os.close(write)
        if "LIBRARY_AFTER" in env:
            open(env["LIBRARY_AFTER"], "w").close()
        self.assertTrue(desktop.wait_until(lambda: os.path.exists(done) or (
            status and program.process.poll() is not None), 20), "the library never printed")
        if ticks:
            self.assertTrue(program.wait_for_lines(ticks, 10), program.lines())
        if status:
            self.assertEqual(program.wait(20), status, program.lines()[-5:])
            closed.set()
        else:
            since = time.monotonic()
            screen.close_like_window_manager(window)
            closed.set()
            ended = program.wait(within)
            self.assertEqual(ended, 0, "%.1f s after the close" % (time.monotonic() - since))
        if kind != "file":
            reader.join(5)
            return b"".join(chunks)
        out.seek(0)
        return out.read()


class ExitWithALibrarysText(LibraryToTheClose):
    """What a library leaves for exit() to write and what it prints inside
    exit(), with a reader: its buffered text however large, on either
    stream and on a pipe or a file, comes whole and last; a close after the
    first tick, in either phase of the cycle, ends at once through exit(),
    which writes what is left and runs the library's destructor; and no
    child that a library forks meanwhile sees a standard descriptor of its
    anywhere but where it was."""

    def test_a_large_leftover_comes_whole_and_last(self):
        # 200006 bytes in a buffer of 1 MiB, more than a pipe holds.
        lines = 2000
        expected = b"".join(b"library-%06d %s\n" % (i, b"x" * 84) for i in range(lines)) + b"TAIL-6"
        for stream, kind in itertools.product(("stdout", "stderr"), ("pipe", "file")):
            with self.subTest(stream=stream, file=kind), contextlib.ExitStack() as stack:
                env = {"LIBRARY_LINES": str(lines), "LIBRARY_EVERY_MS": "0", "LIBRARY_BUFFER": str(1 << 20),
                       "LIBRARY_TAIL": "TAIL-6"}
                data = self.run_to_close(stack, env, stream, kind)
                self.assertTrue(data.endswith(expected), "%d bytes; the end: %r" % (len(data), data[-120:]))

    def test_a_close_after_the_first_tick_ends_through_exit(self):
        # Two lines: the first tick's (a group shown); three: the second
        # tick's sleep (no group).
        for ticks in (2, 3):
            with self.subTest(lines_logged=ticks), contextlib.ExitStack() as stack:
                env = {"LIBRARY_TAIL": "TAIL-no-newline", "LIBRARY_AT_EXIT": "library-at-exit\n"}
                data = self.run_to_close(stack, env, "stdout", ticks=ticks)
                self.assertEqual(data, b"TAIL-no-newlinelibrary-at-exit\n")

    def test_what_libraries_do_at_the_exit_is_done_as_a_plain_exit_does_it(self):
        at_exit = {"LIBRARY_TAIL": "TAIL-no-newline", "LIBRARY_AT_EXIT": "library-at-exit\n"}
        # (what the library does, its settings, the stream and file it
        # prints to, what that file ends with, the status, and a command the
        # program runs under)
        rows = [
            ("a destructor waits for a thread that prints", {"LIBRARY_JOIN_AT_EXIT": "1"},
             "stdout", "file", b"library-tick\nlibrary-joined\n", 0, ()),
            ("a destructor waits for a thread that prints", {"LIBRARY_JOIN_AT_EXIT": "1"},
             "stderr", "file", b"library-tick\nlibrary-joined\n", 0, ()),
            ("a destructor gives a GLib warning", {"LIBRARY_WARN_AT_EXIT": "library-warning"},
             "stderr", "pipe", b"library-WARNING **: library-warning\n", 0, ()),
            # Once the window is up: GTK takes descriptors as it starts.
            ("no descriptor left", dict(at_exit, LIBRARY_FILL_DESCRIPTORS="256"),
             "stdout", "pipe", b"TAIL-no-newlinelibrary-at-exit\n", 0, ()),
            ("unshare refused", dict(at_exit, LIBRARY_REFUSE_UNSHARE="1"),
             "stdout", "pipe", b"TAIL-no-newlinelibrary-at-exit\n", 0, ()),
            ("no /proc", at_exit, "stdout", "pipe", b"TAIL-no-newlinelibrary-at-exit\n", 0, NO_PROC),
            # Its thread calls exit() while the cycler queues jobs, and an
            # exit handler from before main takes 3 s.
            ("exit(3) on a thread of its own",
             dict(at_exit, LIBRARY_LINES="1", LIBRARY_EVERY_MS="1500", LIBRARY_EXIT="3", LIBRARY_LINGER_MS="3000"),
             "stdout", "pipe", b"TAIL-no-newlinelibrary-at-exit\n", 3, ()),
        ]
        sanitized = os.environ.get("VELQUORIN_SANITIZED")
        for does, env, stream, kind, ends, status, wrapper in rows:
            with self.subTest(does=does, stream=stream), contextlib.ExitStack() as stack:
                if wrapper and os.geteuid() != 0:
                    self.skipTest("needs root for a mount namespace")
                if wrapper and sanitized == "address":
                    self.skipTest("UndefinedBehaviorSanitizer reads /proc/self/maps to check a type")
                if wrapper and sanitized == "thread":
                    # The whole exit runs, and races in the libraries' own
                    # teardown come with frames it cannot name.
                    self.skipTest("ThreadSanitizer's suppressions go by library names, read from /proc/self/maps")
                if status and sanitized == "thread":
                    # Its exit handlers, harfbuzz's among them, free what
                    # GTK still uses on the UI thread, as in any GTK program.
                    self.skipTest("exit() on another thread races in the libraries' own exit handlers")
                if "LIBRARY_FILL_DESCRIPTORS" in env:
                    env = dict(env, LIBRARY_AFTER=os.path.join(stack.enter_context(tempfile.TemporaryDirectory()),
                                                               "window up"))
                if sanitized == "address" and "LIBRARY_FILL_DESCRIPTORS" in env:
                    # As the UI thread ends, std::thread's code checks its
                    # state's type, which this sanitizer does through a pipe.
                    self.skipTest("UndefinedBehaviorSanitizer needs a descriptor to check a type")
                data = self.run_to_close(stack, env, stream, kind, wrapper=wrapper, status=status)
                # GLib's warning comes with the time it was given.
                data = re.sub(rb"\*\*: [0-9:.]+: ", b"**: ", data)
                self.assertTrue(data.endswith(ends), "%d bytes; the end: %r" % (len(data), data[-120:]))

    @unittest.skipIf(os.environ.get("VELQUORIN_SANITIZED") == "thread",
                     "ThreadSanitizer's runtime starves the other threads of a thread that forks without pause")
    def test_a_child_forked_at_the_exit_keeps_the_programs_descriptors(self):
        for run in range(3):
            with self.subTest(run=run), contextlib.ExitStack() as stack:
                report = os.path.join(stack.enter_context(tempfile.TemporaryDirectory()), "report")
                env = {"LIBRARY_LINES": "2000", "LIBRARY_EVERY_MS": "0", "LIBRARY_BUFFER": str(1 << 20),
                       "LIBRARY_FORK_LOOP": report}
                if os.environ.get("VELQUORIN_SANITIZED") == "address":
                    env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
                self.run_to_close(stack, env, "stdout")
                moved = open(report).read() if os.path.exists(report) else ""
                self.assertEqual(moved, "", "a child saw a standard descriptor elsewhere")


class WhatPlainGtkWrites(LibraryToTheClose):
    """What a plain GTK program writes, the program writes too: GLib's
    messages from a forked child, with no thread to be had and in a sandbox
    that refuses pwritev2(2), a handler that takes its time at the exit
    (also while the other stream is full, or open only for reading) and a
    slow reader of what stdio holds or a library's thread prints inside
    exit(), messages still waiting for standard output at the exit, a
    warning inside exit() or one made fatal while the reader stalls, and
    GDK's warning before it ends the process over an X error."""

    def test_nothing_is_lost(self):
        lines = 2000
        large = b"".join(b"library-%06d %s\n" % (i, b"x" * 84) for i in range(lines)) + b"TAIL-6"
        debug = 80
        # A read end whose write end is open: poll(2) tells it neither
        # writable nor hung up.
        read_only, write_end = os.pipe()
        self.addCleanup(os.close, read_only)
        self.addCleanup(os.close, write_end)
        # (what happens, the library's settings, its stream and file, what
        # that file must hold, and how soon after the close the process ends)
        rows = [
            ("a forked child gives a GLib warning", {"LIBRARY_FORK": "report", "LIBRARY_WARN_FORKED": "1"},
             "stderr", "pipe",
             (b"library-WARNING **: library-before-fork\n", b"library-WARNING **: library-in-child\n"), 1.0),
            ("a GLib warning where no thread is to be had",
             # Once the window is up: GTK starts threads as it starts.
             {"LIBRARY_REFUSE_CLONE": "1", "LIBRARY_WARNING": "library-no-thread", "LIBRARY_AFTER": "window up"},
             "stderr", "pipe", (b"library-WARNING **: library-no-thread\n",), 1.0),
            ("a GLib warning where a sandbox refuses pwritev2",
             {"LIBRARY_REFUSE_PWRITEV2": "1", "LIBRARY_WARNING": "library-sandboxed"},
             "stderr", "pipe", (b"library-WARNING **: library-sandboxed\n",), 1.0),
            ("an exit handler takes 1.5 s, then prints",
             {"LIBRARY_LINGER_MS": "1500", "LIBRARY_LINGERED": "library-lingered\n"},
             "stdout", "pipe", (b"library-lingered\n",), 5.0),
            ("200 KB left in stdio for a slow reader",
             {"LIBRARY_LINES": str(lines), "LIBRARY_EVERY_MS": "0", "LIBRARY_BUFFER": str(1 << 20),
              "LIBRARY_TAIL": "TAIL-6"}, "stdout", "slow pipe", (large,), 10.0),
            ("debug messages wait for standard output at the exit",
             {"LIBRARY_DEBUG_MESSAGES": str(debug), "G_MESSAGES_DEBUG": "library"}, "stdout", "held pipe",
             tuple(b"library-debug-%06d %s\n" % (i, b"x" * 1000) for i in (0, debug - 1)), 5.0),
            # The exiting thread waits for a thread of the library's, which
            # writes as fast as the reader takes.
            ("a library's thread prints 200 KB inside exit() for a slow reader",
             {"LIBRARY_THREAD_AT_EXIT": str(lines)}, "stdout", "slow pipe", (large[:100], large[-106:-6]), 10.0),
            # A pipe wakes its writer once a page is free: the reader takes
            # something more often than the writer wakes.
            ("a library's thread prints 20 KB inside exit() for a reader that takes a little at a time",
             {"LIBRARY_THREAD_AT_EXIT": "200"}, "stdout", "trickling pipe", (large[:100], large[19900:20000]),
             10.0),
            ("debug messages wait at the exit for a non-blocking standard output that takes a little at a time",
             {"LIBRARY_DEBUG_MESSAGES": "40", "G_MESSAGES_DEBUG": "library"}, "stdout",
             "non-blocking trickling pipe", tuple(b"library-debug-%06d %s\n" % (i, b"x" * 1000) for i in (0, 39)),
             15.0),
            ("an exit handler takes 1.5 s, then prints, standard output full and unread",
             {"LIBRARY_LINGER_MS": "1500", "LIBRARY_LINGERED": "library-lingered\n", "LIBRARY_FILL": "1"},
             "stderr", "pipe", (b"library-lingered\n",), 5.0),
            ("an exit handler takes 1 s, then prints, standard output open only for reading",
             {"LIBRARY_LINGER_MS": "1000", "LIBRARY_LINGERED": "library-lingered\n"},
             "stderr", "pipe", (b"library-lingered\n",), 5.0, {"stdout": read_only}, 0),
            ("an exit handler takes 1 s, then prints, standard output open only for reading, no /proc",
             {"LIBRARY_LINGER_MS": "1000", "LIBRARY_LINGERED": "library-lingered\n"},
             "stderr", "pipe", (b"library-lingered\n",), 5.0, {"stdout": read_only, "wrapper": NO_PROC}, 0),
            ("a GLib warning inside exit(), the reader held 0.1 s past the close",
             {"LIBRARY_WARN_AT_EXIT": "library-last-words"}, "stderr", "full pipe held past the close",
             (b"library-WARNING **: library-last-words\n",), 5.0),
            # The library's own lines, two pages less 50 bytes each, keep
            # every page of the pipe taken up to the warning.
            ("a GLib warning made fatal, the reader slow",
             {"LIBRARY_WARNING": "library-fatal", "G_DEBUG": "fatal-warnings", "LIBRARY_LINES": "20",
              "LIBRARY_EVERY_MS": "0", "LIBRARY_WIDTH": "8126"},
             "stderr", "full slow pipe", (b"library-WARNING **: library-fatal\n",), 5.0, {}, -signal.SIGTRAP),
        ]
        for does, env, stream, kind, holds, within, *rest in rows:
            others, status = rest if rest else ({}, 0)
            if "wrapper" in others and (os.geteuid() != 0 or os.environ.get("VELQUORIN_SANITIZED") != "none"):
                continue  # as in ExitWithALibrarysText: root for the namespace, no sanitizer's /proc
            with self.subTest(does=does), contextlib.ExitStack() as stack:
                for name in ("LIBRARY_FORK", "LIBRARY_AFTER"):
                    if name in env:
                        env = dict(env, **{name: os.path.join(stack.enter_context(tempfile.TemporaryDirectory()),
                                                              name)})
                if os.environ.get("VELQUORIN_SANITIZED") == "address" and (
                        "LIBRARY_FORK" in env or "LIBRARY_REFUSE_CLONE" in env):
                    # LeakSanitizer's check needs a thread of its own, and
                    # in a child counts what the parent's threads hold.
                    env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
                data = self.run_to_close(stack, env, stream, kind, within=within, status=status, **others)
                data = re.sub(rb"\*\*: [0-9:.]+: ", b"**: ", data)
                for text in holds:
                    self.assertTrue(text in data, "%r... not in %d bytes; the end: %r"
                                    % (text[:60], len(data), data[-200:]))
                self.assertTrue(data.endswith(holds[-1]) or stream == "stderr", data[-200:])


X_ERROR = re.compile(r"velquorin: X error (\w+) \(.+\) from the request ([\w.]+) \(serial (\d+), "
                     r"error code \d+, request code \d+, minor code \d+\); going on")


class XErrors(unittest.TestCase):
    """What libraries do on the X display, as a GTK module
    (stdio_library.c): each error that no trap took is said once, in a line
    of its own with its own request and serial, from the display's opening
    to the exit and on a second display too, and the program goes on to a
    close with status 0; what a library's own trap takes stays its own, and
    its pop returns it, and so does what its own Xlib handler takes; a
    handler that passes its errors on passes them to be said. The kinds of
    error a window that another client destroyed brings are said as any
    other, so long as no window of the program's was destroyed."""

    def test_each_error_no_trap_took_is_said_once(self):
        colormap = ("BadColor", "X_FreeColormap")
        # (what the library does, the errors said, what its trap's pop
        # returned)
        rows = [
            ("masked", [colormap, ("BadWindow", "X_MapWindow")], None),
            ("windows", [("BadWindow", "X_MapWindow"), ("BadDrawable", "X_PolyFillRectangle"),
                         ("BadPixmap", "X_FreePixmap"), ("RenderBadPicture", "RenderFreePicture"),
                         ("BadDrawable", "RenderCreatePicture")], None),
            ("chain", [colormap], 12),
            ("batch", [colormap, ("BadCursor", "X_FreeCursor"), ("BadFont", "X_CloseFont"), colormap], None),
            ("trap", [], 12),
            ("handler", [], 12),
            ("details", [colormap], 6),
            # GDK holds a trap of its own as its display opens, which
            # takes the error, as in plain GTK.
            ("opening", [], None),
            ("second", [colormap], None),
            ("exit", [colormap], None),
        ]
        for what, said, trapped in rows:
            with self.subTest(library=what), contextlib.ExitStack() as stack:
                env = {"GTK_MODULES": os.environ["VELQUORIN_STDIO_LIBRARY"], "LIBRARY_X_ERRORS": what}
                program, screen, window = start_with_stdio_library(self, stack, env)
                if what not in ("exit", "opening"):
                    self.assertTrue(desktop.wait_until(lambda: any(
                        line.startswith("library-trap") or X_ERROR.fullmatch(line)
                        for _, line in program.lines()), 10), program.lines())
                # Time for a line that should not come.
                time.sleep(0.5)
                screen.close_like_window_manager(window)
                self.assertEqual(program.wait(5), 0, program.lines()[-5:])
                lines = [line for _, line in program.lines()]
                errors = [X_ERROR.fullmatch(line) for line in lines if line.startswith("velquorin:")]
                self.assertEqual([m and m.group(1, 2) for m in errors], said, lines)
                serials = [int(line.split()[1]) for line in lines if line.startswith("library-serial ")]
                if said:
                    self.assertEqual(int(errors[0].group(3)), serials[0], "the first error's serial")
                    self.assertEqual(sorted(set(int(m.group(3)) for m in errors)), [int(m.group(3)) for m in errors],
                                     "each error's own serial")
                traps = [int(line.split()[1]) for line in lines if line.startswith("library-trap ")]
                self.assertEqual(traps, [] if trapped is None else [trapped], lines)
                self.assertEqual([line for line in lines if "Gdk-" in line], [])

    def test_plain_gtk_ends_on_the_first_of_them(self):
        for what, error in [("windows", "BadWindow"), ("chain", "BadColor")]:
            with self.subTest(library=what):
                env = {"GTK_MODULES": os.environ["VELQUORIN_STDIO_LIBRARY"], "LIBRARY_X_ERRORS": what}
                plain = desktop.Program(env=env, drop=("WAYLAND_DISPLAY",), binary=os.environ["VELQUORIN_PLAIN_GTK"])
                try:
                    status = plain.wait(15)
                finally:
                    plain.kill()
                said = "\n".join(line for _, line in plain.lines())
                self.assertEqual(status, 1, said)
                self.assertIn("The error was '%s " % error, said)


class LibraryFloodingASmallSocket(unittest.TestCase):
    """Both streams one stream socket with a small send buffer and a slow
    reader, and a library printing 3000-byte lines to standard output from
    two threads all the while: the log still gets its share, though its
    writes never block under stdio's lock."""

    def test_the_log_gets_its_share(self):
        with contextlib.ExitStack() as stack:
            ours, theirs = socket.socketpair()
            stack.callback(ours.close)
            stack.callback(theirs.close)
            theirs.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 2048)
            chunks = []
            stop = threading.Event()

            def read_slowly():
                while not stop.is_set():
                    with contextlib.suppress(OSError):
                        chunks.append(ours.recv(4096))
                    time.sleep(0.01)
            reader = threading.Thread(target=read_slowly, daemon=True)
            reader.start()
            stack.callback(stop.set)
            env = {"LIBRARY_LINES": "100000", "LIBRARY_EVERY_MS": "0", "LIBRARY_THREADS": "2",
                   "LIBRARY_WIDTH": "2984"}
            program, screen, window = start_with_stdio_library(self, stack, env, stdout=theirs.fileno(),
                                                               stderr=theirs.fileno())
            started = time.monotonic()
            # Ticks from 1.3 s, one every 0.3 s: starved, none would come.
            desktop.wait_until(lambda: b"".join(chunks).count(b" sleep\n") >= 4, 20)
            logged = b"".join(chunks).count(b" sleep\n")
            screen.close_like_window_manager(window)
            self.assertEqual(program.wait(2.0), 0)
            self.assertGreaterEqual(logged, 4, "%d ticks logged in %.1f s" % (logged, time.monotonic() - started))


class StandardErrorOnAPtysMaster(unittest.TestCase):
    """A pty's master as standard error, read at its slave: every log line
    reaches the slave (reopening the master by its name would open a new
    pty). Then a pty's master as standard output, stalled with a library's
    lines, and its slave or another pty's master as standard error: they
    are two files, and the log on standard error goes on."""

    def test_the_log_reaches_the_slave(self):
        master, slave = os.openpty()
        tty.setraw(slave)  # no echo, no line discipline in the way
        self.addCleanup(os.close, slave)
        self.addCleanup(os.close, master)
        read = read_in_background(slave)
        program = desktop.Program(drop=("WAYLAND_DISPLAY",), stderr=master)
        self.addCleanup(program.kill)
        self.assertTrue(desktop.wait_until(lambda: read().count(b" sleep") >= 4, 10),
                        "on the slave: %r" % read()[-200:])

    def test_a_stalled_master_holds_up_nothing_on_another_file(self):
        # Standard error the same pty's slave, or another pty's master
        # (whose slave the test reads): two files either way.
        for other in ("slave", "another master"):
            with self.subTest(standard_error=other), contextlib.ExitStack() as stack:
                master, slave = os.openpty()
                tty.setraw(slave)
                stack.callback(os.close, slave)
                stack.callback(os.close, master)
                stderr, read_at = slave, master
                if other == "another master":
                    stderr, read_at = os.openpty()
                    tty.setraw(read_at)
                    stack.callback(os.close, stderr)
                    stack.callback(os.close, read_at)
                read = read_in_background(read_at)
                # Standard output the master, whose slave nobody reads: the
                # library's lines fill it and its writes block, and so do
                # GLib's debug messages, which wait in the program's queue.
                env = with_stdio_library({"LIBRARY_LINES": "2000", "LIBRARY_EVERY_MS": "0"})
                if other == "another master":
                    env = with_stdio_library({"LIBRARY_DEBUG_MESSAGES": "200", "G_MESSAGES_DEBUG": "library"})
                program = desktop.Program(env=env, drop=("WAYLAND_DISPLAY",), stdout=master, stderr=stderr)
                stack.callback(program.kill)
                self.assertTrue(desktop.wait_until(lambda: program.blocked_writing(1), 10),
                                "standard output never stalled")
                self.assertTrue(desktop.wait_until(lambda: read().count(b" sleep") >= 6, 10),
                                "on standard error: %r" % read()[-200:])


def read_in_background(fd):
    """What a thread reads from fd as it comes, until its end or an error:
    a function that gives all of it so far."""
    chunks = []

    def read():
        with contextlib.suppress(OSError):
            for chunk in iter(lambda: os.read(fd, 65536), b""):
                chunks.append(chunk)
    threading.Thread(target=read, daemon=True).start()
    return lambda: b"".join(list(chunks))


class NonBlockingStandardError(unittest.TestCase):
    """Standard error left non-blocking by whoever started the program, and
    often full: the cycler waits for room as on a blocking one, so every
    line comes out, whole and in order, and closing still ends it at once."""

    CASES = [lambda: desktop.SlowReader(nonblocking=True), lambda: desktop.HeldTerminal(lines=4, nonblocking=True)]

    def test_every_line_comes_out_whole_and_in_order(self):
        for make in self.CASES:
            stderr = make()
            with self.subTest(stderr=type(stderr).__name__), contextlib.ExitStack() as stack:
                program = desktop.Program(drop=("WAYLAND_DISPLAY",), stderr=stderr.fd)
                stack.callback(program.kill)
                screen = desktop.Screen()
                stack.callback(screen.close)
                window = screen.window_of(program.pid)
                self.assertIsNotNone(window, "no window appeared")
                if isinstance(stderr, desktop.HeldTerminal):
                    stderr.hold(3.5)
                # The close once the eighth tick has come out.
                def ticks():
                    return stderr.seen().replace(b"\r\n", b"\n").count(b" sleep\n")
                self.assertTrue(desktop.wait_until(lambda: ticks() >= 8, 20),
                                "eight ticks never came: %r" % stderr.seen()[-200:])
                screen.close_like_window_manager(window)
                self.assertEqual(program.wait(1.0), 0, "still running a second after the close")
                messages = []
                for line in desktop.whole_lines(stderr.drain()):
                    parsed = desktop.parse_log_line(line)
                    self.assertIsNotNone(parsed, "not a whole log line: %r" % line)
                    messages.append(parsed[1])
                ticks = messages.count("sleep")
                self.assertGreaterEqual(ticks, 8, messages)
                self.assertEqual(messages, desktop.expected_messages(ticks)[:len(messages)], "lines lost")


class StartingOnAStalledLog(unittest.TestCase):
    """No display to open while standard error's reader has stalled: the
    program still ends at once with status 1."""

    CASES = [lambda: desktop.FullPipe(room=0), lambda: desktop.StoppedTerminal(lines=0)]

    def test_no_display_ends_at_once(self):
        for make in self.CASES:
            stderr = make()
            with self.subTest(stderr=type(stderr).__name__):
                stderr.let_through()
                program = desktop.Program(env={"DISPLAY": ":4242"}, drop=("WAYLAND_DISPLAY",), stderr=stderr.fd)
                self.addCleanup(program.kill)
                started = time.monotonic()
                status = program.wait(1.0)
                self.assertEqual(status, 1, "%.1f s after the start" % (time.monotonic() - started))
                lines = desktop.whole_lines(stderr.drain())
                self.assertIn(lines, ([], ['velquorin: cannot open the X display ":4242"']))


class TooFewDescriptors(unittest.TestCase):
    """A hard limit on descriptors below what the program needs: one line
    naming it and the figure needed, status 1. That figure is what it
    means: with one fewer the program refuses, with that many it runs and
    closes cleanly, and a low soft limit it raises itself."""

    REFUSED = re.compile(r"velquorin: too few file descriptors: the hard limit is (\d+) \(ulimit -Hn\), "
                         r"which only root can raise, and the program needs (\d+)\n")

    def refused(self, soft, hard):
        """The figure the program says it needs, under those limits."""
        limits = 'ulimit -S -n %d && ulimit -H -n %d && exec "$0"' % (soft, hard)
        done = subprocess.run(["bash", "-c", limits, desktop.BINARY], capture_output=True, timeout=10)
        said = done.stderr.decode(errors="replace")
        match = self.REFUSED.fullmatch(said)
        self.assertEqual((done.returncode, bool(match)), (1, True), said)
        self.assertEqual(int(match.group(1)), hard, said)
        return int(match.group(2))

    def runs_and_closes(self, limits):
        screen = desktop.Screen()
        self.addCleanup(screen.close)
        process = subprocess.Popen(["bash", "-c", limits + ' && exec "$0"', desktop.BINARY],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(process.kill)
        lines = []
        reader = threading.Thread(target=lambda: lines.extend(raw.decode(errors="replace").rstrip("\n")
                                                              for raw in process.stderr), daemon=True)
        reader.start()
        window = screen.window_of(process.pid)
        self.assertIsNotNone(window, "no window appeared")
        self.assertTrue(desktop.wait_until(lambda: len(lines) >= 2, 10), "no ticks logged")
        screen.close_like_window_manager(window)
        self.assertEqual(process.wait(5), 0)
        reader.join(5)
        for line in lines:
            self.assertIsNotNone(desktop.parse_log_line(line), "not a log line: %r" % line)

    def test_one_line_and_status_1_or_a_raised_limit(self):
        # Under a sanitizer, whose runtime checks memory through a pipe of
        # its own even before main, 4 leaves it too few: 5 there.
        lowest = 5 if os.environ.get("VELQUORIN_SANITIZED", "none") != "none" else 4
        # The hard limit is what stops it, whatever the soft one is: the
        # line names that, which only root can raise.
        needs = {self.refused(soft, hard) for soft, hard in ((lowest, lowest), (6, 6), (8, 8), (lowest, 16))}
        self.assertEqual(len(needs), 1, needs)
        needs, = needs
        self.assertEqual(self.refused(needs - 1, needs - 1), needs)
        with self.subTest(limit=needs):
            self.runs_and_closes("ulimit -S -n %d && ulimit -H -n %d" % (needs, needs))
        # Where only the soft limit is low, the program raises it and runs.
        with self.subTest(soft=8):
            self.runs_and_closes("ulimit -S -n 8")


class NoThreadToBeHad(unittest.TestCase):
    """A limit on processes that leaves the program no second thread: one
    line and status 1, not an uncaught exception's abort. The limit binds a
    user other than root, and counts every process of that user, so the
    program runs as a user that has none."""

    @staticmethod
    def unused_uid():
        used = set()
        for status in glob.glob("/proc/[0-9]*/status"):
            with contextlib.suppress(OSError), open(status) as f:
                used.update(int(n) for line in f if line.startswith("Uid:") for n in line.split()[1:])
        return next(uid for uid in range(61000, 65000) if uid not in used)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to run the program as another user")
    @unittest.skipIf(os.environ.get("VELQUORIN_SANITIZED", "none") != "none",
                     "a sanitizer's runtime needs threads of its own")
    def test_one_line_and_status_1(self):
        uid = str(self.unused_uid())
        done = subprocess.run(["prlimit", "--nproc=1", "setpriv", "--reuid=" + uid, "--regid=" + uid,
                               "--clear-groups", desktop.BINARY], capture_output=True, timeout=10)
        lines = done.stderr.decode(errors="replace").splitlines()
        self.assertEqual(done.returncode, 1, lines)
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith("velquorin: cannot start the UI thread: "), lines)


class ServerGrab(ProgramTest):
    """Another client grabs the X server for three seconds, so the window
    cannot draw: the cycler does not run ahead of it, and once it can draw
    again, each group shows for about a period, as ever."""

    def test_a_stalled_window_gets_one_tick_at_most_then_a_period(self):
        app = self.accessible_app()
        row = desktop.find(app, "panel", "Numbers").parent.path
        # Lifetimes from when the events came: nothing here asks the
        # stalled program anything.
        events = desktop.Events("object:children-changed", names=False)
        self.addCleanup(events.close)

        def row_changes():
            return [(t, kind.rsplit(":", 1)[1]) for t, (kind, source, *_) in zip(events.arrivals, events.received)
                    if source == row]
        self.assertTrue(events.pump_until(lambda: len(row_changes()) >= 2), "the row never changed")
        grabber = desktop.Screen()
        self.addCleanup(grabber.close)
        grabbed = time.monotonic()
        grabber.display.grab_server()
        grabber.display.sync()
        events.pump(3.0)
        released = time.monotonic()
        grabber.display.ungrab_server()
        grabber.display.sync()

        def stays_after():
            """How long each group added after the release stayed."""
            after = [(t - released, kind) for t, kind in row_changes() if t > released]
            return [b[0] - a[0] for a, b in zip(after, after[1:]) if (a[1], b[1]) == ("add", "remove")]
        events.pump_until(lambda: len(stays_after()) >= 3)

        changes = row_changes()
        self.assertEqual([c for c in changes if grabbed + 0.7 < c[0] < released], [],
                         "the window did not stall during the grab")
        named = [line for t, line in self.program.lines() if grabbed <= t <= released and " name= " in line]
        self.assertLessEqual(len(named), 1, "groups logged that nobody could see: %r" % named)
        after = [(t - released, kind) for t, kind in changes if t > released]
        self.assertLessEqual(len([c for c in after if c[0] < 0.3 and c[1] == "add"]), 1, after)
        stays = stays_after()
        self.assertGreaterEqual(len(stays), 3, after)
        self.assertGreaterEqual(min(stays), 0.2, "how long each group stayed: %r" % stays)
        self.assertEqual(self.close_and_wait(), 0)
        self.assert_only_log_lines()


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
