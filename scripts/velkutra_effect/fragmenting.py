"""The fragmented state's helper. It maps a region, writes it, gives back
every other 4 KiB page and holds the rest, so that free memory is in pieces
of 4 KiB; then it takes the free blocks of 2 MiB that are left, as huge
pages, until few are free, so that a run can only find 2 MiB where the
kernel compacts for it. It takes them under every huge-page setting: where
the settings let no fault make a huge page (enabled never), MADV_COLLAPSE
makes it from the free block, as it would for a run.

On a kernel that brings memory into use lazily the helper also takes what
the kernel brings in while it does so, until all of its memory is in use:
otherwise a huge-page fault during a run would be served from memory the
kernel had not yet used, a gain that compaction did not make. It takes a
block only while a free one is there to take, so the kernel never compacts
on the helper's behalf, and stops while a margin of memory stays available
to the machine's other programs."""
import ctypes
import errno
import mmap
import signal

from .procfs import large_free_bytes, managed_pages, parse_buddyinfo, parse_meminfo
from .shared import MIB, PAGE_SIZE

HUGE_PAGE = 2 * MIB
UNMANAGED_SLACK = 64 * MIB  # memory the kernel has not yet brought into use that counts as none
KEEP_AVAILABLE = 2048 * MIB  # never taken: other programs' room while the state lasts
MADV_COLLAPSE = 25  # Linux 6.1; the mmap module may not name it


def memory_now():
    """(free in 2 MiB runs, memory no zone manages yet, available), in bytes."""
    with open("/proc/meminfo") as meminfo, open("/proc/buddyinfo") as buddyinfo, \
            open("/proc/zoneinfo") as zoneinfo:
        fields = parse_meminfo(meminfo.read())
        large = large_free_bytes(parse_buddyinfo(buddyinfo.read()))
        unmanaged = max(0, fields["MemTotal"] - managed_pages(zoneinfo.read()) * PAGE_SIZE)
    return large, unmanaged, fields["MemAvailable"]


def take_another(large, unmanaged, available, target):
    """Whether to take one more block of 2 MiB: while more than target is free
    in such blocks or the kernel has memory to bring into use, and only where
    taking one needs no compaction and leaves others their margin."""
    if available - HUGE_PAGE < KEEP_AVAILABLE:
        return False
    if large == 0 and unmanaged <= UNMANAGED_SLACK:
        return False  # none to take without compacting
    return large > target or unmanaged > UNMANAGED_SLACK


def fragment(size):
    """Maps size bytes in 4 KiB pages, writes them, gives back every other page."""
    region = mmap.mmap(-1, size, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
    if hasattr(mmap, "MADV_NOHUGEPAGE"):
        region.madvise(mmap.MADV_NOHUGEPAGE)  # 4 KiB pages, so each can be given back alone
    region[::PAGE_SIZE] = b"\1" * (size // PAGE_SIZE)
    for offset in range(0, size, 2 * PAGE_SIZE):
        region.madvise(mmap.MADV_DONTNEED, offset, PAGE_SIZE)
    return region


def take_block(region, offset, collapse):
    """Takes the free 2 MiB block at offset as one huge page: the fault takes
    it where the settings allow, else the collapse does, from a free block, as
    take_another() leaves one (for a huge page already there it returns at
    once). Returns whether to go on collapsing: not on a kernel without it."""
    region[offset] = 1
    if not collapse:
        return False
    try:
        region.madvise(MADV_COLLAPSE, offset, HUGE_PAGE)
    except OSError as error:  # ENOMEM, EAGAIN: this block only; the next look decides
        return error.errno != errno.EINVAL
    return True


def take_large_blocks(limit, target, advise=True):
    """Up to limit bytes of huge pages, taken as take_another() allows; the
    region that holds them, or None. advise=False leaves the region without
    MADV_HUGEPAGE, where faults take 4 KiB pages as under enabled never."""
    if limit < HUGE_PAGE or not hasattr(mmap, "MADV_HUGEPAGE"):
        return None
    region = mmap.mmap(-1, limit + HUGE_PAGE, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
    if advise:
        region.madvise(mmap.MADV_HUGEPAGE)
    address = ctypes.addressof(ctypes.c_char.from_buffer(region))
    offset = -address % HUGE_PAGE  # the first 2 MiB boundary: a huge page fits only there
    collapse = True
    while offset + HUGE_PAGE <= len(region) and take_another(*memory_now(), target):
        collapse = take_block(region, offset, collapse)
        offset += HUGE_PAGE
    return region


def fragment_helper(size, take_limit, target):
    """Makes the state and holds it until killed."""
    held = [fragment(size), take_large_blocks(take_limit, target)]
    large, unmanaged, _ = memory_now()
    print(f"ready {large // MIB} {unmanaged // MIB}", flush=True)
    signal.pause()
    return held
