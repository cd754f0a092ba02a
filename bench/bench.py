#!/usr/bin/python3
"""Measures velquorin against the floor, the same window and cycle written
straight on GTK, on the current X server, and prints a table.

    bench.py BUILD_DIR
"""

import ctypes
import os
import re
import statistics
import subprocess
import sys
import threading
import time

from Xlib import X, display

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
import xwindow  # noqa: E402

SHORT_RUNS = 8   # each, after one warm-up each, alternating A B A B
LONG_ROUNDS = 2  # each round runs both for 200 ticks side by side
TICKS = 200
MEMORY_AT = 3.0  # seconds after start

libc = ctypes.CDLL("libc.so.6", use_errno=True)


class Timespec(ctypes.Structure):
    _fields_ = [("tv_sec", ctypes.c_long), ("tv_nsec", ctypes.c_long)]


def cpu_seconds(pid):
    """CPU time the whole process has used, all its threads (ended ones too),
    to the nanosecond: the kernel's per-process CPU clock."""
    clock = ctypes.c_int()
    if libc.clock_getcpuclockid(pid, ctypes.byref(clock)) != 0:
        raise OSError("clock_getcpuclockid failed")
    ts = Timespec()
    if libc.clock_gettime(clock, ctypes.byref(ts)) != 0:
        raise OSError(ctypes.get_errno(), "clock_gettime")
    return ts.tv_sec + ts.tv_nsec / 1e9


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise ValueError("no VmRSS")


class Run:
    """One started program: when its window mapped, what it cost until then,
    and the arrival of each log line."""

    def __init__(self, binary, d):
        self.lines = []
        self.start = time.monotonic()
        self.process = subprocess.Popen([binary], stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                        env=dict(os.environ, NO_AT_BRIDGE="1"))
        threading.Thread(target=self._read, daemon=True).start()
        self.window, self.mapped, self.cpu_to_map = self._await_map(d)

    def _read(self):
        for raw in self.process.stderr:
            self.lines.append((time.monotonic(), raw.decode().rstrip("\n")))

    def _await_map(self, d):
        pid_atom = d.intern_atom("_NET_WM_PID")
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            while d.pending_events():
                event = d.next_event()
                if event.type != X.MapNotify:
                    continue
                try:
                    prop = event.window.get_full_property(pid_atom, X.AnyPropertyType)
                except Exception:
                    continue
                if prop and prop.value[0] == self.process.pid:
                    now = time.monotonic()
                    return event.window, now - self.start, cpu_seconds(self.process.pid)
            time.sleep(0.0005)
        raise RuntimeError("no window mapped")

    def sleeps(self):
        return [t for t, line in self.lines if line.endswith(" sleep")]

    def close(self, d):
        xwindow.close_like_window_manager(d, self.window)
        try:
            self.process.wait(5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def short_run(binary, d):
    run = Run(binary, d)
    time.sleep(max(0.0, MEMORY_AT - (time.monotonic() - run.start)))
    rss = resident_kib(run.process.pid)
    run.close(d)
    return {"cpu_to_map": run.cpu_to_map, "wall_to_map": run.mapped, "rss": rss}


def long_round(binaries, d):
    """Both programs side by side until each has ticked TICKS times."""
    runs = [Run(b, d) for b in binaries]
    marks = [None] * len(runs)
    deadline = time.monotonic() + 1.5 + TICKS * 0.35 + 10
    while time.monotonic() < deadline and any(m is None or m[1] is None for m in marks):
        for i, run in enumerate(runs):
            sleeps = run.sleeps()
            if marks[i] is None and len(sleeps) >= 1:
                marks[i] = [cpu_seconds(run.process.pid), None]
            if marks[i] is not None and marks[i][1] is None and len(sleeps) >= TICKS:
                marks[i][1] = cpu_seconds(run.process.pid)
        # Seldom enough to leave the machine to the programs being timed.
        time.sleep(0.02)
    results = []
    for run, (cpu_first, cpu_last) in zip(runs, marks):
        run.close(d)
        sleeps = run.sleeps()[:TICKS]
        names = [t for t, line in run.lines if " name= " in line]
        periods = [b - a for a, b in zip(sleeps, sleeps[1:])]
        cycling = sleeps[-1] - sleeps[0]
        # A line's arrival is read late now and then by this script itself;
        # the medians of five ticks at either end keep that out of the drift.
        offsets = [t - k * 0.3 for k, t in enumerate(sleeps)]
        results.append({
            "periods": periods,
            "cpu_per_minute": (cpu_last - cpu_first) / cycling * 60,
            "drift": statistics.median(offsets[-5:]) - statistics.median(offsets[:5]),
            "drift_from_start": statistics.median(offsets[-5:]) - (run.start + 1.3),
            "first_tick": sleeps[0] - run.start,
        })
    return results


def soak(build):
    done = subprocess.run([os.path.join(build, "bench", "velquorin_soak"), "100000"],
                          capture_output=True, text=True, env=dict(os.environ, NO_AT_BRIDGE="1"), timeout=900)
    figures = dict(line.split() for line in done.stdout.splitlines())
    return {k: int(v) for k, v in figures.items()}, done.returncode


def memcheck(build):
    log = "/tmp/velquorin-memcheck.%d.txt" % os.getpid()
    here = os.path.dirname(os.path.abspath(__file__))
    subprocess.run(
        ["valgrind", "--tool=memcheck", "--leak-check=full", "--errors-for-leak-kinds=definite",
         "--suppressions=" + os.path.join(here, "valgrind.supp"), "--log-file=" + log,
         os.path.join(build, "bench", "velquorin_soak"), "200"],
        capture_output=True, env=dict(os.environ, NO_AT_BRIDGE="1", G_SLICE="always-malloc",
                                      G_DEBUG="gc-friendly"), timeout=900)
    with open(log) as f:
        text = f.read()
    os.unlink(log)
    lost = re.search(r"definitely lost: ([\d,]+) bytes in ([\d,]+) blocks", text)
    errors = re.search(r"ERROR SUMMARY: (\d+) errors", text)
    return (int(lost.group(1).replace(",", "")) if lost else 0), (int(errors.group(1)) if errors else -1)


def pct(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(q / 100 * (len(values) - 1))))]


def row(name, ours, floor, unit, fmt="%.1f", target=""):
    ratio = ours / floor if floor else float("nan")
    return "| %s | %s %s | %s %s | %.3f | %s |" % (name, fmt % ours, unit, fmt % floor, unit, ratio, target)


def main():
    build = sys.argv[1]
    program = os.path.join(build, "app", "velquorin")
    floor = os.path.join(build, "bench", "velquorin_floor")
    d = display.Display()
    d.screen().root.change_attributes(event_mask=X.SubstructureNotifyMask)

    short = {program: [], floor: []}
    for i in range(SHORT_RUNS + 1):
        for binary in (program, floor):
            result = short_run(binary, d)
            if i > 0:  # the first of each warms the caches
                short[binary].append(result)
        print("short run %d/%d done" % (i, SHORT_RUNS), file=sys.stderr)

    long = {program: [], floor: []}
    for i in range(LONG_ROUNDS):
        pair = (program, floor) if i % 2 == 0 else (floor, program)
        for binary, result in zip(pair, long_round(pair, d)):
            long[binary].append(result)
        print("long round %d/%d done" % (i + 1, LONG_ROUNDS), file=sys.stderr)

    soaked, soak_status = soak(build)
    lost, errors = memcheck(build)

    def median(binary, key, runs=short):
        return statistics.median(r[key] for r in runs[binary])

    def periods(binary):
        return [p for r in long[binary] for p in r["periods"]]

    def drift(binary, key="drift"):
        return statistics.median(r[key] for r in long[binary])

    print("| figure | velquorin | floor (GTK alone) | velquorin/floor | target |")
    print("|---|---|---|---|---|")
    print(row("CPU to window mapped (median)", median(program, "cpu_to_map") * 1e3,
              median(floor, "cpu_to_map") * 1e3, "ms", target="within 5 %"))
    print(row("wall time to window mapped (fastest)", min(r["wall_to_map"] for r in short[program]) * 1e3,
              min(r["wall_to_map"] for r in short[floor]) * 1e3, "ms"))
    print(row("resident memory %.0f s after start (median)" % MEMORY_AT, median(program, "rss") / 1024,
              median(floor, "rss") / 1024, "MiB", target="within 5 %"))
    print(row("CPU per minute of cycling (median)", median(program, "cpu_per_minute", long) * 1e3,
              median(floor, "cpu_per_minute", long) * 1e3, "ms", target="within 10 %"))
    print(row("tick period, median", statistics.median(periods(program)) * 1e3,
              statistics.median(periods(floor)) * 1e3, "ms", "%.3f", "300 ± 0.5 ms"))
    print(row("tick period, 99th percentile", pct(periods(program), 99) * 1e3, pct(periods(floor), 99) * 1e3,
              "ms", "%.3f"))
    print(row("drift after %d ticks, from the first tick" % TICKS, drift(program) * 1e3, drift(floor) * 1e3,
              "ms", "%.2f", "under 2 ms per 100 ticks"))
    print(row("drift after %d ticks, from start (1 s + k × 300 ms)" % TICKS,
              drift(program, "drift_from_start") * 1e3, drift(floor, "drift_from_start") * 1e3, "ms", "%.2f"))
    print()
    print("| soak | figure | target |")
    print("|---|---|---|")
    growth = soaked.get("rss_at_end_kib", 0) - soaked.get("rss_after_1000_kib", 0)
    print("| resident memory after 1,000 cycles | %d KiB | |" % soaked.get("rss_after_1000_kib", -1))
    print("| resident memory after %s cycles | %d KiB | |" % (format(soaked.get("cycles", 0), ","),
                                                           soaked.get("rss_at_end_kib", -1)))
    print("| growth over the soak | %d KiB | under 256 KiB |" % growth)
    print("| soak exit status | %d | 0 |" % soak_status)
    print("| memcheck, 200 cycles: definitely lost | %d bytes | 0 |" % lost)
    print("| memcheck, 200 cycles: errors (library frames suppressed) | %d | 0 |" % errors)
    print()
    print("Short runs: %d of each after a warm-up, alternating; long runs: %d rounds of %d ticks, "
          "both programs side by side. Timings from the arrival of the \"sleep\" lines on a monotonic clock."
          % (SHORT_RUNS, LONG_ROUNDS, TICKS))


if __name__ == "__main__":
    main()
