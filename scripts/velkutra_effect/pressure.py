"""Readers of memory pressure and of the refaults of evicted pages: the
kernel's pressure stall information (/proc/pressure/memory, a v2 group's
memory.pressure) and the workingset counters of /proc/vmstat and a group's
memory.stat, and the figures of a span between two readings."""
import pathlib

MACHINE_PRESSURE = pathlib.Path("/proc/pressure/memory")
REFAULTS = ("workingset_refault_file", "workingset_refault_anon")


def parse_pressure(text):
    """{"some": {"avg10": %, ..., "total": µs}, "full": {...}} of a pressure file."""
    kinds = {}
    for line in text.splitlines():
        kind, *fields = line.split()
        kinds[kind] = {name: float(value) for name, value in (field.split("=") for field in fields)}
    return kinds


def read_pressure(path):
    """The parsed pressure file, or None where there is none (v1 groups; no PSI)."""
    try:
        return parse_pressure(pathlib.Path(path).read_text())
    except OSError:
        return None


def refaults(flat):
    """{counter: count} of the refault counters in parsed /proc/vmstat or
    memory.stat; v1's hierarchical total_ counters where they are."""
    return {name: int(flat.get("total_" + name, flat.get(name, 0))) for name in REFAULTS}


def span_figures(first, last, seconds):
    """Stall time per second of the span, {"some": ms/s, "full": ms/s}, from two
    readings of a pressure file; None where either is missing."""
    if first is None or last is None or seconds <= 0:
        return None
    return {kind: (last[kind]["total"] - first[kind]["total"]) / 1000 / seconds
            for kind in ("some", "full") if kind in first and kind in last}


def worst_avg10(readings):
    """The highest `some` avg10 over readings (None where there are none)."""
    values = [reading["some"]["avg10"] for reading in readings if reading is not None]
    return max(values) if values else None
