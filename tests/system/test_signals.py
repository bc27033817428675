"""Signals end a run at once, with their status, and leave nothing behind."""
import pathlib
import re
import signal
import sys

import harness
from harness import ProgramCase

# Starts a program with SIGINT, SIGTERM and SIGHUP blocked, as a careless parent may leave them.
BLOCKED = [sys.executable, "-c", "import os, signal, sys; "
           "signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}); "
           "os.execv(sys.argv[1], sys.argv[1:])"]


def machine_mib():
    """The machine's memory, in MiB: as a group's limit, one the program takes for none."""
    return int(re.search(r"^MemTotal:\s+(\d+) kB", pathlib.Path("/proc/meminfo").read_text(), re.MULTILINE)[1]) >> 10


class SignalTest(ProgramCase):
    def test_each_signal_ends_a_run_at_once_with_its_status(self):
        # Another instance of the program, with a lock of its own: it does not
        # count as left behind, and the signals do not touch it.
        bystander = self.start("1", name="bystander", place=self.separate_instances())
        self.wait_for_lock(bystander)
        self.pause(bystander)
        next_runs = []
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=number.name):
                place = self.separate_instances()
                # The whole machine's share, in a group that only counts it: much
                # of its churn is still ahead when it is stopped below.
                run = self.start("100", name=number.name, memory_mib=machine_mib(), place=place)
                self.wait_for_lock(run)
                self.wait_for_churn(run)
                # Stopped in its churn, it meets the signal first when it goes on.
                self.pause(run)
                held = run.group.peak_bytes()
                run.send_signal(number)
                self.resume(run)
                self.finish(run)
                self.assertEqual(run.returncode, -number, "ended by the signal, as a shell sees it")
                self.assertLess(run.group.peak_bytes() - held, 32 << 20,
                                "no further churn: the signal ended the run at once")
                self.assertEqual(len(self.sound_positions(run)), 1, "no end sound: the run did not go on to its end")
                self.assert_nothing_left(run)
                # The lock went with it: the next start runs in full (checked below).
                next_runs.append((number.name, self.start("1", name=number.name + "-next", place=place)))
        for name, next_run in next_runs:
            with self.subTest(start_after=name):
                self.assert_full_run(next_run)
        self.assertIsNone(bystander.poll())
        self.resume(bystander)
        self.assert_full_run(bystander)

    def test_signals_its_parent_left_blocked_still_end_it(self):
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=number.name):
                # A long run (the machine's share), stopped while the signal is sent.
                run = self.spawn([*BLOCKED, harness.PROGRAM, "100"], group=self.group(number.name, machine_mib()),
                                 env=self.environment(self.folder / f"{number.name}.raw"))
                self.wait_for_lock(run)
                self.pause(run)
                run.send_signal(number)
                self.resume(run)
                self.assertEqual(run.wait(timeout=harness.DEADLINE), -number)
                self.assert_nothing_left(run)

    def test_oom_score_adj_is_1000_while_it_runs(self):
        run = self.start("1")
        self.wait_for_lock(run)
        self.pause(run)
        score = pathlib.Path(f"/proc/{run.pid}/oom_score_adj").read_text().strip()
        self.resume(run)
        self.assertEqual(score, "1000")
        self.assert_full_run(run)
