"""What a run writes: its output streams, its terminal, and the sound file."""
import os
import pathlib
import re
import select
import selectors
import subprocess
import time

SOURCE = pathlib.Path(__file__).resolve().parents[2]
SOUND = (SOURCE / "res" / "Velkutra.wav").read_bytes()
SAMPLES = SOUND[44:]
assert len(SAMPLES) == 8610

# The progress line as the job draws it, and its last form.
PROGRESS = re.compile(r"velkutra: (\d+)% \((\d+) of (\d+) MiB\)")


def sound_positions(audio):
    """Where in an audio output file the sound starts, in samples."""
    try:
        data = pathlib.Path(audio).read_bytes()
    except FileNotFoundError:
        return []
    return positions_in(data)


def positions_in(data):
    """Where in audio output the sound starts, in samples."""
    positions, start = [], 0
    while (found := data.find(SAMPLES, start)) >= 0:
        positions.append(found)
        start = found + len(SAMPLES)
    return positions


class SoundPipe:
    """A named pipe in place of a run's sound file, which holds the run in its
    course: a run writes its start sound and the silence after it until the
    pipe is full, then waits at its end sound, holding the lock, until the
    test reads it to the end (drain()). The test holds the reading end open
    from the start, so that a run can open the pipe without waiting."""

    def __init__(self, path):
        self.path = pathlib.Path(path)
        os.mkfifo(self.path)
        self.reader = os.open(self.path, os.O_RDONLY | os.O_NONBLOCK)

    def written(self):
        """Whether the run has written into the pipe: it passed the guard and opened its sound."""
        poller = select.poll()
        poller.register(self.reader, select.POLLIN)
        return any(events & select.POLLIN for _, events in poller.poll(0))

    def drain(self, timeout):
        """Reads until the run closes its sound; what it wrote."""
        deadline = time.monotonic() + timeout
        chunks = []
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise subprocess.TimeoutExpired(str(self.path), timeout)
            if not select.select([self.reader], [], [], min(left, 0.5))[0]:
                continue
            try:
                data = os.read(self.reader, 65536)
            except BlockingIOError:
                continue
            if not data:
                return b"".join(chunks)
            chunks.append(data)

    def close(self):
        os.close(self.reader)


def collect(processes, timeout):
    """Reads what the processes write on their pipes and terminals until each
    has ended, and waits for them; sets .out and .err (the terminal's text for
    a run on a terminal). Anything still writing after timeout seconds is an
    error. A pipe that a leftover child holds open is read only until the
    process itself has ended: all it wrote is readable by then. A terminal is
    read to its end, since the kernel passes on what was written to it a
    moment later."""
    deadline = time.monotonic() + timeout
    selector = selectors.DefaultSelector()
    chunks = {}
    for process in processes:
        for name in ("stdout", "stderr", "terminal"):
            stream = getattr(process, name, None)
            if stream is not None:
                descriptor = stream if isinstance(stream, int) else stream.fileno()
                chunks[(process, name)] = []
                selector.register(descriptor, selectors.EVENT_READ, (process, name))
    try:
        while selector.get_map():
            left = deadline - time.monotonic()
            if left <= 0:
                raise subprocess.TimeoutExpired([p.args for p in processes], timeout)
            ended = {p for p, _ in (key.data for key in selector.get_map().values()) if p.poll() is not None}
            ready = {key.fd for key, _ in selector.select(timeout=min(left, 0.1))}
            for key in list(selector.get_map().values()):
                process, name = key.data
                if key.fd in ready:
                    try:
                        data = os.read(key.fd, 65536)
                    except OSError:  # a terminal whose last holder has closed it
                        data = b""
                    chunks[key.data].append(data)
                    if data:
                        continue
                elif process not in ended or name == "terminal":
                    continue
                selector.unregister(key.fd)
    finally:
        selector.close()
    for process in processes:
        process.wait(timeout=max(0.1, deadline - time.monotonic()))
        text = {name: b"".join(chunks.get((process, name), [])).decode(errors="replace")
                for name in ("stdout", "stderr", "terminal")}
        process.out = text["stdout"]
        process.err = text["terminal"] if getattr(process, "terminal", None) is not None else text["stderr"]
        for stream in (process.stdout, process.stderr):
            if stream is not None:
                stream.close()
        if getattr(process, "terminal", None) is not None:
            os.close(process.terminal)
            process.terminal = None


def churned_mib(text):
    """(MiB churned, MiB to churn) of the last progress line that shows the
    whole job done, or None if there is none."""
    finished = [match for match in PROGRESS.finditer(text) if match[1] == "100"]
    return (int(finished[-1][2]), int(finished[-1][3])) if finished else None


def anonymous_memory_kib(pid):
    """The process's resident anonymous memory (RssAnon), in KiB, or None if it is gone."""
    try:
        status = pathlib.Path(f"/proc/{pid}/status").read_text()
    except OSError:
        return None
    match = re.search(r"^RssAnon:\s+(\d+) kB", status, re.MULTILINE)
    return int(match[1]) if match else None
