#!/usr/bin/env python3
"""The built Velkutra.exe under 32-bit Wine on a virtual X display: a run, and
the one-instance rule. Run where 32-bit Wine works (CTest runs it through
scripts/wine32). A debugger of the tests (debug_start.exe) holds the first
instance in its run, or makes a start lose the race for the mutex, so each
moment is waited for rather than hoped for."""
import argparse
import math
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from schedule_test import windows_path
from xdisplay import VirtualDisplay

PROGRAM = None
PREFIX = None
DEBUGGER = None
MUTEX = "Velkutra/Dovetrail"
START_TIMEOUT = 300  # a Wine start in the emulated guest took up to 290 s with the machine at a load of 20
RUN_TIMEOUT = 600


def memory_mib():
    for line in pathlib.Path("/proc/meminfo").read_text().splitlines():
        if line.startswith("MemTotal:"):
            return int(line.split()[1]) // 1024
    raise RuntimeError("no MemTotal in /proc/meminfo")


class Started:
    """A process under test; its output goes to files, which Wine's helper
    processes may inherit without keeping anyone waiting."""

    def __init__(self, command, env, folder, name):
        self.output = pathlib.Path(folder) / f"{name}.out"
        self.errors = pathlib.Path(folder) / f"{name}.err"
        with open(self.output, "w") as out, open(self.errors, "w") as err:
            self.process = subprocess.Popen(command, env=env, stdin=subprocess.PIPE, stdout=out, stderr=err)

    def lines(self):
        return self.output.read_text(errors="replace").splitlines()

    def wait_for_line(self, line, timeout=START_TIMEOUT):
        deadline = time.monotonic() + timeout
        while line not in self.lines():
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise AssertionError(f"no line '{line}' from {self.process.args[1:]}: {self.lines()}; "
                                     f"{self.errors.read_text(errors='replace')[-2000:]}")
            time.sleep(0.1)

    def go_on(self):
        """Lets a held program go on."""
        self.process.stdin.write(b"\n")
        self.process.stdin.close()

    def wait(self, timeout=RUN_TIMEOUT):
        return self.process.wait(timeout=timeout)

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(timeout=30)
        if not self.process.stdin.closed:
            self.process.stdin.close()


class WineTest(unittest.TestCase):
    def setUp(self):
        self.display = VirtualDisplay()
        self.addCleanup(self.display.stop)
        self.env = dict(os.environ, DISPLAY=self.display.name, WINEPREFIX=PREFIX, WINEARCH="win32",
                        WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=", LANG="ja_JP.UTF-8")
        self.env.pop("XAUTHORITY", None)
        self.folder = tempfile.mkdtemp(prefix="velkutra-wine-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        self.started = []
        self.end_wine()  # a server left from another display would put our windows there
        self.addCleanup(self.end_wine)
        self.addCleanup(self.stop_started)
        self.start_wine()

    def end_wine(self):
        subprocess.run(["wineserver", "-k"], env=self.env, capture_output=True, timeout=60)
        subprocess.run(["wineserver", "-w"], env=self.env, capture_output=True, timeout=60)

    def start_wine(self):
        """The prefix's server and Wine's own services, up before the processes under
        test, for the whole test, and without the output of any of them."""
        quiet = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
        subprocess.run(["wineserver", "-p"], env=self.env, timeout=60, check=True, **quiet)
        subprocess.run(["wine", "wineboot"], env=self.env, timeout=RUN_TIMEOUT, check=True, **quiet)

    def stop_started(self):
        for started in self.started:
            started.stop()

    def start(self, *command):
        started = Started(command, self.env, self.folder, str(len(self.started)))
        self.started.append(started)
        return started

    def run_program(self, *arguments):
        return self.start("wine", PROGRAM, *arguments)

    def start_held(self, percent):
        """An instance held at its first block, well into its run: its mutex exists."""
        first = self.start("wine", DEBUGGER, "--hold", windows_path(PROGRAM), percent)
        first.wait_for_line("held")
        return first

    def boxes(self):
        return [window for window, name in self.display.top_windows(viewable_only=True) if name == "Velkutra"]

    def wait_for_box(self, owner):
        """The one warning box, which OWNER shows and waits on."""
        deadline = time.monotonic() + START_TIMEOUT
        while not self.boxes() and owner.process.poll() is None and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertEqual(len(self.boxes()), 1, "one warning box appears")
        return self.boxes()[0]

    def test_normal_run_shows_nothing_and_exits_0(self):
        run = self.run_program("5")
        seen = set()
        while run.process.poll() is None:
            seen.update(self.display.top_windows(viewable_only=True))
            time.sleep(0.1)
        self.assertEqual(run.wait(), 0)
        self.assertEqual(seen, set(), "no window is shown during a run")

    def test_second_instance_shows_the_warning_box(self):
        first = self.start_held("30")
        second = self.run_program()
        box = self.wait_for_box(second)
        self.assertIsNone(second.process.poll(), "modal: the second instance waits for it")
        if os.environ.get("VELKUTRA_SCREENSHOT"):
            self.display.screenshot(os.environ["VELKUTRA_SCREENSHOT"])
        self.display.press_return_in(box)
        self.assertEqual(second.wait(), 0)
        first.go_on()
        self.assertEqual(first.wait(), 0, "the first instance is unaffected")
        self.assertIn("exit code 0", first.lines())

    def test_a_forgotten_box_does_not_block_later_runs(self):
        first = self.start_held("5")
        second = self.run_program()
        box = self.wait_for_box(second)
        first.go_on()
        self.assertEqual(first.wait(), 0)
        # The box still waits for OK, and holds nothing: the next start runs in full.
        # Its share is at least 256 MiB (at most 1024, all held at once), far above
        # what a refused start takes.
        percent = max(1, math.ceil(256 * 100 / memory_mib()))
        peak = pathlib.Path(self.folder) / "peak"
        third = self.start("/usr/bin/time", "-f", "%M", "-o", str(peak), "wine", PROGRAM, str(percent))
        deadline = time.monotonic() + RUN_TIMEOUT
        while third.process.poll() is None and time.monotonic() < deadline:
            self.assertEqual(self.boxes(), [box], "no second box: the third instance was not refused")
            time.sleep(0.2)
        self.assertEqual(third.wait(timeout=1), 0, third.errors.read_text(errors="replace")[-2000:])
        self.assertGreater(int(peak.read_text().split()[-1]), 256 * 1024, "the third instance committed its blocks")
        self.assertEqual(self.boxes(), [box], "no second box: the third instance was not refused")
        self.assertIsNone(second.process.poll(), "the second instance's box is still open")
        self.display.press_return_in(box)
        self.assertEqual(second.wait(), 0)

    def test_a_start_that_loses_the_race_shows_the_warning_box(self):
        # OpenMutexW finds no mutex; another instance makes it before CreateMutexW runs.
        racer = self.start("wine", DEBUGGER, "--race", MUTEX, windows_path(PROGRAM), "30")
        racer.wait_for_line("mutex made before CreateMutexW")
        box = self.wait_for_box(racer)
        self.assertIsNone(racer.process.poll(), "modal: it waits for the box")
        self.display.press_return_in(box)
        self.assertEqual(racer.wait(), 0)
        self.assertIn("exit code 0", racer.lines())
        self.assertNotIn("first block committed", racer.lines(), "a refused start churns nothing")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--debugger", required=True)
    options, rest = parser.parse_known_args()
    PROGRAM = os.path.abspath(options.program)
    PREFIX = os.path.abspath(options.prefix)
    DEBUGGER = os.path.abspath(options.debugger)
    unittest.main(argv=[sys.argv[0], "-v", *rest])
