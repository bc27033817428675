#!/usr/bin/env python3
"""The pressure probe's helpers, each started as a process of its own:

    helpers.py hold MIB              holds MIB of written memory until SIGTERM
    helpers.py files DIR MIB         writes MIB of files into DIR (1 GiB each), never read back
    helpers.py read DIR              reads random 4 KiB pieces of DIR's files until SIGTERM

"hold" and "read" print "ready" once they hold their memory or have read
every file through once. On SIGTERM "read" prints, per 100 ms since it was
ready, the reads and the reads slower than 200 us: monotonic_s,reads,slow
"""
import mmap
import os
import random
import signal
import sys
import time

MIB = 1048576
PAGE = 4096
FILE_MIB = 1024
SLOW_NS = 200_000
BUCKET_NS = 100_000_000


def stop_on_term():
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(True))
    return stopping


def hold(mib):
    stopping = stop_on_term()
    held = bytearray(mib * MIB)
    held[::PAGE] = b"\x01" * (len(held) // PAGE)  # every page written, so each is resident
    print("ready", flush=True)
    while not stopping:
        signal.pause()


def files(folder, mib):
    os.makedirs(folder, exist_ok=True)
    chunk = os.urandom(MIB)
    for index in range((mib + FILE_MIB - 1) // FILE_MIB):
        size = min(FILE_MIB, mib - index * FILE_MIB)
        with open(os.path.join(folder, f"part{index}"), "wb") as out:
            for _ in range(size):
                out.write(chunk)
        os.sync()  # clean pages only: reclaim needs no writeback


def read(folder):
    """Through mappings: a page touched only through one is never marked
    accessed, so it stays on the inactive list however hot it is."""
    stopping = stop_on_term()
    paths = sorted(os.path.join(folder, name) for name in os.listdir(folder))
    maps = []
    for path in paths:
        with open(path, "rb") as handle:
            maps.append(mmap.mmap(handle.fileno(), 0, prot=mmap.PROT_READ))
    pages = [len(mapped) // PAGE for mapped in maps]
    for mapped in maps:  # through once: the whole set is in the cache and mapped
        sum(mapped[offset] for offset in range(0, len(mapped), PAGE))
    buckets = []
    print("ready", flush=True)
    origin = time.monotonic_ns()
    pick = random.Random(1).randrange
    clock = time.monotonic_ns
    while not stopping:
        which = pick(len(maps))
        offset = pick(pages[which]) * PAGE
        start = clock()
        maps[which][offset:offset + PAGE]
        took = clock() - start
        bucket = (start - origin) // BUCKET_NS
        while len(buckets) <= bucket:
            buckets.append([0, 0])
        buckets[bucket][0] += 1
        buckets[bucket][1] += took > SLOW_NS
    sys.stdout.write("".join(f"{(origin + i * BUCKET_NS) / 1e9:.3f},{n},{s}\n" for i, (n, s) in enumerate(buckets)))


def main():
    verb = sys.argv[1]
    if verb == "hold":
        hold(int(sys.argv[2]))
    elif verb == "files":
        files(sys.argv[2], int(sys.argv[3]))
    elif verb == "read":
        read(sys.argv[2])
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
