"""The base of the system tests: the real program, run as a user would.

Each run gets a control group of its own (see owner.py), by default one with a
small memory limit, so a run churns a little and quickly; the program takes
the limit as the machine's memory. The sound goes through SDL's disk driver
into a file, so a test can see that it was played, and when. Each test runs
in a mount namespace with a /tmp and /run/user of its own (run.py puts it
there) and gives its runs a runtime folder of its own, the places of the
instance lock, so a test's runs meet only each other.

A test waits for the event it checks, never for a time: DEADLINE only bounds
how long it waits before it fails.
"""
import fcntl
import os
import shutil
import signal
import subprocess
import sys
import termios
import time
import unittest

import namespaces
import output
import owner
import ownership
from xdisplay import VirtualDisplay

PROGRAM = None  # the program under test, set by run.py
WARNING = "既に起動しています。"
DEADLINE = 60  # seconds to wait for an event before failing
SMALL_GROUP_MIB = 256
QUICK = "quick"  # a memory group of SMALL_GROUP_MIB where one can be made: runs are quick, not the point
# The disk driver waits this many milliseconds after each buffer (a buffer
# holds 0.37 s of sound): runs are quick and, since it writes silence while
# paused, their sound files stay small. The default waits in real time.
QUICK_SOUND = "10"
REAL_TIME_SOUND = {"SDL_DISKAUDIODELAY": None}


class ProgramCase(unittest.TestCase):
    def setUp(self):
        self.owner = owner.of_this_process()
        self.folder = owner.scratch_folder(self.id().rsplit(".", 1)[-1][:40] + "-")
        self.runtime = self.folder / "runtime"
        self.runtime.mkdir(mode=0o700)
        self.processes = []
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        self.addCleanup(self.end_everything)

    def end_everything(self):
        """Ends every process the test started, the ones it has forgotten too."""
        self.owner.end_all()
        for process in self.processes:
            if process.poll() is None:
                process.kill()
                process.wait()

    # ---- Starting ------------------------------------------------------------

    def environment(self, audio_file, extra=None, runtime=None):
        """The program's environment: no display, the sound to audio_file, the
        test's runtime folder; extra adds variables, or removes those it maps to None."""
        env = {key: value for key, value in os.environ.items()
               if key not in ("XAUTHORITY", "DISPLAY", "WAYLAND_DISPLAY")}
        env.update({
            "SDL_AUDIODRIVER": "disk",
            "SDL_DISKAUDIOFILE": str(audio_file),
            "SDL_DISKAUDIODELAY": QUICK_SOUND,
            "XDG_RUNTIME_DIR": str(runtime or self.runtime),
            "TERM": "xterm",  # a terminal that redraws a line, for runs on one
        })
        for key, value in (extra or {}).items():
            if value is None:
                env.pop(key, None)
            else:
                env[key] = value
        return env

    def separate_instances(self):
        """A place of its own for runs that must not meet the test's other runs:
        pass it to start() as place."""
        place = namespaces.Place(owner.scratch_folder("place-", outside_tmp=True) / "tmp", self.runtime)
        self.addCleanup(place.close)
        return place

    def hold_the_lock(self):
        """Holds the instance lock as a running instance would, until the test ends."""
        self.addCleanup(namespaces.hold_the_lock().close)

    def group(self, name="group", memory_mib=None):
        """A new group of the test's, with a memory limit of memory_mib MiB if
        asked (QUICK: one where it can be made); the test is skipped where it
        needs a memory group that cannot be made, and fails instead where the
        run is one of memory groups (VELKUTRA_TEST_MEMORY_GROUPS=required)."""
        try:
            return self.owner.make(name, SMALL_GROUP_MIB if memory_mib is QUICK else memory_mib)
        except owner.NoMemoryGroup as error:
            if memory_mib is QUICK:
                return self.owner.make(name)
            if os.environ.get("VELKUTRA_TEST_MEMORY_GROUPS") == "required":
                self.fail(f"{error}: this run is there to test memory groups")
            self.skipTest(str(error))

    def start(self, *arguments, name="run", extra_env=None, memory_mib=QUICK,
              group=None, terminal=False, runtime=None, place=None):
        """Starts the program in a group of its own (with a memory limit as
        group() makes it) or in the group given; its standard error on a
        terminal of its own if terminal; apart from the test's other runs in
        place, if given. The process has .audio (its sound file) and .group."""
        if group is None:
            group = self.group(name, memory_mib)
        audio = self.folder / (name + ".raw")
        env = self.environment(audio, extra_env, runtime)
        return self.spawn([PROGRAM, *arguments], group=group, env=env, terminal=terminal, audio=audio, place=place)

    def spawn(self, command, group=None, terminal=False, audio=None, place=None, **options):
        """Starts any command in a group of the test's (a new one if None), in place if given."""
        group = group or self.group(os.path.basename(command[0]))
        options.setdefault("stdin", subprocess.DEVNULL)
        options.setdefault("stdout", subprocess.PIPE)
        options.setdefault("stderr", subprocess.PIPE)
        master = None
        if terminal:
            master, slave = os.openpty()
            options.update(stderr=slave, start_new_session=True)

            def enter():
                group.enter()
                fcntl.ioctl(2, termios.TIOCSCTTY, 0)  # its controlling terminal: drawn in the foreground
        else:
            enter = group.enter
            options = {**group.start_options(), **options}
        if place is not None:
            enter_group = enter

            def enter():
                place.enter()
                enter_group()
        try:
            process = subprocess.Popen(command, preexec_fn=enter, **options)
        finally:
            if terminal:
                os.close(slave)
        group.adopt(process.pid)
        process.group, process.audio, process.terminal = group, audio, master
        self.processes.append(process)
        return process

    def virtual_display(self, **options):
        """A virtual X display of the test's own, its server owned and stopped with the test."""
        display = VirtualDisplay(**options)
        self.own(display.server)
        self.addCleanup(display.stop)
        return display

    def own(self, process):
        """Takes a process that the test started by other means as its own,
        with its whole session if it leads one (where it may leave its group)."""
        leads = ownership.session_of(process.pid) == process.pid
        ownership.record(self.owner.scratch, "session" if leads else "process", process.pid)
        self.processes.append(process)

    def hold_memory(self, group, mib):
        """A process in the group that holds mib MiB, written so every page is backed."""
        holder = self.spawn([sys.executable, "-c", f"import time; data = b'\\1' * ({mib} << 20); "
                                                   "print('ready', flush=True); time.sleep(600)"], group=group)
        self.assertEqual(holder.stdout.readline().strip(), b"ready")
        return holder

    # ---- Waiting -------------------------------------------------------------

    def finish(self, process, timeout=DEADLINE):
        """Waits for the process to end, with its output in .out and .err."""
        output.collect([process], timeout)
        return process

    def finish_all(self, processes, timeout=DEADLINE):
        output.collect(processes, timeout)
        return processes

    def wait_until(self, condition, message, timeout=DEADLINE):
        """Looks every 20 ms until condition() is true; fails with message if it is not in time."""
        deadline = time.monotonic() + timeout
        while not (result := condition()):
            if time.monotonic() > deadline:
                self.fail(f"{message} (waited {timeout} s)")
            time.sleep(0.02)
        return result

    def wait_while_running(self, process, condition, message):
        """Waits until condition() is true, failing at once if the process ends first."""
        def check():
            if process.poll() is not None:
                self.finish(process)
                self.fail(f"{message}: the process ended first, with {process.returncode}: {process.err[-500:]}")
            return condition()
        return self.wait_until(check, message)

    def wait_for_sound(self, process):
        """Waits until the run has played its start sound."""
        self.wait_while_running(process, lambda: self.sound_positions(process), "the start sound")

    def wait_for_lock(self, process):
        """Waits until the run holds the instance lock (a lock on one of its lock files)."""
        self.wait_while_running(process, lambda: namespaces.lock_holders(process.pid), "the instance lock")

    def wait_for_churn(self, process, mib=64):
        """Waits until the run holds mib MiB more than when it was first looked at."""
        first = output.anonymous_memory_kib(process.pid) or 0
        self.wait_while_running(process, lambda: (output.anonymous_memory_kib(process.pid) or 0) >= first + mib * 1024,
                                f"{mib} MiB committed")

    def pause(self, process):
        """Stops the process where it is (SIGSTOP) until resume()."""
        process.send_signal(signal.SIGSTOP)
        self.wait_while_running(process, lambda: ownership.state_of(process.pid) == "T", "stopped")

    def resume(self, process):
        process.send_signal(signal.SIGCONT)

    # ---- Checking ------------------------------------------------------------

    def sound_positions(self, process):
        return output.sound_positions(process.audio)

    def assert_full_run(self, process):
        self.finish(process)
        self.assertEqual(process.returncode, 0, process.err)
        self.assertEqual(len(self.sound_positions(process)), 2, "the sound at start and at end")

    def assert_refused(self, process):
        self.finish(process)
        self.assertEqual(process.returncode, 0, process.err)
        self.assertIn(WARNING, process.err)
        self.assertEqual(self.sound_positions(process), [])

    def assert_nothing_left(self, process_or_group, timeout=DEADLINE):
        """Nothing of what the run started is left, whatever it runs; other
        processes, of the program or not, do not count."""
        group = getattr(process_or_group, "group", process_or_group)
        if not group.wait_until_empty(timeout):
            left = {pid: describe(pid) for pid in group.pids()}
            self.fail(f"left behind: {left}")


def describe(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as file:
            return file.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return "(gone)"
