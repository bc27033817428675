"""What the Linux program tells someone watching: the progress line on a
terminal (the foreground job only, ten redraws a second at most), a line when
the safety reserve stops a run, and the closing summary on a terminal or in
the systemd journal, and nowhere else."""
import fcntl
import os
import pathlib
import re
import struct
import subprocess
import sys
import termios
import time

import harness
from harness import ProgramCase, SMALL_GROUP_MIB

BACKGROUND = pathlib.Path(__file__).resolve().parent / "background.py"
STOPPED = 99  # background.py: the terminal stopped the job
CHANGE = r"\d+ → \d+ MiB \([+−]\d+\)"
SUMMARY = re.compile(rf"velkutra: churned (\d+) MiB in \d+\.\d s(?:, \d+ MiB of it in huge pages)?; "
                     rf"free {CHANGE}, available {CHANGE}, "
                     rf"in 2 MiB runs {CHANGE}, cache [+−]\d+ MiB"
                     rf"(?:; group \d+ → \d+ MiB of (\d+) MiB \([+−]\d+\)(?:, limit memory\.(?:max|high) of \S+)?)?")
UTF8 = {"LANG": "C.UTF-8", "LC_ALL": None}


class ProgressTest(ProgramCase):
    def test_foreground_line_redrawn_ten_times_a_second_at_most_then_the_summary(self):
        started = time.monotonic()
        run = self.finish(self.start("1", terminal=True, memory_mib=None, extra_env=UTF8))
        took = time.monotonic() - started
        self.assertEqual(run.returncode, 0, run.err)
        text = run.err
        redraws = text.count("\r") - text.count("\r\n")
        self.assertGreaterEqual(redraws, 2, "drawn at the start and at the end")
        # The program ran for less than the test saw: ten redraws in each of
        # its seconds, one at the start and the last state at the end.
        self.assertLessEqual(redraws, 10 * took + 2)
        lines = text.split("\r\n")
        self.assertEqual(lines[-1], "", "everything ends its line")
        committed = re.fullmatch(r".*\rvelkutra: 100% \((\d+) of \1 MiB\)\x1b\[K", lines[-3], re.DOTALL)
        self.assertIsNotNone(committed, lines[-3][-200:])
        summary = SUMMARY.fullmatch(lines[-2])
        self.assertIsNotNone(summary, "the summary, after the progress line: " + lines[-2])
        self.assertEqual(summary.group(1), committed.group(1))
        self.assertEqual(len(SUMMARY.findall(text)), 1, "once")
        self.assertEqual(len(self.sound_positions(run)), 2)

    def test_the_line_fits_a_narrow_terminal_and_a_dumb_one_gets_none(self):
        narrow = self.start("1", name="narrow", terminal=True, extra_env=UTF8)
        # 20 columns, set before the job starts (a second after the program).
        fcntl.ioctl(narrow.terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 20, 0, 0))
        dumb = self.start("1", name="dumb", terminal=True, extra_env={**UTF8, "TERM": "dumb"},
                          place=self.separate_instances())
        self.finish_all([narrow, dumb])
        for run in (narrow, dumb):
            self.assertEqual(run.returncode, 0, run.err)
            self.assertIsNotNone(SUMMARY.search(run.err), "the summary all the same: " + run.err)
        drawn = [part.split("\x1b[K")[0] for part in narrow.err.replace("\r\n", "\n").split("\r")[1:]]
        self.assertTrue(drawn, narrow.err)
        self.assertEqual([text for text in drawn if len(text) > 19], [], "each redraw fits in 19 columns")
        self.assertRegex([text for text in drawn if text][-1], r"^100% \((\d+) of \1 MiB\)$",
                         "without the program's name where the whole line does not fit")
        self.assertNotIn("\x1b", dumb.err, "no escape sequence for a terminal that has none")
        self.assertNotIn("\r", dumb.err.replace("\r\n", "\n"), "no line redrawn")

    def test_a_background_job_draws_nothing_and_is_never_stopped(self):
        for tostop in (False, True):
            with self.subTest(tostop=tostop):
                command = [sys.executable, str(BACKGROUND), *(["--tostop"] if tostop else []), harness.PROGRAM, "1"]
                env = self.environment(self.folder / f"bg-{tostop}.raw", UTF8)
                run = self.finish(self.spawn(command, env=env, terminal=True,
                                             group=self.group(f"bg-{tostop}", SMALL_GROUP_MIB)))
                self.assertNotEqual(run.returncode, STOPPED, "stopped by SIGTTOU for writing")
                self.assertEqual(run.returncode, 0, run.err[-300:])
                self.assertNotIn("\r", run.err.replace("\r\n", "\n"), "no line redrawn over the user's typing")
                if tostop:
                    self.assertEqual(run.err, "", "the terminal lets no background job write")
                else:
                    self.assertIsNotNone(SUMMARY.fullmatch(run.err.removesuffix("\r\n")),
                                         "only the summary, as a line of its own: " + run.err)

    def test_the_reserve_stopping_a_run_says_so_with_the_groups_figures(self):
        run = self.finish(self.start("100", terminal=True, extra_env=UTF8))  # a group of 256 MiB
        self.assertEqual(run.returncode, 0, run.err)
        lines = run.err.split("\r\n")
        stopped = re.fullmatch(rf"velkutra: stopped at (\d+) of {SMALL_GROUP_MIB} MiB: the memory left is the "
                               r"reserve", lines[-3])
        self.assertIsNotNone(stopped, lines[-3:])
        self.assertRegex(lines[-4], rf"\rvelkutra: \d+% \({stopped.group(1)} of {SMALL_GROUP_MIB} MiB\)\x1b\[K$")
        summary = SUMMARY.fullmatch(lines[-2])
        self.assertIsNotNone(summary, lines[-2])
        self.assertEqual((summary.group(1), summary.group(2)), (stopped.group(1), str(SMALL_GROUP_MIB)))


class JournalTest(ProgramCase):
    def run_with_stderr(self, name, stderr, journal_stream=None):
        env = self.environment(self.folder / (name + ".raw"), {"JOURNAL_STREAM": journal_stream})
        run = self.spawn([harness.PROGRAM, "1"], env=env, stderr=stderr, group=self.group(name, SMALL_GROUP_MIB))
        self.assertEqual(self.finish(run).returncode, 0)
        return run

    def test_the_summary_goes_to_the_journal_and_nowhere_else(self):
        journal, other = self.folder / "journal", self.folder / "other"
        other.touch()
        with open(journal, "wb") as stderr:
            info = os.fstat(stderr.fileno())
            self.run_with_stderr("journal", stderr, f"{info.st_dev}:{info.st_ino}")
        self.assertRegex(journal.read_text(),
                         r"^<6>churned \d+ MiB in \d+\.\d s(?:, \d+ MiB of it in huge pages)?; free [^\r\n]*\n$",
                         "one line, at the journal's level 6 (informational)")
        with open(journal, "wb") as stderr:
            info = os.stat(other)
            self.run_with_stderr("other", stderr, f"{info.st_dev}:{info.st_ino}")
        self.assertEqual(journal.read_bytes(), b"", "JOURNAL_STREAM names another file")
        self.assertEqual(self.run_with_stderr("pipe", subprocess.PIPE).err, "", "a plain pipe")
