"""Control groups as the system tests use them: where the hierarchies are
mounted, what is in a group, and ending and removing everything in one."""
import errno
import os
import pathlib
import select
import signal
import time


def mounts():
    """The mount point of the unified (v2) hierarchy and that of the v1 memory
    controller, each None where the machine has none."""
    unified = memory = None
    for line in pathlib.Path("/proc/self/mountinfo").read_text().splitlines():
        fields = line.split()
        after = fields.index("-")
        kind, options = fields[after + 1], fields[after + 3].split(",")
        point = pathlib.Path(fields[4])
        if kind == "cgroup2" and unified is None:
            unified = point
        elif kind == "cgroup" and "memory" in options and memory is None:
            memory = point
    return unified, memory


def own_unified_group(unified):
    """The unified group this process is in."""
    for line in pathlib.Path("/proc/self/cgroup").read_text().splitlines():
        if line.startswith("0::"):
            return unified / line[3:].lstrip("/")
    return unified


def has_controller(group, name):
    try:
        return name in (group / "cgroup.controllers").read_text().split()
    except OSError:
        return False


def move_here(group, pid=0):
    """Moves a process (0: the writer itself) into the group."""
    (group / "cgroup.procs").write_text(str(pid))


def leave_the_test():
    """Forks and goes on in the child only, outside the caller's process tree
    and control group and deaf to the terminal's signals, so that whatever
    ends a test (CTest's time-out, Ctrl-C, the cleanup of its group) does not
    end what must clean up after it."""
    if os.fork() != 0:
        os._exit(0)
    unified, _ = mounts()
    try:
        move_here(unified)
    except (OSError, TypeError):
        pass
    for number in (signal.SIGINT, signal.SIGHUP, signal.SIGPIPE):
        signal.signal(number, signal.SIG_IGN)


def tree(group):
    """The group and every group below it, deepest first."""
    folders = [pathlib.Path(root) for root, _, _ in os.walk(group)]
    return sorted(folders, key=lambda folder: len(folder.parts), reverse=True)


def members(group):
    """Every process in the group or below it."""
    pids = set()
    for folder in tree(group):
        try:
            pids.update(int(pid) for pid in (folder / "cgroup.procs").read_text().split())
        except OSError:
            pass
    return pids


def populated(group):
    """Whether any process is in the group or below it (a zombie is not)."""
    try:
        events = (group / "cgroup.events").read_text().split()
    except FileNotFoundError:
        return bool(members(group))
    return events[events.index("populated") + 1] == "1"


def wait_until_empty(group, timeout):
    """Waits until no process is left in the group; False if some still are
    after timeout seconds. The unified hierarchy reports the change on
    cgroup.events; elsewhere the group is looked at every 20 ms."""
    deadline = time.monotonic() + timeout
    events = group / "cgroup.events"
    watch = None
    try:
        if events.exists():
            watch = open(events, "rb")
            poller = select.poll()
            poller.register(watch, select.POLLPRI)
        while populated(group):
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            if watch is not None:
                poller.poll(min(left, 0.5) * 1000)
                watch.seek(0)
                watch.read()
            else:
                time.sleep(min(left, 0.02))
        return True
    finally:
        if watch is not None:
            watch.close()


def end(group, timeout=30):
    """Kills every process in the group and below it, and waits until they are gone."""
    kill = group / "cgroup.kill"
    deadline = time.monotonic() + timeout
    while populated(group):
        if kill.exists():
            kill.write_text("1")
        else:
            for pid in members(group):
                signal_quietly(pid, signal.SIGKILL)
        if wait_until_empty(group, 0.05):
            return
        if time.monotonic() > deadline:
            raise RuntimeError(f"processes {sorted(members(group))} of {group} do not end")


def remove(group, timeout=30):
    """Removes the group and every group below it (their processes ended first)."""
    if not group.exists():
        return
    end(group, timeout)
    deadline = time.monotonic() + timeout
    for folder in tree(group):
        while True:
            try:
                folder.rmdir()
                break
            except FileNotFoundError:
                break
            except OSError as error:
                # A process still leaving its group keeps it busy for a moment.
                if error.errno != errno.EBUSY or time.monotonic() > deadline:
                    raise
                time.sleep(0.01)


def signal_quietly(pid, number):
    """Signals the process if it is still there (and ours to signal)."""
    try:
        os.kill(pid, number)
    except (ProcessLookupError, PermissionError):
        pass


def read_number(group, *names):
    """The first of the named files that the group has, as a number, or None."""
    for name in names:
        try:
            text = (group / name).read_text().strip()
        except OSError:
            continue
        return None if text == "max" else int(text)
    return None


def count_in(group, file_names, key):
    """The value of key in the first of the flat-keyed files the group has."""
    for name in file_names:
        try:
            lines = (group / name).read_text().splitlines()
        except OSError:
            continue
        return sum(int(line.split()[1]) for line in lines if line.split()[0] == key)
    return None


def page_cache_bytes(group):
    """The page cache charged to a memory group (v2, or v1's whole subtree).
    It stays charged after the processes that read it have ended, and a run
    counts it as room, since the kernel can take it back."""
    for key in ("file", "total_cache"):
        found = count_in(group, ("memory.stat",), key)
        if found:
            return found
    return 0
