"""Kernel settings a test changes for its own duration only, put back however
it ends: on return, on an exception, and on SIGKILL of the test (or its
time-out), by a watcher in a session of its own that waits for the end of a
pipe only the test holds."""
import contextlib
import os
import pathlib
import re
import subprocess
import sys

# argv: path, value, path, value...; stdin: the pipe, at whose end it writes them back.
WATCHER = """
import pathlib, sys
sys.stdin.buffer.read()
pairs = sys.argv[1:]
for path, value in zip(pairs[::2], pairs[1::2]):
    try:
        pathlib.Path(path).write_text(value)
    except OSError:
        pass
"""


def current(path):
    """The value of a setting: the word in brackets of a choice ("always [madvise] never")."""
    text = pathlib.Path(path).read_text().strip()
    chosen = re.search(r"\[([^\]]+)\]", text)
    return chosen[1] if chosen else text


@contextlib.contextmanager
def changed(settings):
    """settings ({path: value}) set inside the block, put back after it, however it ends."""
    saved = {str(path): current(path) for path in settings}
    read_end, write_end = os.pipe()  # neither is inherited by what the test starts
    try:
        watcher = subprocess.Popen([sys.executable, "-c", WATCHER, *(word for pair in saved.items() for word in pair)],
                                   stdin=read_end, start_new_session=True)
    finally:
        os.close(read_end)
    try:
        for path, value in settings.items():
            pathlib.Path(path).write_text(str(value))
        yield
    finally:
        for path, value in saved.items():
            if current(path) != value:
                pathlib.Path(path).write_text(value)
        os.close(write_end)
        watcher.wait()
