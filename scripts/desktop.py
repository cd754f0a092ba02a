#!/usr/bin/python3
"""Runs a command on a virtual desktop of its own: an X server, a D-Bus
session bus and so an accessibility bus, shared with no other command.

    desktop.py COMMAND [ARGUMENT...]

The X server takes the first display number free on this machine, as it
binds it (-displayfd), so that desktops started side by side, or beside
another system's X server on a shared /tmp/.X11-unix, never take the same
one; only clients with its cookie may connect. The command's standard
output and error stay its own; what the desktop's daemons say goes to a log
that is shown when the command fails. What the command and the desktop
leave running (the accessibility bus, which outlives its session bus for a
moment, say) is ended with the desktop: asked first, then killed. Exits
with the command's status, or 1 if the desktop could not be made."""

import ctypes
import os
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SCRIPTS = os.path.dirname(os.path.abspath(__file__))
# Lines of the log that bear on no failure, left out of what is shown and
# counted: each D-Bus daemon says that it may not raise its descriptor limit
# where the machine does not let it (a container), and Xvfb says two lines
# for each display number it tried that another server had.
HARMLESS = {
    "Failed to set fd limit": "D-Bus's descriptor limit",
    "_XSERVTransSocketUNIXCreateListener": "display numbers already taken",
    "_XSERVTransMakeAllCOTSServerListeners: server already running": "display numbers already taken",
}
PR_SET_CHILD_SUBREAPER = 36


def children():
    """The ids of this process's children, as /proc has them."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open("/proc/%s/stat" % entry) as f:
                # The parent's id follows the name, which may hold spaces.
                if int(f.read().rsplit(")", 1)[1].split()[1]) == os.getpid():
                    found.append(int(entry))
        except (OSError, IndexError, ValueError):
            continue
    return found


def end_the_rest(grace=2.0):
    """Asks every process left to end, kills those still there after the
    grace, and reaps them all: each one that ends may hand its own
    children here."""
    deadline = time.monotonic() + grace
    asked = set()
    while True:
        try:
            while os.waitpid(-1, os.WNOHANG)[0] > 0:
                pass
        except ChildProcessError:
            return
        late = time.monotonic() > deadline
        for pid in children():
            if late or pid not in asked:
                asked.add(pid)
                try:
                    os.kill(pid, signal.SIGKILL if late else signal.SIGTERM)
                except ProcessLookupError:
                    pass
        time.sleep(0.01)


def show(log):
    with open(log, errors="replace") as f:
        lines = f.read().splitlines()
    left = {}
    kept = []
    for line in lines:
        said = next((what for mark, what in HARMLESS.items() if mark in line), None)
        if said:
            left[said] = left.get(said, 0) + 1
        else:
            kept.append(line)
    if kept:
        less = "".join(", less %d lines on %s" % (n, what) for what, n in left.items())
        print("== the virtual desktop's log%s:" % less, file=sys.stderr)
        print("\n".join(kept), file=sys.stderr)


def run(command, home):
    log = os.path.join(home, "log")
    auth = os.path.join(home, "Xauthority")
    cookie = secrets.token_hex(16)
    open(auth, "w").close()
    # The server takes every cookie of its file, whatever display it names;
    # clients look theirs up by the number, known once the server has one.
    subprocess.run(["xauth", "-q", "-f", auth, "add", ":0", ".", cookie], check=True)
    number_read, number_written = os.pipe()
    with open(log, "ab") as daemons:
        server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(number_written), "-auth", auth, "-nolisten", "tcp",
             "-noreset", "-screen", "0", "1280x1024x24"],
            pass_fds=(number_written,), stdin=subprocess.DEVNULL, stdout=daemons, stderr=daemons)
    os.close(number_written)
    try:
        with os.fdopen(number_read) as numbers:
            number = numbers.readline().strip()
        if not number.isdigit():
            show(log)
            print("desktop.py: the X server did not start", file=sys.stderr)
            return 1
        display = ":" + number
        subprocess.run(["xauth", "-q", "-f", auth, "add", display, ".", cookie], check=True)
        env = {k: v for k, v in os.environ.items() if k != "WAYLAND_DISPLAY"}
        env.update(DISPLAY=display, XAUTHORITY=auth, VELQUORIN_DESKTOP_LOG=log)
        status = subprocess.call(
            ["dbus-run-session", "--dbus-daemon=" + os.path.join(SCRIPTS, "session-bus"), "--"]
            + command, env=env)
        if status != 0:
            show(log)
        return status if status >= 0 else 128 - status
    finally:
        server.terminate()
        end_the_rest()


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: desktop.py COMMAND [ARGUMENT...]")
    # Asked to stop, the desktop is taken down with the command.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.exit("desktop.py: cannot become a subreaper: " + os.strerror(ctypes.get_errno()))
    home = tempfile.mkdtemp(prefix="velquorin-desktop-")
    try:
        sys.exit(run(sys.argv[1:], home))
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
