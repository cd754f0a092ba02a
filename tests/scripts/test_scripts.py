"""The scripts and the build as users outside the developers' presets meet
them: a plain CMake build without GoogleTest, the program-only preset
without warnings as errors, and scripts/run on a system without dpkg or
apt-get."""

import json
import os
import pty
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

SOURCE = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
JOBS = str(os.cpu_count() or 2)
sys.path[:0] = [os.path.join(SOURCE, "tests"), os.path.join(SOURCE, "scripts")]
from installed import INSTALLED  # noqa: E402
import xwindow  # noqa: E402


def run(*command, timeout=600, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, timeout=timeout, **kwargs)



def readme_block(heading, number=0):
    """The command block under a README heading, the first unless told,
    its lines as a user types them."""
    with open(os.path.join(SOURCE, "README.md")) as f:
        text = f.read()
    section = text[text.index("\n## %s\n" % heading) + 1:]
    section = section[:section.find("\n## ") % (len(section) + 1)]
    blocks = re.findall(r"(?:^    .*\n?)+", section, re.M)
    return [line[4:] for line in blocks[number].splitlines()]


class PlainBuild(unittest.TestCase):
    """The README's install recipe, and cmake -S . -B build && cmake --build
    build on a machine without GoogleTest: each builds the program
    optimised, without -Werror, and installs all of it where GNUInstallDirs
    says."""

    def assertInstalled(self, prefix, bindir="bin"):
        missing = [path for path in INSTALLED
                   if not os.path.isfile(os.path.join(prefix, path.replace("bin/", bindir + "/", 1)))]
        self.assertEqual(missing, [], "not installed under %s" % prefix)

    def test_the_readmes_install_recipes_keep_each_other_whole(self):
        with tempfile.TemporaryDirectory() as source, tempfile.TemporaryDirectory() as root:
            copy_tree(source)
            preset, plain = readme_block("Install it", 0), readme_block("Install it", 1)
            for recipe in (preset, plain):
                self.assertTrue(len(recipe) == 2 and recipe[-1].startswith("sudo cmake --install"), recipe)
            # Word for word, as root (no sudo), into a staging root: the
            # preset's build, the plain build, then the preset's build again
            # as one configured already runs it, with its install, which
            # must install as much as the preset alone does.
            again = preset[0].split("&&")[-1].strip()
            self.assertTrue(again.startswith("cmake --build --preset"), preset)
            for line in [preset[0], plain[0], again, preset[1]]:
                done = run("bash", "-c", line.replace("sudo ", "", 1), cwd=source,
                           env=dict(os.environ, DESTDIR=root))
                self.assertEqual(done.returncode, 0, line + "\n" + done.stdout + done.stderr)
            prefix = preset[-1].split("--prefix", 1)[1].split()[0]
            self.assertInstalled(root + prefix)

    def test_builds_and_installs_the_program_without_googletest(self):
        with tempfile.TemporaryDirectory() as build, tempfile.TemporaryDirectory() as prefix:
            # A distribution that keeps its commands elsewhere sets the
            # directory as GNUInstallDirs has it.
            done = run("cmake", "-S", SOURCE, "-B", build, "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON",
                       "-DCMAKE_INSTALL_BINDIR=programs")
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            done = run("cmake", "--build", build, "-j", JOBS)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            commands = "\n".join(c["command"] for c in compile_commands(build))
            self.assertNotIn("-Werror", commands)
            self.assertTrue(re.search(r" -O[23s] ", commands), "a build with no build type is not optimised")
            done = run("cmake", "--install", build, "--prefix", prefix)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            self.assertInstalled(prefix, bindir="programs")

    def test_tests_asked_for_without_googletest_say_what_is_missing(self):
        with tempfile.TemporaryDirectory() as build:
            done = run("cmake", "-S", SOURCE, "-B", build, "-DBUILD_TESTING=ON",
                       "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON")
            self.assertNotEqual(done.returncode, 0)
            self.assertIn("The tests need GoogleTest", done.stderr)
            self.assertIn("-DBUILD_TESTING=OFF", done.stderr)

    def test_the_program_only_preset_does_not_treat_warnings_as_errors(self):
        with tempfile.TemporaryDirectory() as source:
            copy_tree(source)
            done = run("cmake", "--preset", "app", cwd=source)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            commands = "\n".join(c["command"] for c in compile_commands(os.path.join(source, "build", "app")))
            self.assertIn("-Wall", commands)
            self.assertNotIn("-Werror", commands)
            # The developers' presets do.
            done = run("cmake", "--preset", "release", cwd=source)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            self.assertIn("-Werror", "\n".join(
                c["command"] for c in compile_commands(os.path.join(source, "build", "release"))))


class OutsideDebian(unittest.TestCase):
    """scripts/run where there is no dpkg or apt-get: it installs nothing,
    names what is missing in terms of any distribution, and runs when all
    is there."""

    def setUp(self):
        self.source = tempfile.mkdtemp(prefix="velquorin-source-")
        self.addCleanup(shutil.rmtree, self.source, True)
        copy_tree(self.source)
        # A PATH with every command of this machine but Debian's package
        # tools, and a pkg-config that may hide one module.
        self.bin = tempfile.mkdtemp(prefix="velquorin-path-")
        self.addCleanup(shutil.rmtree, self.bin, True)
        for directory in ("/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"):
            if not os.path.isdir(directory):
                continue
            for name in os.listdir(directory):
                target = os.path.join(self.bin, name)
                if name.startswith(("dpkg", "apt")) or name == "pkg-config" or os.path.lexists(target):
                    continue
                os.symlink(os.path.join(directory, name), target)
        with open(os.path.join(self.bin, "pkg-config"), "w") as f:
            f.write('#!/bin/sh\nfor a; do [ "$a" = "$VELQUORIN_HIDDEN_MODULE" ] && exit 1; done\n'
                    'exec %s "$@"\n' % shutil.which("pkg-config"))
        os.chmod(os.path.join(self.bin, "pkg-config"), 0o755)

    def run_script(self, hidden=""):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env.update(PATH=self.bin, VELQUORIN_HIDDEN_MODULE=hidden)
        return run("bash", "scripts/run", cwd=self.source, env=env)

    def test_a_missing_module_is_named_and_nothing_installed(self):
        done = self.run_script(hidden="gtk+-3.0")
        self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
        self.assertIn("gtk+-3.0", done.stderr)
        self.assertNotIn("apt-get", done.stdout + done.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.source, "build")), "it built all the same")

    def test_with_everything_there_it_builds_and_takes_its_screenshot(self):
        done = self.run_script()
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        shot = os.path.join(self.source, "build", "velquorin.png")
        # Only the picture's path and the program's log, after the steps
        # and the build's progress: the virtual desktop's own daemons keep
        # to their log file.
        lines = done.stdout.splitlines()
        self.assertEqual(lines[:1], [shot], done.stdout + done.stderr)
        for line in done.stderr.splitlines():
            self.assertRegex(line, r"^(== |\[ *\d+%\] )")
        for line in lines[1:]:
            self.assertRegex(line, r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (sleep|name= Test \d+)$")
        with open(shot, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")


# A library that ends the program, and nothing else it is loaded into, with
# status 3 after its exit handlers.
ENDS_WITH_3 = r"""
#define _GNU_SOURCE
#include <errno.h>
#include <string.h>
#include <unistd.h>
__attribute__((destructor)) static void end(void)
{
	if (strcmp(program_invocation_short_name, "velquorin") == 0)
		_exit(3);
}
"""


def on_a_terminal(command, cwd, env, timeout=600):
    """Runs command with a terminal for its standard output and error, as
    a user at one does: its status, and each line it wrote with the
    seconds from the start to its arrival."""
    leader, follower = pty.openpty()
    started = time.monotonic()
    process = subprocess.Popen(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=follower,
                               stderr=follower, start_new_session=True)
    os.close(follower)
    lines, rest = [], b""
    try:
        while time.monotonic() - started < timeout:
            if not select.select([leader], [], [], 1)[0]:
                continue
            try:
                data = os.read(leader, 65536)
            except OSError:  # EIO: every end of the terminal is closed
                data = b""
            if not data:
                break
            *whole, rest = (rest + data).split(b"\n")
            lines += [(time.monotonic() - started, line.decode(errors="replace").rstrip("\r")) for line in whole]
        return process.wait(timeout=30), lines
    finally:
        os.close(leader)
        if process.poll() is None:
            process.kill()
            process.wait()


class Run(unittest.TestCase):
    """scripts/run from a fresh copy of the tree, run once with no display
    on a terminal: it says each step as it starts, the first at once, and
    shows the build's progress before the program's log. Then, built: on an
    X11 desktop with no WAYLAND_DISPLAY it starts the program there, and
    with no display at all it exits with the program's status."""

    @classmethod
    def setUpClass(cls):
        cls.source = tempfile.mkdtemp(prefix="velquorin-source-")
        copy_tree(cls.source)
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        cls.status, cls.lines = on_a_terminal(["bash", "scripts/run"], cls.source, env)

    def test_on_a_terminal_each_step_is_said_as_it_starts(self):
        said = "\n".join("%6.2f %s" % line for line in self.lines)
        self.assertEqual(self.status, 0, said)
        self.assertLess(self.lines[0][0], 3.0, "the first line came late:\n" + said)
        texts = [text for _, text in self.lines]
        steps = [text.split(":")[0] for text in texts if text.startswith("== ")]
        self.assertEqual(steps, ["== check", "== build", "== start"], said)
        progress = [i for i, text in enumerate(texts) if re.match(r"\[ *\d+%\] ", text)]
        log = [i for i, text in enumerate(texts) if re.search(r"\d\d:\d\d:\d\d sleep$", text)]
        self.assertTrue(progress and log, said)
        self.assertLess(progress[-1], log[0], said)
        self.assertEqual([text for text in texts if re.search(r"(^|/)(c\+\+|g\+\+|cc) ", text)], [],
                         "a compiler's command line is shown")

    def test_a_failed_build_shows_its_whole_output(self):
        with tempfile.TemporaryDirectory() as source:
            copy_tree(source)
            with open(os.path.join(source, "app", "main.cpp"), "a") as f:
                f.write("\n#error this build fails on purpose\n")
            env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
            done = run("bash", "scripts/run", cwd=source, env=env)
            self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
            self.assertIn("== build: app failed; its whole output:", done.stderr)
            self.assertIn("this build fails on purpose", done.stderr)
            self.assertNotIn("== start", done.stderr)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.source, True)

    def test_on_an_x11_desktop_without_wayland_it_starts_the_program_there(self):
        env = {k: v for k, v in os.environ.items() if k != "WAYLAND_DISPLAY"}
        started = subprocess.Popen(["bash", "scripts/run"], cwd=self.source, env=env,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(started.kill)
        d = xwindow.connect()
        # The script ends in exec: the program has its process id.
        window = xwindow.window_of(d, started.pid, timeout=120)
        self.assertIsNotNone(window, "no window of the program's on this desktop")
        xwindow.close_like_window_manager(d, window)
        out, err = started.communicate(timeout=30)
        self.assertEqual((started.returncode, out), (0, b""), "a headless run prints its screenshot's path")

    def test_headless_it_exits_with_the_programs_status(self):
        library = os.path.join(self.source, "build", "ends_with_3.so")
        done = run("cc", "-shared", "-fPIC", "-x", "c", "-o", library, "-", input=ENDS_WITH_3)
        self.assertEqual(done.returncode, 0, done.stderr)
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env["LD_PRELOAD"] = library
        done = run("bash", "scripts/run", cwd=self.source, env=env)
        self.assertEqual(done.returncode, 3, done.stdout + done.stderr)
        self.assertEqual(done.stdout.splitlines()[:1], [os.path.join(self.source, "build", "velquorin.png")])


class TestCommand(unittest.TestCase):
    """scripts/test refuses a preset it has no tests for, and a number of
    jobs that is not one, before it installs or builds anything."""

    def test_bad_arguments_are_refused_at_once(self):
        for arguments, jobs, said in [
            (["releas"], None, "no such preset to test: releas"),
            (["release", "package"], None, "no such preset to test: package"),
            ([], "0", "VELQUORIN_TEST_JOBS must be"),
            (["release"], "four", "VELQUORIN_TEST_JOBS must be"),
        ]:
            with self.subTest(arguments=arguments, jobs=jobs):
                env = dict(os.environ, VELQUORIN_TEST_JOBS=jobs or "")
                if jobs is None:
                    del env["VELQUORIN_TEST_JOBS"]
                done = run("bash", os.path.join(SOURCE, "scripts", "test"), *arguments, env=env, timeout=30)
                self.assertEqual((done.returncode, done.stdout), (2, ""), done.stderr)
                self.assertIn(said, done.stderr)


def png_pixels(path):
    """The RGB pixels of a PNG as scripts/xwindow.py writes it (8 bits per
    channel, no filter), row by row."""
    with open(path, "rb") as f:
        data = f.read()[8:]
    chunks = {}
    while data:
        length, kind = struct.unpack(">I4s", data[:8])
        chunks[kind] = chunks.get(kind, b"") + data[8:8 + length]
        data = data[12 + length:]
    width, height = struct.unpack(">II", chunks[b"IHDR"][:8])
    raw = zlib.decompress(chunks[b"IDAT"])
    stride = 1 + 3 * width
    return [[tuple(raw[y * stride + 1 + 3 * x:y * stride + 4 + 3 * x]) for x in range(width)]
            for y in range(height)]


class Screenshot(unittest.TestCase):
    """The screenshot scripts/run saves has the window's own colours: a
    window of pure red, green and blue bands comes out so."""

    def test_each_colour_comes_out_as_itself(self):
        import xwindow
        from Xlib import X
        d = xwindow.connect()
        self.addCleanup(d.close)
        screen = d.screen()
        window = screen.root.create_window(0, 0, 30, 10, 0, screen.root_depth, background_pixel=0xFF0000,
                                           override_redirect=True, event_mask=X.ExposureMask)
        window.map()
        gc = window.create_gc()
        for x, colour in ((10, 0x00FF00), (20, 0x0000FF)):
            gc.change(foreground=colour)
            window.fill_rectangle(gc, x, 0, 10, 10)
        d.sync()
        with tempfile.TemporaryDirectory() as folder:
            shot = os.path.join(folder, "shot.png")
            xwindow.save_png(window, shot)
            pixels = png_pixels(shot)
        self.assertEqual((len(pixels), len(pixels[0])), (10, 30))
        self.assertEqual((pixels[5][5], pixels[5][15], pixels[5][25]), ((255, 0, 0), (0, 255, 0), (0, 0, 255)))


class AptAtWork(unittest.TestCase):
    """The installer while another apt holds its lock: it waits, says so
    once and goes on; past its bound it stops and says why. A stand-in
    apt-get holds the "lock", so the host's own apt is never touched."""

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("the installer installs only as root")
        self.bin = tempfile.mkdtemp(prefix="velquorin-apt-")
        self.addCleanup(shutil.rmtree, self.bin, True)
        self.calls = os.path.join(self.bin, "calls")
        # Every package missing; apt-get refuses as apt does while the lock
        # is held, until the time in the file "free" has come.
        stand_ins = {
            "dpkg-query": "#!/bin/sh\necho not-installed\n",
            "apt-get": "#!/bin/sh\n"
                       "echo \"$1\" >>%(bin)s/tries\n"
                       "if [ \"$(date +%%s)\" -lt \"$(cat %(bin)s/free)\" ]; then\n"
                       "  echo 'E: Could not get lock /var/lib/apt/lists/lock. It is held by process 1 (apt-get)' >&2\n"
                       "  exit 100\n"
                       "fi\n"
                       "echo \"$1\" >>%(bin)s/calls\n" % {"bin": self.bin},
        }
        for name, text in stand_ins.items():
            with open(os.path.join(self.bin, name), "w") as f:
                f.write(text)
            os.chmod(os.path.join(self.bin, name), 0o755)

    def install(self, held, bound):
        with open(os.path.join(self.bin, "free"), "w") as f:
            f.write("%d\n" % (time.time() + held))
        env = dict(os.environ, PATH=self.bin + ":" + os.environ["PATH"], VELQUORIN_APT_WAIT=str(bound))
        return run("bash", "-c", ". scripts/deps.sh && velquorin_install_packages build", cwd=SOURCE, env=env)

    def calls_made(self, name="calls"):
        path = os.path.join(self.bin, name)
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return f.read().split()

    def test_waits_for_the_lock_then_goes_on(self):
        done = self.install(held=4, bound=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr.count("waiting for another apt"), 1, done.stderr)
        self.assertNotIn("Could not get lock", done.stderr)
        self.assertEqual(self.calls_made(), ["update", "install"])
        # A pause between tries, not a loop as fast as apt-get runs: about
        # one try every 2 s over the 4 s the lock is held.
        self.assertLessEqual(self.calls_made("tries").count("update"), 4, "tried again without a pause")

    def test_stops_with_a_clear_message_past_its_bound(self):
        started = time.monotonic()
        done = self.install(held=600, bound=3)
        self.assertNotEqual(done.returncode, 0)
        self.assertLess(time.monotonic() - started, 30)
        self.assertIn("another apt still holds its lock after 3 s", done.stderr)
        self.assertIn("Could not get lock", done.stderr)
        self.assertEqual(self.calls_made(), [], "it installed all the same")

    def test_waits_ten_minutes_unless_told_otherwise(self):
        # A clock that runs a minute ahead each time it is read, and a lock
        # that is never let go.
        clock = os.path.join(self.bin, "clock")
        with open(clock, "w") as f:
            f.write("0\n")
        with open(os.path.join(self.bin, "date"), "w") as f:
            f.write("#!/bin/sh\nnow=$(($(cat %s) + 60))\necho $now >%s\necho $now\n" % (clock, clock))
        os.chmod(os.path.join(self.bin, "date"), 0o755)
        # Its pauses take no time here, and are counted.
        with open(os.path.join(self.bin, "sleep"), "w") as f:
            f.write("#!/bin/sh\necho \"$1\" >>%s/pauses\n" % self.bin)
        os.chmod(os.path.join(self.bin, "sleep"), 0o755)
        with open(os.path.join(self.bin, "free"), "w") as f:
            f.write("%d\n" % (time.time() + 3600))
        env = dict(os.environ, PATH=self.bin + ":" + os.environ["PATH"])
        env.pop("VELQUORIN_APT_WAIT", None)
        # The stand-in apt-get reads the real time of day.
        stand_in = os.path.join(self.bin, "apt-get")
        with open(stand_in) as f:
            text = f.read()
        with open(stand_in, "w") as f:
            f.write(text.replace("$(date +%s)", "$(/bin/date +%s)"))
        done = run("bash", "-c", ". scripts/deps.sh && velquorin_install_packages build", cwd=SOURCE, env=env)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("another apt still holds its lock after 600 s", done.stderr)
        # A pause of 2 s between tries, on a clock a minute fast each time.
        # One try a minute, on that clock, from its start to the bound's
        # end, and none past it.
        self.assertEqual(set(self.calls_made("pauses")), {"2"})
        self.assertEqual(self.calls_made("tries").count("update"), 10, done.stderr)


class Reaped(unittest.TestCase):
    """tests/reap.py, which the suite runs each test process under: a test
    killed outright leaves nothing of what it started running, its own
    children nor a helper that left its session and ignores SIGTERM."""

    def test_a_killed_test_leaves_no_process_running(self):
        with tempfile.TemporaryDirectory() as directory:
            pids = os.path.join(directory, "pids")
            test = ("import os, signal, subprocess, time\n"
                    "child = subprocess.Popen(['sleep', '300'])\n"
                    "helper = subprocess.Popen(['setsid', 'sh', '-c', 'trap \"\" TERM; sleep 300 & echo $!'],"
                    " stdout=subprocess.PIPE, text=True)\n"
                    "daemon = helper.stdout.readline().strip()\n"
                    "helper.wait()\n"
                    "with open(%r, 'w') as f:\n"
                    "    f.write('%%d %%s' %% (child.pid, daemon))\n"
                    "os.kill(os.getpid(), signal.SIGKILL)\n" % pids)
            # A reaper that only asks its leftovers to stop would wait here
            # for ever on the one that ignores it.
            done = run("/usr/bin/python3", os.path.join(SOURCE, "tests", "reap.py"), "/usr/bin/python3", "-c", test,
                       timeout=60)
            self.assertEqual(done.returncode, 128 + 9, done.stderr)
            with open(pids) as f:
                started = [int(pid) for pid in f.read().split()]
            self.assertEqual(len(started), 2)
            running = [pid for pid in started if os.path.exists("/proc/%d" % pid)]
            for pid in running:
                os.kill(pid, 9)
            self.assertEqual(running, [], "still running after the test was killed")
            self.assertIn("ended 2 process(es)", done.stderr)


    def test_asked_to_stop_it_ends_the_test_and_what_it_started(self):
        for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=number.name), tempfile.TemporaryDirectory() as directory:
                pids = os.path.join(directory, "pids")
                test = ("import os, subprocess, time\n"
                        "child = subprocess.Popen(['sleep', '300'])\n"
                        "open(%r, 'w').write('%%d %%d' %% (child.pid, os.getpid()))\n"
                        "time.sleep(300)\n" % pids)
                reaper = subprocess.Popen(["/usr/bin/python3", os.path.join(SOURCE, "tests", "reap.py"),
                                           "/usr/bin/python3", "-c", test], stderr=subprocess.PIPE)
                deadline = time.monotonic() + 10
                while not (os.path.exists(pids) and open(pids).read()) and time.monotonic() < deadline:
                    time.sleep(0.02)
                started = [int(pid) for pid in open(pids).read().split()]
                reaper.send_signal(number)
                try:
                    reaper.wait(10)
                except subprocess.TimeoutExpired:
                    reaper.kill()
                    self.fail("reap.py still runs 10 s after %s" % number.name)
                finally:
                    reaper.stderr.close()
                running = [pid for pid in started if os.path.exists("/proc/%d" % pid)]
                for pid in running:
                    os.kill(pid, signal.SIGKILL)
                self.assertEqual(running, [], "the test or its child still runs")
                self.assertEqual(reaper.returncode, 128 + signal.SIGKILL, "the test was not ended")


class Desktop(unittest.TestCase):
    """scripts/desktop.py as the scripts and tests run a command on it: the
    command's status as a shell gives it, its own X server and nothing of a
    Wayland session, and nothing left running once it returns."""

    def desktop(self, script, env=None, timeout=60):
        return run("/usr/bin/python3", os.path.join(SOURCE, "scripts", "desktop.py"), "sh", "-c", script,
                   env=env, timeout=timeout)

    def test_the_status_is_the_commands_as_a_shell_gives_it(self):
        # The last rows end the session bus's runner, the command's parent,
        # whose own status then comes from a signal.
        for script, status in [("exit 0", 0), ("exit 3", 3), ("kill -TERM $$", 128 + 15),
                               ("kill -KILL $PPID", 128 + 9), ("kill -TERM $PPID", 128 + 15)]:
            with self.subTest(script=script):
                self.assertEqual(self.desktop(script).returncode, status)

    def test_the_command_sees_the_virtual_x_server_alone(self):
        env = dict(os.environ, WAYLAND_DISPLAY="wayland-velquorin-test", DISPLAY=":9999")
        done = self.desktop('echo "${WAYLAND_DISPLAY-none} $DISPLAY"', env=env)
        self.assertEqual(done.returncode, 0, done.stderr)
        wayland, display = done.stdout.split()
        self.assertEqual(wayland, "none")
        self.assertRegex(display, r"^:\d+$")
        self.assertNotEqual(display, ":9999")

    def test_what_the_command_leaves_running_is_ended_even_if_it_holds_on(self):
        with tempfile.TemporaryDirectory() as directory:
            pid = os.path.join(directory, "pid")
            started = time.monotonic()
            try:
                done = self.desktop("(trap '' TERM; echo $(exec sh -c 'echo $PPID') >%s; exec sleep 60) & exit 0"
                                    % pid, timeout=5)
            except subprocess.TimeoutExpired:
                self.fail("desktop.py still waits 5 s on a process that ignores SIGTERM")
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertLess(time.monotonic() - started, 5)
            with open(pid) as f:
                left = int(f.read())
            self.assertFalse(os.path.exists("/proc/%d" % left), "the process that ignored SIGTERM still runs")


def compile_commands(build):
    with open(os.path.join(build, "compile_commands.json")) as f:
        return json.load(f)


def copy_tree(destination):
    """The source tree without its builds, as a fresh checkout has it."""
    shutil.copytree(SOURCE, destination, dirs_exist_ok=True,
                    ignore=lambda directory, names: ["build", ".git"] if directory == SOURCE else [])


if __name__ == "__main__":
    unittest.main()
