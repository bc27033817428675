"""Runs of the program under test and of the kernel's tools, the methods the
experiment measures. A method is started in a state's place and finished
once its process has ended; finishing says whether the run counts."""
import ctypes
import os
import re
import sys
import tempfile

from . import processes
from .shared import SCRIPTS, ExperimentError

REFUSAL = "既に起動しています。"  # the warning of an instance that finds another one running
CLOSING = re.compile(r"churned (\d+) MiB in [\d.]+ s(?:, (\d+) MiB of it in huge pages)?;")
# As the systemd service runs it: Nice=19, IOSchedulingClass=idle.
BACKGROUND = ["nice", "-n", "19", "ionice", "-c", "3"]
METHOD_NAMES = ["nothing", "velkutra", "velkutra_nice", "velkutra_4k", "velkutra_4k_nice", "velkutra_guarded",
                "velkutra_guarded_nice", "drop_caches", "compact_memory"]
PR_SET_THP_DISABLE = 41
# Today's program in 4 KiB pages: transparent huge pages switched off for the
# process (and what it executes), so every fault of its blocks is served with
# a 4 KiB page, as in the release before runs were laid out for huge pages.
WITHOUT_HUGE_PAGES = [sys.executable, str(SCRIPTS / "effect.py"), "--without-huge-pages"]


def quiet_environment():
    """The environment without a display: a refused instance then writes its
    warning to standard error and exits at once, where with a display it
    would wait for someone to close its box."""
    return {name: value for name, value in os.environ.items() if name not in ("DISPLAY", "WAYLAND_DISPLAY")}


class Run:
    """One started method: its process and where its standard error went.
    A run of velkutra takes that file for the systemd journal, so it writes
    its closing line there: what it churned and how much in huge pages."""

    def __init__(self, command, check):
        self.command, self.check = command, check
        self.churned_mib = self.huge_mib = self.cpu_s = self.kernel = self.pressure = None
        self.errors = tempfile.TemporaryFile()  # a file, not a pipe: nothing it writes can block it
        file = os.fstat(self.errors.fileno())
        env = dict(quiet_environment(), JOURNAL_STREAM=f"{file.st_dev}:{file.st_ino}")
        self.process = processes.start(command, stderr=self.errors, env=env)

    def finish(self):
        """Raises ExperimentError when the run does not count as a measurement."""
        self.errors.seek(0)
        said = self.errors.read().decode(errors="replace").strip()
        self.errors.close()
        self.check(self, said)

    def end(self):
        processes.end(self.process)
        if not self.errors.closed:
            self.errors.close()


class Method:
    """A method is measured by starting it and sampling until it ends."""

    def __init__(self, name, command):
        self.name, self.base_command = name, command

    def start(self, state):
        return Run(state.command(self.base_command), self.check)

    def check(self, run, said):
        if run.process.returncode != 0:
            detail = f": {said.splitlines()[-1]}" if said else ""
            raise ExperimentError(f"{self.name} failed with exit code {run.process.returncode}{detail}")


class Velkutra(Method):
    """A run of the program; refused by another running instance, it exits 0
    without doing anything, so its warning is what tells."""

    def __init__(self, name, program, percent, background=False, prefix=()):
        arguments = [percent] if percent is not None else []
        super().__init__(name, (BACKGROUND if background else []) + [*prefix, program, *arguments])
        self.program = program

    def check(self, run, said):
        if REFUSAL in said:
            line = next(line for line in said.splitlines() if REFUSAL in line)
            raise ExperimentError(f"another Velkutra is running: {self.program} refused to start ({line.strip()}); "
                                  "let it end, then start the experiment again")
        super().check(run, said)
        closing = CLOSING.search(said)
        if closing:
            run.churned_mib = int(closing[1])
            run.huge_mib = int(closing[2]) if closing[2] is not None else None


def exec_without_huge_pages(command):
    """Switches transparent huge pages off for this process and its children
    (PR_SET_THP_DISABLE), then executes command."""
    if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0:
        print(f"effect: cannot switch huge pages off: {os.strerror(ctypes.get_errno())}", file=sys.stderr)
        return 1
    os.execvp(command[0], command)


def methods(program, percent, nice=False, program_4k=None, only=None, program_guarded=None, idle=None):
    """The methods, in the order each state measures them: runs as the program
    makes them now, in huge pages, and runs of the earlier kind, in 4 KiB
    blocks (program_4k, a build of the release before, or the program with
    huge pages off for it), and, given its path, the program with a guard
    against evicting a working set; only names the ones to keep. With idle
    (seconds), the studies' baseline comes first: nothing running for that
    long."""
    if only and any(name.startswith("velkutra_guarded") for name in only) and not program_guarded:
        raise ExperimentError("velkutra_guarded needs --program-guarded PATH")
    kinds = [("velkutra", program, ()),
             ("velkutra_4k", program_4k or program, () if program_4k else WITHOUT_HUGE_PAGES)]
    if program_guarded:
        kinds.append(("velkutra_guarded", program_guarded, ()))
    runs = [Method("nothing", ["sleep", f"{idle:g}"])] if idle is not None else []
    for name, path, prefix in kinds:
        runs.append(Velkutra(name, path, percent, prefix=prefix))
        if nice or (only and name + "_nice" in only):  # naming a run at background priority asks for it
            runs.append(Velkutra(name + "_nice", path, percent, background=True, prefix=prefix))
    for name, path in [("drop_caches", "/proc/sys/vm/drop_caches"),
                       ("compact_memory", "/proc/sys/vm/compact_memory")]:
        if os.access(path, os.W_OK):
            runs.append(Method(name, ["sh", "-c", f"echo 1 > {path}"]))
        else:
            print(f"{name}: skipped, {path} needs root")
    return [run for run in runs if only is None or run.name in only]
