#!/usr/bin/env python3
"""Runs the real program as a user would and checks what it does.

The sound goes through SDL's disk driver into a file, so a test can see that
it was played, and when. Each test gets its own runtime folder, so its
instance lock is its own.
"""
import argparse
import fcntl
import os
import pty
import signal
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time
import types
import unittest

from xdisplay import VirtualDisplay

PROGRAM = None
SOURCE = pathlib.Path(__file__).resolve().parent.parent
SOUND = (SOURCE / "res" / "Velkutra.wav").read_bytes()
SAMPLES = SOUND[44:]
assert len(SAMPLES) == 8610
WARNING = "既に起動しています。"


class ProgramCase(unittest.TestCase):
    def setUp(self):
        self.folder = pathlib.Path(tempfile.mkdtemp(prefix="velkutra-test-"))
        self.runtime = self.folder / "runtime"
        self.runtime.mkdir(mode=0o700)
        self.processes = []

    def tearDown(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
                process.wait()
        shutil.rmtree(self.folder, ignore_errors=True)

    def environment(self, audio_file, extra=None):
        env = dict(os.environ)
        env.pop("XAUTHORITY", None)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        env.update({
            "SDL_AUDIODRIVER": "disk",
            "SDL_DISKAUDIOFILE": str(audio_file),
            "XDG_RUNTIME_DIR": str(self.runtime),
        })
        env.update(extra or {})
        return env

    def start(self, *arguments, name="run", extra_env=None):
        audio = self.folder / (name + ".raw")
        process = subprocess.Popen(
            [PROGRAM, *arguments], env=self.environment(audio, extra_env),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        process.audio = audio
        self.processes.append(process)
        return process

    def finish(self, process, timeout=120):
        out, err = process.communicate(timeout=timeout)
        process.out, process.err = out.decode(), err.decode()
        return process

    def sound_positions(self, process):
        """Where in the audio output the sound starts, in samples."""
        data = process.audio.read_bytes() if process.audio.exists() else b""
        positions, start = [], 0
        while (found := data.find(SAMPLES, start)) >= 0:
            positions.append(found)
            start = found + len(SAMPLES)
        return positions

    def wait_for_sound(self, process, timeout=20):
        """Waits until the first instance has played its start sound: it holds the lock by then."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.sound_positions(process):
                return
            self.assertIsNone(process.poll(), "the first instance ended early")
            time.sleep(0.05)
        self.fail("no start sound")

    def assert_full_run(self, process):
        self.finish(process)
        self.assertEqual(process.returncode, 0, process.err)
        self.assertEqual(len(self.sound_positions(process)), 2)

    def assert_refused(self, process):
        self.finish(process, timeout=30)
        self.assertEqual(process.returncode, 0, process.err)
        self.assertIn(WARNING, process.err)
        self.assertEqual(self.sound_positions(process), [])


def program_processes():
    """Pids of every process running the program, whoever started it."""
    pids = []
    for entry in pathlib.Path("/proc").iterdir():
        try:
            if entry.name.isdigit() and os.readlink(entry / "exe") == PROGRAM:
                pids.append(int(entry.name))
        except OSError:
            pass
    return pids


class RunTest(ProgramCase):
    def test_plays_the_sound_at_start_and_end_and_exits_0(self):
        started = time.monotonic()
        run = self.finish(self.start("1"))
        took = time.monotonic() - started
        self.assertEqual(run.returncode, 0, run.err)
        self.assertEqual(run.out, "")
        positions = self.sound_positions(run)
        self.assertEqual(len(positions), 2, "the sound is played once at start and once at end")
        # Between them: the timer's second after loading, less the sound itself.
        gap = (positions[1] - positions[0] - len(SAMPLES)) / 11025
        self.assertGreater(gap, 0.1)
        self.assertGreater(took, 1.0 + 2 * 0.78 - 0.1)

    def test_every_argument_gives_a_run(self):
        for arguments in [(), ("abc",), ("75%",), ("-20",), ("0x1",), ("1", "extra"), ("",)]:
            with self.subTest(arguments=arguments):
                run = self.finish(self.start(*arguments, extra_env={"SDL_DISKAUDIODELAY": "0"}))
                self.assertEqual(run.returncode, 0, run.err)
                self.assertEqual(run.out, "")
                self.assertEqual(len(self.sound_positions(run)), 2)


    def test_quiet_without_a_sound_device_or_a_terminal(self):
        if pathlib.Path("/dev/snd").exists():
            self.skipTest("this machine has a sound device")
        env = self.environment(self.folder / "unused.raw")
        env.pop("SDL_AUDIODRIVER")  # look for a real device, as a user's run does
        run = subprocess.run([PROGRAM, "1"], env=env, capture_output=True, timeout=120)
        self.assertEqual(run.returncode, 0)
        self.assertEqual((run.stdout, run.stderr), (b"", b""))

    def test_closed_standard_descriptors_take_in_no_file_of_ours(self):
        env = self.environment(self.folder / "unused.raw")
        env.pop("SDL_AUDIODRIVER")
        run = subprocess.run(["sh", "-c", 'exec "$0" 1 <&- >&- 2>&-', PROGRAM], env=env, timeout=120)
        self.assertEqual(run.returncode, 0)
        lock = self.runtime / "Velkutra-Dovetrail.lock"
        self.assertTrue(lock.exists())
        self.assertEqual(lock.read_bytes(), b"", "nothing was written into the lock file")

    def test_a_progress_line_on_a_terminal_only(self):
        env = self.environment(self.folder / "run.raw", {"SDL_DISKAUDIODELAY": "0"})
        pid, terminal = pty.fork()
        if pid == 0:
            os.execve(PROGRAM, [PROGRAM, "1"], env)
        output = b""
        while True:
            try:
                chunk = os.read(terminal, 4096)
            except OSError:
                break
            if not chunk:
                break
            output += chunk
        _, status = os.waitpid(pid, 0)
        os.close(terminal)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0)
        text = output.decode()
        self.assertIn("\r", text, "rewritten in place")
        self.assertRegex(text, r"velkutra: 100% \((\d+) of \1 MiB\)\x1b\[K\r?\n(velkutra: churned [^\r\n]*\r?\n)?$",
                         "ends with the whole job, on its own line, and what the run achieved")
        self.assertRegex(text, r"velkutra: [1-9]?\d% \(", "shows the job on its way")
        # The line ended before the end sound: both sounds are in the output file.
        self.assertEqual(len(self.sound_positions(types.SimpleNamespace(audio=self.folder / "run.raw"))), 2)


class SignalTest(ProgramCase):
    def test_each_signal_ends_a_run_at_once_with_its_status(self):
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=number.name):
                run = self.start("100", name=number.name)
                self.wait_for_sound(run)
                time.sleep(1.5)  # into the churn
                sent = time.monotonic()
                run.send_signal(number)
                self.finish(run, timeout=10)
                took = time.monotonic() - sent
                self.assertEqual(run.returncode, -number, "ended by the signal, as a shell sees it")
                self.assertLess(took, 1.0)
                self.assertEqual(program_processes(), [], "nothing of it is left")
                # The lock went with it.
                self.assert_full_run(self.start("1", name=number.name + "-next", extra_env={"SDL_DISKAUDIODELAY": "0"}))

    def test_oom_score_adj_is_1000_while_it_runs(self):
        run = self.start("1")
        self.wait_for_sound(run)
        score = pathlib.Path(f"/proc/{run.pid}/oom_score_adj").read_text().strip()
        self.assertEqual(score, "1000")
        self.assert_full_run(run)


class InstanceTest(ProgramCase):
    def test_second_instance_is_refused_and_the_first_runs_on(self):
        first = self.start("1", name="first")
        self.wait_for_sound(first)
        self.assert_refused(self.start("1", name="second"))
        self.assert_full_run(first)
        # Once the first has ended, the next start runs normally.
        self.assert_full_run(self.start("1", name="third", extra_env={"SDL_DISKAUDIODELAY": "0"}))

    def test_start_after_kill_runs_normally(self):
        first = self.start("1", name="killed")
        self.wait_for_sound(first)
        first.kill()
        self.finish(first)
        self.assertEqual(first.returncode, -9)
        self.assert_full_run(self.start("1", name="next", extra_env={"SDL_DISKAUDIODELAY": "0"}))

    def test_exactly_one_of_simultaneous_starts_runs(self):
        rounds, width = 10, 8
        for round_number in range(rounds):
            with self.subTest(round=round_number):
                processes = [self.start("1", name=f"r{round_number}-{i}",
                                        extra_env={"SDL_DISKAUDIODELAY": "0"}) for i in range(width)]
                for process in processes:
                    self.finish(process)
                    self.assertEqual(process.returncode, 0, process.err)
                runners = [p for p in processes if self.sound_positions(p)]
                refused = [p for p in processes if WARNING in p.err]
                self.assertEqual(len(runners), 1, "exactly one instance runs")
                self.assertEqual(len(refused), width - 1)
                self.assertEqual(len(self.sound_positions(runners[0])), 2)

    def test_other_users_do_not_share_the_lock(self):
        if os.geteuid() != 0 or not shutil.which("setpriv"):
            self.skipTest("needs root to start a program as another user")
        first = self.start("1", name="root")
        self.wait_for_sound(first)
        other_audio = pathlib.Path(tempfile.mkdtemp(prefix="velkutra-nobody-"))
        try:
            os.chmod(other_audio, 0o777)
            env = self.environment(other_audio / "nobody.raw", {"SDL_DISKAUDIODELAY": "0"})
            env.pop("XDG_RUNTIME_DIR")
            other = subprocess.run(
                ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", PROGRAM, "1"],
                env=env, capture_output=True, timeout=120)
            self.assertEqual(other.returncode, 0)
            self.assertNotIn(WARNING, other.stderr.decode())
            self.assertTrue((other_audio / "nobody.raw").exists(), "the other user's instance ran")
        finally:
            shutil.rmtree(other_audio, ignore_errors=True)
        self.assert_full_run(first)


class XDisplayTest(ProgramCase):
    """On a real (virtual) X display: nothing shows during a run; a refused start shows the box."""

    def setUp(self):
        super().setUp()
        for tool in ("Xvfb", "xdotool", "xwininfo"):
            if not shutil.which(tool):
                self.skipTest(f"{tool} is not installed")
        self.display = VirtualDisplay()
        self.addCleanup(self.display.stop)

    def test_no_window_while_running_and_a_warning_box_for_a_second_start(self):
        on_display = {"DISPLAY": self.display.name}
        first = self.start("1", name="first", extra_env=on_display)
        self.wait_for_sound(first)
        self.assertEqual(self.display.top_windows(), [], "a normal run shows no window")

        second = self.start("1", name="second", extra_env=on_display)
        deadline, box = time.monotonic() + 20, None
        while box is None and time.monotonic() < deadline:
            box = next((w for w, name in self.display.top_windows() if name == "Velkutra"), None)
            time.sleep(0.1)
        self.assertIsNotNone(box, "the warning box appears")
        self.assertIsNone(second.poll(), "the box is modal: the second instance waits")
        if os.environ.get("VELKUTRA_SCREENSHOT"):
            self.display.screenshot(os.environ["VELKUTRA_SCREENSHOT"])
        self.display.press_return_in(box)
        self.finish(second, timeout=20)
        self.assertEqual(second.returncode, 0, second.err)
        self.assertNotIn(WARNING, second.err, "shown in the box, not written out")
        self.assertEqual(self.sound_positions(second), [])
        self.assert_full_run(first)

    def wait_for_box(self):
        deadline, box = time.monotonic() + 20, None
        while box is None and time.monotonic() < deadline:
            box = next((w for w, name in self.display.top_windows() if name == "Velkutra"), None)
            time.sleep(0.1)
        self.assertIsNotNone(box, "the warning box appears")
        return box

    def test_an_ending_signal_takes_the_box_with_it(self):
        on_display = {"DISPLAY": self.display.name}
        self.hold_the_lock()
        for number in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=number.name):
                second = self.start("1", name="second", extra_env=on_display)
                self.wait_for_box()
                second.send_signal(number)
                self.finish(second, timeout=10)
                self.assertEqual(second.returncode, -number)
                time.sleep(0.5)
                self.assertEqual([w for w, name in self.display.top_windows() if name == "Velkutra"], [],
                                 "no window is left")
                self.assertEqual(program_processes(), [], "no process of the box is left")

    def hold_the_lock(self):
        """Holds the instance lock as a running instance would, for as long as the test lasts."""
        lock = open(self.runtime / "Velkutra-Dovetrail.lock", "w")
        self.addCleanup(lock.close)
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)

    def test_the_box_shows_its_text_in_every_locale(self):
        on_display = {"DISPLAY": self.display.name}
        self.hold_the_lock()
        for locale in (None, "C", "C.UTF-8", "ja_JP.UTF-8"):
            with self.subTest(LANG=locale):
                env = self.environment(self.folder / "second.raw", on_display)
                for name in ("LANG", "LC_ALL", "LC_CTYPE", "LANGUAGE"):
                    env.pop(name, None)
                if locale is not None:
                    env["LANG"] = locale
                second = subprocess.Popen([PROGRAM, "1"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                self.processes.append(second)
                box = self.wait_for_box()
                time.sleep(0.5)  # drawn
                if os.environ.get("VELKUTRA_SCREENSHOT"):
                    self.display.screenshot(f"{os.environ['VELKUTRA_SCREENSHOT']}-{locale or 'unset'}.xwd")
                self.assertGreater(self.display.ink_above_button(box), 50, "the text is drawn")
                self.display.press_return_in(box)
                self.finish(second, timeout=20)
                self.assertEqual(second.returncode, 0)


class MemoryGroupTest(ProgramCase):
    MiB = 1048576

    def make_group(self, name, limit=None):
        """A fresh memory control group (v2, or v1 where that is what the machine
        has), nested as the name says; skips the test where none can be made."""
        v2 = pathlib.Path("/sys/fs/cgroup")
        if (v2 / "cgroup.controllers").exists():
            base, limit_file = v2, "memory.max"
        else:
            base, limit_file = pathlib.Path("/sys/fs/cgroup/memory"), "memory.limit_in_bytes"
        group = base / name
        try:
            group.mkdir()
            if base == v2:
                (group.parent / "cgroup.subtree_control").write_text("+memory")
        except OSError as error:
            self.skipTest(f"cannot create a memory control group here: {error}")
        self.addCleanup(lambda: group.rmdir())
        if limit is not None:
            (group / limit_file).write_text(str(limit))
        return group

    def start_in(self, group, command, **options):
        return subprocess.Popen(["sh", "-c", f'echo $$ > "{group / "cgroup.procs"}" && exec "$@"', "sh", *command],
                                **options)

    def hold_memory(self, group, mib):
        """A process in the group that holds mib MiB, written so every page is backed."""
        holder = self.start_in(group, ["python3", "-c", f"import sys, time; data = b'\\1' * ({mib} << 20); "
                                                        "print('ready', flush=True); time.sleep(600)"],
                               stdout=subprocess.PIPE)
        self.processes.append(holder)
        self.assertEqual(holder.stdout.readline().strip(), b"ready")
        return holder

    def run_in(self, group):
        # The sound to /dev/null: a file fed without delay would fill the group's page cache.
        env = self.environment(pathlib.Path("/dev/null"), {"SDL_DISKAUDIODELAY": "0"})
        run = self.start_in(group, [PROGRAM, "100"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.processes.append(run)
        _, err = run.communicate(timeout=300)
        self.assertEqual(run.returncode, 0, err.decode())

    @staticmethod
    def oom_kills(group):
        events, control = group / "memory.events", group / "memory.oom_control"
        text = (events if events.exists() else control).read_text()
        return sum(int(line.split()[1]) for line in text.splitlines() if line.startswith("oom_kill "))

    @staticmethod
    def peak(group):
        for name in ("memory.peak", "memory.max_usage_in_bytes"):
            if (group / name).exists():
                return int((group / name).read_text())
        return None

    def test_churns_what_fits_in_a_small_group(self):
        limit = 256 * self.MiB
        group = self.make_group(f"velkutra-test-{os.getpid()}", limit)
        self.run_in(group)
        peak = self.peak(group)
        if peak is not None:
            self.assertGreater(peak, limit // 2, "it churned most of what fits")
            self.assertLessEqual(peak, limit)
        self.assertEqual(self.oom_kills(group), 0, "nothing was OOM-killed")

    def test_keeps_a_tenth_of_a_group_free_beside_another_program(self):
        limit = 2048 * self.MiB
        group = self.make_group(f"velkutra-test-{os.getpid()}", limit)
        holder = self.hold_memory(group, 1200)
        self.run_in(group)
        self.assertIsNone(holder.poll(), "the other program is alive")
        self.assertEqual(self.oom_kills(group), 0, "nothing was OOM-killed")
        peak = self.peak(group)
        if peak is not None:
            self.assertGreater(peak, 1200 * self.MiB + 256 * self.MiB, "it churned what fits above the reserve")
            self.assertLessEqual(peak, limit * 9 // 10 + 16 * self.MiB, "a tenth of the group stays free")

    def test_a_limit_on_the_parent_counts_the_siblings_usage(self):
        parent = self.make_group(f"velkutra-test-{os.getpid()}", 256 * self.MiB)
        sibling = self.make_group(f"velkutra-test-{os.getpid()}/sibling")
        ours = self.make_group(f"velkutra-test-{os.getpid()}/ours")
        holder = self.hold_memory(sibling, 200)
        self.run_in(ours)
        self.assertIsNone(holder.poll(), "the sibling's program is alive")
        self.assertEqual(self.oom_kills(parent), 0, "nothing was OOM-killed")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    options, rest = parser.parse_known_args()
    PROGRAM = os.path.abspath(options.program)
    unittest.main(argv=[sys.argv[0], "-v", *rest])
