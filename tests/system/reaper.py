#!/usr/bin/env python3
"""Cleans up after one system test: reaper.py NAME, started by the test itself.

It leaves the test's process tree at once (the start returns when it has), so
that killing the test and all its descendants, as CTest does at a time-out,
does not kill it too; it has a session of its own, so Ctrl-C on the terminal
does not either, and it moves to the root control group, so neither does the
cleanup of a test that started this test. When the test process is gone,
however it went, it ends every process of the test and removes its groups and
scratch folder.
"""
import os
import select
import sys

import cgroups
import ownership


def wait_for_exit(pid, started):
    try:
        handle = os.pidfd_open(pid)
    except ProcessLookupError:
        return lambda: None
    if ownership.start_time(pid) != started:  # gone, and the number taken again
        os.close(handle)
        return lambda: None

    def wait():
        select.select([handle], [], [])
    return wait


def main():
    name = sys.argv[1]
    match = ownership.NAME.match(name)
    wait = wait_for_exit(int(match[1]), int(match[2]))
    cgroups.leave_the_test()
    wait()
    ownership.clean(name)


if __name__ == "__main__":
    main()
