#!/usr/bin/env python3
"""The Linux program's guard and options, run as a user would: a refused
instance exits 0 into closed pipes, one instance runs even where the lock's
folders are read-only, and --help and --version answer instead of churning.
"""
import os
import pathlib
import re
import subprocess

import system_test
import manners_test
from manners_test import OwnedCase

SOURCE = pathlib.Path(__file__).resolve().parent.parent


class ClosedPipeTest(OwnedCase):
    def test_a_refused_instance_exits_0_into_closed_pipes(self):
        self.hold_the_lock()
        for label, closed in [("stderr", (2,)), ("stdout and stderr", (1, 2))]:
            with self.subTest(closed=label):
                read_end, write_end = os.pipe()
                os.close(read_end)  # nobody will read: a write gets EPIPE, or SIGPIPE
                streams = {"stdout": write_end if 1 in closed else subprocess.DEVNULL,
                           "stderr": write_end if 2 in closed else subprocess.DEVNULL}
                run = subprocess.run([system_test.PROGRAM, "1"], env=self.environment(self.folder / "x.raw"),
                                     timeout=60, **streams)
                os.close(write_end)
                self.assertEqual(run.returncode, 0)


class ReadOnlyLockFolderTest(OwnedCase):
    """In a mount namespace of the test's own: /run/user empty, and the runtime
    folder or /tmp mounted read-only; every instance is started inside it."""
    base = "/var/tmp"

    def namespace(self, read_only):
        script = ('[ -d /run/user ] && mount -t tmpfs tmpfs /run/user; '
                  'mount --bind "$1" /tmp && shift && '
                  'for folder; do mount --bind "$folder" "$folder" && mount -o remount,bind,ro "$folder"; done && '
                  'echo ready && exec sleep 600')
        holder = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
                                   str(self.tmp), *map(str, read_only)], env=self.environment(pathlib.Path("/dev/null")),
                                  stdout=subprocess.PIPE)
        self.processes.append(holder)
        self.addCleanup(holder.stdout.close)
        self.assertEqual(holder.stdout.readline().strip(), b"ready")
        return holder.pid

    def start_inside(self, pid, name, runtime):
        audio = self.folder / (name + ".raw")
        env = self.environment(audio)
        env.pop("XDG_RUNTIME_DIR")
        if runtime is not None:
            env["XDG_RUNTIME_DIR"] = str(runtime)
        process = subprocess.Popen(["nsenter", "-t", str(pid), "-m", "--", system_test.PROGRAM, "1"], env=env,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        process.audio = audio
        self.processes.append(process)
        return process

    def test_one_instance_with_read_only_folders(self):
        self.tmp = self.folder / "tmp"
        self.tmp.mkdir(mode=0o1777)
        own = self.tmp / f"velkutra-{os.geteuid()}"
        cases = [("read-only runtime folder: the next folder", [self.runtime], self.runtime, False),
                 ("read-only runtime folder with a lock file in it", [self.runtime], self.runtime, True),
                 ("no runtime folder and /tmp read-only, with our folder in it", [pathlib.Path("/tmp")], None, True)]
        for number, (label, read_only, runtime, lock_exists) in enumerate(cases):
            with self.subTest(label):
                for stale in (self.runtime / "Velkutra-Dovetrail.lock", own / "Velkutra-Dovetrail.lock"):
                    stale.unlink(missing_ok=True)
                if lock_exists:
                    own.mkdir(mode=0o700, exist_ok=True)
                    (runtime or own).joinpath("Velkutra-Dovetrail.lock").touch(mode=0o600)
                pid = self.namespace(read_only)
                first = self.start_inside(pid, f"first-{number}", runtime)
                self.wait_for_sound(first)
                self.assert_refused(self.start_inside(pid, f"second-{number}", runtime))
                self.assert_full_run(first)


class OptionsTest(OwnedCase):
    def test_help_and_version_answer_and_do_nothing_else(self):
        version = re.search(r"project\(Velkutra VERSION (\d+\.\d+\.\d+)", (SOURCE / "CMakeLists.txt").read_text())
        self.hold_the_lock()  # an instance runs: the options still answer
        for option in ("--help", "-h", "--version", "-V"):
            with self.subTest(option=option):
                run = self.finish(self.start(option, name=option), timeout=20)
                self.assertEqual(run.returncode, 0)
                self.assertEqual(run.err, "")
                if option in ("--version", "-V"):
                    self.assertEqual(run.out, f"velkutra {version.group(1)}\n")
                else:
                    self.assertRegex(run.out, r"^Usage: velkutra \[PERCENT\]\n")
                    self.assertIn("--version", run.out)
                self.assertFalse(run.audio.exists(), "no sound")


if __name__ == "__main__":
    manners_test.main()
