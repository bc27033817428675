"""The Linux program's guard and options: a refused instance exits 0 into
closed pipes; one instance runs even where the lock's folders are read-only;
--help and --version answer instead of churning."""
import fcntl
import os
import pathlib
import re
import subprocess

import harness
from test_manners import OutsideTmpCase

SOURCE = pathlib.Path(__file__).resolve().parent.parent.parent


def hold_the_lock(case, folder):
    lock = open(folder / "Velkutra-Dovetrail.lock", "w")
    case.addCleanup(lock.close)
    fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)


class ClosedPipeTest(harness.ProgramCase):
    def test_a_refused_instance_exits_0_into_closed_pipes(self):
        hold_the_lock(self, self.runtime)
        for label, closed in [("stderr", ("stderr",)), ("stdout and stderr", ("stdout", "stderr"))]:
            with self.subTest(closed=label):
                read_end, write_end = os.pipe()
                os.close(read_end)  # nobody will read: a write gets EPIPE, or SIGPIPE
                streams = {name: write_end if name in closed else subprocess.DEVNULL for name in ("stdout", "stderr")}
                run = self.spawn([harness.PROGRAM, "1"], env=self.environment(self.folder / "x.raw"),
                                 group=self.group("refused"), **streams)
                os.close(write_end)
                self.assertEqual(run.wait(timeout=harness.DEADLINE), 0)


class ReadOnlyLockFolderTest(OutsideTmpCase):
    """In a mount namespace of the test's own: /run/user empty, /tmp a folder
    of the test's, and the runtime folder or /tmp mounted read-only."""

    def start_inside(self, pid, name, runtime):
        env = self.environment(self.folder / (name + ".raw"), {"XDG_RUNTIME_DIR": runtime and str(runtime)})
        return self.spawn(["nsenter", "-t", str(pid), "-m", "--", self.program_outside_tmp(), "1"], env=env,
                          audio=self.folder / (name + ".raw"), group=self.group(name, harness.SMALL_GROUP_MIB))

    def test_one_instance_with_read_only_folders(self):
        tmp = self.folder_of("tmp", mode=0o1777)
        own = tmp / f"velkutra-{os.geteuid()}"
        cases = [("read-only runtime folder: the next folder", [self.runtime], self.runtime, False),
                 ("read-only runtime folder with a lock file in it", [self.runtime], self.runtime, True),
                 ("no runtime folder and /tmp read-only, with our folder in it", ["/tmp"], None, True)]
        for number, (label, read_only, runtime, lock_exists) in enumerate(cases):
            with self.subTest(label):
                for stale in (self.runtime / "Velkutra-Dovetrail.lock", own / "Velkutra-Dovetrail.lock"):
                    stale.unlink(missing_ok=True)
                if lock_exists:
                    own.mkdir(mode=0o700, exist_ok=True)
                    (runtime or own).joinpath("Velkutra-Dovetrail.lock").touch(mode=0o600)
                pid = self.namespace('[ -d /run/user ] && mount -t tmpfs tmpfs /run/user; '
                                     'mount --bind "$1" /tmp && shift && for folder; do '
                                     'mount --bind "$folder" "$folder" && mount -o remount,bind,ro "$folder"; done',
                                     tmp, *read_only)
                first = self.start_inside(pid, f"first-{number}", runtime)
                self.wait_for_lock(first)
                self.pause(first)  # it holds the lock for as long as the second takes to start
                self.assert_refused(self.start_inside(pid, f"second-{number}", runtime))
                self.resume(first)
                self.assert_full_run(first)


class OptionsTest(harness.ProgramCase):
    def test_help_and_version_answer_and_do_nothing_else(self):
        version = re.search(r"project\(Velkutra VERSION (\d+\.\d+\.\d+)", (SOURCE / "CMakeLists.txt").read_text())
        hold_the_lock(self, self.runtime)  # an instance runs: the options still answer
        # What a start that churns nothing takes (a sanitizer's own start-up
        # alone is several MiB), and what a churn would add: taken for a
        # share, an option would be the default one, half of the group.
        refused = self.start("1", name="refused")
        self.assert_refused(refused)
        nothing = self.peak_of(refused)
        churn = harness.SMALL_GROUP_MIB // 2 << 20
        for option in ("--help", "-h", "--version", "-V"):
            with self.subTest(option=option):
                run = self.finish(self.start(option, name=option))
                peak = self.peak_of(run)
                self.assertEqual((run.returncode, run.err), (0, ""))
                if option in ("--version", "-V"):
                    self.assertEqual(run.out, f"velkutra {version.group(1)}\n")
                else:
                    self.assertRegex(run.out, r"^Usage: velkutra \[PERCENT\]\n")
                    self.assertIn("--version", run.out)
                self.assertFalse(run.audio.exists(), "no sound")
                self.assertLess(peak, nothing + churn // 2,
                                f"nothing churned: {peak >> 20} MiB at the peak, {nothing >> 20} MiB for a start that "
                                f"churns nothing, {churn >> 20} MiB more for a churn")

    def peak_of(self, run):
        """The most memory the group of a run that has ended held."""
        peak = run.group.peak_bytes()
        self.assertIsNotNone(peak, "the kernel reports the group's peak")
        return peak
