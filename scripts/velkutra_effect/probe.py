"""The stall probe (stall_probe.py), a stand-in for the user's programs, and
the figures of its wake-ups."""
import subprocess
import sys
import time

from . import processes
from .shared import SCRIPTS, ExperimentError

PROBE_INTERVAL = 0.010  # how often the probe wakes (stall_probe.py)


class Probe:
    """The stall probe, started in the state's place and ready (its working
    set in memory) when the constructor returns. stop() gives its rows,
    timed from its start, which `started` holds on our clock."""

    def __init__(self, state):
        self.process = processes.start(state.command([sys.executable, str(SCRIPTS / "stall_probe.py")]),
                                       stdout=subprocess.PIPE, text=True)
        self.header = self.process.stdout.readline()  # written once it is about to wake for the first time
        self.started = time.monotonic()
        if not self.header.startswith("time_s,"):
            processes.end(self.process)
            raise ExperimentError("the stall probe did not start")

    def stop(self):
        self.process.terminate()
        out, _ = self.process.communicate(timeout=60)
        return parse_probe(self.header + out)


def parse_probe(text):
    """[(time_s, late_ms, touch_ms)] of the stall probe's CSV."""
    rows = []
    for line in text.splitlines()[1:]:
        words = line.split(",")
        if len(words) == 3:
            rows.append(tuple(float(word) for word in words))
    return rows


def percentile(values, share):
    """The nearest-rank percentile (share 0.99 for p99) of values; 0 for none."""
    if not values:
        return 0.0
    ordered = sorted(values)
    rank = max(1, -(-len(ordered) * share // 1))  # ceil without floats going wrong
    return ordered[int(rank) - 1]


def probe_figures(rows, start=None, end=None):
    """Worst and 99th-percentile wake-up delay and touch time, in ms, of the probe's
    rows between start and end (seconds on the probe's own clock)."""
    chosen = [row for row in rows if (start is None or row[0] >= start) and (end is None or row[0] <= end)]
    late, touch = [row[1] for row in chosen], [row[2] for row in chosen]
    return {"wakes": len(chosen), "late_worst": max(late, default=0.0), "late_p99": percentile(late, 0.99),
            "touch_worst": max(touch, default=0.0), "touch_p99": percentile(touch, 0.99)}
