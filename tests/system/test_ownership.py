"""The system tests' own promise: whatever a test started ends with it, however
the test is stopped, and what a test killed before it could clean up is
removed by its reaper, or else by the next test."""
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys

import cgroups
import harness
import ownership
from harness import ProgramCase

RUN = pathlib.Path(__file__).resolve().parent / "run.py"
VICTIM = "victim.Victim.test_holds_everything"


class OwnershipTest(ProgramCase):
    def start_victim(self, how):
        """Starts the victim test as CTest would, or directly; returns the
        process started and the file it writes when it holds everything."""
        ready = self.folder / f"{how}.json"
        command = [sys.executable, str(RUN), "--program", harness.PROGRAM, VICTIM]
        env = dict(os.environ, VELKUTRA_VICTIM_READY=str(ready))
        if how != "kill -9":
            folder = self.folder / how.replace(" ", "-")
            folder.mkdir()
            after = 'TIMEOUT_AFTER_MATCH "1;ready"' if how == "CTest time-out" else ""
            (folder / "CTestTestfile.cmake").write_text(
                f"add_test(victim {' '.join(json.dumps(word) for word in command)})\n"
                f"set_tests_properties(victim PROPERTIES TIMEOUT 600 {after})\n")
            command = [shutil.which("ctest"), "--test-dir", str(folder), "--output-on-failure"]
        # A session of its own, as on a terminal: Ctrl-C goes to its process group.
        process = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   start_new_session=True)
        self.own(process)  # the victim leaves our group for its own, but not our session
        self.wait_until(lambda: process.poll() is not None or ready.exists(), "the victim holds everything")
        if not ready.exists():
            self.fail(process.communicate()[0].decode())
        return process, json.loads(ready.read_text())

    def test_a_stopped_test_leaves_nothing_behind(self):
        for how in ("kill -9", "CTest time-out", "Ctrl-C"):
            with self.subTest(how=how):
                victim, held = self.start_victim(how)
                processes = held["processes"]
                self.assertGreaterEqual(len(processes), 5, "Xvfb, a stopped run, a box and its run, a holder")
                if how == "kill -9":
                    victim.kill()
                elif how == "Ctrl-C":
                    os.killpg(victim.pid, signal.SIGINT)
                out, _ = victim.communicate(timeout=harness.DEADLINE)
                if how == "CTest time-out":
                    self.assertIn("Timeout", out.decode())
                self.wait_until(lambda: not [pid for pid, started in processes.items()
                                             if ownership.start_time(int(pid)) == started],
                                "every process of the stopped test has ended")
                groups, scratch = ownership.places(held["name"])
                places = [*groups, scratch, ownership.outside_tmp(held["name"])]
                self.wait_until(lambda: not any(place.exists() for place in places),
                                "its groups and its scratch folders are removed")

    def test_what_a_dead_test_left_is_removed_by_the_next(self):
        dead, living = (self.spawn(["sleep", "600"]) for _ in range(2))
        names = {process: ownership.name_of(process.pid) for process in (dead, living)}
        left = {}
        for owner_process, name in names.items():
            groups, scratch = ownership.places(name)
            scratch.mkdir()
            self.addCleanup(shutil.rmtree, scratch, ignore_errors=True)
            in_session = subprocess.Popen(["sleep", "600"], start_new_session=True)
            self.own(in_session)
            ownership.record(scratch, "session", in_session.pid)
            left[owner_process] = [in_session]
            for group in groups:
                try:
                    (group / "inner").mkdir(parents=True)
                except PermissionError:
                    continue  # not root: only sessions
                self.addCleanup(cgroups.remove, group)
                in_group = self.spawn(["sleep", "600"])
                cgroups.move_here(group / "inner", in_group.pid)
                left[owner_process].append(in_group)
        dead.kill()
        dead.wait()
        ownership.sweep_stale()
        for process in left[dead]:
            self.assertEqual(process.wait(timeout=harness.DEADLINE), -signal.SIGKILL)
        for process in left[living]:
            self.assertIsNone(process.poll(), "a living test's processes stay")
        for process, name in names.items():
            groups, scratch = ownership.places(name)
            existing = [place for place in (*groups, scratch) if place.exists()]
            if process is dead:
                self.assertEqual(existing, [], "what the dead test left is removed")
            else:
                self.assertEqual(len(existing), len(left[living]), "a living test's groups and folder stay")
