#!/usr/bin/env python3
"""A real program that asks for huge pages and that no one here wrote: numpy,
which advises its large arrays MADV_HUGEPAGE. It makes an array of MIB MiB
(np.ones writes every page: its start-up), then gathers one element of
each 4 KiB page in a random order (np.take with a permutation), and prints
the line next_client.c prints, from numpy's own timing and its smaps:

    huge_kib=<AnonHugePages of the array's mappings> touch_ms=<np.ones> ns_per_access=<np.take per page>
"""
import re
import sys
import time

import numpy

PAGE = 4096


def huge_kib_in(start, end):
    """AnonHugePages of the mappings that overlap [start, end), from
    /proc/self/smaps: numpy's advice splits the array's mapping at its
    first 2 MiB boundary."""
    overlaps, huge = False, 0
    with open("/proc/self/smaps") as smaps:
        for line in smaps:
            bounds = re.match(r"([0-9a-f]+)-([0-9a-f]+) ", line)
            if bounds:
                overlaps = int(bounds[1], 16) < end and start < int(bounds[2], 16)
            elif overlaps and line.startswith("AnonHugePages:"):
                huge += int(line.split()[1])
    return huge


def main(mib):
    started = time.perf_counter()
    array = numpy.ones(mib * 1048576 // 8)
    touched = time.perf_counter()
    per_page = PAGE // array.itemsize
    order = numpy.random.default_rng(1).permutation(array.size // per_page) * per_page
    gathering = time.perf_counter()
    gathered = numpy.take(array, order)
    gathered_at = time.perf_counter()
    huge_kib = huge_kib_in(array.ctypes.data, array.ctypes.data + array.nbytes)
    print(f"huge_kib={huge_kib} touch_ms={(touched - started) * 1e3:.1f} "
          f"ns_per_access={(gathered_at - gathering) * 1e9 / order.size:.1f} sum={gathered.sum():.0f}")


if __name__ == "__main__":
    main(int(sys.argv[1]))
