"""What a run of velkutra does to the machine's memory, and what it costs the
programs that are running, measured in several states of memory.

Each state is prepared anew before each method, so every method starts from
the same state (see states.py). The methods: a run of velkutra as it is, in
huge pages, and one of the earlier kind, in 4 KiB blocks (with --nice, each
also at background priority) and, with root, the kernel's drop_caches and
compact_memory. While each runs, a stall probe
(stall_probe.py) wakes every 10 ms, touches its 64 MiB and allocates
4 MiB, and records how late it woke and how long that took; the same probe
with nothing running is the baseline. Writes, per state, a CSV of the
samples and of the probe, a table and a plot.

Before the states it measures the machine trait that decides what huge pages
cost (first_write.py) and prints it.

    scripts/effect [PERCENT] [--state STATE]... [--method METHOD]... [--nice] [--compaction-proactiveness N]
                   [--thp-enabled VALUE] [--thp-defrag VALUE] [--first-write-mib N]
                   [--cache-mib N] [--out DIR] [--dir DIR]
    scripts/effect --rounds FOLDER...      medians over sessions already measured
    scripts/effect PERCENT --neighbour ...     what a run costs a neighbour's working set
    scripts/effect PERCENT --next-program ...  what a run gains the program after it
"""
import argparse
import contextlib
import os
import pathlib
import shutil
import signal
import sys
import tempfile

from . import first_write, neighbour, next_program, page_reporting, processes, publish, rounds
from .measure import Progress, measure_state
from .plots import plot
from .procfs import read_meminfo
from .program import METHOD_NAMES, exec_without_huge_pages, methods
from .reports import markdown_priority, markdown_state, provenance, table, write_csv, write_probe_csv
from .resources import own_limit, remove_leftovers
from .settings import PROACTIVENESS, THP, THP_DEFRAG, THP_ENABLED, kernel_setting, value_of
from .shared import ExperimentError
from .fragmenting import fragment_helper
from .states import STATES
from .tools import remove_tools

# The methods each study measures unless --method names others.
NEIGHBOUR_METHODS = ["nothing", "velkutra", "velkutra_4k", "velkutra_guarded"]
NEXT_PROGRAM_METHODS = NEIGHBOUR_METHODS + ["compact_memory"]


def measure_all(options):
    if not os.path.exists("/proc/buddyinfo"):
        raise ExperimentError("/proc/buddyinfo is missing: this kernel does not report free blocks")
    options.folder = options.dir or tempfile.gettempdir()
    if not os.access(options.folder, os.W_OK):
        raise ExperimentError(f"cannot write to {options.folder}")
    options.own_limit = own_limit(options.cgroup_root)
    names = options.state or list(STATES)
    runs = methods(options.program, options.percent, options.nice, options.program_4k, options.method,
                   options.program_guarded)
    progress = Progress()
    results = []
    try:
        for position, name in enumerate(names, 1):
            progress.say(f"[{position}/{len(names)}] {name}: making the state")
            free_disk = shutil.disk_usage(options.folder).free
            state = STATES[name](options, read_meminfo(), free_disk)
            print(f"{name}: {state.describe}", flush=True)
            try:
                state.open()
                results.append(measure_state(state, runs, progress, f"{position}/{len(names)}"))
            finally:
                state.close()
    finally:
        remove_leftovers(options.folder, options.cgroup_root)  # main() then ends the children left
        progress.end()
    return results


def write_outputs(out, results, header="", trait=""):
    out.mkdir(parents=True, exist_ok=True)  # made only once there is something to put in it
    text, markdown = trait, (header + "\n" if header else "") + (f"```\n{trait}```\n\n" if trait else "")
    for result in results:
        csv_name, probe_name, png_name = f"{result.name}.csv", f"{result.name}-probe.csv", f"{result.name}.png"
        write_csv(out / csv_name, [sample for outcome in result.methods.values() for sample in outcome.samples])
        write_probe_csv(out / probe_name, result.methods)
        plot(out / png_name, out / csv_name, out / probe_name, result)
        text += table(result)
        markdown += markdown_state(result, csv_name, probe_name, png_name) + "\n"
    (out / "effect.txt").write_text(text)
    (out / "effect.md").write_text(markdown)
    priority = markdown_priority(results)
    if priority:
        (out / "priority.md").write_text(priority)
    return text


def parse(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0].replace("\n", " "))
    parser.add_argument("percent", nargs="?", help="passed to velkutra as it is")
    parser.add_argument("--program", required=True, help="the velkutra program")
    parser.add_argument("--state", action="append", choices=list(STATES),
                        help="a state to measure in (again for more; all by default)")
    parser.add_argument("--nice", action="store_true",
                        help="also run velkutra at background priority (nice 19, idle I/O class), as the "
                             "systemd service does, as a method of its own")
    parser.add_argument("--program-4k", help="the program for the runs in 4 KiB blocks (velkutra_4k), e.g. a build "
                                             "of the release before; by default the program itself, with "
                                             "transparent huge pages switched off for it")
    parser.add_argument("--program-guarded", help="the program with its guard against evicting a working set, for "
                                                  "the method velkutra_guarded")
    parser.add_argument("--method", action="append", choices=METHOD_NAMES,
                        help="a method to measure (again for more; all by default; nothing: the studies' "
                             "baseline)")
    parser.add_argument("--cache-mib", type=int,
                        help="size of the cache file of plenty and full (default: a quarter of memory; "
                             "for full, what leaves 2 %% free)")
    parser.add_argument("--fragment-mib", type=int, help="the region the fragmented state maps (default: "
                                                         "all free memory but 2 GiB)")
    parser.add_argument("--large-free-mib", type=int, default=128,
                        help="the fragmented state's helper also takes free 2 MiB blocks until this much is "
                             "left in them (default 128), keeping 2 GiB available")
    parser.add_argument("--compaction-proactiveness", type=int, metavar="N",
                        help="sets /proc/sys/vm/compaction_proactiveness to N while the experiment runs, and "
                             "puts it back (0: the kernel compacts only on demand, so only a run's own effect "
                             "shows)")
    parser.add_argument("--proactiveness-file", default=PROACTIVENESS, help=argparse.SUPPRESS)
    parser.add_argument("--thp-enabled", choices=THP_ENABLED,
                        help="sets transparent_hugepage/enabled while the experiment runs, and puts it back")
    parser.add_argument("--thp-defrag", choices=THP_DEFRAG,
                        help="sets transparent_hugepage/defrag while the experiment runs, and puts it back")
    parser.add_argument("--thp-folder", default=THP, help=argparse.SUPPRESS)
    parser.add_argument("--first-write-mib", type=int, default=256, metavar="N",
                        help="the size of the first-write probe, run before the states (default 256; 0: none)")
    parser.add_argument("--group-mib", type=int, default=3072, help="the container's limit (default 3072)")
    parser.add_argument("--cgroup-root", default="/sys/fs/cgroup", help=argparse.SUPPRESS)
    parser.add_argument("--repeat", type=int, default=3,
                        help="the studies' repetitions: runs per setting of the page-reporting study, of each "
                             "method in the neighbour and next-program studies (default 3)")
    parser.add_argument("--out", default="build/effect", help="where the CSVs, tables and plots go")
    parser.add_argument("--dir", help="where the cache files go (default: the temporary folder)")
    parser.add_argument("--rounds", nargs="+", metavar="FOLDER",
                        help="instead of measuring: medians over the sessions written into these folders, "
                             "grouped by their huge-page settings, as Markdown")
    page_reporting.add_options(parser)
    neighbour.add_options(parser)
    next_program.add_options(parser)
    publish.add_options(parser)
    return parser.parse_args(argv)


def huge_page_settings(thp):
    """A line on the huge-page settings the states are measured under."""
    read = {}
    for name in ("enabled", "defrag", "hugepages-2048kB/enabled"):
        with contextlib.suppress(OSError):
            read[name] = value_of((thp / name).read_text())
    return "transparent huge pages: " + ", ".join(f"{name} {value}" for name, value in read.items()) + "\n"


def study_of_programs(options, argv):
    """The studies that measure a run by the programs around it: the neighbour
    whose working set it may evict, the program that starts after it."""
    options.folder = options.dir or tempfile.gettempdir()
    options.own_limit = own_limit(options.cgroup_root)
    options.out = pathlib.Path(options.out)
    try:
        if options.neighbour:
            runs = study_methods(options, NEIGHBOUR_METHODS, options.idle_seconds)
            neighbour.study(options, runs, provenance(argv))
        else:
            runs = study_methods(options, NEXT_PROGRAM_METHODS, 0)
            with kernel_setting(options.proactiveness_file, options.compaction_proactiveness):
                next_program.study(options, runs, provenance(argv))
    finally:
        remove_leftovers(options.folder, options.cgroup_root)  # what Ctrl-C cut off from its owner


def study_methods(options, defaults, idle):
    """The methods of a study: --method, or its defaults that can be had here."""
    only = options.method or [name for name in defaults
                              if name != "velkutra_guarded" or options.program_guarded]
    return methods(options.program, options.percent, options.nice, options.program_4k, only,
                   options.program_guarded, idle)


def run(options, argv):
    if options.rounds:
        print(rounds.summarise([(pathlib.Path(folder) / "effect.txt").read_text() for folder in options.rounds]),
              end="")
        return
    if options.publish:
        publish.publish(pathlib.Path(options.out), pathlib.Path(options.publish))
        return
    if options.page_reporting:
        page_reporting.study(options, provenance(argv))
        return
    if options.neighbour or options.next_program:
        study_of_programs(options, argv)
        return
    # The machine's trait, under its own settings, before any is changed.
    trait = first_write.describe(first_write.measure(options.first_write_mib)) if options.first_write_mib else ""
    print(trait, end="", flush=True)
    with contextlib.ExitStack() as settings:
        thp = pathlib.Path(options.thp_folder)
        settings.enter_context(kernel_setting(options.proactiveness_file, options.compaction_proactiveness))
        settings.enter_context(kernel_setting(thp / "enabled", options.thp_enabled))
        settings.enter_context(kernel_setting(thp / "defrag", options.thp_defrag))
        in_effect = huge_page_settings(thp)
        print(in_effect, end="", flush=True)
        trait += in_effect
        results = measure_all(options)
    out = pathlib.Path(options.out)
    text = write_outputs(out, results, provenance(argv), trait)
    print(text, end="")
    print(f"wrote {out}/effect.txt, effect.md and, for each state, STATE.csv, STATE-probe.csv and STATE.png")


def main(argv):
    if argv[:1] == ["--without-huge-pages"]:
        return exec_without_huge_pages(argv[1:])
    if argv[:1] == ["--fragment-helper"]:
        fragment_helper(*(int(argument) for argument in argv[1:4]))
        return 0
    if argv[:1] == ["--hold-helper"]:
        neighbour.hold(int(argv[1]))
        return 0
    options = parse(argv)
    # Ctrl-C and a polite kill both unwind, so cache files, helpers and groups go.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(130))
    try:
        run(options, argv)
    except ExperimentError as error:
        print(f"effect: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("effect: interrupted", file=sys.stderr)
        return 130
    finally:
        processes.end_children()
        remove_tools()
    return 0
