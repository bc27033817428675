"""In a memory control group the program churns what fits and keeps a tenth
of the group free, counting what other processes in it and beside it hold."""
import cgroups
from harness import ProgramCase

MiB = 1 << 20


class MemoryGroupTest(ProgramCase):
    def run_in(self, group):
        run = self.finish(self.start("100", group=group))
        self.assertEqual(run.returncode, 0, run.err)

    def test_churns_what_fits_in_a_small_group(self):
        limit = 256 * MiB
        group = self.group("small", 256)
        self.run_in(group)
        peak = group.peak_bytes()
        if peak is not None:
            self.assertGreater(peak, limit // 2, "it churned most of what fits")
            self.assertLessEqual(peak, limit)
        self.assertEqual(group.oom_kills(), 0, "nothing was OOM-killed")

    def test_keeps_a_tenth_of_a_group_free_beside_another_program(self):
        limit = 2048 * MiB
        group = self.group("shared", 2048)
        holder = self.hold_memory(group, 1200)
        self.run_in(group)
        self.assertIsNone(holder.poll(), "the other program is alive")
        self.assertEqual(group.oom_kills(), 0, "nothing was OOM-killed")
        peak = group.peak_bytes()
        if peak is not None:
            self.assertGreater(peak, 1200 * MiB + 256 * MiB, "it churned what fits above the reserve")
            # The page cache in the group is room to the program (the kernel can
            # take it back), and more of it where the machine's cache was cold.
            cache = cgroups.page_cache_bytes(group.memory)
            self.assertLessEqual(peak, limit * 9 // 10 + cache + 16 * MiB,
                                 f"a tenth of the group stays free, beside {cache >> 20} MiB of page cache")

    def test_a_limit_on_the_parent_counts_the_siblings_usage(self):
        parent = self.group("parent", 256)
        sibling, ours = parent.child("sibling"), parent.child("ours")
        holder = self.hold_memory(sibling, 200)
        self.run_in(ours)
        self.assertIsNone(holder.poll(), "the sibling's program is alive")
        self.assertEqual(parent.oom_kills(), 0, "nothing was OOM-killed")
