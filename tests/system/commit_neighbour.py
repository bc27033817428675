#!/usr/bin/env python3
"""A neighbour that commits memory now and then, as a database serving
queries does: every 20 ms it maps 16 MiB of private memory, writes every
page and unmaps it, until its standard input closes. It says "ready" once
it has made its first round, and at the end "rounds R refused N": how many
rounds it made and in how many the system refused it the memory."""
import mmap
import select
import sys

SIZE = 16 << 20
PAGE = mmap.PAGESIZE


def one_round():
    """True when the system gave the memory."""
    try:
        memory = mmap.mmap(-1, SIZE, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
    except (OSError, MemoryError):
        return False
    try:
        for offset in range(0, SIZE, PAGE):
            memory[offset] = 1
    finally:
        memory.close()
    return True


def main():
    rounds = 1
    refused = 0 if one_round() else 1
    print("ready", flush=True)
    while not select.select([sys.stdin], [], [], 0.02)[0]:
        rounds += 1
        refused += 0 if one_round() else 1
    print(f"rounds {rounds} refused {refused}", flush=True)


if __name__ == "__main__":
    main()
