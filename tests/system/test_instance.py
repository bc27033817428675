"""One instance at a time, per user: a second start is refused, a lock dies
with its holder, and of simultaneous starts exactly one runs, however long
it runs."""
import os
import shutil

from harness import QUICK, ProgramCase, WARNING
import harness
import output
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
        rounds, width = 8, 10
        for number in range(rounds):
            with self.subTest(round=number):
                self.starts_while_the_first_runs(number, width)

    def starts_while_the_first_runs(self, number, width):
        """Starts width runs at once. Whichever passes the guard first is held
        in its run, lock and all, by its sound pipe until every other start
        has ended: each of them overlapped that run, so each must have been
        refused."""
        names = [f"r{number}-{index}" for index in range(width)]
        pipes = {name: output.SoundPipe(self.folder / f"{name}.raw") for name in names}
        for pipe in pipes.values():
            self.addCleanup(pipe.close)
        starts = {name: self.start("1", name=name) for name in names}
        self.wait_until(lambda: all(process.poll() is not None or pipes[name].written()
                                    for name, process in starts.items()),
                        "every start has either ended or begun its run")
        running = [name for name in names if pipes[name].written()]
        self.assertEqual(len(running), 1, f"the starts that began a run: {running}")
        runner = starts[running[0]]
        refused = {name: process for name, process in starts.items() if process is not runner}
        self.finish_all(list(refused.values()))
        for name, process in refused.items():
            self.assertEqual(process.returncode, 0, process.err)
            self.assertIn(WARNING, process.err)
            self.assertFalse(pipes[name].written(), "a refused start plays no sound")
        self.assertIsNone(runner.poll(), "the run was held until every other start had ended")
        sound = pipes[running[0]].drain(harness.DEADLINE)
        self.finish(runner)
        self.assertEqual(runner.returncode, 0, runner.err)
        self.assertEqual(len(output.positions_in(sound)), 2, "the run went on to its end")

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
