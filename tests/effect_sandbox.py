#!/usr/bin/env python3
"""Where the experiment's tests run it: a folder and a memory control group of
the test's own, both named after the test's process. The experiment runs
inside the group, so every process it starts (helpers, the probe, velkutra)
is found there; when its time is up it is interrupted as a user would, so it
removes what it made, and whatever is left in the group is killed.

CTest kills a test that overruns its own TIMEOUT, with everything it started,
before it can clean up: `effect_sandbox.py --sweep` (the CTest fixture
effect.sweep, run after the effect tests) then removes the folders and
groups of test and experiment processes that no longer exist."""
import argparse
import atexit
import dataclasses
import itertools
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import namespaces

CGROUP_ROOT = pathlib.Path("/sys/fs/cgroup")
PREFIX = "velkutra-test-effect"  # the test's own; the experiment names its group velkutra-effect-PID
INTERRUPT_GRACE = 120  # seconds an interrupted experiment has to remove what it made
_numbers = itertools.count(1)


def hierarchy():
    """(folder of the memory hierarchy, whether it is v2)."""
    v2 = (CGROUP_ROOT / "cgroup.controllers").exists()
    return (CGROUP_ROOT if v2 else CGROUP_ROOT / "memory"), v2


def experiment_group(pid):
    """The folder the experiment with this process id makes for the container state."""
    return hierarchy()[0] / f"velkutra-effect-{pid}"


@dataclasses.dataclass
class Finished:
    returncode: int
    stdout: str
    stderr: str
    pid: int


class Sandbox:
    """A folder and a memory control group of the test's own (root only)."""

    def __init__(self):
        base, self.v2 = hierarchy()
        self.group = base / f"{PREFIX}-{os.getpid()}-{next(_numbers)}"
        if self.v2:
            (base / "cgroup.subtree_control").write_text("+memory")
        self.group.mkdir()
        self.folder = pathlib.Path(tempfile.mkdtemp(prefix=f"{PREFIX}-{os.getpid()}-"))

    def limit(self, limit):
        """Limits the group's memory to limit bytes."""
        (self.group / ("memory.max" if self.v2 else "memory.limit_in_bytes")).write_text(str(limit))

    def members(self):
        """Process ids in the group: what the test started and is still there."""
        return [int(pid) for pid in (self.group / "cgroup.procs").read_text().split()]

    def start(self, command, env):
        inside = ["sh", "-c", f'echo $$ > "{self.group / "cgroup.procs"}" && exec "$@"', "sh", *command]
        return subprocess.Popen(inside, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def run(self, command, env, deadline):
        """Runs command in the group; past deadline seconds it is interrupted and the test fails."""
        process = self.start(command, env)
        try:
            out, err = process.communicate(timeout=deadline)
        except subprocess.TimeoutExpired:
            self.interrupt(process)
            raise AssertionError(f"the experiment did not end within {deadline} s") from None
        return Finished(process.returncode, out, err, process.pid)

    @staticmethod
    def interrupt(process):
        """Ctrl-C, then the time to clean up, then the kill."""
        process.send_signal(signal.SIGINT)
        try:
            return process.communicate(timeout=INTERRUPT_GRACE)
        except subprocess.TimeoutExpired:
            process.kill()
            return process.communicate()

    def close(self):
        kill_and_remove(self.group)
        shutil.rmtree(self.folder, ignore_errors=True)


class SandboxedTest(unittest.TestCase):
    """A test whose experiment runs in a Sandbox of its own, in a network
    namespace of its own (run_tests puts it there), where the program's
    instance lock is its own, and with no sound device."""

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("the experiment's runs are kept in a control group of their own, which needs root")
        self.sandbox = Sandbox()
        self.addCleanup(self.sandbox.close)
        self.folder = self.sandbox.folder
        self.env = dict(os.environ, SDL_AUDIODRIVER="disk", SDL_DISKAUDIOFILE="/dev/null",
                        SDL_DISKAUDIODELAY="0", XDG_RUNTIME_DIR=str(self.folder))

    def observed(self, program, note, record):
        """A stand-in for program that appends a line of what the shell command
        note prints to record, then becomes program: what the program was
        started with, seen from inside."""
        stand_in = self.folder / "velkutra-observed"
        stand_in.write_text(f'#!/bin/sh\necho "$({note})" >> "{record}"\nexec "{program}" "$@"\n')
        stand_in.chmod(0o755)
        return stand_in


def kill_and_remove(group):
    """Kills every process in the group and removes it, waiting for them to leave."""
    if not group.exists():
        return
    deadline = time.monotonic() + 60
    while True:
        for pid in (group / "cgroup.procs").read_text().split():
            try:
                os.kill(int(pid), signal.SIGKILL)
            except ProcessLookupError:
                pass
        try:
            group.rmdir()
            return
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def alive(pid):
    return pathlib.Path(f"/proc/{pid}").exists()


def sweep():
    """Removes the folders and groups of tests and experiments whose process is gone."""
    base, _ = hierarchy()
    pattern = re.compile(rf"^(?:{PREFIX}|velkutra-effect|velkutra-effect-tools)-(\d+)(?:-|$)")
    temporary = pathlib.Path(tempfile.gettempdir())
    places = list(temporary.glob(f"{PREFIX}-*")) + list(temporary.glob("velkutra-effect-tools-*")) \
        + list(base.glob(f"{PREFIX}-*")) + list(base.glob("velkutra-effect-*"))
    for place in places:
        match = pattern.match(place.name)
        if not match or alive(int(match.group(1))):
            continue
        print(f"removing {place}, left by process {match.group(1)}")
        if place.parent == base:
            kill_and_remove(place)
        else:
            shutil.rmtree(place, ignore_errors=True)


def run_tests(module):
    """Runs a test script's tests: --program names the velkutra under test,
    which the script reads as its PROGRAM."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    options, rest = parser.parse_known_args()
    module.PROGRAM = os.path.abspath(options.program)
    # The test's /tmp, a folder of the machine's (whose file system the
    # experiment's cache files need), which the test's own /tmp covers:
    # removed through a descriptor as the test ends, or else by the sweep.
    machine_tmp = os.open(tempfile.gettempdir(), os.O_RDONLY | os.O_DIRECTORY)
    name = f"{PREFIX}-{os.getpid()}-tmp"
    atexit.register(shutil.rmtree, name, dir_fd=machine_tmp, ignore_errors=True)
    namespaces.enter_one_of_its_own(pathlib.Path(tempfile.gettempdir(), name), os.path.dirname(module.PROGRAM))
    unittest.main(module=module, argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    if sys.argv[1:] != ["--sweep"]:
        sys.exit("usage: effect_sandbox.py --sweep")
    sweep()
