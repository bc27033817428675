"""The states of memory each method starts from. Each state is one class,
registered with @state; the experiment measures the registered states in
the order they are defined here. A new state is one new class."""
import mmap
import os
import signal
import subprocess
import sys

from . import processes
from .procfs import large_free_bytes, parse_buddyinfo, read_sample
from .resources import CacheFile, Group, Hierarchy
from .shared import MIB, PAGE_SIZE, SCRIPTS, ExperimentError
from .sizing import DISK_MARGIN, FULL_FREE_SHARE, cache_size_bytes, full_cache_bytes, memory_budget

STATES = {}  # name: class, in the order they are measured


def state(cls):
    """Registers a state with the experiment."""
    STATES[cls.name] = cls
    return cls


class State:
    """A state of memory, made again before each method. The base is the
    machine as it is: nothing to prepare, the methods run where they are.

    A state is made from (options, meminfo, free_disk). The constructor only
    works out sizes and sets `describe`, one line for the output; open()
    makes what the state needs, prepare() brings memory into the state
    before each method, after_method() undoes what prepare() left running,
    and close() removes whatever of it exists, however far open() got.
    command() puts a command where the state's programs run, and sample()
    reads the figures the state is judged by (a dict of procfs.FIGURES)."""
    name = "machine"
    describe = "the machine as it is"

    def open(self):
        pass

    def prepare(self):
        pass

    def after_method(self):
        pass

    def command(self, command):
        return command

    def sample(self):
        return read_sample()

    def close(self):
        pass


@state
class Plenty(State):
    """A cache file of a quarter of memory, read into the page cache."""
    name = "plenty"

    def __init__(self, options, meminfo, free_disk):
        size = cache_size_bytes(meminfo, free_disk, options.cache_mib)
        if size <= 0:
            raise ExperimentError(f"too little disk or memory for a cache file in {options.folder}")
        self.describe = f"{size // MIB} MiB of page cache"
        self.folder, self.size, self.cache = options.folder, size, None

    def open(self):
        self.cache = CacheFile(self.folder, self.size)
        self.cache.write()

    def prepare(self):
        self.cache.read_into_cache()

    def close(self):
        if self.cache is not None:
            self.cache.close()


@state
class Full(Plenty):
    """The page cache fills memory until less than 3 % of it is free."""
    name = "full"

    def __init__(self, options, meminfo, free_disk):
        total, free = memory_budget(meminfo, *options.own_limit)
        if options.cache_mib is not None:
            size = options.cache_mib * MIB
        else:
            size = full_cache_bytes(total, free, free_disk, options.folder)
        self.describe = f"{size // MIB} MiB of page cache, to leave {FULL_FREE_SHARE:.0%} of {total // MIB} MiB free"
        self.folder, self.size, self.cache = options.folder, size, None


@state
class Fragmented(State):
    """A helper maps a large region, writes it, then gives back every other
    page and holds the rest, so the free memory is in pieces of 4 KiB."""
    name = "fragmented"

    def __init__(self, options, meminfo, free_disk):
        _, free = memory_budget(meminfo, *options.own_limit)
        size = options.fragment_mib * MIB if options.fragment_mib else max(0, free - 1024 * MIB)
        self.size = size // MIB * MIB
        if self.size <= 0:
            raise ExperimentError("too little free memory to fragment")
        self.describe = f"{self.size // MIB} MiB mapped, every other page given back"
        self.helper = None

    def prepare(self):
        self.helper = processes.start([sys.executable, str(SCRIPTS / "effect.py"), "--fragment-helper",
                                       str(self.size)], stdout=subprocess.PIPE, text=True)
        if self.helper.stdout.readline().strip() != "ready":
            raise ExperimentError("the fragmenting helper did not start")

    def after_method(self):
        if self.helper is not None:
            self.helper.kill()
            self.helper.wait()
            self.helper = None

    def close(self):
        self.after_method()


def fragment_helper(size):
    """Maps size bytes, writes them, gives back every other page and holds the
    rest until killed."""
    region = mmap.mmap(-1, size, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
    if hasattr(mmap, "MADV_NOHUGEPAGE"):
        region.madvise(mmap.MADV_NOHUGEPAGE)  # 4 KiB pages, so each can be given back alone
    region[::PAGE_SIZE] = b"\1" * (size // PAGE_SIZE)
    for offset in range(0, size, 2 * PAGE_SIZE):
        region.madvise(mmap.MADV_DONTNEED, offset, PAGE_SIZE)
    print("ready", flush=True)
    signal.pause()


@state
class Container(State):
    """A memory control group whose limit its own page cache fills. The methods
    and the probe run inside it; its own counters are sampled."""
    name = "container"

    def __init__(self, options, meminfo, free_disk):
        self.hierarchy = Hierarchy(options.cgroup_root)
        if os.geteuid() != 0:
            raise ExperimentError("the container state needs root to make a memory control group")
        self.limit = options.group_mib * MIB
        size = self.limit + 256 * MIB
        if free_disk < size + DISK_MARGIN:
            raise ExperimentError(f"too little disk for the container's cache file in {options.folder}")
        self.describe = f"a group of {options.group_mib} MiB filled by a {size // MIB} MiB file"
        self.folder, self.size, self.cache, self.group = options.folder, size, None, None

    def open(self):
        self.group = Group(self.hierarchy, self.limit)
        self.cache = CacheFile(self.folder, self.size)
        self.cache.write()

    def prepare(self):
        # Pages already cached stay charged to whoever read them first: drop
        # the file's, then read it inside the group, so the cache is the group's own.
        self.cache.evict()
        subprocess.run(self.group.command(["cat", self.cache.path]), stdout=subprocess.DEVNULL, check=True)

    def command(self, command):
        return self.group.command(command)

    def sample(self):
        limit, usage, cache, anon, inactive = self.group.counters()
        with open("/proc/buddyinfo") as buddyinfo:
            large = large_free_bytes(parse_buddyinfo(buddyinfo.read()))
        free = max(0, limit - usage)
        return {"free_mib": free / MIB, "available_mib": (free + inactive) / MIB, "cached_mib": cache / MIB,
                "anon_mib": anon / MIB, "large_free_mib": large / MIB}

    def close(self):
        if self.cache is not None:
            self.cache.close()
        if self.group is not None:
            self.group.close()
