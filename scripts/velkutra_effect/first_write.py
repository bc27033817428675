"""The machine trait that decides what a run in huge pages costs beside one in
4 KiB pages: the processor time of writing memory for the first time, per
GiB, in 4 KiB pages and in huge pages. On a virtual machine whose host maps
guest memory lazily, the first user-space write to each 4 KiB page costs a
trip to the host even after the guest's kernel has backed the page; a huge
page costs one trip per 2 MiB.

For each kind of page, in a fresh mapping of `mib` MiB:
  fault        the first stores, each page faulted in by them (the kernel
               zeroes it): what a run whose pages are not yet backed pays
  populate     the kernel backing it all (MADV_POPULATE_WRITE), no stores
  cold write   the first stores after that: the trait
  warm write   the same stores once more: the floor of any write
The huge kind states how much of it the kernel did give in huge pages."""
import ctypes
import time

from .procfs import anon_huge_bytes
from .shared import MIB

PROT_READ_WRITE = 0x1 | 0x2
MAP_PRIVATE_ANONYMOUS = 0x02 | 0x20
MADV_HUGEPAGE, MADV_NOHUGEPAGE, MADV_POPULATE_WRITE = 14, 15, 23
HUGE_PAGE = 2 * MIB
STEPS = ("fault", "populate", "cold write", "warm write")

_libc = ctypes.CDLL(None, use_errno=True)
_libc.mmap.restype = ctypes.c_void_p
_libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]
_libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
_libc.madvise.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]


class Mapping:
    """length bytes on a 2 MiB boundary, advised for huge pages or against them."""

    def __init__(self, length, huge):
        self.raw_length = length + HUGE_PAGE
        self.raw = _libc.mmap(None, self.raw_length, PROT_READ_WRITE, MAP_PRIVATE_ANONYMOUS, -1, 0)
        if self.raw in (None, ctypes.c_void_p(-1).value):
            raise OSError(ctypes.get_errno(), "mmap failed")
        self.start, self.length = (self.raw + HUGE_PAGE - 1) // HUGE_PAGE * HUGE_PAGE, length
        _libc.madvise(self.start, length, MADV_HUGEPAGE if huge else MADV_NOHUGEPAGE)

    def write(self):
        ctypes.memset(self.start, 1, self.length)

    def populate(self):
        if _libc.madvise(self.start, self.length, MADV_POPULATE_WRITE) != 0:
            raise OSError(ctypes.get_errno(), "MADV_POPULATE_WRITE failed")

    def huge_bytes(self):
        """Bytes of it in huge pages now."""
        with open("/proc/self/smaps") as smaps:
            return anon_huge_bytes(self.start, self.start + self.length, smaps.read())

    def close(self):
        _libc.munmap(self.raw, self.raw_length)


def cpu_of(action):
    """Processor time of this process, user and system, that action takes."""
    before = time.process_time()
    action()
    return time.process_time() - before


def measure(mib=256):
    """{kind: {step: s per GiB, ..., "huge_share": share of it in huge pages}} for kinds "4 KiB" and "huge"."""
    length = mib * MIB
    per_gib = 1024 / mib
    figures = {}
    for kind, huge in (("4 KiB", False), ("huge", True)):
        faulted = Mapping(length, huge)
        try:
            fault = cpu_of(faulted.write)
            share = faulted.huge_bytes() / length
        finally:
            faulted.close()
        populated = Mapping(length, huge)
        try:
            populate, cold, warm = cpu_of(populated.populate), cpu_of(populated.write), cpu_of(populated.write)
        finally:
            populated.close()
        figures[kind] = dict(zip(STEPS, (seconds * per_gib for seconds in (fault, populate, cold, warm))),
                             huge_share=share)
    return figures


def describe(figures):
    """Lines for the output: each kind's steps in s of processor time per GiB."""
    lines = ["first writes, s of processor time per GiB (" + ", ".join(STEPS) + "):"]
    for kind, steps in figures.items():
        cells = ", ".join(f"{step} {steps[step]:.2f}" for step in STEPS)
        note = f" ({steps['huge_share']:.0%} in huge pages)" if kind == "huge" else ""
        lines.append(f"  {kind} pages{note}: {cells}")
    return "\n".join(lines) + "\n"
