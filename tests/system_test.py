#!/usr/bin/env python3
"""Runs the real program as a user would and checks what it does.

The sound goes through SDL's disk driver into a file, so a test can see that
it was played, and when. Each test gets its own runtime folder, so its
instance lock is its own.
"""
import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time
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


class MemoryGroupTest(ProgramCase):
    LIMIT = 256 * 1048576

    def make_group(self):
        """A fresh memory control group of 256 MiB, v2 or v1, or None with the reason."""
        name = f"velkutra-test-{os.getpid()}"
        v2 = pathlib.Path("/sys/fs/cgroup")
        if (v2 / "cgroup.controllers").exists() and "memory" in (v2 / "cgroup.subtree_control").read_text():
            group, limit_file = v2 / name, "memory.max"
        else:
            group, limit_file = pathlib.Path("/sys/fs/cgroup/memory") / name, "memory.limit_in_bytes"
        try:
            group.mkdir()
        except OSError as error:
            return None, f"cannot create a memory control group here: {error}"
        self.addCleanup(lambda: group.rmdir())
        (group / limit_file).write_text(str(self.LIMIT))
        return group, None

    def test_churns_what_fits_in_a_small_group(self):
        group, reason = self.make_group()
        if group is None:
            self.skipTest(reason)
        audio = self.folder / "group.raw"
        env = self.environment(audio, {"SDL_DISKAUDIODELAY": "0"})
        procs = group / "cgroup.procs"
        run = subprocess.run(
            ["sh", "-c", f'echo $$ > "{procs}" && exec "$0" 100', PROGRAM],
            env=env, capture_output=True, timeout=300)
        self.assertEqual(run.returncode, 0, run.stderr.decode())
        peak_file = group / ("memory.peak" if (group / "memory.peak").exists() else "memory.max_usage_in_bytes")
        if peak_file.exists():
            peak = int(peak_file.read_text())
            self.assertGreater(peak, self.LIMIT // 2, "it churned most of what fits")
            self.assertLessEqual(peak, self.LIMIT)
        oom_control = group / "memory.oom_control"
        events = group / "memory.events"
        text = (events if events.exists() else oom_control).read_text()
        kills = [int(line.split()[1]) for line in text.splitlines() if line.startswith("oom_kill ")]
        self.assertEqual(kills, [0] if kills else [], "nothing was OOM-killed")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    options, rest = parser.parse_known_args()
    PROGRAM = os.path.abspath(options.program)
    unittest.main(argv=[sys.argv[0], "-v", *rest])
