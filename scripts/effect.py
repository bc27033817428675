#!/usr/bin/env python3
"""What a run of velkutra does to the machine's memory, and what it costs the
programs that are running, measured in several states of memory.

Each state is prepared anew before each method, so every method starts from
the same state:
  plenty      a cache file of a quarter of memory in the page cache
  full        the page cache fills memory until less than 3 % is free
  fragmented  free memory broken into 4 KiB pieces by a helper that holds
              every other page of a large region
  container   a memory control group whose limit its own page cache fills;
              the methods run inside it and its own counters are sampled
The methods: a run of velkutra and, with root, the kernel's drop_caches and
compact_memory. While each runs, a stall probe (stall_probe.py) wakes every
10 ms, touches its 64 MiB and allocates 4 MiB, and records how late it woke
and how long that took; the same probe with nothing running is the baseline.
Writes, per state, a CSV of the samples and of the probe, a table and a plot.

    scripts/effect [PERCENT] [--state STATE]... [--cache-mib N] [--out DIR] [--dir DIR]
"""
import argparse
import csv
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent

MIB = 1048576
PAGE_SIZE = os.sysconf("SC_PAGE_SIZE")
LARGE_ORDER = 9  # 2^9 pages of 4 KiB: 2 MiB, a huge page's worth of contiguous memory
SAMPLE_SECONDS = 0.025
SETTLE_SECONDS = 0.3  # sampled before and after each method
BASELINE_SECONDS = 3.0  # the probe alone, before the methods of a state
PROBE_INTERVAL = 0.010  # how often the probe wakes (stall_probe.py)
STATES = ("plenty", "full", "fragmented", "container")
FULL_FREE_SHARE = 0.02  # the full state fills the cache until about this much is free (under 3 %)
DISK_MARGIN = 1024 * MIB  # disk always left free

FIGURES = [  # (CSV column, label in the table and plot)
    ("free_mib", "free"),
    ("available_mib", "available"),
    ("cached_mib", "cached"),
    ("anon_mib", "anonymous (in use by programs)"),
    ("large_free_mib", "free in runs of 2 MiB or more"),
]


class ExperimentError(Exception):
    """A condition that stops the experiment with a one-line message."""


# ---- Parsing ---------------------------------------------------------------------

def parse_meminfo(text):
    """{field: bytes} of /proc/meminfo ("kB" is KiB)."""
    fields = {}
    for line in text.splitlines():
        name, _, rest = line.partition(":")
        words = rest.split()
        if not words or not words[0].isdigit():
            continue
        value = int(words[0])
        fields[name.strip()] = value * 1024 if len(words) > 1 and words[1] == "kB" else value
    return fields


def parse_buddyinfo(text):
    """[(node, zone, [free blocks of order 0, 1, ...])] of /proc/buddyinfo."""
    zones = []
    for line in text.splitlines():
        words = line.replace(",", " ").split()
        if len(words) < 5 or words[0] != "Node" or words[2] != "zone":
            continue
        zones.append((int(words[1]), words[3], [int(w) for w in words[4:]]))
    return zones


def large_free_bytes(zones, page_size=PAGE_SIZE, min_order=LARGE_ORDER):
    """Free memory held in blocks of at least 2^min_order pages, over every node and zone."""
    return sum(count * (page_size << order)
               for _, _, counts in zones
               for order, count in enumerate(counts) if order >= min_order)


def parse_flat_keyed(text):
    """{key: int} of "key value" lines (a control group's memory.stat)."""
    fields = {}
    for line in text.splitlines():
        words = line.split()
        if len(words) == 2 and words[1].isdigit():
            fields[words[0]] = int(words[1])
    return fields


def percentile(values, share):
    """The nearest-rank percentile (share 0.99 for p99) of values; 0 for none."""
    if not values:
        return 0.0
    ordered = sorted(values)
    rank = max(1, -(-len(ordered) * share // 1))  # ceil without floats going wrong
    return ordered[int(rank) - 1]


def parse_probe(text):
    """[(time_s, late_ms, touch_ms)] of the stall probe's CSV."""
    rows = []
    for line in text.splitlines()[1:]:
        words = line.split(",")
        if len(words) == 3:
            rows.append(tuple(float(word) for word in words))
    return rows


def probe_figures(rows, start=None, end=None):
    """Worst and 99th-percentile wake-up delay and touch time, in ms, of the probe's
    rows between start and end (seconds on the probe's own clock)."""
    chosen = [row for row in rows if (start is None or row[0] >= start) and (end is None or row[0] <= end)]
    late, touch = [row[1] for row in chosen], [row[2] for row in chosen]
    return {"wakes": len(chosen), "late_worst": max(late, default=0.0), "late_p99": percentile(late, 0.99),
            "touch_worst": max(touch, default=0.0), "touch_p99": percentile(touch, 0.99)}


def sample_from(meminfo_text, buddyinfo_text, page_size=PAGE_SIZE):
    fields = parse_meminfo(meminfo_text)
    return {
        "free_mib": fields["MemFree"] / MIB,
        "available_mib": fields["MemAvailable"] / MIB,
        "cached_mib": fields["Cached"] / MIB,
        "anon_mib": fields["AnonPages"] / MIB,
        "large_free_mib": large_free_bytes(parse_buddyinfo(buddyinfo_text), page_size) / MIB,
    }


def read_sample():
    with open("/proc/meminfo") as meminfo, open("/proc/buddyinfo") as buddyinfo:
        return sample_from(meminfo.read(), buddyinfo.read())


def before_after(samples, start, end):
    """{column: (before, after)}: the last sample before start, the first after end."""
    before = [s for s in samples if s["time_s"] <= start]
    after = [s for s in samples if s["time_s"] >= end]
    if not before or not after:
        raise ExperimentError("too few samples around the run")
    return {column: (before[-1][column], after[0][column]) for column, _ in FIGURES}


# ---- The experiment -------------------------------------------------------------------

def cache_size_bytes(meminfo, free_disk, requested_mib=None):
    """How much page cache to fill: a quarter of physical memory, at most half
    of what is available, leaving a GiB of disk; or what the user asked for,
    within the same bounds."""
    total, available = meminfo["MemTotal"], meminfo["MemAvailable"]
    bound = min(available // 2, max(0, free_disk - 1024 * MIB))
    wanted = requested_mib * MIB if requested_mib is not None else total // 4
    return max(0, min(wanted, bound)) // MIB * MIB


def full_cache_bytes(total, free, free_disk, folder):
    """The cache file of the full state: what brings free memory down to
    FULL_FREE_SHARE of the total. Refuses when the disk cannot hold it."""
    size = max(0, int(free - FULL_FREE_SHARE * total)) // MIB * MIB
    needed = size + DISK_MARGIN
    if free_disk < needed:
        raise ExperimentError(f"the full state needs {needed / (1024 * MIB):.1f} GiB of disk in {folder}, "
                              f"which has {free_disk / (1024 * MIB):.1f} GiB free (use --dir)")
    return size


def memory_budget(meminfo, group_limit=None, group_usage=None):
    """(total, free) bytes as this process can have them: the machine's, lowered
    to the limit of its own memory control group when it has one."""
    total, free = meminfo["MemTotal"], meminfo["MemFree"]
    if group_limit is not None and group_limit < total:
        total = group_limit
        free = min(free, max(0, group_limit - (group_usage or 0)))
    return total, free


class CacheFile:
    """A file that fills the page cache; removed whatever happens."""

    def __init__(self, folder, size):
        self.size = size
        try:
            self.handle, self.path = tempfile.mkstemp(prefix="velkutra-effect-", dir=folder)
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


# ---- Control groups ----------------------------------------------------------------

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


class Group:
    """A memory control group of the experiment's own; removed whatever happens."""

    def __init__(self, hierarchy, limit):
        self.hierarchy, self.limit = hierarchy, limit
        self.path = hierarchy.base / f"velkutra-effect-{os.getpid()}"
        try:
            if hierarchy.v2:
                (hierarchy.base / "cgroup.subtree_control").write_text("+memory")
            self.path.mkdir()
            (self.path / ("memory.max" if hierarchy.v2 else "memory.limit_in_bytes")).write_text(str(limit))
        except OSError as error:
            self.close()
            raise ExperimentError(f"cannot make a memory control group: {error.strerror}") from None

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
        if not self.path.exists():
            return
        for pid in (self.path / "cgroup.procs").read_text().split():
            try:
                os.kill(int(pid), signal.SIGKILL)
            except ProcessLookupError:
                pass
        for _ in range(100):  # a killed process leaves its group a moment later
            try:
                self.path.rmdir()
                return
            except OSError:
                time.sleep(0.05)


# ---- The states ------------------------------------------------------------------------

class State:
    """A state of memory, made again before each method. The base is the
    machine as it is: nothing to prepare, the methods run where they are.
    The constructor only works out sizes; open() makes what the state needs
    and close() removes whatever of it exists, however far open() got."""
    name = "machine"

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
        self.helper = subprocess.Popen([sys.executable, str(HERE / "effect.py"), "--fragment-helper",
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


STATE_CLASSES = {cls.name: cls for cls in (Plenty, Full, Fragmented, Container)}


def fragment_helper(size):
    """Maps size bytes, writes them, gives back every other page and holds the
    rest until killed."""
    import mmap
    region = mmap.mmap(-1, size, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
    if hasattr(mmap, "MADV_NOHUGEPAGE"):
        region.madvise(mmap.MADV_NOHUGEPAGE)  # 4 KiB pages, so each can be given back alone
    region[::PAGE_SIZE] = b"\1" * (size // PAGE_SIZE)
    for offset in range(0, size, 2 * PAGE_SIZE):
        region.madvise(mmap.MADV_DONTNEED, offset, PAGE_SIZE)
    print("ready", flush=True)
    signal.pause()


# ---- Measuring -----------------------------------------------------------------------

class Progress:
    """One line of progress on a terminal, rewritten in place; plain lines elsewhere."""

    def __init__(self):
        self.terminal = sys.stderr.isatty()

    def say(self, text):
        if self.terminal:
            sys.stderr.write(f"\r\033[Keffect: {text}")
            sys.stderr.flush()
        else:
            print(f"effect: {text}", flush=True)

    def end(self):
        if self.terminal:
            sys.stderr.write("\n")


class Probe:
    """The stall probe, started in the state's place. stop() gives its rows,
    timed from its start, which `started` holds on our clock."""

    def __init__(self, state):
        self.started = time.monotonic()
        self.process = subprocess.Popen(state.command([sys.executable, str(HERE / "stall_probe.py")]),
                                        stdout=subprocess.PIPE, text=True)

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        out, _ = self.process.communicate(timeout=60)
        return parse_probe(out)


def sampled(state, method, action):
    """Samples the state around action(); returns (samples, start, end, origin):
    times in seconds from origin, the clock reading at the first sample."""
    samples, origin = [], time.monotonic()

    def take():
        sample = state.sample()
        sample["method"], sample["time_s"] = method, time.monotonic() - origin
        samples.append(sample)

    def settle():
        until = time.monotonic() + SETTLE_SECONDS
        while time.monotonic() < until:
            take()
            time.sleep(SAMPLE_SECONDS)

    settle()
    start = time.monotonic() - origin
    process = action()
    while process.poll() is None:
        take()
        time.sleep(SAMPLE_SECONDS)
    end = time.monotonic() - origin
    settle()
    if process.returncode != 0:
        raise ExperimentError(f"{method} failed with exit code {process.returncode}")
    return samples, start, end, origin


def kernel_tool(path):
    return lambda state: subprocess.Popen(["sh", "-c", f"echo 1 > {path}"])


def methods(program, percent):
    arguments = [percent] if percent is not None else []
    runs = [("velkutra", lambda state: subprocess.Popen(state.command([program, *arguments])))]
    for name, path in [("drop_caches", "/proc/sys/vm/drop_caches"),
                       ("compact_memory", "/proc/sys/vm/compact_memory")]:
        if os.access(path, os.W_OK):
            runs.append((name, kernel_tool(path)))
        else:
            print(f"{name}: skipped, {path} needs root")
    return runs


def baseline(state, progress):
    progress.say(f"{state.name}: the probe with nothing running")
    state.prepare()
    probe = Probe(state)
    time.sleep(BASELINE_SECONDS)
    rows = probe.stop()
    state.after_method()
    # From its second wake-up on: the first one touches its working set for the first time.
    return probe_figures(rows, start=2 * PROBE_INTERVAL)


def measure_state(state, options, progress, position):
    """{method: (samples, start, end, figures, probe figures)} and the baseline of one state."""
    results = {}
    base = baseline(state, progress)
    runs = methods(options.program, options.percent)
    for index, (method, action) in enumerate(runs, 1):
        progress.say(f"[{position}] {state.name}: preparing for {method} ({index}/{len(runs)})")
        state.prepare()
        progress.say(f"[{position}] {state.name}: {method} ({index}/{len(runs)})")
        probe = Probe(state)
        try:
            samples, start, end, origin = sampled(state, method, lambda: action(state))
        finally:
            rows = probe.stop()
            state.after_method()
        # The probe's clock starts when it did; put the method's span on it.
        offset = probe.started - origin
        stalls = probe_figures(rows, start - offset, end - offset)
        results[method] = (samples, start, end, before_after(samples, start, end), stalls, rows)
    return results, base


# ---- Output ---------------------------------------------------------------------

def write_csv(path, samples):
    columns = ["method", "time_s"] + [column for column, _ in FIGURES]
    with open(path, "w", newline="") as out:
        writer = csv.DictWriter(out, columns, extrasaction="ignore")
        writer.writeheader()
        for sample in samples:
            writer.writerow({k: (f"{v:.3f}" if isinstance(v, float) else v) for k, v in sample.items()})


def write_probe_csv(path, results):
    with open(path, "w", newline="") as out:
        out.write("method,time_s,late_ms,touch_ms\n")
        for method, result in results.items():
            for time_s, late, touch in result[5]:
                out.write(f"{method},{time_s:.4f},{late:.3f},{touch:.3f}\n")


def stall_line(label, figures):
    return (f"  {label:32} late worst {figures['late_worst']:7.1f} ms, p99 {figures['late_p99']:6.1f} ms; "
            f"touch worst {figures['touch_worst']:7.1f} ms, p99 {figures['touch_p99']:6.1f} ms "
            f"({figures['wakes']} wake-ups)")


def table(state, describe, results, base):
    lines = [f"== {state}: {describe}", stall_line("probe with nothing running", base)]
    for method, (_, start, end, figures, stalls, _) in results.items():
        lines.append(f"{method}: took {end - start:.2f} s")
        for column, label in FIGURES:
            before, after = figures[column]
            lines.append(f"  {label:32} {before:10.0f} MiB -> {after:10.0f} MiB  ({after - before:+.0f})")
        lines.append(stall_line("probe during the method", stalls))
    return "\n".join(lines) + "\n"


def plot(path, csv_path, state, results):
    """One panel per method: free, cached and in-use memory over time, the run marked."""
    script = [
        "set terminal pngcairo size 1000,%d font ',10'" % (320 * len(results)),
        f"set output '{path}'",
        "set datafile separator ','",
        f"set multiplot layout {len(results)},1",
        "set xlabel 'seconds'", "set ylabel 'MiB'", "set key outside right noenhanced", "set grid",
    ]
    for method, result in results.items():
        start, end = result[1], result[2]
        condition = f'(strcol(1) eq "{method}" ? $%d : NaN)'
        script += [
            f"set title '{state}: {method}' noenhanced",
            "unset arrow",
            f"set arrow 1 from {start},graph 0 to {start},graph 1 nohead lc 'black' dt 2",
            f"set arrow 2 from {end},graph 0 to {end},graph 1 nohead lc 'black' dt 2",
            f"plot '{csv_path}' every ::1 using 2:{condition % 3} with lines lw 2 title 'free', "
            f"'' every ::1 using 2:{condition % 5} with lines lw 2 title 'cached', "
            f"'' every ::1 using 2:{condition % 6} with lines lw 2 title 'anonymous (in use)', "
            f"'' every ::1 using 2:{condition % 7} with lines lw 1 title 'free in >= 2 MiB runs'",
        ]
    script.append("unset multiplot")
    subprocess.run(["gnuplot"], input="\n".join(script), text=True, check=True)


# ---- Main ------------------------------------------------------------------------

def own_limit(cgroup_root):
    """(limit, usage) of this process's own memory control group, or (None, None)."""
    try:
        hierarchy = Hierarchy(cgroup_root)
        folder = hierarchy.own_group()
        return hierarchy.limit_and_usage(folder) if folder else (None, None)
    except (ExperimentError, OSError, ValueError):
        return None, None


def run(options):
    if not os.path.exists("/proc/buddyinfo"):
        raise ExperimentError("/proc/buddyinfo is missing: this kernel does not report free blocks")
    options.folder = options.dir or tempfile.gettempdir()
    if not os.access(options.folder, os.W_OK):
        raise ExperimentError(f"cannot write to {options.folder}")
    options.own_limit = own_limit(options.cgroup_root)
    states = options.state or list(STATES)
    progress = Progress()
    outputs = {}
    try:
        for position, name in enumerate(states, 1):
            progress.say(f"[{position}/{len(states)}] {name}: making the state")
            with open("/proc/meminfo") as meminfo:
                fields = parse_meminfo(meminfo.read())
            free_disk = shutil.disk_usage(options.folder).free
            state = STATE_CLASSES[name](options, fields, free_disk)
            print(f"{name}: {state.describe}", flush=True)
            try:
                state.open()
                results, base = measure_state(state, options, progress, f"{position}/{len(states)}")
            finally:
                state.close()
            outputs[name] = (state.describe, results, base)
    finally:
        progress.end()
    out = pathlib.Path(options.out)  # made only once there is something to put in it
    out.mkdir(parents=True, exist_ok=True)
    text = ""
    for name, (describe, results, base) in outputs.items():
        csv_path = out / f"{name}.csv"
        write_csv(csv_path, [sample for result in results.values() for sample in result[0]])
        write_probe_csv(out / f"{name}-probe.csv", results)
        plot(out / f"{name}.png", csv_path, name, results)
        text += table(name, describe, results, base)
    (out / "effect.txt").write_text(text)
    print(text, end="")
    print(f"wrote {out}/effect.txt and, for each state, STATE.csv, STATE-probe.csv and STATE.png")


def main(argv):
    if argv[:1] == ["--fragment-helper"]:
        fragment_helper(int(argv[1]))
        return 0
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("percent", nargs="?", help="passed to velkutra as it is")
    parser.add_argument("--program", required=True, help="the velkutra program")
    parser.add_argument("--state", action="append", choices=STATES,
                        help="a state to measure in (again for more; all four by default)")
    parser.add_argument("--cache-mib", type=int,
                        help="size of the cache file of plenty and full (default: a quarter of memory; "
                             "for full, what leaves 2 %% free)")
    parser.add_argument("--fragment-mib", type=int, help="the region the fragmented state maps (default: "
                                                         "all free memory but a GiB)")
    parser.add_argument("--group-mib", type=int, default=3072, help="the container's limit (default 3072)")
    parser.add_argument("--cgroup-root", default="/sys/fs/cgroup", help=argparse.SUPPRESS)
    parser.add_argument("--out", default="build/effect", help="where the CSVs, tables and plots go")
    parser.add_argument("--dir", help="where the cache files go (default: the temporary folder)")
    options = parser.parse_args(argv)
    # Ctrl-C and a polite kill both unwind, so cache files, helpers and groups go.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(130))
    try:
        run(options)
    except ExperimentError as error:
        print(f"effect: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("effect: interrupted", file=sys.stderr)
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
