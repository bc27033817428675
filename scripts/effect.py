#!/usr/bin/env python3
"""What a run of velkutra does to the machine's memory, measured.

Fills the page cache with a file of its own, samples /proc/meminfo and
/proc/buddyinfo while velkutra runs, and does the same around the kernel's
own tools (dropping the page cache, compacting memory) where the user may
use them. Writes a CSV of the samples, a before/after table and a PNG plot.

    scripts/effect [PERCENT] [--cache-mib N] [--out DIR] [--dir DIR]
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

MIB = 1048576
PAGE_SIZE = os.sysconf("SC_PAGE_SIZE")
LARGE_ORDER = 9  # 2^9 pages of 4 KiB: 2 MiB, a huge page's worth of contiguous memory
SAMPLE_SECONDS = 0.025
SETTLE_SECONDS = 0.3  # sampled before and after each method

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


class CacheFile:
    """A file that fills the page cache; removed whatever happens."""

    def __init__(self, folder, size):
        self.size = size
        try:
            self.handle, self.path = tempfile.mkstemp(prefix="velkutra-effect-", dir=folder)
        except OSError as error:
            raise ExperimentError(f"cannot write to {folder}: {error.strerror}") from None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        os.close(self.handle)
        os.unlink(self.path)

    def write(self):
        chunk = bytes(range(256)) * (8 * MIB // 256)
        left = self.size
        try:
            while left > 0:
                left -= os.write(self.handle, chunk[:min(left, len(chunk))])
            os.fsync(self.handle)
        except OSError as error:
            raise ExperimentError(f"cannot fill the cache file: {error.strerror}") from None

    def read_into_cache(self):
        with open(self.path, "rb") as source:
            while source.read(8 * MIB):
                pass


def sampled(method, action):
    """Samples around action(); returns (samples, start, end) with times from the first sample."""
    samples, origin = [], time.monotonic()

    def take():
        sample = read_sample()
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
    return samples, start, end


def kernel_tool(path):
    return lambda: subprocess.Popen(["sh", "-c", f"echo 1 > {path}"])


def methods(program, percent):
    runs = [("velkutra", lambda: subprocess.Popen([program, *([percent] if percent is not None else [])]))]
    for name, path in [("drop_caches", "/proc/sys/vm/drop_caches"),
                       ("compact_memory", "/proc/sys/vm/compact_memory")]:
        if os.access(path, os.W_OK):
            runs.append((name, kernel_tool(path)))
        else:
            print(f"{name}: skipped, {path} needs root")
    return runs


# ---- Output ---------------------------------------------------------------------

def write_csv(path, samples):
    columns = ["method", "time_s"] + [column for column, _ in FIGURES]
    with open(path, "w", newline="") as out:
        writer = csv.DictWriter(out, columns, extrasaction="ignore")
        writer.writeheader()
        for sample in samples:
            writer.writerow({k: (f"{v:.3f}" if isinstance(v, float) else v) for k, v in sample.items()})


def table(results):
    lines = []
    for method, (_, start, end, figures) in results.items():
        lines.append(f"{method}: took {end - start:.2f} s")
        for column, label in FIGURES:
            before, after = figures[column]
            lines.append(f"  {label:32} {before:10.0f} MiB -> {after:10.0f} MiB  ({after - before:+.0f})")
    return "\n".join(lines) + "\n"


def plot(path, csv_path, results):
    """One panel per method: free, cached and in-use memory over time, the run marked."""
    script = [
        "set terminal pngcairo size 1000,%d font ',10'" % (320 * len(results)),
        f"set output '{path}'",
        "set datafile separator ','",
        f"set multiplot layout {len(results)},1",
        "set xlabel 'seconds'", "set ylabel 'MiB'", "set key outside right noenhanced", "set grid",
    ]
    for index, (method, (_, start, end, _)) in enumerate(results.items()):
        condition = f'(strcol(1) eq "{method}" ? $%d : NaN)'
        script += [
            f"set title '{method}' noenhanced",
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

def run(options):
    if not os.path.exists("/proc/buddyinfo"):
        raise ExperimentError("/proc/buddyinfo is missing: this kernel does not report free blocks")
    folder = options.dir or tempfile.gettempdir()
    if not os.access(folder, os.W_OK):
        raise ExperimentError(f"cannot write to {folder}")
    with open("/proc/meminfo") as meminfo:
        fields = parse_meminfo(meminfo.read())
    size = cache_size_bytes(fields, shutil.disk_usage(folder).free, options.cache_mib)
    if size <= 0:
        raise ExperimentError(f"too little disk or memory for a cache file in {folder}")
    print(f"filling {size // MIB} MiB of page cache with a file in {folder}")
    results, samples = {}, []
    with CacheFile(folder, size) as cache:
        cache.write()
        for method, action in methods(options.program, options.percent):
            cache.read_into_cache()  # the same prepared state for every method
            method_samples, start, end = sampled(method, action)
            results[method] = (method_samples, start, end, before_after(method_samples, start, end))
            samples += method_samples
    out = pathlib.Path(options.out)  # made only once there is something to put in it
    out.mkdir(parents=True, exist_ok=True)
    csv_path, png_path, text_path = out / "effect.csv", out / "effect.png", out / "effect.txt"
    write_csv(csv_path, samples)
    text = table(results)
    text_path.write_text(text)
    plot(png_path, csv_path, results)
    print(text, end="")
    print(f"wrote {csv_path}, {text_path} and {png_path}")


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("percent", nargs="?", help="passed to velkutra as it is")
    parser.add_argument("--program", required=True, help="the velkutra program")
    parser.add_argument("--cache-mib", type=int, help="size of the cache file (default: a quarter of memory)")
    parser.add_argument("--out", default="build/effect", help="where the CSV, table and plot go")
    parser.add_argument("--dir", help="where the cache file goes (default: the temporary folder)")
    options = parser.parse_args(argv)
    # Ctrl-C and a polite kill both unwind, so the cache file is removed.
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
