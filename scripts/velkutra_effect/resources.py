"""What the states make and must remove whatever happens: cache files and
memory control groups. Both are named after the experiment's process, so
that remove_leftovers() finds what Ctrl-C cut off from its owner."""
import os
import pathlib
import signal
import sys
import tempfile
import time

from .procfs import parse_flat_keyed
from .shared import MIB, ExperimentError


def cache_file_prefix():
    return f"velkutra-effect-{os.getpid()}-"


def group_folder(hierarchy):
    return hierarchy.base / f"velkutra-effect-{os.getpid()}"


class CacheFile:
    """A file that fills the page cache; removed whatever happens."""

    def __init__(self, folder, size):
        self.size = size
        try:
            self.handle, self.path = tempfile.mkstemp(prefix=cache_file_prefix(), dir=folder)
        except OSError as error:
            raise ExperimentError(f"cannot write to {folder}: {error.strerror}") from None

    def close(self):
        if self.handle is None:
            return
        os.close(self.handle)
        os.unlink(self.path)
        self.handle = None

    def write(self):
        chunk = bytes(range(256)) * (8 * MIB // 256)
        left = self.size
        try:
            while left > 0:
                left -= os.write(self.handle, chunk[:min(left, len(chunk))])
            os.fsync(self.handle)
        except OSError as error:
            raise ExperimentError(f"cannot fill the cache file: {error.strerror}") from None

    def evict(self):
        """Drops the file's pages from the page cache (they are written out already)."""
        os.posix_fadvise(self.handle, 0, 0, os.POSIX_FADV_DONTNEED)

    def read_into_cache(self):
        with open(self.path, "rb") as source:
            while source.read(8 * MIB):
                pass


class Hierarchy:
    """The memory control-group hierarchy of this machine: v2, or v1's memory one."""

    def __init__(self, root="/sys/fs/cgroup"):
        root = pathlib.Path(root)
        if (root / "cgroup.controllers").exists() and "memory" in (root / "cgroup.controllers").read_text():
            self.base, self.v2 = root, True
        elif (root / "memory" / "memory.stat").exists():
            self.base, self.v2 = root / "memory", False
        else:
            raise ExperimentError(f"the container state needs memory control groups, and {root} has none")

    def own_group(self):
        """The folder of this process's group, or None."""
        for line in pathlib.Path("/proc/self/cgroup").read_text().splitlines():
            number, controllers, path = line.split(":", 2)
            if (self.v2 and number == "0") or (not self.v2 and "memory" in controllers.split(",")):
                folder = self.base / path.lstrip("/")
                return folder if folder.exists() else None
        return None

    def limit_and_usage(self, folder):
        limit_file, usage_file = ("memory.max", "memory.current") if self.v2 else \
            ("memory.limit_in_bytes", "memory.usage_in_bytes")
        limit = (folder / limit_file).read_text().strip()
        return (None if limit == "max" else int(limit)), int((folder / usage_file).read_text())


def own_limit(cgroup_root):
    """(limit, usage) of this process's own memory control group, or (None, None)."""
    try:
        hierarchy = Hierarchy(cgroup_root)
        folder = hierarchy.own_group()
        return hierarchy.limit_and_usage(folder) if folder else (None, None)
    except (ExperimentError, OSError, ValueError):
        return None, None


class Group:
    """A memory control group of the experiment's own, named after its
    process; removed whatever happens."""

    def __init__(self, hierarchy, limit):
        self.hierarchy, self.limit = hierarchy, limit
        self.path = group_folder(hierarchy)
        try:
            if hierarchy.v2:
                (hierarchy.base / "cgroup.subtree_control").write_text("+memory")
            self.path.mkdir()
            (self.path / ("memory.max" if hierarchy.v2 else "memory.limit_in_bytes")).write_text(str(limit))
        except OSError as error:
            self.close()
            raise ExperimentError(f"cannot make a memory control group: {error.strerror}") from None
        except BaseException:  # Ctrl-C between making the group and setting its limit
            self.close()
            raise

    def command(self, command):
        """command, started inside the group."""
        return ["sh", "-c", f'echo $$ > "{self.path / "cgroup.procs"}" && exec "$@"', "sh", *command]

    def counters(self):
        """The group's figures in bytes: (limit, usage, cache, anonymous, inactive file)."""
        stat = parse_flat_keyed((self.path / "memory.stat").read_text())
        _, usage = self.hierarchy.limit_and_usage(self.path)
        if self.hierarchy.v2:
            return self.limit, usage, stat.get("file", 0), stat.get("anon", 0), stat.get("inactive_file", 0)
        return (self.limit, usage, stat.get("total_cache", 0), stat.get("total_rss", 0),
                stat.get("total_inactive_file", 0))

    def close(self):
        remove_group(self.path)


def remove_group(path):
    """Kills what is left in the group at path and removes it."""
    if not path.exists():
        return
    for pid in (path / "cgroup.procs").read_text().split():
        try:
            os.kill(int(pid), signal.SIGKILL)
        except ProcessLookupError:
            pass
    # A killed process leaves its group a moment later; a loaded machine may take a while.
    deadline = time.monotonic() + 60
    while True:
        try:
            path.rmdir()
            return
        except OSError:
            if time.monotonic() > deadline:
                print(f"effect: could not remove the control group {path}", file=sys.stderr)
                return
            time.sleep(0.05)


def remove_leftovers(folder, cgroup_root):
    """Removes this process's cache files in folder and its group: what Ctrl-C
    left between making one and handing it to its owner."""
    for path in pathlib.Path(folder).glob(cache_file_prefix() + "*"):
        path.unlink(missing_ok=True)
    try:
        remove_group(group_folder(Hierarchy(cgroup_root)))
    except ExperimentError:  # no memory groups, so none was made
        pass
