"""What a run gains the program that starts right after it: in the
fragmented state, under each huge-page setting asked for, a client maps
memory advised for huge pages, writes it once and reads it at random; its
share in huge pages (its smaps), its start-up and its time per access,
after each method (nothing, runs of each kind, root's compact_memory as the
anchor). The clients: ours (tools/next_client.c), a pointer chase with one
access per page, and numpy (tools/numpy_client.py), a real program that
advises its arrays MADV_HUGEPAGE. With --new-cache-mib, that much new file
data is written between the run and the client, to show how long the gain
lasts while new page cache arrives."""
import contextlib
import pathlib
import re
import shutil
import subprocess
import sys
import time

from .pressure import MACHINE_PRESSURE, read_pressure, worst_avg10
from .neighbour import study_stem
from .procfs import large_free_bytes, parse_buddyinfo, read_meminfo
from .resources import CacheFile
from .settings import THP_DEFRAG, THP_ENABLED, kernel_setting, value_of
from .shared import MIB, ExperimentError
from .states import Fragmented
from .tools import SOURCE, tool

CLIENTS = ["ours", "numpy"]
SAID = re.compile(r"huge_kib=(-?\d+) touch_ms=([\d.]+) ns_per_access=([\d.]+)")


def add_options(parser):
    group = parser.add_argument_group("the next-program study (root): what a run gains the program after it")
    group.add_argument("--next-program", action="store_true",
                       help="instead of the states: a client started right after each method in the fragmented "
                            "state; writes next-program.csv, .txt and .md")
    group.add_argument("--client", action="append", choices=CLIENTS, help="ours, numpy (again for both; default both)")
    group.add_argument("--client-mib", type=int, default=1024, help="the client's memory (default 1024)")
    group.add_argument("--new-cache-mib", type=int, action="append", metavar="N",
                       help="new file data written between the method and the client (again for more; default 0)")
    group.add_argument("--thp-setting", action="append", metavar="ENABLED/DEFRAG",
                       help="a huge-page setting to measure under, e.g. madvise/never (again for more; default: as "
                            "set), put back afterwards")


def settings(options):
    """[(enabled, defrag)] to measure under; (None, None) is the machine's own."""
    chosen = []
    for text in options.thp_setting or []:
        enabled, _, defrag = text.partition("/")
        if enabled not in THP_ENABLED or defrag not in THP_DEFRAG:
            raise ExperimentError(f"--thp-setting {text}: ENABLED/DEFRAG, of {THP_ENABLED} and {THP_DEFRAG}")
        chosen.append((enabled, defrag))
    return chosen or [(None, None)]


def client_command(name, mib):
    if name == "ours":
        return [str(tool("next_client")), str(mib)]
    return [sys.executable, str(SOURCE / "numpy_client.py"), str(mib)]


def large_free_mib():
    with open("/proc/buddyinfo") as buddyinfo:
        return large_free_bytes(parse_buddyinfo(buddyinfo.read())) / MIB


def run_client(name, mib):
    done = subprocess.run(client_command(name, mib), capture_output=True, text=True)
    said = SAID.search(done.stdout)
    if done.returncode != 0 or not said:
        raise ExperimentError(f"the {name} client failed: {(done.stderr.strip() or done.stdout.strip())[-200:]}")
    return {"huge_mib": int(said[1]) / 1024, "touch_ms": float(said[2]), "ns_per_access": float(said[3])}


def measure(state, method, client, options, new_cache_mib):
    """The figures of one client started right after method, the state made anew for it."""
    state.prepare()
    new_cache = None
    try:
        before, readings = large_free_mib(), []
        run = method.start(state)
        try:
            while run.process.poll() is None:
                readings.append(read_pressure(MACHINE_PRESSURE))
                time.sleep(0.05)
            run.finish()
        finally:
            run.end()
        after = large_free_mib()
        if new_cache_mib:
            new_cache = CacheFile(options.folder, new_cache_mib * MIB)
            new_cache.write()
        at_client = large_free_mib()
        figures = run_client(client, options.client_mib)
    finally:
        if new_cache is not None:
            new_cache.close()
        state.after_method()
    return dict(figures, large_before_mib=before, large_after_mib=after, large_at_client_mib=at_client,
                worst_some_avg10=worst_avg10(readings))


def setting_name(enabled, defrag, thp):
    if enabled is None:
        return f"enabled {value_of((thp / 'enabled').read_text())}, defrag {value_of((thp / 'defrag').read_text())}"
    return f"enabled {enabled}, defrag {defrag}"


def study(options, runs, header=""):
    """Each setting, repetition, amount of new cache, client and method in turn; writes the report."""
    from .next_program_report import write_study
    thp = pathlib.Path(options.thp_folder)
    state = Fragmented(options, read_meminfo(), shutil.disk_usage(options.folder).free)
    print(f"fragmented: {state.describe}", flush=True)
    rows = []
    try:
        for enabled, defrag in settings(options):
            with contextlib.ExitStack() as setting:
                setting.enter_context(kernel_setting(thp / "enabled", enabled))
                setting.enter_context(kernel_setting(thp / "defrag", defrag))
                name = setting_name(enabled, defrag, thp)
                for repetition in range(1, options.repeat + 1):
                    for new_cache in options.new_cache_mib or [0]:
                        for client in options.client or CLIENTS:
                            for method in runs:
                                print(f"effect: next program, {name}, {client} client after {method.name}, "
                                      f"{new_cache} MiB of new cache, {repetition} of {options.repeat}", flush=True)
                                figures = measure(state, method, client, options, new_cache)
                                rows.append(dict(figures, setting=name, client=client, method=method.name,
                                                 new_cache_mib=new_cache, repetition=repetition))
    finally:
        state.close()
    write_study(options.out, rows, header, options.client_mib, study_stem("next-program", options.study_name))
