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
import wayland  # noqa: E402
import xwindow  # noqa: E402

SHORT_RUNS = 8   # each, after one warm-up each, alternating A B A B
LONG_ROUNDS = 2  # each round runs all three side by side, in turn first
TICKS = 200
STEADY_FROM = 10  # ticks before the cycling CPU is read
MEMORY_AT = 3.0  # seconds after start
WAYLAND_CPU_AT = 0.9  # seconds after start: drawn, idle, before the first tick
SYSCALL_TICKS = (10, 60)  # the system calls per tick are the difference of two runs to these ticks

libc = ctypes.CDLL("libc.so.6", use_errno=True)


class MissingFigure(Exception):
    """A figure the benchmark could not read: the benchmark fails, saying
    which, rather than print a zero that looks like a result."""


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

    def __init__(self, contender, d, wrapper=()):
        self.lines = []
        self.start = time.monotonic()
        self.process = subprocess.Popen([*wrapper, contender.binary], stderr=subprocess.PIPE,
                                        stdin=subprocess.DEVNULL, env=contender.environment())
        self.wrapped = bool(wrapper)
        threading.Thread(target=self._read, daemon=True).start()
        if d is not None:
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
                if prop and prop.value[0] == self.program_pid():
                    now = time.monotonic()
                    return event.window, now - self.start, cpu_seconds(self.process.pid)
            time.sleep(0.0005)
        raise RuntimeError("no window mapped")

    def program_pid(self):
        """The program's process: the one started, or under a wrapper its
        child."""
        if not self.wrapped:
            return self.process.pid
        with open("/proc/%d/task/%d/children" % (self.process.pid, self.process.pid)) as f:
            children = f.read().split()
        return int(children[0]) if children else None

    def sleeps(self):
        return [t for t, line in self.lines if line.endswith(" sleep")]

    def close(self, d):
        xwindow.close_like_window_manager(d, self.window)
        try:
            self.process.wait(5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def short_run(contender, d):
    xwindow.forget_gl_probe(d)
    run = Run(contender, d)
    time.sleep(max(0.0, MEMORY_AT - (time.monotonic() - run.start)))
    rss = resident_kib(run.process.pid)
    run.close(d)
    return {"cpu_to_map": run.cpu_to_map, "wall_to_map": run.mapped, "rss": rss}


def wayland_short_run(contender):
    """On Wayland no outside client sees the window map: CPU is read once
    start-up is over and before the first tick, the same moment for both."""
    run = Run(contender, None)
    time.sleep(max(0.0, WAYLAND_CPU_AT - (time.monotonic() - run.start)))
    cpu = cpu_seconds(run.process.pid)
    time.sleep(max(0.0, MEMORY_AT - (time.monotonic() - run.start)))
    rss = resident_kib(run.process.pid)
    run.process.terminate()
    run.process.wait(5)
    return {"cpu_to_map": cpu, "rss": rss}


def system_calls(contender, d, ticks):
    """Every system call of every thread (strace -f), from the start to the
    close after that many ticks."""
    count = os.path.join(os.environ.get("TMPDIR", "/tmp"), "velquorin-bench-strace-%d" % os.getpid())
    run = Run(contender, d, ("strace", "-f", "-c", "-U", "calls", "-qq", "-o", count))
    deadline = time.monotonic() + 60
    while len(run.sleeps()) < ticks and time.monotonic() < deadline:
        time.sleep(0.01)
    if len(run.sleeps()) < ticks:
        raise MissingFigure("%s under strace logged %d of %d ticks" % (contender.name, len(run.sleeps()), ticks))
    run.close(d)
    with open(count) as f:
        summary = f.read()
    os.unlink(count)
    total = re.search(r"^\s*(\d+) total$", summary, re.M)
    if not total:
        raise MissingFigure("no total in strace's summary for %s:\n%s" % (contender.name, summary[-300:]))
    return int(total.group(1))


def calls_per_tick(contender, d):
    few, many = (system_calls(contender, d, ticks) for ticks in SYSCALL_TICKS)
    return (many - few) / (SYSCALL_TICKS[1] - SYSCALL_TICKS[0])


def long_round(contenders, d):
    """All side by side until each has ticked STEADY_FROM + TICKS times."""
    xwindow.forget_gl_probe(d)
    runs = [Run(c, d) for c in contenders]
    marks = [None] * len(runs)
    deadline = time.monotonic() + 1.5 + (STEADY_FROM + TICKS) * 0.35 + 10
    while time.monotonic() < deadline and any(m is None or m[1] is None for m in marks):
        for i, run in enumerate(runs):
            sleeps = run.sleeps()
            # The first ticks still pay for start-up (first frames, the first
            # group's text); the cycle's own cost is read after them.
            if marks[i] is None and len(sleeps) >= STEADY_FROM:
                marks[i] = [cpu_seconds(run.process.pid), None]
            if marks[i] is not None and marks[i][1] is None and len(sleeps) >= STEADY_FROM + TICKS:
                marks[i][1] = cpu_seconds(run.process.pid)
        # Seldom enough to leave the machine to the programs being timed.
        time.sleep(0.02)
    for contender, run, mark in zip(contenders, runs, marks):
        if mark is None or mark[1] is None:
            for r in runs:
                r.close(d)
            raise MissingFigure("%s logged %d ticks of the %d a long round needs"
                                % (contender.name, len(run.sleeps()), STEADY_FROM + TICKS))
    results = []
    for run, (cpu_first, cpu_last) in zip(runs, marks):
        run.close(d)
        all_sleeps = run.sleeps()
        sleeps = all_sleeps[:TICKS]
        steady = all_sleeps[STEADY_FROM:STEADY_FROM + TICKS]
        periods = [b - a for a, b in zip(sleeps, sleeps[1:])]
        # A line's arrival is read late now and then by this script itself;
        # the medians of five ticks at either end keep that out of the drift.
        offsets = [t - k * 0.3 for k, t in enumerate(sleeps)]
        results.append({
            "periods": periods,
            "cpu_per_minute": (cpu_last - cpu_first) / (steady[-1] - steady[0]) * 60,
            "drift": statistics.median(offsets[-5:]) - statistics.median(offsets[:5]),
            "drift_from_start": statistics.median(offsets[-5:]) - (run.start + 1.3),
            "first_tick": sleeps[0] - run.start,
        })
    return results


SOAK_CYCLES = 100000
SOAK_FIGURES = ("cycles", "rss_after_1000_kib", "rss_at_end_kib")


def soak(build):
    done = subprocess.run([os.path.join(build, "bench", "velquorin_soak"), str(SOAK_CYCLES)],
                          capture_output=True, text=True, env=dict(os.environ, NO_AT_BRIDGE="1"), timeout=900)
    if done.returncode != 0:
        raise MissingFigure("the soak exited with status %d: %s" % (done.returncode, done.stderr[-500:]))
    figures = {}
    for line in done.stdout.splitlines():
        name, _, value = line.partition(" ")
        if re.fullmatch(r"\d+", value):
            figures[name] = int(value)
    missing = [name for name in SOAK_FIGURES if name not in figures]
    if missing:
        raise MissingFigure("the soak printed no %s: %r" % (", ".join(missing), done.stdout[-500:]))
    # It looks at the page every millisecond, as often as the cycle turns,
    # so it may see the count only once it has passed.
    if figures["cycles"] < SOAK_CYCLES:
        raise MissingFigure("the soak ran %d cycles of %d" % (figures["cycles"], SOAK_CYCLES))
    return figures


def memcheck(build):
    """Bytes definitely lost and memcheck's error count, from its summary."""
    log = "/tmp/velquorin-memcheck.%d.txt" % os.getpid()
    here = os.path.dirname(os.path.abspath(__file__))
    done = subprocess.run(
        ["valgrind", "--tool=memcheck", "--leak-check=full", "--errors-for-leak-kinds=definite",
         "--suppressions=" + os.path.join(here, "valgrind.supp"), "--log-file=" + log,
         os.path.join(build, "bench", "velquorin_soak"), "200"],
        capture_output=True, env=dict(os.environ, NO_AT_BRIDGE="1", G_SLICE="always-malloc",
                                      G_DEBUG="gc-friendly"), timeout=900)
    try:
        with open(log) as f:
            text = f.read()
        os.unlink(log)
    except OSError as e:
        raise MissingFigure("valgrind wrote no log (status %d): %s" % (done.returncode, e))
    # Without --error-exitcode valgrind exits with the soak's own status.
    if done.returncode != 0:
        raise MissingFigure("the soak under valgrind exited with status %d: %s"
                            % (done.returncode, text[-500:]))
    if re.search(r"All heap blocks were freed -- no leaks are possible", text):
        lost = 0
    else:
        found = re.search(r"definitely lost: ([\d,]+) bytes in ([\d,]+) blocks", text)
        if not found:
            raise MissingFigure("valgrind's leak summary has no \"definitely lost\" line: %s" % text[-500:])
        lost = int(found.group(1).replace(",", ""))
    errors = re.search(r"ERROR SUMMARY: ([\d,]+) errors", text)
    if not errors:
        raise MissingFigure("valgrind printed no ERROR SUMMARY: %s" % text[-500:])
    return lost, int(errors.group(1).replace(",", ""))


def pct(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(q / 100 * (len(values) - 1))))]


class Contender:
    def __init__(self, name, binary, env=None, drop=()):
        self.name, self.binary, self.env, self.drop = name, binary, env or {}, drop

    def environment(self):
        env = dict(os.environ, NO_AT_BRIDGE="1", **self.env)
        for name in self.drop:
            env.pop(name, None)
        return env

    def on_wayland(self, wayland_env):
        return Contender(self.name, self.binary, dict(self.env, **wayland_env), ("DISPLAY",))


def cells(value, floors, unit, fmt):
    return ["%s %s" % (fmt % value, unit)] + ["%s %s" % (fmt % f, unit) for f in floors]


def verdict(met):
    return "met" if met else "**missed**"


def row(name, ours, floors, unit, fmt="%.1f", bounds=(), target=None):
    """A table row: the figures, each ratio to a floor with its bound (the
    ratio's upper bound, or None) and verdict, and a target of the figure
    itself, (text, whether met), if it has one."""
    ratios = []
    for i, f in enumerate(floors):
        bound = bounds[i] if i < len(bounds) else None
        ratio = ours / f if f else float("nan")
        ratios.append("%.3f" % ratio + ("" if bound is None else " (≤ %.2f: %s)" % (bound, verdict(ratio <= bound))))
    own = "" if target is None else "%s: %s" % (target[0], verdict(target[1]))
    return "| %s |" % " | ".join([name] + cells(ours, floors, unit, fmt) + ratios + [own])


def main():
    build = sys.argv[1]
    program = Contender("velquorin", os.path.join(build, "app", "velquorin"))
    floor_binary = os.path.join(build, "bench", "velquorin_floor")
    # GTK's own switch, as a user of plain GTK could set it.
    floors = [Contender("floor", floor_binary), Contender("no-GL floor", floor_binary, {"GDK_GL": "disable"})]
    contenders = [program] + floors
    d = display.Display()
    d.screen().root.change_attributes(event_mask=X.SubstructureNotifyMask)

    short = {c.name: [] for c in contenders}
    for i in range(SHORT_RUNS + 1):
        for c in contenders:
            result = short_run(c, d)
            if i > 0:  # the first of each warms the caches
                short[c.name].append(result)
        print("short run %d/%d done" % (i, SHORT_RUNS), file=sys.stderr)

    weston = wayland.HeadlessWeston()
    try:
        weston_contenders = [program.on_wayland(weston.env), floors[0].on_wayland(weston.env)]
        on_weston = {c.name: [] for c in weston_contenders}
        for i in range(SHORT_RUNS + 1):
            for c in weston_contenders:
                result = wayland_short_run(c)
                if i > 0:
                    on_weston[c.name].append(result)
        print("Wayland runs done", file=sys.stderr)
    finally:
        weston.stop()

    long = {c.name: [] for c in contenders}
    for i in range(LONG_ROUNDS):
        order = contenders[i % len(contenders):] + contenders[:i % len(contenders)]
        for c, result in zip(order, long_round(order, d)):
            long[c.name].append(result)
        print("long round %d/%d done" % (i + 1, LONG_ROUNDS), file=sys.stderr)

    calls = {c.name: calls_per_tick(c, d) for c in contenders}
    print("system calls counted", file=sys.stderr)

    soaked = soak(build)
    lost, errors = memcheck(build)

    def median(name, key, runs=short):
        return statistics.median(r[key] for r in runs[name])

    def each(figure):
        return figure(program.name), [figure(f.name) for f in floors]

    def periods(name):
        return [p for r in long[name] for p in r["periods"]]

    def drift(name, key="drift"):
        return statistics.median(r[key] for r in long[name])

    print("| figure | velquorin | floor (plain GTK) | no-GL floor (GDK_GL=disable) "
          "| velquorin/floor | velquorin/no-GL floor | target |")
    print("|---|---|---|---|---|---|---|")
    print(row("CPU to window mapped (median)", *each(lambda n: median(n, "cpu_to_map") * 1e3), "ms",
              bounds=(0.60, 1.05)))
    print(row("resident memory %.0f s after start (median)" % MEMORY_AT, *each(lambda n: median(n, "rss") / 1024),
              "MiB", bounds=(0.40, 1.05)))
    print(row("wall time to window mapped (fastest)",
              *each(lambda n: min(r["wall_to_map"] for r in short[n]) * 1e3), "ms", bounds=(0.70,)))
    print(row("CPU per minute of cycling, steady state (median)",
              *each(lambda n: median(n, "cpu_per_minute", long) * 1e3), "ms", bounds=(1.05, 1.05)))
    period = statistics.median(periods(program.name)) * 1e3
    print(row("system calls per tick, all threads (strace -f)", *each(lambda n: calls[n]), "", "%.1f",
              bounds=(1.25, 1.25)))
    print(row("tick period, median", *each(lambda n: statistics.median(periods(n)) * 1e3), "ms", "%.3f",
              target=("300 ± 0.5 ms", abs(period - 300) <= 0.5)))
    print(row("tick period, 99th percentile", *each(lambda n: pct(periods(n), 99) * 1e3), "ms", "%.3f"))
    # The period is a plain sleep after each tick, so each tick's own time
    # (its work and a wake-up's lateness beyond what is taken back) adds to
    # it by design: the drift over the ticks is the sum of those.
    drifted = drift(program.name) * 1e3
    print(row("drift after %d ticks, from the first tick: the ticks' own time" % TICKS,
              *each(lambda n: drift(n) * 1e3), "ms", "%.2f",
              target=("≤ 0.25 ms a tick, %.0f ms over %d" % (0.25 * TICKS, TICKS), drifted <= 0.25 * TICKS)))
    print(row("drift after %d ticks, from start (1 s + (k + 1) × 300 ms)" % TICKS,
              *each(lambda n: drift(n, "drift_from_start") * 1e3), "ms", "%.2f"))
    print()
    print("On headless weston (GTK's Wayland backend):")
    print()
    print("| figure | velquorin | floor | velquorin/floor | target |")
    print("|---|---|---|---|---|")
    print(row("CPU at %.1f s, start-up done (median)" % WAYLAND_CPU_AT,
              median("velquorin", "cpu_to_map", on_weston) * 1e3, [median("floor", "cpu_to_map", on_weston) * 1e3],
              "ms", bounds=(1.05,)))
    print(row("resident memory %.0f s after start (median)" % MEMORY_AT,
              median("velquorin", "rss", on_weston) / 1024, [median("floor", "rss", on_weston) / 1024], "MiB",
              bounds=(1.05,)))
    print()
    print("| soak | figure | target |")
    print("|---|---|---|")
    growth = soaked["rss_at_end_kib"] - soaked["rss_after_1000_kib"]
    print("| resident memory after 1,000 cycles | %d KiB | |" % soaked["rss_after_1000_kib"])
    print("| resident memory after %s cycles | %d KiB | |" % (format(soaked["cycles"], ","), soaked["rss_at_end_kib"]))
    print("| growth over the soak | %d KiB | under 256 KiB: %s |" % (growth, verdict(growth < 256)))
    print("| memcheck, 200 cycles: definitely lost | %d bytes | 0: %s |" % (lost, verdict(lost == 0)))
    print("| memcheck, 200 cycles: errors (library frames suppressed) | %d | 0: %s |" % (errors, verdict(errors == 0)))
    print()
    print("Short runs: %d of each after a warm-up, in turn, on X and on Wayland; long runs: %d rounds of %d ticks, "
          "all three side by side, cycling CPU from tick %d on. Timings from the arrival of the \"sleep\" lines "
          "on a monotonic clock." % (SHORT_RUNS, LONG_ROUNDS, TICKS, STEADY_FROM))


if __name__ == "__main__":
    try:
        main()
    except MissingFigure as e:
        sys.exit("bench: a figure is missing: %s" % e)
