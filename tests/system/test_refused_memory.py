"""Where the system refuses memory, a run ends as it should: exit 0, the
closing line and the end sound. Under a limit on data (RLIMIT_DATA, which
counts private writable memory) swept across the point where the run is
refused; under strict overcommit, where the run leaves a tenth of the commit
headroom to a neighbour; and under a limit on address space (RLIMIT_AS), where
the run still takes huge pages in what fits."""
import pathlib
import re
import resource
import subprocess
import sys

from harness import ProgramCase

HERE = pathlib.Path(__file__).resolve().parent
CLOSING = re.compile(r"^velkutra: churned (\d+) MiB in \d+\.\d s(?:, (\d+) MiB of it in huge pages)?", re.MULTILINE)
STOPPED = re.compile(r"^velkutra: stopped at \d+ of \d+ MiB: (.*)$", re.MULTILINE)
STEP_KIB = 64
ROOM_KIB = 24 * 1024
PAIR_KIB = 2048  # a run backs its blocks two at a time: what is left over repeats every 2 MiB
BATCH = 8


def status_kib(pid, field):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise AssertionError(f"no {field} in the status of {pid}")


class RefusedMemoryCase(ProgramCase):
    def start_limited(self, limit, *arguments, name, **options):
        """The program on a terminal of its own, under a limit set once it holds
        the instance lock and before its job: limit(pid) gives (resource, bytes)
        from what the process has then. Set from outside, as prlimit(1) would, so
        that it also holds a program whose start needs more than the limit
        (AddressSanitizer's shadow memory)."""
        run = self.start(*arguments, name=name, terminal=True, **options)
        self.wait_for_lock(run)
        self.pause(run)
        resource_id, size = limit(run.pid)
        resource.prlimit(run.pid, resource_id, (size, size))
        self.resume(run)
        return run

    def assert_ended_whole(self, run, what):
        if not hasattr(run, "err"):
            self.finish(run)
        self.assertNotIn("terminate called", run.err, what)
        self.assertEqual(run.returncode, 0, f"{what}: {run.err[-400:]}")
        self.assertRegex(run.err, CLOSING, f"{what}: the closing line")
        self.assertEqual(len(self.sound_positions(run)), 2, f"{what}: the sound at start and at end")


class DataLimitTest(RefusedMemoryCase):
    def test_every_limit_across_the_refusal_ends_the_run_whole(self):
        # Room for some pairs above what the program has before its run, then
        # every 64 KiB of one pair's worth: somewhere in it, the run is refused
        # with only a little room left, whatever the program itself needs.
        offsets = range(0, PAIR_KIB + 1, STEP_KIB)
        for first in range(0, len(offsets), BATCH):
            batch = offsets[first:first + BATCH]
            runs = []
            for offset in batch:
                def limit(pid, offset=offset):
                    return resource.RLIMIT_DATA, (status_kib(pid, "VmData") + ROOM_KIB + offset) * 1024
                runs.append(self.start_limited(limit, "100", name=f"d{offset}", place=self.separate_instances()))
            self.finish_all(runs)
            for offset, run in zip(batch, runs):
                with self.subTest(room_kib=ROOM_KIB + offset):
                    self.assert_ended_whole(run, f"a data limit {ROOM_KIB + offset} KiB above the start")
                    self.assertRegex(run.err, STOPPED, "the limit stopped the run, and it says so")


class AddressSpaceLimitTest(RefusedMemoryCase):
    def test_a_run_reserves_what_fits_and_takes_huge_pages_in_it(self):
        # A run of 1024 blocks, whose whole reservation (1026 MiB) the limit refuses.
        def limit(pid):
            return resource.RLIMIT_AS, (status_kib(pid, "VmSize") + 600 * 1024) * 1024
        run = self.start_limited(limit, "100", name="as", memory_mib=1200)
        self.assert_ended_whole(run, "a limit on address space 600 MiB above the start")
        closing = CLOSING.search(run.err)
        self.assertGreater(int(closing[1]), 64, "it churned what fits under the limit")
        if huge_pages_on_the_system():
            self.assertIsNotNone(closing[2], run.err[-300:])
            self.assertGreater(int(closing[2]), 0, "some of it in huge pages")


def huge_pages_on_the_system():
    enabled = pathlib.Path("/sys/kernel/mm/transparent_hugepage/enabled")
    return enabled.exists() and "[never]" not in enabled.read_text()


class StrictOvercommitTest(RefusedMemoryCase):
    HEADROOM_MIB = 600
    MOST_SECONDS = 90  # the longest the machine stays strict, whatever becomes of the test

    def strict_overcommit(self):
        """Strict overcommit with HEADROOM_MIB of commit headroom, until the test ends or
        the keeper's time is up; put back however the test ends."""
        keeper = subprocess.Popen([sys.executable, str(HERE / "overcommit_keeper.py"), str(self.HEADROOM_MIB),
                                   str(self.MOST_SECONDS)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  text=True)
        keeper.wait()  # the keeper has left the test's tree; its stdout and stdin stay with the test

        def put_back():
            keeper.stdin.close()
            self.assertEqual(keeper.stdout.readline().strip(), "restored")
        self.addCleanup(put_back)
        self.assertEqual(keeper.stdout.readline().strip(), "applied")

    def test_a_neighbour_committing_memory_is_never_refused(self):
        # Started before the machine turns strict, and held before its job: a
        # sanitizer build's start maps terabytes of shadow memory, which strict
        # overcommit would refuse. So the strict time is only the job's too.
        run = self.start("100", name="strict", memory_mib=1200, terminal=True)
        self.wait_for_lock(run)
        self.pause(run)
        self.strict_overcommit()
        neighbour = self.spawn([sys.executable, str(HERE / "commit_neighbour.py")], stdin=subprocess.PIPE)
        self.assertEqual(neighbour.stdout.readline().strip(), b"ready")
        self.resume(run)
        self.finish(run)
        neighbour.stdin.close()
        report = neighbour.stdout.readline().decode()
        neighbour.wait()
        self.assertRegex(report, r"^rounds \d+ refused 0$", "the neighbour got its memory every time")
        self.assert_ended_whole(run, "under strict overcommit")
        self.assertIn("the commit headroom left is the reserve", run.err, "the run stopped at the reserve")
