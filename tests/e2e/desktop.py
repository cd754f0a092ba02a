"""Drives the real velquorin binary on the test's X server the way a user and
an assistive technology meet it: X window properties and client messages,
the accessibility tree over AT-SPI, input as XTEST events, and the log as it
arrives on standard error."""

import contextlib
import datetime
import fcntl
import glob
import os
import re
import select
import socket
import struct
import subprocess
import sys
import threading
import time
import tty

import warnings

warnings.filterwarnings("ignore", category=DeprecationWarning)

import pyatspi  # noqa: E402
from Xlib import X, XK  # noqa: E402
from Xlib.ext import xtest  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import xwindow  # noqa: E402

BINARY = os.environ.get("VELQUORIN_BIN", "velquorin")
DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "data")

# An X server started without -noreset (a plain xvfb-run) resets whenever
# its last client leaves, and refuses the next one meanwhile. The tests keep
# a connection of their own open while they run, so that it never resets
# under them.
KEEPER = xwindow.connect() if os.environ.get("DISPLAY") else None

# A sanitizer's build runs slower, and its exit does work of its own
# (LeakSanitizer's check), also while the other tests of a parallel run
# load the machine: there each bound on how soon the program ends is given
# twice its time. The release build holds the bound itself.
SLOWER = 1 if os.environ.get("VELQUORIN_SANITIZED", "none") == "none" else 2

LOG_LINE = re.compile(r"(\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}) (\S.*)")


def desktop_entry(path=None):
    """The desktop entry's ID (its file name less .desktop) and its keys."""
    import configparser
    if path is None:
        path, = glob.glob(os.path.join(DATA, "*.desktop"))
    entry = configparser.ConfigParser(interpolation=None)
    entry.optionxform = str
    entry.read(path)
    return os.path.basename(path)[:-len(".desktop")], dict(entry["Desktop Entry"])


def parse_log_line(line):
    """(local datetime, message) for a well-formed log line, else None."""
    m = LOG_LINE.fullmatch(line)
    if not m:
        return None
    message = m.group(7)
    if message != message.strip() or "  " in message:
        return None
    try:
        when = datetime.datetime(*(int(g) for g in m.groups()[:6]))
    except ValueError:
        return None
    return when, message


def wait_until(predicate, timeout=10.0, interval=0.02):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            return value
        time.sleep(interval)


class Program:
    """The binary, started with its standard error read line by line as it
    arrives, each line with the monotonic time it came."""

    def __init__(self, env=None, drop=(), binary=None, closed=(), stderr=None, stdout=None, wrapper=()):
        """closed: standard descriptors (0, 1, 2) to start the program
        without, as some launchers do. wrapper: a command that execs the
        program in its own process, given as its last argument. stderr: a descriptor of the test's
        to give the program as its standard error instead of the pipe read
        here, which then records no lines; stdout likewise, instead of a
        pipe read once the program has ended."""
        environment = dict(os.environ)
        environment.update(env or {})
        for name in drop:
            environment.pop(name, None)
        self.started = time.monotonic()
        self.process = subprocess.Popen(
            [*wrapper, binary or BINARY], env=environment, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE if stdout is None else stdout,
            stderr=subprocess.PIPE if stderr is None else stderr,
            preexec_fn=(lambda: [os.close(fd) for fd in closed]) if closed else None)
        self._lines = []
        self.unterminated = False
        self._lock = threading.Lock()
        self._reader = None
        if stderr is None:
            self._reader = threading.Thread(target=self._read, daemon=True)
            self._reader.start()
        self.stdout = b""

    def _read(self):
        for raw in self.process.stderr:
            with self._lock:
                self._lines.append((time.monotonic(), raw.decode("utf-8", "replace").rstrip("\n")))
                # Only the last line can lack its newline: cut short.
                self.unterminated = not raw.endswith(b"\n")

    @property
    def pid(self):
        return self.process.pid

    def lines(self):
        with self._lock:
            return list(self._lines)

    def messages(self):
        return [parse_log_line(line)[1] if parse_log_line(line) else line for _, line in self.lines()]

    def wait_for_lines(self, count, timeout=10.0):
        return wait_until(lambda: len(self.lines()) >= count, timeout)

    def wait(self, timeout):
        """The exit status, or None if it is still running after timeout
        (SLOWER times that under a sanitizer)."""
        try:
            status = self.process.wait(timeout * SLOWER)
        except subprocess.TimeoutExpired:
            return None
        if self._reader is not None:
            self._reader.join(5)
        if self.process.stdout is not None:
            self.stdout = self.process.stdout.read()
        return status

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        if self._reader is not None:
            self._reader.join(5)
            self.process.stderr.close()
        if self.process.stdout is not None:
            self.process.stdout.close()

    def blocked_writing(self, stream=2):
        """Whether one of its threads waits to write to a standard stream
        (2, standard error, or 1), as when the reader has stalled: inside a
        write(2) to it, or in poll(2) for room on it; to the stream's
        descriptor, or to a descriptor of its own for the same pipe or
        terminal."""
        machine = elf_machine(self.pid)
        write = WRITE_BY_MACHINE.get(machine)
        polls = POLL_BY_MACHINE.get(machine, ())
        try:
            target = os.readlink("/proc/%d/fd/%d" % (self.pid, stream))
        except OSError:
            return False
        for path in glob.glob("/proc/%d/task/*/syscall" % self.pid):
            try:
                with open(path) as f:
                    number, *args = f.read().split()
                if not args:
                    continue
                if number in polls:
                    # The first descriptor of the pollfd array it waits on.
                    with open("/proc/%d/mem" % self.pid, "rb") as mem:
                        mem.seek(int(args[0], 16))
                        fd = struct.unpack("=i", mem.read(4))[0]
                elif write is None or number == write:
                    fd = int(args[0], 16)
                else:
                    continue
                if os.readlink("/proc/%d/fd/%d" % (self.pid, fd)) == target:
                    return True
            except (OSError, ValueError, struct.error):
                continue
        return False


# write(2)'s number by the program's ELF machine, as /proc/PID/task/*/syscall
# shows it: a 32-bit program on a 64-bit kernel shows its own numbering, so
# it is the program's machine that counts, not the kernel's.
WRITE_BY_MACHINE = {(62, 2): "1", (62, 1): str(0x40000001), (3, 1): "4", (183, 2): "64", (40, 1): "4",
                    (243, 2): "64", (243, 1): "64", (21, 2): "4", (20, 1): "4", (22, 2): "4"}
# poll(2)'s and ppoll(2)'s (also ppoll_time64 on 32-bit machines); where
# write's number is not known, any system call on the stream's descriptor
# counts, and no poll does.
POLL_BY_MACHINE = {(62, 2): ("7", "271"), (62, 1): (str(0x40000007), str(0x4000010f)),
                   (3, 1): ("168", "309", "414"), (183, 2): ("73",), (40, 1): ("168", "336", "414"),
                   (243, 2): ("73",), (243, 1): ("414",), (21, 2): ("167", "281"), (20, 1): ("167", "281", "414"),
                   (22, 2): ("168", "302")}


def where_threads_are(pid):
    """Each thread of the process by name, with the kernel function it
    sleeps in and its system call's number, for a report."""
    where = []
    for task in sorted(glob.glob("/proc/%d/task/*" % pid)):
        try:
            with open(task + "/comm") as comm, open(task + "/wchan") as wchan, open(task + "/syscall") as call:
                where.append("%s: %s, %s" % (comm.read().strip(), wchan.read().strip() or "-",
                                             call.read().split(" ", 1)[0].strip()))
        except OSError:
            continue
    return "; ".join(where) or "gone"


def elf_machine(pid):
    """The program's ELF machine and class."""
    with open("/proc/%d/exe" % pid, "rb") as f:
        header = f.read(20)
    elf_class, order = header[4], "little" if header[5] == 1 else "big"
    return int.from_bytes(header[18:20], order), elf_class


class FullPipe:
    """Standard error as a pipe of one page that nobody reads, as when a log
    collector stalls: room for `room` more bytes, then every write blocks."""

    def __init__(self, room):
        self._read, self.fd = os.pipe()
        fcntl.fcntl(self.fd, fcntl.F_SETPIPE_SZ, 4096)
        size = fcntl.fcntl(self.fd, fcntl.F_GETPIPE_SZ)
        self.filler = b"f" * (size - room - 1) + b"\n"
        os.write(self.fd, self.filler)
        self._data = b""  # what has been read so far

    def let_through(self):
        """The reader has stalled from the start."""

    def drain(self):
        """What was written, once the reader reads again, without the filler."""
        os.close(self.fd)
        data = self._data
        while True:
            chunk = os.read(self._read, 65536)
            if not chunk:
                break
            data += chunk
        os.close(self._read)
        assert data.startswith(self.filler)
        return data[len(self.filler):]


class FullSocket:
    """Standard error as a stream socket that nobody reads, as a log
    collector's: full, so that every write blocks; a socket cannot be
    reopened, so the program writes through it as it is."""

    def __init__(self):
        self._read, self.fd = (s.detach() for s in socket.socketpair())
        os.set_blocking(self.fd, False)
        try:
            while True:
                os.write(self.fd, b"f" * 1024)
        except BlockingIOError:
            pass
        os.set_blocking(self.fd, True)

    def drain(self):
        os.close(self.fd)
        os.close(self._read)


class FullMaster:
    """A pty's master, as a terminal emulator holds it, whose terminal
    nobody reads: full, so that every write blocks. A master cannot be
    reopened, so the program writes through it as it is."""

    def __init__(self):
        self.fd, self._slave = os.openpty()
        tty.setraw(self._slave)  # no echo back to the master
        os.set_blocking(self.fd, False)
        # The kernel moves what the master took on to the terminal a little
        # later, which makes room again: full once a pause makes none.
        taken = True
        while taken:
            taken = False
            with contextlib.suppress(BlockingIOError):
                while True:
                    taken = os.write(self.fd, b"f" * 256) > 0 or taken
            time.sleep(0.05)
        os.set_blocking(self.fd, True)

    def drain(self):
        os.close(self.fd)
        os.close(self._slave)


class StoppedTerminal:
    """Standard error as a terminal where the user pressed Ctrl-S once a few
    lines had come: output stops there, and every write blocks, until
    Ctrl-Q."""

    def __init__(self, lines):
        self._master, self.fd = os.openpty()
        self._lines = lines
        self._data = b""

    def _read_available(self, timeout):
        deadline = time.monotonic() + timeout
        os.set_blocking(self._master, False)
        while time.monotonic() < deadline:
            try:
                chunk = os.read(self._master, 65536)
            except (BlockingIOError, OSError):
                chunk = b""
            if chunk:
                self._data += chunk
                deadline = max(deadline, time.monotonic() + 0.05)
            elif self._data.count(b"\n") >= self._lines and self._lines >= 0:
                return
            else:
                time.sleep(0.01)

    def let_through(self):
        self._read_available(10)
        os.write(self._master, b"\x13")  # Ctrl-S
        self._lines = -1

    def drain(self):
        os.write(self._master, b"\x11")  # Ctrl-Q
        self._read_available(0.5)
        os.close(self.fd)
        os.close(self._master)
        return self._data.replace(b"\r\n", b"\n")


class SlowReader(FullPipe):
    """A full pipe of one page whose reader takes a quarter-page now and
    then, so that for the first few seconds every write finds it full; left
    non-blocking, as some terminals and supervisors leave theirs, when
    nonblocking is set."""

    def __init__(self, nonblocking=False, every=0.7):
        super().__init__(room=0)
        os.set_blocking(self.fd, not nonblocking)
        self._every = every
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        # Only what is there: drain() holds the pipe open, so a read of an
        # empty one would wait for ever.
        while not self._stop.wait(self._every):
            if select.select([self._read], [], [], 0)[0]:
                self._data += os.read(self._read, 1024)

    def seen(self):
        """What the reader has taken so far."""
        return self._data

    def drain(self):
        self._stop.set()
        self._thread.join()
        return super().drain()


class HeldTerminal(StoppedTerminal):
    """A terminal held with Ctrl-S for a while after the first lines, then
    let go with Ctrl-Q; left non-blocking when nonblocking is set."""

    def __init__(self, lines, nonblocking=False):
        super().__init__(lines)
        os.set_blocking(self.fd, not nonblocking)

    def hold(self, seconds):
        self.let_through()
        time.sleep(seconds)
        os.write(self._master, b"\x11")  # Ctrl-Q
        self._read_available(1.0)

    def seen(self):
        """What has come so far, reading what is there now."""
        self._read_available(0.05)
        return self._data


def whole_lines(data):
    """The lines of data; fails on a last line without its newline."""
    text = data.decode("utf-8", "replace")
    assert text == "" or text.endswith("\n"), "a line cut short: %r" % text[-80:]
    return text.splitlines()


def expected_messages(ticks):
    """The log's messages for that many ticks from the start."""
    messages = []
    for tick in range(ticks):
        messages.append("sleep")
        if tick % 2 == 0:
            messages.append("name= Test %d" % (tick // 2))
    return messages


class PrivateXServer:
    """An X server of the test's own (Xvfb), which it may take away."""

    def __init__(self):
        read, write = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-nolisten", "tcp", "-screen", "0", "1280x1024x24"],
            pass_fds=(write,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            number = f.readline().strip()
        if not number:
            self.process.kill()
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()


class Events:
    """AT-SPI events of one kind as a screen reader receives them: each as
    (type, source path, index, child path, child name), and in arrivals the
    monotonic time each came."""

    def __init__(self, kind, names=True):
        """names: also ask each child its name, a call to the program that
        waits while the program cannot answer; without it nothing here
        waits, so each arrival is when the event came."""
        from gi.repository import GLib
        self._context = GLib.MainContext.default()
        self.received = []
        self.arrivals = []
        self._kind = kind
        self._names = names
        pyatspi.Registry.registerEventListener(self._on_event, kind)

    def _on_event(self, event):
        def read(get):
            try:
                return get()
            except Exception:  # a removed child is gone when we ask
                return None
        self.arrivals.append(time.monotonic())
        self.received.append((event.type, read(lambda: event.source.path), event.detail1,
                              read(lambda: event.any_data.path),
                              read(lambda: event.any_data.name) if self._names else None))

    def pump(self, seconds):
        """Lets events arrive for that long."""
        self.pump_until(lambda: False, seconds)

    def pump_until(self, done, timeout=10.0):
        """Lets events arrive until done() holds, timeout at most: whether
        it held."""
        deadline = time.monotonic() + timeout
        while not done():
            if time.monotonic() > deadline:
                return False
            while self._context.iteration(False):
                pass
            time.sleep(0.01)
        return True

    def close(self):
        pyatspi.Registry.deregisterEventListener(self._on_event, self._kind)


class Screen:
    """The X server (DISPLAY's, or the one named), seen by a client of its
    own."""

    def __init__(self, name=None):
        self.display = xwindow.connect(name)
        self._closed = False

    def close(self):
        if not self._closed:
            self._closed = True
            self.display.close()

    def window_of(self, pid, timeout=10.0):
        """The mapped top-level window of the process."""
        return xwindow.window_of(self.display, pid, timeout)

    def close_like_window_manager(self, window):
        xwindow.close_like_window_manager(self.display, window)

    def destroy(self, window):
        """What another client can do to any window: XDestroyWindow."""
        window.destroy()
        self.display.sync()

    def resize(self, window, width, height):
        window.configure(width=width, height=height)
        self.display.sync()

    def geometry(self, window):
        g = window.get_geometry()
        return g.width, g.height

    def click(self, x, y, button=1):
        xtest.fake_input(self.display, X.MotionNotify, x=int(x), y=int(y))
        self.display.sync()
        time.sleep(0.05)
        xtest.fake_input(self.display, X.ButtonPress, button)
        xtest.fake_input(self.display, X.ButtonRelease, button)
        self.display.sync()

    def press(self, x, y, button=1):
        """The button held down at that point, until release()."""
        self.move(x, y)
        time.sleep(0.05)
        xtest.fake_input(self.display, X.ButtonPress, button)
        self.display.sync()

    def release(self, button=1):
        xtest.fake_input(self.display, X.ButtonRelease, button)
        self.display.sync()

    def key(self, name):
        code = self.display.keysym_to_keycode(XK.string_to_keysym(name))
        xtest.fake_input(self.display, X.KeyPress, code)
        xtest.fake_input(self.display, X.KeyRelease, code)
        self.display.sync()

    def move(self, x, y):
        xtest.fake_input(self.display, X.MotionNotify, x=int(x), y=int(y))
        self.display.sync()

    def move_away(self):
        """The pointer to the screen's far corner, away from any window."""
        root = self.display.screen().root.get_geometry()
        self.move(root.width - 1, root.height - 1)

    def size(self):
        """The screen's width and height."""
        screen = self.display.screen()
        return screen.width_in_pixels, screen.height_in_pixels

    def pixels(self, x, y, width, height):
        """What the screen shows in that rectangle (desktop coordinates),
        as rows of (red, green, blue)."""
        data = self.display.screen().root.get_image(x, y, width, height, X.ZPixmap, 0xFFFFFFFF).data
        stride = width * 4  # 32-bit BGRX pixels, as on Xvfb
        return [[(data[i + 2], data[i + 1], data[i]) for i in range(row * stride, (row + 1) * stride, 4)]
                for row in range(height)]

    def popups(self):
        """The mapped override-redirect windows (menus, tooltips) as
        (window, x, y, width, height)."""
        found = []
        for w in self.display.screen().root.query_tree().children:
            try:
                a = w.get_attributes()
                if a.map_state == X.IsViewable and a.override_redirect:
                    g = w.get_geometry()
                    found.append((w, g.x, g.y, g.width, g.height))
            except Exception:  # windows come and go while we look
                pass
        return found


def application(pid, timeout=15.0):
    """The program's accessible application, once its window is in the tree."""
    def find():
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            try:
                app = desktop.getChildAtIndex(i)
                if app is not None and app.get_process_id() == pid and app.childCount > 0:
                    return app
            except Exception:
                pass
        return None
    return wait_until(find, timeout, 0.1)


def descendants(accessible):
    for child in accessible:
        if child is None:
            continue
        yield child
        yield from descendants(child)


def test_group_names(app):
    """The titles of the cycling groups in the tree, or None while the tree
    is changing under us."""
    try:
        return [p.name for p in find_all(app, "panel") if p.name.startswith("Test ")]
    except Exception:
        return None


def row_panels(app):
    """The groups in the page's row, in the row's order."""
    numbers = find(app, "panel", "Numbers")
    return [c for c in numbers.parent if c is not None and c.getRoleName() == "panel"]


def find_all(accessible, role, name=None):
    return [a for a in descendants(accessible)
            if a.getRoleName() == role and (name is None or a.name == name)]


def find(accessible, role, name=None):
    found = find_all(accessible, role, name)
    return found[0] if found else None


def value(accessible):
    return accessible.queryValue().currentValue


def value_range(accessible):
    v = accessible.queryValue()
    return v.minimumValue, v.maximumValue


def set_value(accessible, number):
    accessible.queryValue().currentValue = float(number)


def extents(accessible):
    e = accessible.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return e.x, e.y, e.width, e.height


class Numbers:
    """The three linked controls of the "Numbers" group."""

    def __init__(self, app):
        self.group = find(app, "panel", "Numbers")
        self.spinbox = find(self.group, "spin button")
        self.slider = find(self.group, "slider")
        self.progressbar = find(self.group, "progress bar")

    def values(self):
        """Spin box, slider, and the bar as a percentage."""
        return (round(value(self.spinbox)), round(value(self.slider)), round(value(self.progressbar) * 100))

    def settle(self, expected, timeout=3.0):
        return wait_until(lambda: self.values() == expected and self.values(), timeout) or self.values()
