#!/usr/bin/env python3
"""What the Linux program tells someone watching: the line of progress on a
terminal (the foreground job only, ten redraws a second at most), a line when
the safety reserve stops a run, and the closing summary on a terminal or in
the systemd journal, and nowhere else.
"""
import os
import pty
import re
import signal
import subprocess
import termios
import time

import system_test
import manners_test
from manners_test import OwnedCase

STOPPED_EXIT = 99  # the pty's child reports a job stopped by the terminal


def run_on_terminal(command, env, background=False, tostop=False):
    """Runs command with a pseudo-terminal as its terminal, in the foreground or
    as a background job; returns (output, exit code, seconds from start to end)."""
    started = time.monotonic()
    pid, terminal = pty.fork()
    if pid == 0:
        try:
            if tostop:
                settings = termios.tcgetattr(0)
                settings[3] |= termios.TOSTOP
                termios.tcsetattr(0, termios.TCSANOW, settings)
            job = os.fork()
            if job == 0:
                if background:
                    os.setpgid(0, 0)  # not the terminal's foreground group
                os.execve(command[0], command, env)
            _, status = os.waitpid(job, os.WUNTRACED)
            if os.WIFSTOPPED(status):
                os.kill(job, signal.SIGKILL)
                os._exit(STOPPED_EXIT)
            os._exit(os.waitstatus_to_exitcode(status) & 0xFF)
        except BaseException:
            os._exit(98)
    output = b""
    while True:
        try:
            chunk = os.read(terminal, 65536)
        except OSError:
            break
        if not chunk:
            break
        output += chunk
    _, status = os.waitpid(pid, 0)
    took = time.monotonic() - started
    os.close(terminal)
    return output.decode(), os.waitstatus_to_exitcode(status), took


SUMMARY = re.compile(r"velkutra: churned (\d+) MiB in \d+\.\d s; free \d+ → \d+ MiB \([+−]\d+\), "
                     r"available \d+ → \d+ MiB \([+−]\d+\), in 2 MiB runs \d+ → \d+ MiB \([+−]\d+\), "
                     r"cache [+−]\d+ MiB")


class ProgressTest(OwnedCase):
    def terminal_env(self, name):
        return self.environment(self.folder / (name + ".raw"), {"SDL_DISKAUDIODELAY": "0", "LANG": "C.UTF-8"})

    def test_foreground_line_redrawn_ten_times_a_second_at_most_then_the_summary(self):
        text, code, took = run_on_terminal([system_test.PROGRAM, "1"], self.terminal_env("run"))
        self.assertEqual(code, 0)
        redraws = text.count("\r") - text.count("\r\n")
        self.assertGreaterEqual(redraws, 2, "drawn at the start and at the end")
        # The program ran for less than the test saw: ten redraws in each of
        # its seconds, one at the start and the last state at the end.
        self.assertLessEqual(redraws, 10 * took + 2)
        lines = text.split("\r\n")
        self.assertEqual(lines[-1], "", "everything ends its line")
        self.assertRegex(lines[-3], r"\rvelkutra: 100% \((\d+) of \1 MiB\)\x1b\[K$")
        self.assertRegex(lines[-2], SUMMARY, "the summary, once, after the progress line")
        self.assertEqual(len(SUMMARY.findall(text)), 1)
        committed = re.search(r"100% \((\d+) of", lines[-3]).group(1)
        self.assertEqual(SUMMARY.search(lines[-2]).group(1), committed)

    def test_a_background_job_draws_nothing_and_is_never_stopped(self):
        for tostop in (False, True):
            with self.subTest(tostop=tostop):
                text, code, _ = run_on_terminal([system_test.PROGRAM, "1"], self.terminal_env(f"bg-{tostop}"),
                                                background=True, tostop=tostop)
                self.assertNotEqual(code, STOPPED_EXIT, "stopped by SIGTTOU for writing")
                self.assertEqual(code, 0)
                self.assertNotIn("\r", text.replace("\r\n", "\n"), "no line redrawn over the user's typing")
                if tostop:
                    self.assertEqual(text, "", "the terminal lets no background job write")
                else:
                    self.assertRegex(text, r"^velkutra: churned .*\r\n$", "only the summary, as a line of its own")

    def test_the_reserve_stopping_a_run_says_so_with_the_groups_figures(self):
        group = system_test.MemoryGroupTest.make_group(self, f"velkutra-report-{os.getpid()}", 256 << 20)
        env = self.terminal_env("group")
        env["SDL_DISKAUDIOFILE"] = "/dev/null"  # a file would fill the group's cache
        command = ["/bin/sh", "-c", f'echo $$ > "{group / "cgroup.procs"}" && exec "$0" 100', system_test.PROGRAM]
        text, code, _ = run_on_terminal(command, env)
        self.assertEqual(code, 0)
        lines = text.split("\r\n")
        stopped = re.fullmatch(r"velkutra: stopped at (\d+) of 256 MiB: the memory left is the reserve", lines[-3])
        self.assertIsNotNone(stopped, lines[-3:])
        self.assertRegex(lines[-4], rf"\rvelkutra: \d+% \({stopped.group(1)} of 256 MiB\)\x1b\[K$")
        self.assertRegex(lines[-2], rf"^velkutra: churned {stopped.group(1)} MiB in .*; group \d+ → \d+ MiB "
                                    r"of 256 MiB \([+−]\d+\)$")


class JournalTest(OwnedCase):
    def run_with_stderr(self, stderr, journal_stream=None):
        env = self.environment(self.folder / "run.raw", {"SDL_DISKAUDIODELAY": "0"})
        if journal_stream is not None:
            env["JOURNAL_STREAM"] = journal_stream
        run = subprocess.run([system_test.PROGRAM, "1"], env=env, stdout=subprocess.DEVNULL, stderr=stderr,
                             timeout=120)
        self.assertEqual(run.returncode, 0)

    def test_the_summary_goes_to_the_journal_and_nowhere_else(self):
        journal, other = self.folder / "journal", self.folder / "other"
        other.touch()
        with open(journal, "wb") as stderr:
            info = os.fstat(stderr.fileno())
            self.run_with_stderr(stderr, f"{info.st_dev}:{info.st_ino}")
        text = journal.read_text()
        self.assertRegex(text, r"^<6>churned \d+ MiB in \d+\.\d s; free .*\n$", "one line, at the journal's level 6")
        self.assertNotIn("\r", text)

        with open(journal, "wb") as stderr:
            info = os.stat(other)
            self.run_with_stderr(stderr, f"{info.st_dev}:{info.st_ino}")
        self.assertEqual(journal.read_bytes(), b"", "JOURNAL_STREAM names another file")
        run = subprocess.run([system_test.PROGRAM, "1"], capture_output=True, timeout=120,
                             env=self.environment(self.folder / "pipe.raw", {"SDL_DISKAUDIODELAY": "0"}))
        self.assertEqual((run.returncode, run.stderr), (0, b""), "a plain pipe")


if __name__ == "__main__":
    manners_test.main()
