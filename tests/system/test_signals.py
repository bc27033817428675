"""Signals end a run at once, with their status, and leave nothing behind."""
import os
import pathlib
import select
import signal
import sys
import time

import harness
from harness import ProgramCase

# Starts a program with SIGINT, SIGTERM and SIGHUP blocked, as a careless parent may leave them.
BLOCKED = [sys.executable, "-c", "import os, signal, sys; "
           "signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}); "
           "os.execv(sys.argv[1], sys.argv[1:])"]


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
                run = self.start("100", name=number.name, memory_mib=None, place=place)
                self.wait_for_lock(run)
                self.wait_for_churn(run)
                took = self.signal_and_wait(run, number)
                self.finish(run)
                self.assertEqual(run.returncode, -number, "ended by the signal, as a shell sees it")
                self.assertLess(took, 1.0, "from the signal to the end of the process")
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
                run = self.spawn([*BLOCKED, harness.PROGRAM, "1"], group=self.group(number.name, harness.QUICK),
                                 env=self.environment(self.folder / f"{number.name}.raw"))
                self.wait_for_lock(run)
                run.send_signal(number)
                self.assertEqual(run.wait(timeout=harness.DEADLINE), -number)
                self.assert_nothing_left(run)

    @staticmethod
    def signal_and_wait(run, number):
        """Sends the signal and waits for the process to end; the seconds between."""
        handle = os.pidfd_open(run.pid)
        try:
            sent = time.monotonic()
            signal.pidfd_send_signal(handle, number)
            select.select([handle], [], [])
            return time.monotonic() - sent
        finally:
            os.close(handle)

    def test_oom_score_adj_is_1000_while_it_runs(self):
        run = self.start("1")
        self.wait_for_lock(run)
        self.pause(run)
        score = pathlib.Path(f"/proc/{run.pid}/oom_score_adj").read_text().strip()
        self.resume(run)
        self.assertEqual(score, "1000")
        self.assert_full_run(run)
