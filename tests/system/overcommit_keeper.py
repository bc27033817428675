#!/usr/bin/env python3
"""Strict overcommit for as long as a test needs it, put back however the test
ends: overcommit_keeper.py HEADROOM_MIB MOST_SECONDS.

It saves the machine's overcommit settings, sets vm.overcommit_memory=2 with
vm.overcommit_kbytes at Committed_AS + HEADROOM_MIB and vm.user_reserve_kbytes
at 0 (the kernel otherwise refuses each process a little before the limit,
more the more address space it has: a test would see the kernel's reserve
instead of the program's), says "applied" on
standard output and waits for its standard input to close: the test closes
it when done, and the kernel closes it when the test dies, even by SIGKILL.
Then, or after MOST_SECONDS at the latest (other programs on the machine are
refused memory while it lasts), it puts the settings back, says "restored"
and exits. Like the reaper, it leaves the test's process tree, session and
control group first, so that nothing that ends the test ends it too.
"""
import os
import select
import signal
import sys

import cgroups

VM = "/proc/sys/vm/"


def read(name):
    with open(VM + name) as file:
        return file.read().strip()


def write(name, value):
    with open(VM + name, "w") as file:
        file.write(value)


def committed_kib():
    with open("/proc/meminfo") as file:
        for line in file:
            if line.startswith("Committed_AS:"):
                return int(line.split()[1])
    raise RuntimeError("no Committed_AS in /proc/meminfo")


class Stop(Exception):
    """SIGTERM: put the settings back now."""


def stop(*_):
    raise Stop()


def restore(saved):
    # Out of strict mode first; of ratio and kbytes, writing one zeroes the
    # other, so the one that was set goes last.
    write("overcommit_memory", saved["overcommit_memory"])
    for name in sorted(("overcommit_ratio", "overcommit_kbytes"), key=lambda key: saved[key] != "0"):
        write(name, saved[name])
    write("user_reserve_kbytes", saved["user_reserve_kbytes"])


def main():
    headroom_mib, most_seconds = int(sys.argv[1]), float(sys.argv[2])
    saved = {name: read(name)
             for name in ("overcommit_memory", "overcommit_ratio", "overcommit_kbytes", "user_reserve_kbytes")}
    cgroups.leave_the_test()
    os.setsid()
    signal.signal(signal.SIGTERM, stop)
    try:
        write("user_reserve_kbytes", "0")
        write("overcommit_kbytes", str(committed_kib() + headroom_mib * 1024))
        write("overcommit_memory", "2")
        print("applied", flush=True)
        try:
            select.select([sys.stdin], [], [], most_seconds)
        except Stop:
            pass
    finally:
        restore(saved)
    try:
        print("restored", flush=True)
    except BrokenPipeError:
        pass


if __name__ == "__main__":
    main()
