"""Where the memory a run frees goes on a virtual machine with free page
reporting, and whether the host takes it. Free memory, the per-CPU free
lists and the memory reported to the host are sampled every 100 ms from
before a run until 30 s after it, with page reporting as it is set and with
it out of the way (a page_reporting_order larger than any free block, put
back at once afterwards); then the time to populate fresh memory is taken,
and the next window waits until what this one freed has been reported.
The settings alternate, so drift on the machine falls on both alike."""
import argparse
import mmap
import pathlib
import time

from .procfs import (large_free_bytes, managed_pages, parse_buddyinfo, parse_meminfo, per_cpu_free_pages,
                     unaccounted_bytes)
from .page_reporting_report import write_study
from .program import Velkutra
from .shared import MIB, PAGE_SIZE, ExperimentError
from .states import State

PARAMETERS = pathlib.Path("/sys/module/page_reporting/parameters")  # reported_kib is this kernel's own counter
SAMPLE_SECONDS = 0.1
BEFORE_SECONDS = 2.0
TOUCH_MIB = 512  # populated twice after each window: the first touch of what is free, then of warm memory


def add_options(parser):
    group = parser.add_argument_group("the page-reporting study (root, a virtual machine with free page reporting)")
    group.add_argument("--page-reporting", action="store_true",
                       help="instead of the states: where the memory a run of velkutra PERCENT frees goes, with "
                            "free page reporting as set and out of the way; writes page-reporting.csv, .txt, "
                            ".md and .png")
    group.add_argument("--after-seconds", type=float, default=30.0,
                       help="how long free memory is sampled after each run (default 30)")
    group.add_argument("--page-reporting-parameters", type=pathlib.Path, default=PARAMETERS, help=argparse.SUPPRESS)


def read_counter(parameters, name):
    path = parameters / name
    return int(path.read_text()) if path.exists() else None


def sample_from(meminfo_text, zoneinfo_text, buddyinfo_text, reported_kib, page_size=PAGE_SIZE):
    """One sample of the study, in MiB; reported_mib is the counter as it
    stands (None where the kernel has no such counter), unmanaged_mib what
    MemTotal counts that no zone manages yet."""
    meminfo = parse_meminfo(meminfo_text)
    return {"free_mib": meminfo["MemFree"] / MIB,
            "per_cpu_mib": per_cpu_free_pages(zoneinfo_text) * page_size / MIB,
            "unaccounted_mib": unaccounted_bytes(meminfo) / MIB,
            "reported_mib": None if reported_kib is None else reported_kib / 1024,
            "large_free_mib": large_free_bytes(parse_buddyinfo(buddyinfo_text), page_size) / MIB,
            "unmanaged_mib": (meminfo["MemTotal"] - managed_pages(zoneinfo_text) * page_size) / MIB}


def read_sample(parameters):
    with open("/proc/meminfo") as meminfo, open("/proc/zoneinfo") as zoneinfo, \
            open("/proc/buddyinfo") as buddyinfo:
        return sample_from(meminfo.read(), zoneinfo.read(), buddyinfo.read(),
                           read_counter(parameters, "reported_kib"))


class Reporting:
    """The kernel's page_reporting_order: read, set for one window, put back."""

    def __init__(self, parameters=PARAMETERS):
        self.file = parameters / "page_reporting_order"
        if not self.file.exists():
            raise ExperimentError(f"this kernel has no free page reporting ({self.file} is missing)")
        self.order = int(self.file.read_text())
        with open("/proc/buddyinfo") as buddyinfo:
            zones = parse_buddyinfo(buddyinfo.read())
        # No free block is larger than the buddy allocator's largest order: one above it is never reported.
        self.off = max(len(counts) for _, _, counts in zones)

    def settings(self):
        return [("as set", self.order), ("out of the way", self.off)]

    def set(self, order):
        try:
            self.file.write_text(str(order))
        except OSError as error:
            raise ExperimentError(f"cannot set {self.file} to {order}: {error.strerror} (root needed)") from None
        if int(self.file.read_text()) != order:
            raise ExperimentError(f"{self.file} did not take {order}")

    def restore(self):
        if int(self.file.read_text()) != self.order:  # unchanged when set() was refused: no write, no error
            self.file.write_text(str(self.order))


def populate_ms(mib=TOUCH_MIB):
    """How long the kernel takes to back mib MiB of fresh anonymous memory."""
    started = time.perf_counter()
    region = mmap.mmap(-1, mib * MIB, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS | mmap.MAP_POPULATE)
    took = time.perf_counter() - started
    region.close()
    return took * 1000


def window(method, parameters, after_seconds):
    """Samples from BEFORE_SECONDS before a run until after_seconds after it
    (time_s counted from the run's end, phase before, run or after).
    Returns (samples, (ms to populate fresh memory, ms to populate it again))."""
    samples = []

    def take(phase):
        sample = read_sample(parameters)
        sample["phase"], sample["clock"] = phase, time.monotonic()
        samples.append(sample)
        time.sleep(SAMPLE_SECONDS)

    until = time.monotonic() + BEFORE_SECONDS
    while time.monotonic() < until:
        take("before")
    run = method.start(State())
    try:
        while run.process.poll() is None:
            take("run")
        end = time.monotonic()
        run.finish()
    finally:
        run.end()
    while time.monotonic() - end < after_seconds:
        take("after")
    for sample in samples:
        sample["time_s"] = sample.pop("clock") - end
    return samples, (populate_ms(), populate_ms())


def settle(parameters, still=2.0, longest=20.0):
    """Waits until the count of reported memory has stood still for `still`
    seconds (at most `longest`), so that what one window freed is reported
    before the next window begins, not during it."""
    started = last_change = time.monotonic()
    reported = read_counter(parameters, "reported_kib")
    while time.monotonic() - last_change < still and time.monotonic() - started < longest:
        time.sleep(SAMPLE_SECONDS)
        now = read_counter(parameters, "reported_kib")
        if now != reported:
            reported, last_change = now, time.monotonic()


def study(options, header=""):
    """Runs the windows, writes page-reporting.{csv,txt,md,png} into options.out."""
    parameters = options.page_reporting_parameters
    reporting = Reporting(parameters)
    method = Velkutra("velkutra", options.program, options.percent)
    windows = []
    for repetition in range(1, options.repeat + 1):
        for label, order in reporting.settings():
            print(f"effect: page reporting {label} (order {order}), run {repetition} of {options.repeat}",
                  flush=True)
            try:  # set inside, so that Ctrl-C right after the write still puts it back
                reporting.set(order)
                samples, touch = window(method, parameters, options.after_seconds)
            finally:
                reporting.restore()
            settle(parameters)
            for sample in samples:
                sample.update(setting=label, order=order, run=repetition)
            windows.append((label, order, repetition, samples, touch))
    write_study(pathlib.Path(options.out), windows, header)
