"""A run ends at once on a signal whatever its terminal does: output held by
Ctrl-S, or TOSTOP after the job was moved to the background with its line
drawn. A refused instance whose box cannot be shown (a display that wants
authentication, one that never answers) does not wait for ever, and says in
one line why there is no box, even under TOSTOP."""
import os
import select
import signal
import socket
import subprocess
import sys
import termios

import harness
import output
from harness import ProgramCase, WARNING

# A job-control shell in brief: runs the program in the foreground of the
# terminal on stderr (TOSTOP set), prints its pid; at a line on stdin moves it
# to the background and prints "background"; then prints how it ended, or
# "stopped by SIGTTOU" if the terminal stopped it.
SHELL = r"""
import os, signal, sys, termios
settings = termios.tcgetattr(2)
settings[3] |= termios.TOSTOP
termios.tcsetattr(2, termios.TCSANOW, settings)
signal.signal(signal.SIGTTOU, signal.SIG_IGN)
job = os.fork()
if job == 0:
    signal.signal(signal.SIGTTOU, signal.SIG_DFL)
    os.setpgid(0, 0)
    os.execv(sys.argv[1], sys.argv[1:])
try:
    os.setpgid(job, job)
except OSError:
    pass
os.tcsetpgrp(2, job)
print(job, flush=True)
sys.stdin.readline()
os.tcsetpgrp(2, os.getpgrp())
print("background", flush=True)
while True:
    _, status = os.waitpid(job, os.WUNTRACED)
    if not os.WIFSTOPPED(status) or os.WSTOPSIG(status) == signal.SIGTTOU:
        break
if os.WIFSTOPPED(status):
    print("stopped by SIGTTOU", flush=True)
    os.kill(job, signal.SIGKILL)
    os.waitpid(job, 0)
else:
    print(os.waitstatus_to_exitcode(status), flush=True)
"""
TOSTOP = ["sh", "-c", 'stty tostop <&2 && exec "$@"', "sh"]


class StalledTerminalTest(ProgramCase):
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

    def test_a_signal_ends_a_run_whose_terminal_holds_its_output(self):
        run = self.start("100", terminal=True)
        self.read_terminal_until(run, output.PROGRESS)
        self.pause(run)  # so that it is still churning when its output is held
        terminal = os.open(f"/proc/{run.pid}/fd/2", os.O_WRONLY | os.O_NOCTTY)
        self.addCleanup(os.close, terminal)
        termios.tcflow(terminal, termios.TCOOFF)  # as Ctrl-S does
        self.resume(run)
        run.send_signal(signal.SIGTERM)
        self.assertEqual(run.wait(timeout=harness.DEADLINE), -signal.SIGTERM)
        self.assert_nothing_left(run)

    def test_held_output_does_not_keep_the_runs_memory(self):
        """Output held (Ctrl-S) while the run holds memory: the run draws no
        line the terminal does not take at once, goes on and gives its memory
        back; its closing lines follow once the output flows again."""
        run = self.start("100", terminal=True)
        self.read_terminal_until(run, output.PROGRESS)
        self.wait_for_churn(run)
        self.pause(run)  # so that it still holds memory when its output is held
        held = output.anonymous_memory_kib(run.pid)
        terminal = os.open(f"/proc/{run.pid}/fd/2", os.O_WRONLY | os.O_NOCTTY)
        try:
            termios.tcflow(terminal, termios.TCOOFF)
            self.resume(run)
            self.wait_until(lambda: (output.anonymous_memory_kib(run.pid) or 0) < held - 32 * 1024,
                            f"the run's memory given back while its output is held ({held >> 10} MiB at the pause)")
            termios.tcflow(terminal, termios.TCOON)
        finally:
            os.close(terminal)  # else the terminal would not end for the test when the run ends
        self.finish(run)
        self.assertEqual(run.returncode, 0, run.err[-500:])
        self.assertRegex(run.err, r"\rvelkutra: \d+% \((\d+) of \d+ MiB\)\x1b\[K\r\n"
                                  r"(velkutra: stopped at \1 [^\r\n]*\r\n)?velkutra: churned \1 MiB [^\r\n]*\r\n$",
                         "the last state drawn whole, then the closing lines")

    def test_a_signal_ends_a_run_moved_to_the_background_under_tostop(self):
        shell = self.spawn([sys.executable, "-c", SHELL, harness.PROGRAM, "100"], terminal=True,
                           stdin=subprocess.PIPE, group=self.group("job", harness.SMALL_GROUP_MIB),
                           env=self.environment(self.folder / "job.raw"))
        job = int(shell.stdout.readline())
        self.read_terminal_until(shell, output.PROGRESS)
        os.kill(job, signal.SIGSTOP)  # still churning when it is moved
        self.wait_until(lambda: harness.ownership.state_of(job) == "T", "stopped")
        shell.stdin.write(b"bg\n")
        shell.stdin.flush()
        self.assertEqual(shell.stdout.readline().strip(), b"background")
        os.kill(job, signal.SIGTERM)
        os.kill(job, signal.SIGCONT)
        self.assertEqual(shell.stdout.readline().strip(), str(-signal.SIGTERM).encode())
        self.finish(shell)
        self.assert_nothing_left(shell)


class UnshownBoxTest(ProgramCase):
    def refused(self, display, name):
        """A refused instance on a terminal with TOSTOP set, its box on display."""
        self.hold_the_lock()
        env = {"DISPLAY": display, "HOME": str(self.folder)}
        return self.finish(self.spawn([*TOSTOP, harness.PROGRAM, "1"], terminal=True, group=self.group(name),
                                      env=self.environment(self.folder / f"{name}.raw", env)))

    def assert_said_why(self, run, reason):
        self.assertEqual(run.returncode, 0, run.err)
        lines = run.err.replace("\r\n", "\n").splitlines()
        self.assertEqual(len(lines), 2, run.err)
        self.assertIn(WARNING, lines[0])
        self.assertRegex(lines[1], r"^velkutra: no warning box: " + reason)
        self.assert_nothing_left(run)

    def test_a_display_that_wants_authentication(self):
        cookies = self.folder / "Xauthority"
        subprocess.run(["xauth", "-f", str(cookies), "add", ":0", ".", os.urandom(16).hex()], check=True,
                       capture_output=True, timeout=harness.DEADLINE)
        display = self.virtual_display(auth_file=cookies)
        self.assert_said_why(self.refused(display.name, "refused"), "Authorization required")

    def test_a_display_with_no_server(self):
        # Neither its abstract name (the test's own network namespace) nor its socket file is there.
        number = next(number for number in range(4300, 4400) if not os.path.exists(f"/tmp/.X11-unix/X{number}"))
        self.assert_said_why(self.refused(f":{number}", "no-server"),
                             rf"cannot connect to X display :{number}: Connection refused$")

    def test_a_display_that_never_answers(self):
        # Where Xlib looks first for display :4242, in the test's own network namespace.
        silent = socket.socket(socket.AF_UNIX)
        self.addCleanup(silent.close)
        silent.bind(b"\0/tmp/.X11-unix/X4242")
        silent.listen()
        self.assert_said_why(self.refused(":4242", "unanswered"), r"the display did not answer in \d+ s$")
