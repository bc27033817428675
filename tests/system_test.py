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

PROGRAM = None
SOURCE = pathlib.Path(__file__).resolve().parent.parent
SOUND = (SOURCE / "res" / "Velkutra.wav").read_bytes()
SAMPLES = SOUND[44:]
assert len(SAMPLES) == 8610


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
                self.assertEqual(run.out + run.err, "")
                self.assertEqual(len(self.sound_positions(run)), 2)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    options, rest = parser.parse_known_args()
    PROGRAM = os.path.abspath(options.program)
    unittest.main(argv=[sys.argv[0], "-v", *rest])
