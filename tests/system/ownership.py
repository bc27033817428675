"""Which processes a system test owns, and how they all end with it.

Each test process is an owner named velkutra-systest-PID-START (its pid and
start time, so a reused pid is never taken for it). It owns a control group of
that name in the unified hierarchy, holding itself (in its leaf "harness") and
every process it starts, each program run in a leaf of its own; memory limits
live in a group of the same name under the v1 memory controller where the
unified hierarchy has none; and its files live in a scratch folder of that name
(in /tmp, and in /var/tmp for runs that mount a /tmp of their own).
A reaper outside the test ends and removes all of it once the test process is
gone, however it went (a CTest time-out kills with SIGKILL). Groups and folders
whose owner is gone are removed by the next owner.

Where no group can be made (no root, no unified hierarchy), each run gets a
session of its own instead, recorded for the reaper.
"""
import os
import pathlib
import re
import signal
import subprocess
import tempfile
import time

import cgroups

PREFIX = "velkutra-systest-"
NAME = re.compile(re.escape(PREFIX) + r"(\d+)-(\d+)$")
REAPER = pathlib.Path(__file__).resolve().parent / "reaper.py"
OUTSIDE_TMP = pathlib.Path("/var/tmp")


def start_time(pid):
    """The process's start time in clock ticks after boot, or None if it is gone."""
    try:
        stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    return int(stat.rsplit(")", 1)[1].split()[19])


def state_of(pid):
    """The process's state letter (R, S, T, Z...), or None if it is gone."""
    try:
        return pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


def session_of(pid):
    try:
        return os.getsid(pid)
    except OSError:
        return None


def name_of(pid):
    return f"{PREFIX}{pid}-{start_time(pid)}"


def alive(name):
    """Whether the owner that the name belongs to still runs."""
    match = NAME.match(name)
    return match is not None and start_time(int(match[1])) == int(match[2])


def places(name):
    """The control groups an owner of this name may have made, and its scratch folder."""
    unified, memory = cgroups.mounts()
    groups = [base / name for base in (unified, memory) if base is not None]
    return groups, pathlib.Path(tempfile.gettempdir()) / name


def outside_tmp(name):
    """The owner's folder outside /tmp, for runs that mount a /tmp of their own."""
    return OUTSIDE_TMP / name


def clean(name):
    """Ends every process of the owner and removes its groups and scratch
    folder; whatever fails (another user's, say) is left, the rest goes."""
    groups, scratch = places(name)
    failures = []
    for group in groups:
        try:
            cgroups.remove(group)
        except (OSError, RuntimeError) as error:
            failures.append(error)
    end_recorded(scratch)
    for folder in (scratch, outside_tmp(name)):
        subprocess.run(["rm", "-rf", "--one-file-system", str(folder)], check=False, stderr=subprocess.DEVNULL)
    return failures


def sweep_stale():
    """Cleans up after owners that are gone without doing it themselves."""
    unified, memory = cgroups.mounts()
    bases = [base for base in (unified, memory) if base is not None]
    for base in [*bases, pathlib.Path(tempfile.gettempdir()), OUTSIDE_TMP]:
        for entry in base.glob(PREFIX + "*"):
            if NAME.match(entry.name) and not alive(entry.name):
                clean(entry.name)


def record(scratch, kind, pid):
    """Notes a session (kind "session") or a single process ("process") of the
    owner's for clean(), where it has no control group to hold them."""
    with open(scratch / "recorded", "a") as file:
        file.write(f"{kind} {pid} {start_time(pid)}\n")


def recorded_pids(scratch):
    """The recorded processes and every process in a recorded session that
    still run. A session's number is not reused while any process is in it,
    so what is in it now is ours unless the number belongs to a newer leader."""
    try:
        lines = (scratch / "recorded").read_text().splitlines()
    except OSError:
        return set()
    sessions, processes = set(), set()
    for line in lines:
        kind, pid, started = line.split()
        if start_time(int(pid)) in (None, int(started)):
            (sessions if kind == "session" else processes).add(int(pid))
    return {pid for pid in all_pids()
            if (session_of(pid) in sessions or pid in processes) and state_of(pid) not in (None, "Z")}


def end_recorded(scratch):
    """Kills every recorded process and every process in a recorded session."""
    for _ in range(100):
        pids = recorded_pids(scratch)
        if not pids:
            return
        for pid in pids:
            cgroups.signal_quietly(pid, signal.SIGKILL)
        time.sleep(0.01)


def all_pids():
    return [int(entry.name) for entry in pathlib.Path("/proc").iterdir() if entry.name.isdigit()]


def poll_until(condition, timeout):
    """Looks every 20 ms until the condition holds; False if it does not within timeout seconds."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True
