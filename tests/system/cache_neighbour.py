#!/usr/bin/env python3
"""A neighbour with files in the page cache, hot or cold:

    cache_neighbour.py FOLDER MIB hot|cold

It writes MIB of files into FOLDER (64 MiB each), drops them from the cache
and reads every page once through a mapping, then says "cached". A mapping,
since a page touched only through one is never marked accessed by a read:
it sits on the inactive list, which a memory group's figures count as room
(a read() would activate it on the second touch, and the program's reserve
would then keep a run out of it, hot or not).

hot: from then on it reads random pages of the set through its mappings,
as fast as it can, until SIGTERM; then it prints "reads N".
cold: it ends there: the pages stay cached, charged to its group, and
nobody reads them again."""
import mmap
import os
import random
import signal
import sys

MIB = 1 << 20
PAGE = mmap.PAGESIZE
FILE_MIB = 64


def write_files(folder, mib):
    """Clean pages only, none of them cached: reclaim needs no writeback, and
    the first touch below brings each in through the mapping."""
    chunk = os.urandom(MIB)
    paths = []
    for index in range((mib + FILE_MIB - 1) // FILE_MIB):
        path = os.path.join(folder, f"part{index}")
        with open(path, "wb") as out:
            for _ in range(min(FILE_MIB, mib - index * FILE_MIB)):
                out.write(chunk)
            out.flush()
            os.fsync(out.fileno())
            os.posix_fadvise(out.fileno(), 0, 0, os.POSIX_FADV_DONTNEED)
        paths.append(path)
    return paths


def map_files(paths):
    maps = []
    for path in paths:
        with open(path, "rb") as handle:
            maps.append(mmap.mmap(handle.fileno(), 0, prot=mmap.PROT_READ))
    return maps


def touch_every_page(maps):
    return sum(mapped[offset] for mapped in maps for offset in range(0, len(mapped), PAGE))


def read_until_stopped(maps, stopping):
    """Random pages of the whole set, one byte each: every read of an evicted page is a refault."""
    pages = [len(mapped) // PAGE for mapped in maps]
    pick = random.Random(1).randrange
    reads = 0
    while not stopping:
        which = pick(len(maps))
        maps[which][pick(pages[which]) * PAGE]
        reads += 1
    return reads


def main():
    folder, mib, state = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(True))
    maps = map_files(write_files(folder, mib))
    touch_every_page(maps)
    print("cached", flush=True)
    if state == "hot":
        print(f"reads {read_until_stopped(maps, stopping)}", flush=True)


if __name__ == "__main__":
    main()
