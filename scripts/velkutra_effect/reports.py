"""What the experiment writes: every sample and every wake-up of the probe as
CSV, the tables as text, and the same tables in Markdown for docs/effect-states.md
and docs/effect-priority.md."""
import csv
import os
import platform
import time

from .procfs import FIGURES, read_meminfo
from .shared import MIB

# How each method is named in the Markdown tables.
METHOD_LABELS = {"velkutra_nice": "velkutra at background priority (nice 19, idle I/O)",
                 "velkutra_4k": "velkutra in 4 KiB blocks, the earlier kind",
                 "velkutra_4k_nice": "velkutra in 4 KiB blocks at background priority"}
RUN_PAIRS = [("velkutra", "velkutra_nice", "huge pages"), ("velkutra_4k", "velkutra_4k_nice", "4 KiB blocks")]
PRIORITY_STATES = ("plenty", "full", "fragmented", "container")  # where runs at both priorities are set side by side


def write_csv(path, samples):
    columns = ["method", "time_s"] + [column for column, _ in FIGURES]
    with open(path, "w", newline="") as out:
        writer = csv.DictWriter(out, columns, extrasaction="ignore")
        writer.writeheader()
        for sample in samples:
            writer.writerow({k: (f"{v:.3f}" if isinstance(v, float) else v) for k, v in sample.items()})


def write_probe_csv(path, methods):
    with open(path, "w", newline="") as out:
        out.write("method,time_s,late_ms,touch_ms\n")
        for method, result in methods.items():
            for time_s, late, touch in result.probe_rows:
                out.write(f"{method},{time_s:.4f},{late:.3f},{touch:.3f}\n")


def stall_line(label, figures):
    return (f"  {label:32} late worst {figures['late_worst']:7.1f} ms, p99 {figures['late_p99']:6.1f} ms; "
            f"touch worst {figures['touch_worst']:7.1f} ms, p99 {figures['touch_p99']:6.1f} ms "
            f"({figures['wakes']} wake-ups)")


def table(result):
    """The text table of one StateResult."""
    lines = [f"== {result.name}: {result.describe}", stall_line("probe with nothing running", result.baseline)]
    for method, outcome in result.methods.items():
        lines.append(f"{method}: took {outcome.end - outcome.start:.2f} s{run_figures(outcome)}")
        for column, label in FIGURES:
            before, after = outcome.figures[column]
            lines.append(f"  {label:32} {before:10.0f} MiB -> {after:10.0f} MiB  ({after - before:+.0f})")
        lines.append(stall_line("probe during the method", outcome.stalls))
        if outcome.pressure:
            lines.append("  memory pressure meanwhile: worst some avg10 " + ", ".join(
                f"{percent(value)} ({place})" for place, value in outcome.pressure.items()))
        if outcome.kernel:
            lines.append("  kernel meanwhile: " + ", ".join(f"{name} +{value}" for name, value in outcome.kernel.items()))
    return "\n".join(lines) + "\n"


def percent(value):
    return "–" if value is None else f"{value:.2f} %"


def pressure_cell(outcome):
    """The worst `some` avg10 while the method ran: the machine's, and the group's where it has one."""
    return "; ".join(percent(value) for value in (outcome.pressure or {}).values())


def run_figures(outcome):
    """", CPU 1.80 s; churned 6144 MiB, 6144 MiB in huge pages" where known."""
    text = f", CPU {outcome.cpu_s:.2f} s" if outcome.cpu_s is not None else ""
    if outcome.churned_mib is not None:
        text += f"; churned {outcome.churned_mib} MiB"
        if outcome.huge_mib is not None:
            text += f", {outcome.huge_mib} MiB in huge pages"
    return text


def cpu_cell(outcome):
    """CPU seconds, and per GiB churned where the run said what it churned."""
    if outcome.cpu_s is None:
        return ""
    if outcome.churned_mib:
        return f"{outcome.cpu_s:.2f} s ({outcome.cpu_s * 1024 / outcome.churned_mib:.2f} s/GiB)"
    return f"{outcome.cpu_s:.2f} s"


def huge_cell(outcome):
    if outcome.huge_mib is None or not outcome.churned_mib:
        return ""
    return f"{outcome.huge_mib} of {outcome.churned_mib} MiB"


def provenance(arguments):
    """A line for a page of docs/: when, on what, and the command, without the
    program the wrapper names."""
    shown = []
    for argument in arguments:
        if shown[-1:] == ["--program"]:
            shown.pop()
        elif not argument.startswith("--program="):
            shown.append(argument)
    return (f"Measured {time.strftime('%Y-%m-%d')} on Linux {platform.release()}, {os.cpu_count()} CPUs, "
            f"{read_meminfo()['MemTotal'] // MIB} MiB, as {'root' if os.geteuid() == 0 else 'a user'}: "
            f"`scripts/effect {' '.join(shown)}`.\n")


def delay(figures):
    return f"{figures['late_worst']:.1f} / {figures['late_p99']:.1f} ms"


def markdown_state(result, csv_name, probe_name, png_name):
    """One state's section for docs/effect-states.md: its table, its plot, its raw data."""
    container = result.name == "container"
    large = "free in 2 MiB runs" + (" (machine)" if container else "")
    lines = [f"#### {result.name}: {result.describe}", "",
             f"| method | time | CPU | in huge pages | free | available | cached | anonymous | {large} "
             "| probe delay worst / p99 | wake-ups | worst memory pressure some avg10"
             + (" (machine; group)" if container else "") + " |",
             "|---|---|---|---|---|---|---|---|---|---|---|---|",
             f"| nothing running | | | | | | | | | {delay(result.baseline)} | {result.baseline['wakes']} | |"]
    for method, outcome in result.methods.items():
        cells = [f"{outcome.figures[column][0]:.0f} → {outcome.figures[column][1]:.0f}" for column, _ in FIGURES]
        lines.append(f"| {METHOD_LABELS.get(method, method)} | {outcome.end - outcome.start:.2f} s | "
                     f"{cpu_cell(outcome)} | {huge_cell(outcome)} | " + " | ".join(cells) + f" | {delay(outcome.stalls)} | {outcome.stalls['wakes']} | "
                     f"{pressure_cell(outcome)} |")
    lines += ["", f"![{result.name}]({png_name})", "",
              f"Raw data: [every sample]({csv_name}), [every wake-up of the probe]({probe_name}).", ""]
    return "\n".join(lines)


def markdown_priority(results):
    """The probe's delay with nothing running and during runs at both
    priorities, for the states that have both; empty without runs at
    background priority."""
    lines = []
    for result in results:
        for normal, nice, kind in RUN_PAIRS:
            if result.name in PRIORITY_STATES and normal in result.methods and nice in result.methods:
                lines.append(f"| {result.name} | {kind} | {delay(result.baseline)} | "
                             f"{delay(result.methods[normal].stalls)} | {delay(result.methods[nice].stalls)} |")
    if not lines:
        return ""
    return "\n".join(["| state | run in | nothing running | normal priority | nice 19 and idle I/O |",
                      "|---|---|---|---|---|", *lines]) + "\n"
