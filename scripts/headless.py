#!/usr/bin/python3
"""Runs velquorin on the current (virtual) X server for about five seconds,
saves a screenshot of its window while a test group is showing, prints the
screenshot's path and the program's log, closes the window as a window
manager does, and exits with the program's status.

    headless.py BINARY SCREENSHOT.png
"""

import subprocess
import sys
import threading
import time

import xwindow


def main():
    binary, shot = sys.argv[1], sys.argv[2]
    started = time.monotonic()
    program = subprocess.Popen([binary], stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    log = []

    def read():
        for line in program.stderr:
            log.append(line)

    reader = threading.Thread(target=read, daemon=True)
    reader.start()

    d = xwindow.connect()
    window = xwindow.window_of(d, program.pid)
    if window is None:
        program.kill()
        reader.join(2)
        sys.stdout.write(b"".join(log).decode(errors="replace"))
        sys.exit("run: the window did not appear")
    # Take the picture just after a group has been added, some ticks in.
    time.sleep(max(0.0, 4.0 - (time.monotonic() - started)))
    seen = len(log)
    while time.monotonic() - started < 6.0:
        if any(b" name= " in line for line in log[seen:]):
            time.sleep(0.1)
            break
        time.sleep(0.01)
    xwindow.save_png(window, shot)
    xwindow.close_like_window_manager(d, window)
    try:
        status = program.wait(5)
    except subprocess.TimeoutExpired:
        program.kill()
        status = program.wait()
    reader.join(2)
    print(shot)
    sys.stdout.write(b"".join(log).decode(errors="replace"))
    sys.exit(status)


if __name__ == "__main__":
    main()
