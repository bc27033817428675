"""Medians over rounds: the effect.txt of several sessions, each from one
folder, grouped by the huge-page settings they were measured under, put
into Markdown tables for docs/effect-fragmented.md. A session's figures are
read back from its effect.txt, so a table can be made again from the published data.

    scripts/effect --rounds FOLDER...
"""
import re
import statistics
from typing import NamedTuple

from .shared import ExperimentError

# Each kind of run: the method at normal priority, then at background priority.
KINDS = [("velkutra", "velkutra_nice"), ("velkutra_4k", "velkutra_4k_nice")]
SETTINGS = re.compile(r"^transparent huge pages: enabled ([^,\s]+), defrag ([^,\s]+)", re.MULTILINE)
METHOD = re.compile(r"^(\w+): took [\d.]+ s, CPU ([\d.]+) s; churned (\d+) MiB, \d+ MiB in huge pages$")
LARGE = re.compile(r"^  free in runs of 2 MiB or more\s+(-?\d+) MiB ->\s+(-?\d+) MiB")
LATE = re.compile(r"^  probe during the method\s+late worst\s+([\d.]+) ms")
BASELINE = re.compile(r"^  probe with nothing running\s+late worst\s+([\d.]+) ms")
FIRST_WRITE = re.compile(r"^  (4 KiB|huge) pages[^:]*: fault ([\d.]+), populate ([\d.]+), cold write ([\d.]+), "
                         r"warm write ([\d.]+)$", re.MULTILINE)


class Session(NamedTuple):
    settings: str
    methods: dict  # {method: {figure: value}}
    baseline_worst_ms: float  # the probe's worst delay with nothing running
    first_writes: dict  # {"4 KiB" or "huge": [fault, populate, cold write, warm write]}


def parse_session(text):
    """The figures of one effect.txt."""
    settings = SETTINGS.search(text)
    if settings is None:
        raise ExperimentError("an effect.txt without its huge-page settings")
    methods, method, baseline = {}, None, None
    for line in text.splitlines():
        if match := METHOD.match(line):
            method = methods.setdefault(match[1], {})
            method["cpu_per_gib"] = float(match[2]) * 1024 / int(match[3])
        elif (match := LARGE.match(line)) and method is not None:
            method["gain_mib"] = int(match[2]) - int(match[1])
        elif (match := LATE.match(line)) and method is not None:
            method["late_worst_ms"] = float(match[1])
        elif match := BASELINE.match(line):
            baseline = float(match[1])
        elif not line.startswith("  "):
            method = None  # a line of the kernel's tools, or of another state
    first_writes = {kind: [float(value) for value in values] for kind, *values in FIRST_WRITE.findall(text)}
    return Session(f"enabled {settings[1]}, defrag {settings[2]}", methods, baseline, first_writes)


def grouped(texts):
    """{settings: [parsed session, ...]} in the order the settings first appear."""
    groups = {}
    for text in texts:
        session = parse_session(text)
        groups.setdefault(session.settings, []).append(session)
    return groups


def median(values):
    values = [value for value in values if value is not None]
    return statistics.median(values) if values else None


def figure(sessions, method, name):
    return [session.methods.get(method, {}).get(name) for session in sessions]


def gain_cell(sessions, method):
    values = figure(sessions, method, "gain_mib")
    if median(values) is None:
        return ""
    each = ", ".join(f"{value:+d}" for value in values if value is not None)
    return f"**{median(values):+.0f}** ({each})"


def number(value, digits=2, unit=""):
    return "" if value is None else f"{value:.{digits}f}{unit}"


def gains_table(groups):
    lines = ["| setting | rounds | huge pages: gain in 2 MiB runs (each) | at background priority | "
             "4 KiB blocks: gain | at background priority | CPU s/GiB, huge pages (nice) | "
             "CPU s/GiB, 4 KiB blocks (nice) |",
             "|---|---|---|---|---|---|---|---|"]
    for setting, sessions in groups.items():
        cells = [gain_cell(sessions, method) for kind in KINDS for method in kind]
        for normal, nice in KINDS:
            cells.append(f"{number(median(figure(sessions, normal, 'cpu_per_gib')))} "
                         f"({number(median(figure(sessions, nice, 'cpu_per_gib')))})")
        lines.append(f"| {setting} | {len(sessions)} | " + " | ".join(cells) + " |")
    return "\n".join(lines) + "\n"


def stalls_table(groups):
    lines = ["| setting | nothing running | huge pages | at background priority | 4 KiB blocks | "
             "at background priority |", "|---|---|---|---|---|---|"]
    for setting, sessions in groups.items():
        cells = [number(median([session.baseline_worst_ms for session in sessions]), 1, " ms")]
        cells += [number(median(figure(sessions, method, "late_worst_ms")), 1, " ms") for kind in KINDS for method in kind]
        lines.append(f"| {setting} | " + " | ".join(cells) + " |")
    return "\n".join(lines) + "\n"


def first_write_table(groups):
    """The machine trait over every session: medians of each step, s per GiB."""
    sessions = [session for group in groups.values() for session in group]
    lines = ["| pages | fault | populate | cold write | warm write |", "|---|---|---|---|---|"]
    for kind in ("4 KiB", "huge"):
        steps = [session.first_writes[kind] for session in sessions if kind in session.first_writes]
        if steps:
            lines.append(f"| {kind} | " + " | ".join(number(median(column)) for column in zip(*steps)) + " |")
    return "\n".join(lines) + "\n"


def summarise(texts):
    """The three tables, medians over the sessions of each setting."""
    groups = grouped(texts)
    if not groups:
        raise ExperimentError("no sessions to sum up")
    return (f"Gain: free memory in runs of 2 MiB or more after the method less before it, in MiB; CPU: processor "
            f"time per GiB churned. Medians over the rounds.\n\n{gains_table(groups)}\n"
            f"The stall probe's worst wake-up delay during each method, medians:\n\n{stalls_table(groups)}\n"
            f"First writes, s of processor time per GiB, medians over every session:\n\n{first_write_table(groups)}")
