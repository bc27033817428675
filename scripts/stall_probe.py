#!/usr/bin/env python3
"""A stand-in for a program the user is running: every 10 ms it wakes up,
touches each page of its own 64 MiB working set, and allocates, writes and
frees 4 MiB. For each wake-up it prints how late it woke and how long the
touch and the allocation took, in milliseconds, as CSV on standard output:

    time_s,late_ms,touch_ms

The header comes at once, when its clock starts, so whoever started it
knows it is ready and when its time 0 was; the rows follow when it stops.
It runs until SIGTERM or SIGINT, then writes what it has and exits 0.
"""
import signal
import sys
import time

INTERVAL = 0.010
WORKING_SET = 64 * 1048576
ALLOCATION = 4 * 1048576
PAGE = 4096


def main():
    stopping = []
    for number in (signal.SIGTERM, signal.SIGINT):
        signal.signal(number, lambda *_: stopping.append(True))
    working_set = bytearray(WORKING_SET)
    marks = [bytes([value]) * (WORKING_SET // PAGE) for value in (1, 2)]
    fresh = bytes([3]) * (ALLOCATION // PAGE)
    rows = []
    origin = time.monotonic()
    sys.stdout.write("time_s,late_ms,touch_ms\n")
    sys.stdout.flush()
    due = origin + INTERVAL
    tick = 0
    while not stopping:
        pause = due - time.monotonic()
        if pause > 0:
            time.sleep(pause)
        woke = time.monotonic()
        working_set[::PAGE] = marks[tick % 2]  # a write to every page, so each must be resident
        allocation = bytearray(ALLOCATION)
        allocation[::PAGE] = fresh
        del allocation
        done = time.monotonic()
        rows.append(f"{woke - origin:.4f},{(woke - due) * 1000:.3f},{(done - woke) * 1000:.3f}")
        tick += 1
        # The next wake-up is due on the 10 ms grid; a missed one is not made up.
        due += INTERVAL * max(1, int((done - due) // INTERVAL) + 1)
    sys.stdout.write("".join(row + "\n" for row in rows))
    return 0


if __name__ == "__main__":
    sys.exit(main())
