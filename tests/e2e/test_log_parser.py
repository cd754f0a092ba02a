"""The log-line parser the other tests read standard error with."""

import datetime
import unittest

from desktop import parse_log_line


class LogLineParser(unittest.TestCase):
    def test_good_and_bad_lines(self):
        good = {
            "2026/12/20 19:32:47 sleep": (datetime.datetime(2026, 12, 20, 19, 32, 47), "sleep"),
            "2026/01/05 03:04:05 name= Test 0": (datetime.datetime(2026, 1, 5, 3, 4, 5), "name= Test 0"),
            "2024/02/29 23:59:59 name= Test 10": (datetime.datetime(2024, 2, 29, 23, 59, 59), "name= Test 10"),
        }
        bad = [
            "",
            "sleep",
            "2026/12/20 19:32:47",                # no message
            "2026/12/20 19:32:47 ",               # empty message
            "2026-12-20 19:32:47 sleep",          # wrong date separator
            "2026/12/20 19.32.47 sleep",          # wrong time separator
            "26/12/20 19:32:47 sleep",            # two-digit year
            "2026/1/5 3:04:05 sleep",             # no leading zeros
            "2026/12/20 19:32:47.123 sleep",      # sub-second part
            "2026/12/20  19:32:47 sleep",         # double space in the prefix
            "2026/12/20 19:32:47  sleep",         # double space before the message
            "2026/12/20 19:32:47 name=  Test 0",  # double space between items
            "2026/12/20 19:32:47 sleep ",         # trailing space
            "2026/13/20 19:32:47 sleep",          # no such month
            "2026/12/20 24:00:00 sleep",          # no such hour
            "main.cpp:12 2026/12/20 19:32:47 sleep",  # a prefix
        ]
        for line, parsed in good.items():
            with self.subTest(line=line):
                self.assertEqual(parse_log_line(line), parsed)
        for line in bad:
            with self.subTest(line=line):
                self.assertIsNone(parse_log_line(line))


if __name__ == "__main__":
    unittest.main()
