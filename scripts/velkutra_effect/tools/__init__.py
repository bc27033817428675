"""The experiment's small C programs, built from their source here on first
use: the neighbour's reader and the client started after a run. They are C
so that their own work stays out of what they time."""
import os
import pathlib
import shutil
import subprocess
import tempfile

from ..shared import ExperimentError

SOURCE = pathlib.Path(__file__).resolve().parent
_built = {}


def tool(name):
    """The path of the built tool NAME (NAME.c beside this file), built once
    per experiment into a folder of its own that goes when it ends."""
    if name not in _built:
        compiler = os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc")
        if compiler is None:
            raise ExperimentError(f"a C compiler is needed to build the experiment's {name} (apt-get install gcc)")
        folder = pathlib.Path(tempfile.mkdtemp(prefix=f"velkutra-effect-tools-{os.getpid()}-"))
        path = folder / name
        built = subprocess.run([compiler, "-O2", "-Wall", "-Wextra", "-Werror", "-o", str(path),
                                str(SOURCE / f"{name}.c")], capture_output=True, text=True)
        if built.returncode != 0:
            shutil.rmtree(folder, ignore_errors=True)
            raise ExperimentError(f"cannot build {name}: {built.stderr.strip().splitlines()[-1]}")
        _built[name] = path
    return _built[name]


def remove_tools():
    """Removes what tool() built."""
    for path in _built.values():
        shutil.rmtree(path.parent, ignore_errors=True)
    _built.clear()
