"""What a run costs a neighbour whose working set is in the page cache. The
neighbour (tools/neighbour_reader.c) reads 4 KiB at random across a hot set
of files; a holder takes the rest of memory, so that a run's memory must
come from the page cache; windows before, during and after the run give
its reads per second, slow reads, p99, the refaults and the memory
pressure. On the whole machine, and in a memory control group that holds
the neighbour, the holder and the run. With the cache hot the reader runs
throughout; with it cold the files are cached but only read after the run,
which shows what the run pressed out of them."""
import argparse
import mmap
import re
import signal
import subprocess
import sys
import tempfile
import time

from . import processes
from .neighbour_figures import counters_in, parse_reader, read_sample, reads_in
from .procfs import read_meminfo
from .resources import CacheFile, Group, Hierarchy
from .shared import MIB, SCRIPTS, ExperimentError
from .tools import tool

SAMPLE_SECONDS = 0.1
WHERE = ["machine", "group"]
CACHE = ["hot", "cold"]
FILE_MIB = 1024  # the hot set is files of at most this size
WINDOWS = ("before", "during", "after")


def add_options(parser):
    group = parser.add_argument_group("the neighbour study (root): what a run costs a neighbour's working set")
    group.add_argument("--neighbour", action="store_true",
                       help="instead of the states: a neighbour's reads of a hot set of files before, during and "
                            "after each method; writes neighbour.csv, neighbour-samples.csv, .txt and .md")
    group.add_argument("--hot-mib", type=int, default=3072, help="the neighbour's hot set of files (default 3072)")
    group.add_argument("--free-mib", type=int, default=900,
                       help="what the holder leaves free, on the machine or in the group (default 900)")
    group.add_argument("--hold-mib", type=int,
                       help="the holder's size on the machine instead (a dry run that leaves memory to others)")
    group.add_argument("--group-hold-mib", type=int, default=512, help="the holder's size in the group (default 512)")
    group.add_argument("--where", action="append", choices=WHERE, help="machine, group (again for both; default both)")
    group.add_argument("--cache", action="append", choices=CACHE, help="hot, cold (again for both; default both)")
    group.add_argument("--windows", type=float, nargs=2, default=(14.0, 18.0), metavar=("BEFORE", "AFTER"),
                       help="seconds measured before and after each method (default 14 18)")
    group.add_argument("--idle-seconds", type=float, default=6.0,
                       help="how long the method 'nothing' lasts, the window during it (default 6)")
    group.add_argument("--study-name", type=study_name, metavar="NAME",
                       help="names this session's output STUDY-NAME.* (letters only), a part of its own in the "
                            "study's page, so that sessions of other sizes or settings stand beside each other")
    group.add_argument("--keep-other-cache", action="store_true",
                       help="leave the rest of the page cache where it is; by default the machine's clean cache is "
                            "dropped before each method, so that the hot set is all there is to reclaim")
    group.add_argument("--warm-seconds", type=float, default=4.0,
                       help="how long the reader reads before the first window (default 4)")


def study_name(text):
    if not re.fullmatch(r"[a-z]+", text):
        raise argparse.ArgumentTypeError(f"{text!r}: lower-case letters only")
    return text


def hold(size):
    """The holder: size bytes of anonymous memory, written, held until killed."""
    region = None
    if size >= 4096:  # where less than --free-mib is free already, there is nothing to hold
        region = mmap.mmap(-1, size, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
        region[::4096] = b"\1" * (size // 4096)
    print("ready", flush=True)
    signal.pause()
    return region


class Place:
    """Where the neighbour, the holder and the run live: the machine, or a
    memory control group of the experiment's own."""

    def __init__(self, name, group=None):
        self.name, self.group = name, group

    def command(self, command):
        return self.group.command(command) if self.group else command

    @property
    def folder(self):
        return self.group.path if self.group else None

    def free_mib(self):
        """Free memory now: the machine's, or the group's room below its limit."""
        if self.group is None:
            return read_meminfo()["MemFree"] / MIB
        limit, usage, *_ = self.group.counters()
        return max(0, limit - usage) / MIB

    def cached(self, paths):
        """MiB of the hot set in the page cache now (fincore)."""
        said = subprocess.run(["fincore", "--bytes", "--noheadings", "--raw", "--output", "RES", *paths],
                              capture_output=True, text=True, check=True).stdout.split()
        return sum(int(word) for word in said) / MIB


class Neighbour:
    """The reader, its lines going to a file; ready once it has written its first one."""

    def __init__(self, place, paths):
        self.out = tempfile.TemporaryFile(mode="w+")
        self.process = processes.start(place.command([str(tool("neighbour_reader")), "100", *paths]),
                                       stdout=self.out)
        while not self.out.tell() and self.process.poll() is None:
            self.out.seek(0, 2)
            time.sleep(0.01)
        if self.process.poll() is not None:
            raise ExperimentError(f"the neighbour's reader ended at once (exit code {self.process.returncode})")

    def stop(self):
        processes.end(self.process)
        self.out.seek(0)
        intervals = parse_reader(self.out.read())
        self.out.close()
        return intervals


def drop_clean_cache():
    """Drops the machine's clean page cache, so that what a run reclaims must
    come from the neighbour's set: another cold cache left beside it (a build
    tree, say) would take the run's reclaim instead and hide the harm."""
    subprocess.run(["sync"], check=True)
    with open("/proc/sys/vm/drop_caches", "w") as control:
        control.write("1")


def start_holder(place, size):
    holder = processes.start(place.command([sys.executable, str(SCRIPTS / "effect.py"), "--hold-helper", str(size)]),
                             stdout=subprocess.PIPE, text=True)
    if holder.stdout.readline().strip() != "ready":
        processes.end(holder)
        raise ExperimentError("the holder did not start (too little memory for it?)")
    return holder


def sample_until(samples, place, done):
    while not done():
        samples.append(read_sample(time.monotonic(), place.folder))
        time.sleep(SAMPLE_SECONDS)


def measure(place, files, method, cache, options, hold_bytes):
    """One method's windows: {window: figures}, the samples, and the reader's intervals."""
    paths = [file.path for file in files]
    for file in files:  # charged to the place that reads them first
        file.evict()
    if not options.keep_other_cache:
        drop_clean_cache()
    subprocess.run(place.command(["cat", *paths]), stdout=subprocess.DEVNULL, check=True)
    holder, reader, samples, intervals = start_holder(place, hold_bytes(place)), None, [], []
    try:
        if cache == "hot":
            reader = Neighbour(place, paths)
            time.sleep(options.warm_seconds)
        before_s, after_s = options.windows
        started = time.monotonic()
        cached, free = {"before": place.cached(paths)}, place.free_mib()
        sample_until(samples, place, lambda: time.monotonic() - started >= before_s)
        run_start = time.monotonic()
        run = method.start(place)
        try:
            sample_until(samples, place, lambda: run.process.poll() is not None)
            run_end = time.monotonic()
            run.finish()
        finally:
            run.end()
        churned = {"churned_mib": run.churned_mib, "huge_mib": run.huge_mib}
        cached["after"] = place.cached(paths)
        if reader is None:
            reader = Neighbour(place, paths)
        sample_until(samples, place, lambda: time.monotonic() - run_end >= after_s)
    finally:
        intervals = reader.stop() if reader is not None else []
        processes.end(holder)
    spans = {"before": (run_start - before_s, run_start), "during": (run_start, run_end),
             "after": (run_end, run_end + after_s)}
    figures = {window: dict(seconds=end - start, **reads_in(intervals, start, end), **counters_in(samples, start, end))
               for window, (start, end) in spans.items()}
    figures["during"].update(cached_before_mib=cached["before"], cached_after_mib=cached["after"], free_before_mib=free,
                             **churned)
    return figures, samples, intervals, run_start


def machine_hold_bytes(options):
    """The holder on the machine: what leaves --free-mib free, the hot set
    cached, or --hold-mib."""
    if options.hold_mib is not None:
        return lambda place: options.hold_mib * MIB
    return lambda place: max(0, read_meminfo()["MemFree"] - options.free_mib * MIB)


def study_stem(study, name):
    """The output's file names, and the part of the study's page they go into: STUDY or STUDY-NAME."""
    return f"{study}-{name}" if name else study


def study(options, runs, header=""):
    """Every place, cache and method, --repeat times, in turn; writes the report."""
    from .neighbour_report import write_study
    hot_bytes = options.hot_mib * MIB
    sizes = [min(FILE_MIB * MIB, hot_bytes - offset) for offset in range(0, hot_bytes, FILE_MIB * MIB)]
    files, rows, described = [], [], {}
    try:
        for size in sizes:
            files.append(CacheFile(options.folder, size))
            files[-1].write()
        for where in options.where or WHERE:
            group = None
            if where == "group":
                limit = hot_bytes + (options.group_hold_mib + options.free_mib) * MIB
                group = Group(Hierarchy(options.cgroup_root), limit)
            place = Place(where, group)
            hold = machine_hold_bytes(options) if group is None else \
                (lambda place: options.group_hold_mib * MIB)
            described[where] = describe(options, len(files), group)
            try:
                for cache in options.cache or CACHE:
                    for repetition in range(1, options.repeat + 1):
                        for method in runs:
                            print(f"effect: neighbour on the {where}, cache {cache}, {method.name}, "
                                  f"{repetition} of {options.repeat}", flush=True)
                            figures, samples, intervals, origin = measure(place, files, method, cache, options, hold)
                            rows.append((where, cache, method.name, repetition, figures, samples, intervals, origin))
            finally:
                if group is not None:
                    group.close()
    finally:
        for file in files:
            file.close()
    write_study(options.out, rows, header, study_stem("neighbour", options.study_name), described)


def describe(options, file_count, group):
    """One line on how a place was made, for its tables."""
    hot = f"a hot set of {options.hot_mib} MiB in {file_count} file{'s' if file_count > 1 else ''}"
    if group is not None:
        return (f"a group of {group.limit // MIB} MiB: {hot}, a holder of {options.group_hold_mib} MiB and "
                f"{options.free_mib} MiB left free")
    if options.hold_mib is not None:
        return f"{hot}, a holder of {options.hold_mib} MiB"
    other = "the rest of the cache kept" if options.keep_other_cache else "the rest of the cache dropped"
    return f"{hot}, a holder of what leaves {options.free_mib} MiB free, {other}"
