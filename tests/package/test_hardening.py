"""The hardened Release binary, read off its ELF headers as Debian's own
checks do."""

import json
import os
import re
import subprocess
import unittest

BUILD = os.environ["VELQUORIN_BUILD_DIR"]
BINARY = os.environ["VELQUORIN_BIN"]


def run(*command):
    return subprocess.run(command, capture_output=True, text=True, timeout=60)


class Hardening(unittest.TestCase):
    def readelf(self, *options):
        done = run("readelf", "-W", *options, BINARY)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout

    def test_position_independent_executable(self):
        self.assertRegex(self.readelf("--file-header"), r"Type:\s+DYN ")
        self.assertRegex(self.readelf("--dynamic"), r"FLAGS_1\)\s+Flags:.*\bPIE\b")

    def test_full_relro_with_immediate_binding(self):
        self.assertIn("GNU_RELRO", self.readelf("--program-headers"))
        dynamic = self.readelf("--dynamic")
        self.assertRegex(dynamic, r"\(FLAGS\)\s+BIND_NOW|FLAGS_1\)\s+Flags:.*\bNOW\b")

    def test_stack_protector(self):
        self.assertIn("__stack_chk_fail", self.readelf("--dyn-syms"))

    def test_control_flow_protection(self):
        # As hardening-check reads it: the GNU property note's features.
        machine = self.readelf("--file-header")
        notes = self.readelf("--notes")
        if re.search(r"Machine:\s+(Advanced Micro Devices X86-64|Intel 80386)", machine):
            self.assertRegex(notes, r"x86 feature: IBT, SHSTK")
        elif "AArch64" in machine:
            self.assertRegex(notes, r"AArch64 feature: BTI, PAC")
        else:
            self.skipTest("no control-flow protection known for this machine")

    def test_fortified_sources(self):
        # glibc fortifies only calls whose buffer sizes it cannot prove safe;
        # the program has none, so no __*_chk import shows in the binary, and
        # the flag is checked where every source of the program is compiled.
        with open(os.path.join(BUILD, "compile_commands.json")) as f:
            commands = json.load(f)
        program = [c for c in commands if "/app/" in c["file"] or "/toolkit/src/" in c["file"]]
        self.assertTrue(program)
        for c in program:
            with self.subTest(file=os.path.basename(c["file"])):
                self.assertIn("-D_FORTIFY_SOURCE=2", c["command"])
                self.assertIn("-fstack-protector-strong", c["command"])
                self.assertRegex(c["command"], r"-O[1-3s]\b")


if __name__ == "__main__":
    unittest.main()
