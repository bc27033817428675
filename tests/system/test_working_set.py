"""The working-set guard: a run in a memory group whose page cache a
neighbour holds. Where the neighbour reads its set all the time, the run's
memory comes out of that set, the neighbour reads it back, and the run stops
on the guard's word, long before the reserve would stop it; where the set
was read once and never again, the run presses it out and goes on as it
would with no guard.

Both cases are the same group with the same set: most of the group, read
through mappings so that it sits on the inactive list, which the run counts
as room (see cache_neighbour.py). So without a guard a run takes nearly all
of the set either way, and only the neighbour's reading tells them apart.
The line between the two: half the set taken, beyond what was free."""
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys

import cgroups
import owner
import ownership
from harness import ProgramCase

HERE = pathlib.Path(__file__).resolve().parent
NEIGHBOUR = HERE / "cache_neighbour.py"
LIMIT_MIB = 768
SET_MIB = LIMIT_MIB * 3 // 4  # most of the group: what the run takes beyond the free part comes from it
GUARD_WORDS = ("others' cache read back", "others stalled on memory")
STOPPED = re.compile(r"^velkutra: stopped at (\d+) of (\d+) MiB(?:: (.*))?$", re.MULTILINE)
CHURNED = re.compile(r"^velkutra: churned (\d+) MiB", re.MULTILINE)
# Refaults of a group: v2, then v1's whole subtree, each before 5.9 as one counter.
REFAULT_KEYS = ("workingset_refault_file", "workingset_refault_anon", "workingset_refault",
                "total_workingset_refault_file", "total_workingset_refault_anon", "total_workingset_refault")
# An emulated guest is slow: a run there may take a minute.
RUN_TIMEOUT = 240


def group_refaults(memory):
    stat = dict(line.split() for line in (memory / "memory.stat").read_text().splitlines())
    return sum(int(stat.get(key, 0)) for key in REFAULT_KEYS)


def resident_mib(folder):
    """What of the folder's files is in the page cache, as mincore(2) sees it."""
    files = sorted(str(path) for path in folder.iterdir())
    counted = subprocess.run(["fincore", "--bytes", "--noheadings", "--output", "RES", *files],
                             capture_output=True, text=True, check=True).stdout
    return sum(int(field) for field in counted.split()) >> 20


class WorkingSetCase(ProgramCase):
    def cached_set(self, group, state):
        """A neighbour in the group with SET_MIB of files cached, every page
        resident; hot: it reads them on until stop_reading()."""
        folder = self.cache_folder()
        neighbour = self.spawn([sys.executable, str(NEIGHBOUR), str(folder), str(SET_MIB), state], group=group)
        try:
            # Before the run sees a processor, on a busy machine: it is the one that must read.
            os.setpriority(os.PRIO_PROCESS, neighbour.pid, -5)
        except PermissionError:
            pass
        if neighbour.stdout.readline().strip() != b"cached":
            self.finish(neighbour)
            self.fail(f"the neighbour did not cache its set: {neighbour.err[-600:]}")
        self.assertGreaterEqual(resident_mib(folder), SET_MIB - 1, "the whole set is in the page cache")
        return neighbour

    def cache_folder(self):
        """A disk's file system (a /tmp may be memory, whose pages are never
        evicted): the scratch folder outside /tmp, or where the tests are told
        (the guest's root has no room for the set; the build tree, shared into
        it, has). A folder there is the owner's; what a killed test left, the
        next one removes."""
        place = os.environ.get("VELKUTRA_TEST_CACHE_FOLDER")
        if place:
            place = pathlib.Path(place)
            place.mkdir(parents=True, exist_ok=True)
            for left in place.glob(ownership.PREFIX + "*"):
                if not ownership.alive(left.name):
                    shutil.rmtree(left, ignore_errors=True)
            folder = place / owner.of_this_process().name
            folder.mkdir()
        else:
            folder = owner.scratch_folder("cache-", outside_tmp=True)
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        return folder

    def stop_reading(self, neighbour):
        """The neighbour's reads, once it has stopped."""
        neighbour.send_signal(signal.SIGTERM)
        self.finish(neighbour)
        self.assertEqual(neighbour.returncode, 0, neighbour.err)
        return int(re.search(r"reads (\d+)", neighbour.out)[1])

    def run_beside(self, group):
        """A run of the group's whole share; its stderr, the MiB it committed,
        and the figures that explain it."""
        free_mib = LIMIT_MIB - group.usage_bytes() // (1 << 20)
        refaults = group_refaults(group.memory)
        run = self.start("100", group=group, terminal=True)
        try:
            self.finish(run, timeout=RUN_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.fail(f"the run did not end in {RUN_TIMEOUT} s")
        self.assertEqual(run.returncode, 0, run.err[-1000:])
        self.assertEqual(group.oom_kills(), 0, "nothing was OOM-killed")
        stopped, churned = STOPPED.search(run.err), CHURNED.search(run.err)
        self.assertIsNotNone(churned, "the closing line: " + run.err[-600:])
        committed = int(stopped[1]) if stopped else int(churned[1])
        figures = (f"{committed} MiB committed, {free_mib} MiB free before, the group's refaults "
                   f"+{group_refaults(group.memory) - refaults}: {run.err[-600:]}")
        print(f"{self.id().rsplit('.', 1)[-1]}: {figures}", file=sys.stderr)
        return run, committed, free_mib, figures


class HotSetTest(WorkingSetCase):
    def test_a_hot_set_read_back_stops_the_run_long_before_the_reserve(self):
        group = self.group("hot", LIMIT_MIB)
        neighbour = self.cached_set(group, "hot")
        run, committed, free_mib, figures = self.run_beside(group)
        self.assertIsNone(neighbour.poll(), "the neighbour read on through the run")
        reads = self.stop_reading(neighbour)
        stopped = STOPPED.search(run.err)
        self.assertIsNotNone(stopped, f"the run stopped early: {figures}")
        self.assertTrue(any(words in (stopped[3] or "") for words in GUARD_WORDS),
                        f"the guard stopped it, in its words: {stopped[0]}")
        self.assertLess(committed, free_mib + SET_MIB // 2,
                        f"it stopped before it took half the hot set ({reads} reads): {figures}")
        self.assert_nothing_left(group)


class ColdCacheTest(WorkingSetCase):
    def test_a_cold_cache_is_pressed_out_and_the_run_goes_on(self):
        group = self.group("cold", LIMIT_MIB)
        self.finish(self.cached_set(group, "cold"))
        cache_before = cgroups.page_cache_bytes(group.memory)
        run, committed, free_mib, figures = self.run_beside(group)
        for words in GUARD_WORDS:
            self.assertNotIn(words, run.err, "no guard stopped a run that cost no one anything")
        self.assertGreater(committed, free_mib + SET_MIB // 2, f"it took most of the cold cache: {figures}")
        pressed_out = (cache_before - cgroups.page_cache_bytes(group.memory)) >> 20
        self.assertGreater(pressed_out, SET_MIB // 2, f"the run's memory came from the cache: {figures}")
        self.assert_nothing_left(group)
