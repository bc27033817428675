"""The test process as the owner of every process it starts (see ownership.py)."""
import atexit
import os
import pathlib
import signal
import subprocess
import sys
import tempfile

import cgroups
import ownership


class NoMemoryGroup(Exception):
    """No memory control group can be made on this machine (or not by this user)."""


class Group:
    """A group of processes the test owns: a control group in the unified
    hierarchy (and, for a memory limit, one under the memory controller), or
    the sessions of the runs put in it where no control group can be made."""

    def __init__(self, owner, unified, memory):
        self.owner, self.unified, self.memory = owner, unified, memory
        self.sessions = set()

    def child(self, name, memory_mib=None):
        """A group inside this one; inside a memory group it counts against its limit."""
        return self.owner.make(name, memory_mib, parent=self)

    def enter(self):
        """Puts the calling process in the group: call it in a child before exec."""
        for group in {self.unified, self.memory} - {None}:
            cgroups.move_here(group)

    def start_options(self):
        """What subprocess.Popen needs besides enter(): a session of its own
        where sessions stand in for the group, else a process group of its own
        (a run the test has stopped is then not sent SIGHUP should the test's
        own process group be orphaned)."""
        return {"start_new_session": True} if self.unified is None else {"process_group": 0}

    def adopt(self, pid):
        """Takes note of a process that was started with enter()."""
        if self.unified is None:
            self.sessions.add(pid)
            ownership.record(self.owner.scratch, "session", pid)

    def pids(self):
        """Every process in the group, whatever it runs."""
        if self.unified is not None:
            return cgroups.members(self.unified)
        return {pid for pid in ownership.all_pids()
                if ownership.session_of(pid) in self.sessions and ownership.state_of(pid) != "Z"}

    def wait_until_empty(self, timeout):
        """Waits until no process is left in the group; False if some still are after timeout seconds."""
        if self.unified is not None:
            return cgroups.wait_until_empty(self.unified, timeout)
        return ownership.poll_until(lambda: not self.pids(), timeout)

    def end(self):
        """Kills every process in the group and waits until they are gone."""
        if self.unified is not None:
            cgroups.end(self.unified)
        for pid in self.pids():
            cgroups.signal_quietly(pid, signal.SIGKILL)
        self.wait_until_empty(30)

    def peak_bytes(self):
        return cgroups.read_number(self.memory, "memory.peak", "memory.max_usage_in_bytes")

    def usage_bytes(self):
        return cgroups.read_number(self.memory, "memory.current", "memory.usage_in_bytes")

    def oom_kills(self):
        return cgroups.count_in(self.memory, ("memory.events", "memory.oom_control"), "oom_kill")


class Owner:
    """Made once per test process, by of_this_process(); all is cleaned up when it
    exits, by itself or, if it is killed, by its reaper."""

    def __init__(self):
        ownership.sweep_stale()
        self.name = ownership.name_of(os.getpid())
        _, self.scratch = ownership.places(self.name)
        self.scratch.mkdir()
        self.scratch.chmod(0o755)  # the runs of another user find their folders inside
        self._start_reaper()
        self.unified_base, self.memory_base = cgroups.mounts()
        self.root = self.home = None
        if os.environ.get("VELKUTRA_TEST_OWNERSHIP") != "sessions" and self.unified_base is not None:
            self._take_unified_group()
        self.unified_memory = self.root is not None and self._enable_memory(self.root)
        self.count = 0
        atexit.register(self.close)

    def _start_reaper(self):
        reaper = subprocess.Popen([sys.executable, str(ownership.REAPER), self.name],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, start_new_session=True)
        if reaper.wait(timeout=120) != 0:
            raise RuntimeError("the reaper did not start")

    def _take_unified_group(self):
        root = self.unified_base / self.name
        try:
            root.mkdir()
            (root / "harness").mkdir()
            home = cgroups.own_unified_group(self.unified_base)
            cgroups.move_here(root / "harness", os.getpid())
        except OSError:
            cgroups.remove(root)
            return
        self.root, self.home = root, home

    def _enable_memory(self, group):
        """Lets the groups inside this one have memory limits, where the unified hierarchy can."""
        if not cgroups.has_controller(group, "memory"):
            return False
        try:
            (group / "cgroup.subtree_control").write_text("+memory")
        except OSError:
            return False
        return True

    def make(self, name, memory_mib=None, parent=None):
        """A new group: a memory group if it has a limit or its parent is one."""
        self.count += 1
        leaf = name if parent is not None else f"{self.count:03d}-{name}"
        unified = None
        if self.root is not None:
            unified = (parent.unified if parent is not None else self.root) / leaf
            unified.mkdir()
        memory = None
        if memory_mib is not None or (parent is not None and parent.memory is not None):
            memory = self._memory_group(unified, parent, leaf)
            if memory_mib is not None:
                limit = str(memory_mib << 20)
                (memory / ("memory.max" if memory == unified else "memory.limit_in_bytes")).write_text(limit)
        return Group(self, unified, memory)

    def _memory_group(self, unified, parent, leaf):
        if self.unified_memory:
            if parent is not None and not self._enable_memory(parent.unified):
                raise NoMemoryGroup(f"no memory controller inside {parent.unified}")
            return unified
        if self.memory_base is None:
            raise NoMemoryGroup("the machine has no memory controller")
        base = parent.memory if parent is not None else self.memory_base / self.name
        try:
            (base / leaf).mkdir(parents=True)
        except OSError as error:
            raise NoMemoryGroup(f"cannot create a memory control group here: {error}") from error
        return base / leaf

    def pids(self):
        """Every process the owner holds, but itself."""
        held = ownership.recorded_pids(self.scratch)
        if self.root is not None:
            held |= cgroups.members(self.root)
        return held - {os.getpid()}

    def end_all(self):
        """Ends every process the owner started and removes their groups."""
        if self.root is not None:
            for group in self.root.iterdir():
                if group.is_dir() and group.name != "harness":
                    cgroups.remove(group)
            for pid in cgroups.members(self.root / "harness") - {os.getpid()}:
                cgroups.signal_quietly(pid, signal.SIGKILL)
            ownership.poll_until(lambda: cgroups.members(self.root / "harness") == {os.getpid()}, 30)
        if self.memory_base is not None:
            cgroups.remove(self.memory_base / self.name)
        ownership.end_recorded(self.scratch)

    def close(self):
        if self.root is not None:
            try:
                cgroups.move_here(self.home, os.getpid())
            except OSError:
                cgroups.move_here(self.unified_base, os.getpid())
        for error in ownership.clean(self.name):
            print(f"system tests: not cleaned up: {error}", file=sys.stderr)


_owner = None


def of_this_process():
    """This process's owner, made at the first call."""
    global _owner
    if _owner is None:
        _owner = Owner()
    return _owner


def scratch_folder(prefix, outside_tmp=False):
    """A fresh folder in the owner's scratch folder, or in its folder outside /tmp."""
    parent = of_this_process().scratch
    if outside_tmp:
        parent = ownership.outside_tmp(of_this_process().name)
        parent.mkdir(mode=0o755, exist_ok=True)
        parent.chmod(0o755)
    return pathlib.Path(tempfile.mkdtemp(prefix=prefix, dir=parent))
