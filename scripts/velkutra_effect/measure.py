"""The measuring loop: each method sampled from just before it starts until
just after it ends, with the stall probe beside it, in a state made anew."""
import dataclasses
import resource
import sys
import time

from .pressure import read_pressure, worst_avg10
from .probe import PROBE_INTERVAL, Probe, probe_figures
from .procfs import FIGURES
from .shared import ExperimentError

SAMPLE_SECONDS = 0.025
SETTLE_SECONDS = 0.3  # sampled before and after each method
BASELINE_SECONDS = 3.0  # the probe alone, before the methods of a state


@dataclasses.dataclass
class MethodResult:
    """One method in one state. Times are seconds on the sampler's clock,
    from its first sample; the probe's rows are on the probe's own clock,
    which starts `probe_offset` seconds after the sampler's."""
    samples: list
    start: float
    end: float
    figures: dict  # {column: (before, after)}
    stalls: dict  # probe_figures() of the wake-ups while the method ran
    probe_rows: list
    probe_offset: float
    cpu_s: float = None  # the method's processor time, user and system, the kernel's work for it included
    churned_mib: int = None  # what a run of velkutra says it churned, and of that in huge pages
    huge_mib: int = None
    kernel: dict = None  # {vmstat counter: how much it grew while the method ran}
    pressure: dict = None  # {"machine" or "group": the worst `some` avg10 (%) while it ran, None where unknown}


@dataclasses.dataclass
class StateResult:
    name: str
    describe: str
    baseline: dict  # probe_figures() with nothing running
    methods: dict  # {method name: MethodResult}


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


def before_after(samples, start, end):
    """{column: (before, after)}: the last sample before start, the first after end."""
    before = [s for s in samples if s["time_s"] <= start]
    after = [s for s in samples if s["time_s"] >= end]
    if not before or not after:
        raise ExperimentError("too few samples around the run")
    return {column: (before[-1][column], after[0][column]) for column, _ in FIGURES}


# What the kernel did for the method: huge pages it faulted in or could not,
# the ones it collapsed (MADV_COLLAPSE counts here too, with khugepaged) or
# found none for, the times a task stalled to compact, and the pages
# compaction moved.
KERNEL_COUNTERS = ("thp_fault_alloc", "thp_fault_fallback", "thp_collapse_alloc", "thp_collapse_alloc_failed",
                   "compact_stall", "compact_success", "pgmigrate_success")


def kernel_counters():
    with open("/proc/vmstat") as vmstat:
        fields = dict(line.split() for line in vmstat if line.strip())
    return {name: int(fields.get(name, 0)) for name in KERNEL_COUNTERS}


def children_cpu_s():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def sampled(state, method):
    """Samples the state around the method; returns (samples, start, end,
    origin, run): times in seconds from origin, the clock reading at the
    first sample; run with its cpu_s, the processor time of the method's
    process (the only child that ends meanwhile), and its pressure, the
    worst memory pressure of the machine and the state's group meanwhile."""
    samples, origin, pressures = [], time.monotonic(), {place: [] for place in state.pressure_files()}

    def take():
        sample = state.sample()
        sample["method"], sample["time_s"] = method.name, time.monotonic() - origin
        samples.append(sample)

    def settle():
        until = time.monotonic() + SETTLE_SECONDS
        while time.monotonic() < until:
            take()
            time.sleep(SAMPLE_SECONDS)

    settle()
    start = time.monotonic() - origin
    cpu, counters = children_cpu_s(), kernel_counters()
    run = method.start(state)
    try:
        while run.process.poll() is None:
            take()
            for place, path in state.pressure_files().items():
                pressures[place].append(read_pressure(path))
            time.sleep(SAMPLE_SECONDS)
        end = time.monotonic() - origin
        run.pressure = {place: worst_avg10(readings) for place, readings in pressures.items()}
        run.cpu_s = children_cpu_s() - cpu
        run.kernel = {name: value - counters[name] for name, value in kernel_counters().items()}
        run.finish()  # a run that does not count stops the experiment before anything is recorded
    finally:
        run.end()
    settle()
    return samples, start, end, origin, run


def baseline(state, progress):
    progress.say(f"{state.name}: the probe with nothing running")
    state.prepare()
    try:
        probe = Probe(state)
        time.sleep(BASELINE_SECONDS)
        rows = probe.stop()
    finally:
        state.after_method()
    # From its second wake-up on: the first one touches its working set for the first time.
    return probe_figures(rows, start=2 * PROBE_INTERVAL)


def measure_method(state, method):
    """The MethodResult of a method, the state prepared for it already."""
    probe = None
    try:
        probe = Probe(state)
        samples, start, end, origin, run = sampled(state, method)
    finally:
        rows = probe.stop() if probe is not None else []
        state.after_method()
    # The probe's clock starts when it did; put the method's span on it.
    offset = probe.started - origin
    return MethodResult(samples, start, end, before_after(samples, start, end),
                        probe_figures(rows, start - offset, end - offset), rows, offset,
                        run.cpu_s, run.churned_mib, run.huge_mib, run.kernel, run.pressure)


def measure_state(state, methods, progress, position):
    """The StateResult of one state, already opened."""
    base = baseline(state, progress)
    results = {}
    for index, method in enumerate(methods, 1):
        progress.say(f"[{position}] {state.name}: preparing for {method.name} ({index}/{len(methods)})")
        state.prepare()
        progress.say(f"[{position}] {state.name}: {method.name} ({index}/{len(methods)})")
        results[method.name] = measure_method(state, method)
    return StateResult(state.name, state.describe, base, results)
