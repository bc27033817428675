"""Kernel settings changed for the measurement only and put back however it
ends, Ctrl-C included: /proc/sys/vm/compaction_proactiveness, so that with 0
only a run's own effect on free 2 MiB runs is measured, not the kernel's
compaction in the background; and the transparent huge pages' enabled and
defrag, choices whose file names the one in effect in brackets."""
import contextlib
import pathlib
import re

from .shared import ExperimentError

PROACTIVENESS = pathlib.Path("/proc/sys/vm/compaction_proactiveness")
THP = pathlib.Path("/sys/kernel/mm/transparent_hugepage")
THP_ENABLED = ["always", "madvise", "never"]
THP_DEFRAG = ["always", "defer", "defer+madvise", "madvise", "never"]


def value_of(text):
    """A setting's value: the word in brackets of a choice ("always [madvise] never")."""
    chosen = re.search(r"\[([^\]]+)\]", text)
    return chosen[1] if chosen else text.strip()


@contextlib.contextmanager
def kernel_setting(path, value):
    """path set to value inside the block (nothing to do for None), put back after it."""
    if value is None:
        yield
        return
    path = pathlib.Path(path)
    try:
        before = value_of(path.read_text())
    except OSError as error:
        raise ExperimentError(f"cannot read {path}: {error.strerror}") from None
    written = False
    try:  # set inside, so that Ctrl-C right after the write still puts it back
        try:
            written = True  # before the write: Ctrl-C may land between the two
            path.write_text(str(value))
        except OSError as error:
            written = False
            raise ExperimentError(f"cannot set {path} to {value}: {error.strerror} (root needed)") from None
        print(f"effect: {path} set to {value} for the measurement (it was {before})", flush=True)
        yield
    finally:
        if written and value_of(path.read_text()) != before:
            path.write_text(before)
