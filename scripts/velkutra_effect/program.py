"""Runs of the program under test and of the kernel's tools, the methods the
experiment measures. A method is started in a state's place and finished
once its process has ended; finishing says whether the run counts."""
import os
import tempfile

from . import processes
from .shared import ExperimentError

REFUSAL = "既に起動しています。"  # the warning of an instance that finds another one running
# As the systemd service runs it: Nice=19, IOSchedulingClass=idle.
BACKGROUND = ["nice", "-n", "19", "ionice", "-c", "3"]


def quiet_environment():
    """The environment without a display: a refused instance then writes its
    warning to standard error and exits at once, where with a display it
    would wait for someone to close its box."""
    return {name: value for name, value in os.environ.items() if name not in ("DISPLAY", "WAYLAND_DISPLAY")}


class Run:
    """One started method: its process and where its standard error went."""

    def __init__(self, command, check):
        self.command, self.check = command, check
        self.errors = tempfile.TemporaryFile()  # a file, not a pipe: nothing it writes can block it
        self.process = processes.start(command, stderr=self.errors, env=quiet_environment())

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

    def __init__(self, name, program, percent, background=False):
        arguments = [percent] if percent is not None else []
        super().__init__(name, (BACKGROUND if background else []) + [program, *arguments])
        self.program = program

    def check(self, run, said):
        if REFUSAL in said:
            line = next(line for line in said.splitlines() if REFUSAL in line)
            raise ExperimentError(f"another Velkutra is running: {self.program} refused to start ({line.strip()}); "
                                  "let it end, then start the experiment again")
        super().check(run, said)


def methods(program, percent, nice=False):
    """The methods, in the order each state measures them."""
    runs = [Velkutra("velkutra", program, percent)]
    if nice:
        runs.append(Velkutra("velkutra_nice", program, percent, background=True))
    for name, path in [("drop_caches", "/proc/sys/vm/drop_caches"),
                       ("compact_memory", "/proc/sys/vm/compact_memory")]:
        if os.access(path, os.W_OK):
            runs.append(Method(name, ["sh", "-c", f"echo 1 > {path}"]))
        else:
            print(f"{name}: skipped, {path} needs root")
    return runs
