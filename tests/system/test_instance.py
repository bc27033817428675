"""One instance at a time, per user: a second start is refused, a lock dies
with its holder, and of simultaneous starts exactly one runs."""
import os
import shutil

from harness import QUICK, ProgramCase, WARNING
import harness
import owner


class InstanceTest(ProgramCase):
    def start_held(self, name):
        """A run that holds the lock, stopped there until resumed, so that it
        outlasts whatever the test does meanwhile."""
        run = self.start("1", name=name)
        self.wait_for_lock(run)
        self.pause(run)
        return run

    def test_second_instance_is_refused_and_the_first_runs_on(self):
        first = self.start_held("first")
        self.assert_refused(self.start("1", name="second"))
        self.resume(first)
        self.assert_full_run(first)
        # Once the first has ended, the next start runs normally.
        self.assert_full_run(self.start("1", name="third"))

    def test_start_after_kill_runs_normally(self):
        first = self.start("1", name="killed")
        self.wait_for_lock(first)
        first.kill()
        self.finish(first)
        self.assertEqual(first.returncode, -9)
        self.assert_nothing_left(first)
        self.assert_full_run(self.start("1", name="next"))

    def test_exactly_one_of_simultaneous_starts_runs(self):
        rounds, width = 10, 8
        # Each round in a place of its own, all rounds at once.
        places = [self.separate_instances() for _ in range(rounds)]
        starts = [[self.start("1", name=f"r{number}-{i}", place=place) for i in range(width)]
                  for number, place in enumerate(places)]
        self.finish_all([process for processes in starts for process in processes])
        for number, processes in enumerate(starts):
            with self.subTest(round=number):
                for process in processes:
                    self.assertEqual(process.returncode, 0, process.err)
                runners = [p for p in processes if self.sound_positions(p)]
                refused = [p for p in processes if WARNING in p.err]
                self.assertEqual(len(runners), 1, "exactly one instance runs")
                self.assertEqual(len(refused), width - 1)
                self.assertEqual(len(self.sound_positions(runners[0])), 2)

    def test_other_users_do_not_share_the_lock(self):
        if os.geteuid() != 0 or not shutil.which("setpriv"):
            self.skipTest("needs root to start a program as another user")
        first = self.start_held("root")
        other_audio = owner.scratch_folder("nobody-")
        other_audio.chmod(0o777)
        env = self.environment(other_audio / "nobody.raw", {"XDG_RUNTIME_DIR": None})
        other = self.finish(self.spawn(
            ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", harness.PROGRAM, "1"],
            env=env, group=self.group("nobody", QUICK)))
        self.assertEqual(other.returncode, 0, other.err)
        self.assertNotIn(WARNING, other.err)
        self.assertTrue((other_audio / "nobody.raw").exists(), "the other user's instance ran")
        self.resume(first)
        self.assert_full_run(first)
