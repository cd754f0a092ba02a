"""Installation and the Debian package, checked the way a distribution would:
with the desktop and AppStream validators and dpkg-deb."""

import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"),
               os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")]
import desktop  # noqa: E402
from installed import INSTALLED  # noqa: E402

BUILD = os.environ["VELQUORIN_BUILD_DIR"]
SOURCE = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BINARY = os.environ["VELQUORIN_BIN"]
APP_ID = "org.velquorin.Velquorin"


def run(*command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, timeout=300, **kwargs)


def loaders_without_svg():
    """GdkPixbuf's list of image loaders on this system, less the SVG one."""
    found = glob.glob("/usr/lib/*/gdk-pixbuf-2.0/2.10.0/loaders.cache") + \
        glob.glob("/usr/lib*/gdk-pixbuf-2.0/2.10.0/loaders.cache")
    if not found:
        return ""
    with open(found[0]) as f:
        entries = f.read().split("\n\n")
    return "\n\n".join(e for e in entries if "svg" not in e.lower()) + "\n"


class Ran:
    """What a run of the program showed: its status, its standard error
    lines, its window's WM_CLASS and whether the window carries an icon."""

    def __init__(self, binary, env=None):
        screen = desktop.Screen()
        program = desktop.Program(binary=binary, env=env)
        self.status, self.wm_class, self.has_icon = None, None, False
        try:
            window = screen.window_of(program.pid)
            if window is not None:
                self.wm_class = window.get_wm_class()
                self.has_icon = window.get_full_property(screen.display.intern_atom("_NET_WM_ICON"), 0) is not None
                desktop.wait_until(lambda: len(program.lines()) >= 2, 5)
                screen.close_like_window_manager(window)
                self.status = program.wait(2)
            self.lines = [line for _, line in program.lines()]
        finally:
            program.kill()
            screen.close()


class Installation(unittest.TestCase):
    def test_install_into_a_prefix_passes_the_validators(self):
        with tempfile.TemporaryDirectory() as prefix:
            done = run("cmake", "--install", BUILD, "--prefix", prefix)
            self.assertEqual(done.returncode, 0, done.stderr)
            installed = set(INSTALLED)
            metainfo = os.path.join(prefix, "share/metainfo/%s.metainfo.xml" % APP_ID)
            done = run("appstreamcli", "validate", "--no-net", metainfo)
            # Velquorin has no homepage, and none is made up: AppStream 1.0
            # warns about that, and about nothing else; lintian's tag for it
            # is overridden in the package alone, never in a plain install.
            problems = re.findall(r"(?m)^[EW]: \S+ (\S+)", done.stdout)
            self.assertEqual([p for p in problems if p != "url-homepage-missing"], [], done.stdout + done.stderr)
            if not problems:
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            found = {os.path.relpath(os.path.join(d, f), prefix)
                     for d, _, files in os.walk(prefix) for f in files}
            self.assertEqual(found, installed)
            self.assertTrue(os.access(os.path.join(prefix, "bin/velquorin"), os.X_OK))

            entry = os.path.join(prefix, "share/applications/%s.desktop" % APP_ID)
            done = run("desktop-file-validate", entry)
            self.assertEqual((done.returncode, done.stdout + done.stderr), (0, ""))

            icon = ElementTree.parse(os.path.join(prefix, "share/icons/hicolor/scalable/apps/%s.svg" % APP_ID))
            self.assertEqual(icon.getroot().tag, "{http://www.w3.org/2000/svg}svg")
            entry_id, keys = desktop.desktop_entry(entry)
            self.assertEqual(keys["Exec"], "velquorin")
            self.assertEqual(keys["Icon"], entry_id)

            # One ID: the desktop entry's, the AppStream launchable's, and
            # the one the program gives its window; with the files on the
            # data path, the window carries the installed icon.
            launchable = ElementTree.parse(metainfo).getroot().findtext("launchable[@type='desktop-id']")
            share = os.path.join(prefix, "share")
            ran = Ran(os.path.join(prefix, "bin/velquorin"),
                      env={"XDG_DATA_DIRS": share + ":" + os.environ.get("XDG_DATA_DIRS", "/usr/local/share:/usr/share")})
            self.assertEqual(ran.status, 0, ran.lines)
            self.assertEqual({launchable[:-len(".desktop")], entry_id, ran.wm_class[0]}, {APP_ID})
            self.assertEqual(ran.wm_class[1], keys.get("StartupWMClass", entry_id))
            self.assertTrue(ran.has_icon, "no _NET_WM_ICON on the window")
            # Also where GdkPixbuf has no SVG loader (no librsvg2-common):
            # its list of loaders without that one.
            with tempfile.NamedTemporaryFile("w", suffix=".cache") as no_svg:
                no_svg.write(loaders_without_svg())
                no_svg.flush()
                ran = Ran(os.path.join(prefix, "bin/velquorin"),
                          env={"XDG_DATA_DIRS": share + ":/usr/share", "GDK_PIXBUF_MODULE_FILE": no_svg.name})
            self.assertEqual(ran.status, 0, ran.lines)
            self.assertTrue(ran.has_icon, "no _NET_WM_ICON on the window without an SVG loader")


class DebianPackage(unittest.TestCase):
    """The package as the README makes it, from a copy of the tree as a
    fresh checkout has it, on a machine without GoogleTest."""

    @classmethod
    def setUpClass(cls):
        cls.out = tempfile.TemporaryDirectory()
        source = os.path.join(cls.out.name, "source")
        shutil.copytree(SOURCE, source, ignore=lambda directory, names: ["build", ".git"] if directory == SOURCE else [])
        build = os.path.join(source, "build", "package")
        for command in (["cmake", "--preset", "package", "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON"],
                        ["cmake", "--build", "--preset", "package", "-j", str(os.cpu_count() or 2)],
                        ["cpack", "-G", "DEB"]):
            done = run(*command, cwd=build if command[0] == "cpack" else source)
            if done.returncode != 0:
                raise RuntimeError("%s: %s" % (" ".join(command), done.stdout + done.stderr))
        with open(os.path.join(build, "compile_commands.json")) as f:
            cls.commands = "\n".join(c["command"] for c in json.load(f))
        cls.deb, = glob.glob(os.path.join(build, "*.deb"))

    def test_built_without_warnings_as_errors(self):
        self.assertIn("-Wall", self.commands)
        self.assertNotIn("-Werror", self.commands)

    def test_the_lintian_override_only_where_the_validator_warns(self):
        done = run("dpkg-deb", "--contents", self.deb)
        self.assertEqual(done.returncode, 0, done.stderr)
        metainfo = os.path.join(SOURCE, "data", "%s.metainfo.xml" % APP_ID)
        warns = "url-homepage-missing" in run("appstreamcli", "validate", "--no-net", metainfo).stdout
        self.assertEqual("usr/share/lintian/overrides/velquorin" in done.stdout, warns, done.stdout)

    @classmethod
    def tearDownClass(cls):
        cls.out.cleanup()

    def field(self, name):
        done = run("dpkg-deb", "--field", self.deb, name)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout.strip()

    def test_metadata(self):
        done = run("dpkg-deb", "--info", self.deb)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.field("Package"), "velquorin")
        self.assertEqual(self.field("Architecture"), run("dpkg", "--print-architecture").stdout.strip())
        self.assertRegex(self.field("Version"), r"^\d+\.\d+\.\d+$")
        depends = [d.split()[0] for d in self.field("Depends").split(", ")]
        # What dpkg-shlibdeps reads off the binary's shared libraries; since
        # Debian 13 moved to a 64-bit time_t, some carry the suffix t64.
        for library in ("libc6", "libgtk-3-0", "libglib2.0-0", "libstdc++6"):
            self.assertTrue([d for d in depends if re.fullmatch(re.escape(library) + "(t64)?", d)],
                            "%s in %r" % (library, depends))
        self.assertNotIn("libasan", " ".join(depends))

    def test_lintian_finds_no_error_or_warning(self):
        done = run("lintian", "--pedantic", "--display-info", "--fail-on", "error,warning", self.deb)
        tags = [line for line in done.stdout.splitlines() if line.strip()]
        # Informational and pedantic tags are read, not failed on.
        self.assertEqual([t for t in tags if not t.startswith(("I:", "P:"))], [], done.stdout + done.stderr)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def test_manual_page_changelog_and_copyright(self):
        with tempfile.TemporaryDirectory() as root:
            done = run("dpkg-deb", "-x", self.deb, root)
            self.assertEqual(done.returncode, 0, done.stderr)
            page = os.path.join(root, "usr/share/man/man1/velquorin.1.gz")
            done = run("man", "--warnings", "-l", page, env=dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8"))
            self.assertEqual((done.returncode, done.stderr), (0, ""))
            for heading in ("NAME", "SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "ENVIRONMENT", "FILES"):
                self.assertRegex(done.stdout, r"(?m)^%s$" % heading)
            self.assertIn("2026/12/20 20:05:56 name= Test 0", done.stdout)

            # A native package's changelog, at the package's version.
            doc = os.path.join(root, "usr/share/doc/velquorin")
            done = run("dpkg-parsechangelog", "-l", os.path.join(doc, "changelog.gz"), "-S", "Version")
            self.assertEqual((done.returncode, done.stdout.strip()), (0, self.field("Version")), done.stderr)

            # The copyright file takes the AppStream metadata's stance.
            with open(os.path.join(doc, "copyright")) as f:
                licences = {line.split(":", 1)[1].strip() for line in f if line.startswith("License:")}
            metainfo = ElementTree.parse(os.path.join(root, "usr/share/metainfo/%s.metainfo.xml" % APP_ID))
            self.assertEqual(licences, {metainfo.getroot().findtext("project_license")})

    def test_the_unpacked_program_runs_and_closes_cleanly(self):
        with tempfile.TemporaryDirectory() as root:
            done = run("dpkg-deb", "-x", self.deb, root)
            self.assertEqual(done.returncode, 0, done.stderr)
            binary = os.path.join(root, "usr/bin/velquorin")
            self.assertTrue(os.access(binary, os.X_OK))
            for name in ("applications/%s.desktop" % APP_ID, "metainfo/%s.metainfo.xml" % APP_ID,
                         "icons/hicolor/scalable/apps/%s.svg" % APP_ID, "icons/hicolor/256x256/apps/%s.png" % APP_ID):
                self.assertTrue(os.path.isfile(os.path.join(root, "usr/share", name)), name)
            ran = Ran(binary)
            self.assertEqual(ran.status, 0, ran.lines)
            self.assertTrue(ran.lines)
            for line in ran.lines:
                self.assertIsNotNone(desktop.parse_log_line(line), line)


if __name__ == "__main__":
    unittest.main()
