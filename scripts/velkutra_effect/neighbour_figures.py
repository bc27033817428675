"""The neighbour's figures: its reader's lines (tools/neighbour_reader.c),
the samples of the kernel's counters taken beside it, and what a window of
time before, during or after a run adds up to."""
import dataclasses

from . import pressure
from .procfs import parse_flat_keyed

SLOW_US = 200  # the reader counts a read past this as slow
PERCENTILE = 0.99


@dataclasses.dataclass
class Interval:
    """What the reader saw in (previous end, end]: reads, slow reads and the
    latency buckets {bucket: reads}."""
    end: float
    reads: int
    slow: int
    buckets: dict


def parse_reader(text):
    """[Interval] of the reader's lines, in order; the first is its start, with nothing in it."""
    intervals = []
    for line in text.splitlines():
        words = line.split()
        if len(words) < 4 or words[0] != "T":
            continue
        buckets = {int(b): int(c) for b, c in (word.split(":") for word in words[4:])}
        intervals.append(Interval(float(words[1]), int(words[2]), int(words[3]), buckets))
    return intervals


def bucket_upper_ns(bucket):
    """The longest latency (ns) the reader puts in bucket: eight buckets to
    each power of two, one per ns below 8."""
    if bucket < 8:
        return bucket
    top, eighth = bucket // 8 + 2, bucket % 8
    return ((9 + eighth) << (top - 3)) - 1


def percentile_us(buckets, share=PERCENTILE):
    """The latency under which share of the reads came, in µs, as the upper
    edge of its bucket (so within an eighth above); None with no reads."""
    total = sum(buckets.values())
    if not total:
        return None
    needed, counted = share * total, 0
    for bucket in sorted(buckets):
        counted += buckets[bucket]
        if counted >= needed:
            return bucket_upper_ns(bucket) / 1000
    return None


def reads_in(intervals, start, end):
    """{reads_per_s, slow, p99_us} of the intervals that end inside (start,
    end]; the rate over the time they cover. Without any: None each."""
    inside = [(previous, current) for previous, current in zip(intervals, intervals[1:])
              if start < current.end <= end]
    if not inside:
        return {"reads_per_s": None, "slow": None, "p99_us": None}
    covered = inside[-1][1].end - inside[0][0].end
    merged = {}
    for _, current in inside:
        for bucket, count in current.buckets.items():
            merged[bucket] = merged.get(bucket, 0) + count
    reads = sum(current.reads for _, current in inside)
    return {"reads_per_s": reads / covered if covered > 0 else None,
            "slow": sum(current.slow for _, current in inside), "p99_us": percentile_us(merged)}


@dataclasses.dataclass
class Sample:
    """The kernel's counters at one moment: the machine's refaults and pressure,
    and the group's where there is one (None otherwise)."""
    time: float
    refaults: dict
    pressure: dict
    group_refaults: dict = None
    group_pressure: dict = None


def read_sample(time, group=None):
    """A Sample now; group is the folder of the neighbour's control group, or None."""
    with open("/proc/vmstat") as vmstat:
        machine = parse_flat_keyed(vmstat.read())
    sample = Sample(time, pressure.refaults(machine), pressure.read_pressure(pressure.MACHINE_PRESSURE))
    if group is not None:
        sample.group_refaults = pressure.refaults(parse_flat_keyed((group / "memory.stat").read_text()))
        sample.group_pressure = pressure.read_pressure(group / "memory.pressure")
    return sample


def at(samples, moment):
    """The last sample taken at or before moment (the first one if none was)."""
    taken = [sample for sample in samples if sample.time <= moment]
    return taken[-1] if taken else samples[0]


def counters_in(samples, start, end):
    """What the counters did from start to end: refaults (machine, group),
    stall time per second (machine, group) and the worst `some` avg10 seen."""
    first, last = at(samples, start), at(samples, end)
    inside = [sample for sample in samples if start <= sample.time <= end] or [last]

    def grown(name, key):
        before, after = getattr(first, name), getattr(last, name)
        return None if before is None or after is None else after[key] - before[key]

    seconds = last.time - first.time
    machine = pressure.span_figures(first.pressure, last.pressure, seconds) or {}
    group = pressure.span_figures(first.group_pressure, last.group_pressure, seconds) or {}
    return {"refault_file": grown("refaults", "workingset_refault_file"),
            "refault_anon": grown("refaults", "workingset_refault_anon"),
            "group_refault_file": grown("group_refaults", "workingset_refault_file"),
            "group_refault_anon": grown("group_refaults", "workingset_refault_anon"),
            "some_ms_per_s": machine.get("some"), "full_ms_per_s": machine.get("full"),
            "group_some_ms_per_s": group.get("some"), "group_full_ms_per_s": group.get("full"),
            "worst_some_avg10": pressure.worst_avg10(sample.pressure for sample in inside),
            "group_worst_some_avg10": pressure.worst_avg10(sample.group_pressure for sample in inside)}
