"""The states of memory each method starts from. Each state is one class,
registered with @state; the experiment measures the registered states in
the order they are defined here. A new state is one new class."""
import os
import signal
import subprocess
import sys

from . import processes
from .fragmenting import HUGE_PAGE, KEEP_AVAILABLE
from .pressure import MACHINE_PRESSURE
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
    command() puts a command where the state's programs run, sample()
    reads the figures the state is judged by (a dict of procfs.FIGURES),
    and pressure_files() names the memory pressure files of the machine and
    of the state's group, where it has one."""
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

    def pressure_files(self):
        return {"machine": MACHINE_PRESSURE}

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
    page and holds the rest, so the free memory is in pieces of 4 KiB; then
    it takes the free 2 MiB blocks that are left (see fragmenting.py)."""
    name = "fragmented"

    def __init__(self, options, meminfo, free_disk):
        _, free = memory_budget(meminfo, *options.own_limit)
        # At most all but KEEP_AVAILABLE is ever held; the half given back stays free.
        size = options.fragment_mib * MIB if options.fragment_mib else max(0, free - KEEP_AVAILABLE)
        self.size = size // MIB * MIB
        if self.size <= 0:
            raise ExperimentError("too little free memory to fragment")
        self.take_limit = max(0, free - KEEP_AVAILABLE - self.size // 2) // HUGE_PAGE * HUGE_PAGE
        self.target = options.large_free_mib * MIB
        self.describe = f"{self.size // MIB} MiB mapped, every other page given back"
        if self.take_limit:
            self.describe += f", free 2 MiB blocks taken down to {options.large_free_mib} MiB"
        self.helper = None

    def prepare(self):
        self.helper = processes.start([sys.executable, str(SCRIPTS / "effect.py"), "--fragment-helper",
                                       str(self.size), str(self.take_limit), str(self.target)],
                                      stdout=subprocess.PIPE, text=True)
        said = self.helper.stdout.readline().split()
        if said[:1] != ["ready"]:
            raise ExperimentError("the fragmenting helper did not start")
        print(f"fragmented: {said[1]} MiB left free in 2 MiB runs, {said[2]} MiB not yet in use by the kernel",
              flush=True)

    def after_method(self):
        if self.helper is not None:
            self.helper.kill()
            self.helper.wait()
            self.helper = None

    def close(self):
        self.after_method()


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

    def pressure_files(self):
        return dict(super().pressure_files(), group=self.group.path / "memory.pressure")  # v2 only: None on v1

    def close(self):
        if self.cache is not None:
            self.cache.close()
        if self.group is not None:
            self.group.close()
