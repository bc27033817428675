#!/usr/bin/env python3
"""The release's facts where each is written down: the version in
CMakeLists.txt and debian/changelog, the manual page's date and its last
change."""
import argparse
import datetime
import pathlib
import re
import subprocess
import sys
import unittest

SOURCE = pathlib.Path(__file__).resolve().parent.parent
VERSION = None  # the project's, as CMake has it
MANUAL = "res/linux/velkutra.1"


def output(*command):
    return subprocess.run(command, capture_output=True, text=True, check=True, cwd=SOURCE, timeout=60).stdout


def manual_date(text):
    """The date of the page's .Dd line."""
    line = re.search(r"^\.Dd (.+)$", text, re.MULTILINE)
    return datetime.datetime.strptime(line.group(1), "%B %d, %Y").date()


def last_change_of_manual():
    """The date (UTC) of the last commit that changed the page, and whether
    the work tree changes it further."""
    stamp = output("git", "log", "-1", "--format=%at", "--", MANUAL).strip()
    committed = datetime.datetime.fromtimestamp(int(stamp), datetime.timezone.utc).date()
    edited = subprocess.run(["git", "diff", "--quiet", "HEAD", "--", MANUAL], cwd=SOURCE).returncode != 0
    return committed, edited


class MetadataTest(unittest.TestCase):
    def test_the_changelog_carries_the_release(self):
        version = output("dpkg-parsechangelog", "-S", "Version").strip()
        upstream, _, revision = version.rpartition("-")
        self.assertEqual(upstream, VERSION, "debian/changelog's newest entry is the release CMake builds")
        self.assertRegex(revision, r"^\d+$", "with a Debian revision")

    def test_the_manual_page_is_dated_at_its_last_change(self):
        dated = manual_date((SOURCE / MANUAL).read_text())
        committed, edited = last_change_of_manual()
        if edited:
            self.assertGreaterEqual(dated, committed, "an edited page is dated no earlier than its last commit")
        else:
            self.assertEqual(dated, committed, f"{MANUAL}: .Dd names the day of its last change")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--version", required=True, help="the project's version, as CMake has it")
    options, rest = parser.parse_known_args()
    VERSION = options.version
    unittest.main(argv=[sys.argv[0], "-v", *rest])
