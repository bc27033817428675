"""What every part of the experiment shares: units, the page size, where the
scripts are, and the one error that stops it."""
import os
import pathlib

MIB = 1048576
PAGE_SIZE = os.sysconf("SC_PAGE_SIZE")
SCRIPTS = pathlib.Path(__file__).resolve().parent.parent  # effect.py and stall_probe.py


class ExperimentError(Exception):
    """A condition that stops the experiment with a one-line message."""
