"""The program under the memory limits of the unified (v2) control-group
hierarchy, on a kernel whose memory controller is there: scripts/cgroup2 runs
these cases in an emulated guest where this machine's is bound to v1.

Each case reads the files of the group whose limit applies, after a run of
`velkutra 100` on a terminal: its peak stays under the lower of memory.max
and memory.high less the program's reserve; memory.events shows no OOM kill,
no hit of memory.max and no more than a handful of hits of memory.high (a
run held above it is throttled for minutes); the run ends well and its
closing line names that limit. With no memory controller to make these
groups with, a case fails: it is what they are here to test."""
import os
import re
import subprocess
import sys

import cgroups
import harness
from harness import ProgramCase

MiB = 1 << 20
# memory.high hits that are the kernel's slack at the edge, not a run held above it.
HANDFUL = 5
# What the program's own look at the group can miss: what it maps between two looks.
SLACK = 16 * MiB
# A run on an emulated machine is slow; a run held at memory.high takes minutes.
RUN_TIMEOUT = 240
UTF8 = {"LANG": "C.UTF-8", "LC_ALL": None}
NOBODY = 65534
# The files systemd hands over to the user with a delegated group.
DELEGATED_FILES = ("cgroup.procs", "cgroup.subtree_control", "cgroup.threads")
# Holds memory, and more of it for each number of MiB read from its input.
GROWING_HOLDER = """
import sys
held = []
for line in sys.stdin:
    held.append(b'\\1' * (int(line) << 20))
    print('ready', flush=True)
"""


def reserve(limit):
    """The program's safety reserve for a limit (see SafetyReserve)."""
    return max(limit // 10, 32 * MiB)


def events(group):
    """memory.events of a group (counted over its whole subtree)."""
    pairs = (line.split() for line in (group / "memory.events").read_text().splitlines())
    return {key: int(value) for key, value in pairs}


class UnifiedLimitsTest(ProgramCase):
    def setUp(self):
        super().setUp()
        if not self.owner.unified_memory:
            self.fail("no memory controller on the unified hierarchy here: +memory must be enabled at its root")

    # ---- Groups ---------------------------------------------------------------

    def limited(self, name, parent=None, max_mib=None, high_mib=None, **files):
        """A memory group with the limits given ("max" elsewhere) and any other files written."""
        group = self.owner.make(name, 0, parent=parent)
        written = {"memory.max": max_mib, "memory.high": high_mib}
        for file, mib in written.items():
            (group.unified / file).write_text("max" if mib is None else str(mib * MiB))
        for file, text in files.items():
            (group.unified / file.replace("_", ".")).write_text(text)
        return group

    def name_of(self, group, file):
        """The limit as the closing line names it, from the process's view of the hierarchy."""
        return f"{file} of /{group.unified.relative_to(self.owner.unified_base)}"

    # ---- Running and checking -------------------------------------------------

    def run_in(self, group):
        return self.start("100", group=group, terminal=True, extra_env=UTF8)

    def grow(self, holder, mib):
        """Makes a GROWING_HOLDER hold mib MiB more."""
        holder.stdin.write(f"{mib}\n".encode())
        holder.stdin.flush()
        self.assertEqual(holder.stdout.readline().strip(), b"ready")

    def check(self, run, limiting, limit_mib, limit_name, others_grew_mib=0):
        """The checks of every case, on the group whose limit applies; others
        in it may grow into the reserve during the run by others_grew_mib."""
        try:
            self.finish(run, timeout=RUN_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.fail(f"the run did not end in {RUN_TIMEOUT} s; memory.events: {events(limiting.unified)}")
        limit = limit_mib * MiB
        peak = cgroups.read_number(limiting.unified, "memory.peak")
        counted = events(limiting.unified)
        cache = cgroups.page_cache_bytes(limiting.unified)
        print(f"case {self.id().rsplit('.', 1)[-1]}: peak {peak and peak >> 20} MiB, limit {limit_mib} MiB "
              f"({limit_name}), cache {cache >> 20} MiB, oom_kill {counted['oom_kill']}, max {counted['max']}, "
              f"high {counted['high']}, exit {run.returncode}", file=sys.stderr)
        self.assertEqual(run.returncode, 0, run.err[-2000:])
        self.assertEqual(counted["oom_kill"], 0, "nothing was OOM-killed")
        self.assertEqual(counted["max"], 0, "the group never reached memory.max")
        self.assertLessEqual(counted["high"], HANDFUL, "the group was not held at memory.high")
        self.assertIsNotNone(peak, "the kernel reports memory.peak")
        self.assertLessEqual(peak, limit - reserve(limit) + others_grew_mib * MiB + cache + SLACK,
                             f"the reserve stays free, beside {cache >> 20} MiB of page cache")
        self.assertGreater(peak, limit // 2, "it churned most of what fits")
        summary = re.search(r"velkutra: churned .*; group \d+ → \d+ MiB of (\d+) MiB \([+−]\d+\), limit (.+)",
                            run.err)
        self.assertIsNotNone(summary, "the closing line, with the group's limit: " + run.err[-600:])
        self.assertEqual((int(summary[1]), summary[2].strip()), (limit_mib, limit_name))

    # ---- Cases ----------------------------------------------------------------

    def test_max_on_the_group(self):
        group = self.limited("max", max_mib=384)
        self.check(self.run_in(group), group, 384, self.name_of(group, "memory.max"))

    def test_max_on_a_parent(self):
        parent = self.limited("parent", max_mib=384)
        ours = self.limited("ours", parent=parent)
        self.check(self.run_in(ours), parent, 384, self.name_of(parent, "memory.max"))

    def test_high_below_max_on_the_group(self):
        group = self.limited("high", max_mib=512, high_mib=256)
        self.check(self.run_in(group), group, 256, self.name_of(group, "memory.high"))

    def test_high_below_max_on_a_parent(self):
        parent = self.limited("parent", max_mib=512, high_mib=256)
        ours = self.limited("ours", parent=parent, max_mib=384)
        self.check(self.run_in(ours), parent, 256, self.name_of(parent, "memory.high"))

    def test_oom_group(self):
        group = self.limited("oom-group", max_mib=256, memory_oom_group="1")
        self.check(self.run_in(group), group, 256, self.name_of(group, "memory.max"))

    def test_scope_as_systemd_run_makes_it(self):
        # systemd-run --scope -p MemoryMax=512M -p MemoryHigh=384M: a scope in
        # a slice, made by hand where the machine runs no systemd.
        slice_ = self.limited("run.slice")
        scope = self.limited("run-u1.scope", parent=slice_, max_mib=512, high_mib=384)
        self.check(self.run_in(scope), scope, 384, self.name_of(scope, "memory.high"))

    def test_a_sibling_grows_during_the_run(self):
        parent = self.limited("parent", max_mib=640)
        sibling, ours = self.limited("sibling", parent=parent), self.limited("ours", parent=parent)
        holder = self.spawn([sys.executable, "-c", GROWING_HOLDER], group=sibling, stdin=subprocess.PIPE)
        self.grow(holder, 128)
        run = self.run_in(ours)
        self.wait_for_churn(run)
        # Less than the reserve: the room a well-behaved run leaves is what it is for.
        growth = reserve(640 * MiB) // MiB - 16
        self.grow(holder, growth)
        self.check(run, parent, 640, self.name_of(parent, "memory.max"), others_grew_mib=growth)
        self.assertIsNone(holder.poll(), "the sibling is alive")

    def test_the_limit_is_lowered_during_the_run(self):
        group = self.limited("changing", max_mib=1024)
        run = self.run_in(group)
        self.wait_for_churn(run)
        self.pause(run)
        # Room for a look's worth of blocks above what it holds, and far less than it would take.
        lowered = cgroups.read_number(group.unified, "memory.current") // MiB + 192
        (group.unified / "memory.max").write_text(str(lowered * MiB))
        self.resume(run)
        self.check(run, group, lowered, self.name_of(group, "memory.max"))

    def test_a_subtree_delegated_to_a_user_seen_through_a_cgroup_namespace(self):
        # As systemd delegates user@.service with MemoryMax= and MemoryHigh=:
        # the group and its files belong to the user. A container runtime puts
        # the user's process in a cgroup namespace rooted there, with a cgroup2
        # of its own mounted in place of the machine's (from the machine's user
        # namespace: the kernel shares the hierarchy's one superblock with no
        # other), and the user makes a group of its own in it to run in.
        delegated = self.limited("user@65534.service", max_mib=512, high_mib=320)
        for path in [delegated.unified, *(delegated.unified / name for name in DELEGATED_FILES)]:
            os.chown(path, NOBODY, NOBODY)
        runtime = self.folder / "nobody"
        runtime.mkdir(mode=0o700)
        os.chown(runtime, NOBODY, NOBODY)
        self.folder.chmod(0o755)
        as_runtime = ("umount --lazy /sys/fs/cgroup && mount -t cgroup2 delegated /sys/fs/cgroup && "
                      f"exec setpriv --reuid={NOBODY} --regid={NOBODY} --clear-groups sh -c \"$1\" \"$2\"")
        as_user = "mkdir /sys/fs/cgroup/run && echo $$ >/sys/fs/cgroup/run/cgroup.procs && exec \"$0\" 100"
        command = ["unshare", "--cgroup", "--mount", "sh", "-c", as_runtime, "sh", as_user, harness.PROGRAM]
        env = self.environment(runtime / "sound.raw", {**UTF8, "SDL_AUDIODRIVER": "dummy"}, runtime)
        run = self.spawn(command, group=delegated, terminal=True, env=env)
        self.check(run, delegated, 320, "memory.high of /")
