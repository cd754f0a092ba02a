"""Runs a test command and, however it ends, ends every process it started.

    reap.py COMMAND [ARGUMENT...]

A test that is killed (SIGKILL from a harness, SIGTRAP from a binding that
gives up) runs no clean-up of its own, and what it started (a compositor,
an X server, the program, a helper the program forked) would run on. This
process is their subreaper: whatever the command leaves, also after
setsid() or a double fork, becomes a child of this one once its parent has
gone, and is killed here when the command has ended. Exits with the
command's status, or 128 and the signal's number if a signal ended it."""

import ctypes
import os
import signal
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
from desktop import PR_SET_CHILD_SUBREAPER, children  # noqa: E402


def end_the_rest():
    """Kills every process left until none is: each one killed may hand its
    own children here."""
    left = set()
    while True:
        for pid in children():
            left.add(pid)
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        try:
            os.waitpid(-1, 0)
        except ChildProcessError:
            return left


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: reap.py COMMAND [ARGUMENT...]")
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.exit("reap.py: cannot become a subreaper: " + os.strerror(ctypes.get_errno()))
    test = subprocess.Popen(sys.argv[1:])
    # A harness that ends this process first asks it to: the test is ended,
    # then what it left.
    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(number, lambda *_: test.kill())
    status = test.wait()
    left = end_the_rest()
    if left:
        print("reap.py: ended %d process(es) the test left running: %s"
              % (len(left), " ".join(map(str, sorted(left)))), file=sys.stderr)
    sys.exit(status if status >= 0 else 128 - status)


if __name__ == "__main__":
    main()
