"""Signals end a run at once, with their status, and leave nothing behind;
SIGQUIT dumps a core besides, where the limit on core files allows one."""
import os
import pathlib
import re
import select
import signal
import sys

import harness
import kernel_settings
import output
from harness import ProgramCase

CORE_PATTERN = pathlib.Path("/proc/sys/kernel/core_pattern")

# Starts a program with the ending signals blocked, as a careless parent may
# leave them, and no core file allowed: SIGQUIT dumps none.
ENDING = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT)
BLOCKED = [sys.executable, "-c", "import os, resource, signal, sys; "
           "signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT}); "
           "resource.setrlimit(resource.RLIMIT_CORE, (0, resource.getrlimit(resource.RLIMIT_CORE)[1])); "
           "os.execv(sys.argv[1], sys.argv[1:])"]


def machine_mib():
    """The machine's memory, in MiB: as a group's limit, one the program takes for none."""
    return int(re.search(r"^MemTotal:\s+(\d+) kB", pathlib.Path("/proc/meminfo").read_text(), re.MULTILINE)[1]) >> 10


class SignalTest(ProgramCase):
    def test_each_signal_ends_a_run_at_once_with_its_status(self):
        # Another instance of the program, with a lock of its own: it does not
        # count as left behind, and the signals do not touch it.
        bystander = self.start("1", name="bystander", place=self.separate_instances())
        self.wait_for_lock(bystander)
        self.pause(bystander)
        next_runs = []
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=number.name):
                place = self.separate_instances()
                # The whole machine's share, in a group that only counts it: much
                # of its churn is still ahead when it is stopped below.
                run = self.start("100", name=number.name, memory_mib=machine_mib(), place=place)
                self.wait_for_lock(run)
                self.wait_for_churn(run)
                # Stopped in its churn, it meets the signal first when it goes on.
                self.pause(run)
                held = run.group.peak_bytes()
                run.send_signal(number)
                self.resume(run)
                self.finish(run)
                self.assertEqual(run.returncode, -number, "ended by the signal, as a shell sees it")
                self.assertLess(run.group.peak_bytes() - held, 32 << 20,
                                "no further churn: the signal ended the run at once")
                self.assertEqual(len(self.sound_positions(run)), 1, "no end sound: the run did not go on to its end")
                self.assert_nothing_left(run)
                # The lock went with it: the next start runs in full (checked below).
                next_runs.append((number.name, self.start("1", name=number.name + "-next", place=place)))
        for name, next_run in next_runs:
            with self.subTest(start_after=name):
                self.assert_full_run(next_run)
        self.assertIsNone(bystander.poll())
        self.resume(bystander)
        self.assert_full_run(bystander)

    def test_signals_its_parent_left_blocked_still_end_it(self):
        for number in ENDING:
            with self.subTest(signal=number.name):
                # A long run (the machine's share), stopped while the signal is sent.
                run = self.spawn([*BLOCKED, harness.PROGRAM, "100"], group=self.group(number.name, machine_mib()),
                                 env=self.environment(self.folder / f"{number.name}.raw"))
                self.wait_for_lock(run)
                self.pause(run)
                run.send_signal(number)
                self.resume(run)
                self.assertEqual(run.wait(timeout=harness.DEADLINE), -number)
                self.assert_nothing_left(run)

    def test_oom_score_adj_is_1000_while_it_runs(self):
        run = self.start("1")
        self.wait_for_lock(run)
        self.pause(run)
        score = pathlib.Path(f"/proc/{run.pid}/oom_score_adj").read_text().strip()
        self.resume(run)
        self.assertEqual(score, "1000")
        self.assert_full_run(run)


class QuitTest(ProgramCase):
    """SIGQUIT (Ctrl-\\ on a terminal) ends a run as SIGTERM does: at once,
    with its own status, the progress line ended. Where the user allows a core
    (ulimit -c above 0) it dumps one, as SIGQUIT does; elsewhere none."""

    def test_sigquit_ends_the_progress_line_and_dumps_a_core_only_where_allowed(self):
        if not re.fullmatch(r"core(\.%p)?", CORE_PATTERN.read_text().strip()):
            # Cores go to a helper or a folder of the machine's: into the
            # working folder for as long as the test lasts.
            settings = kernel_settings.changed({CORE_PATTERN: "core"})
            settings.__enter__()
            self.addCleanup(settings.__exit__, None, None, None)
        for limit in ("0", "unlimited"):
            with self.subTest(core_limit=limit):
                folder = self.folder / f"core-{limit}"
                folder.mkdir()
                run = self.quit_on_a_terminal(limit, folder)
                self.assertEqual(run.returncode, -signal.SIGQUIT, run.err[-300:])
                self.assertRegex(run.err, r"velkutra: \d+% \(\d+ of \d+ MiB\)\x1b\[K\r?\n$",
                                 "the progress line ended, and nothing after it")
                self.assertEqual(len(self.sound_positions(run)), 1, "no end sound: the run did not go on")
                self.assert_nothing_left(run)
                cores = [path.name for path in folder.iterdir() if re.fullmatch(r"core(\.\d+)?", path.name)]
                self.assertEqual(len(cores), 0 if limit == "0" else 1, f"cores dumped: {cores}")

    def quit_on_a_terminal(self, core_limit, folder):
        """A long run on a terminal, in folder, with that limit on cores,
        sent SIGQUIT once it draws its progress line; ended, its output read."""
        name = f"quit-{core_limit}"
        audio = self.folder / f"{name}.raw"
        # A sanitizer build dumps no core unless told to; others ignore the variable.
        asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "disable_coredump=0"]))
        env = self.environment(audio, {"ASAN_OPTIONS": asan})
        run = self.spawn(["prlimit", f"--core={core_limit}:unlimited", harness.PROGRAM, "100"], terminal=True,
                         group=self.group(name, machine_mib()), env=env, audio=audio, cwd=folder)
        drawn = self.read_terminal_until(run, output.PROGRESS)
        self.wait_for_churn(run)
        run.send_signal(signal.SIGQUIT)
        self.finish(run)
        run.err = drawn + run.err
        return run

    def read_terminal_until(self, run, pattern):
        """Reads the run's terminal until pattern shows; what was read."""
        text = ""

        def seen():
            nonlocal text
            if select.select([run.terminal], [], [], 0.02)[0]:
                text += os.read(run.terminal, 65536).decode(errors="replace")
            return pattern.search(text)
        self.wait_while_running(run, seen, f"{pattern.pattern} on the terminal")
        return text
