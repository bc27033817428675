#!/usr/bin/env python3
"""The memory-effect experiment: its parsers and arithmetic on fixtures, its
refusals, and small runs of every state."""
import csv
import os
import pathlib
import re
import shutil
import struct
import sys
import time
import unittest

SOURCE = pathlib.Path(__file__).resolve().parent.parent
FIXTURES = SOURCE / "tests" / "fixtures"
sys.path.insert(0, str(SOURCE / "scripts"))
import velkutra_effect as effect  # noqa: E402
import namespaces  # noqa: E402
from effect_sandbox import SandboxedTest, experiment_group, run_tests  # noqa: E402
from xdisplay import VirtualDisplay  # noqa: E402

PROGRAM = None
MIB = 1048576


class ParserTest(unittest.TestCase):
    def test_meminfo_in_bytes(self):
        fields = effect.parse_meminfo((FIXTURES / "meminfo").read_text())
        self.assertEqual(fields["MemTotal"], 24567896 * 1024)
        self.assertEqual(fields["AnonPages"], 509952 * 1024)
        self.assertEqual(fields["HugePages_Total"], 0)  # a count, no unit

    def test_buddyinfo_over_nodes_and_zones(self):
        zones = effect.parse_buddyinfo((FIXTURES / "buddyinfo-two-nodes").read_text())
        self.assertEqual([(node, zone) for node, zone, _ in zones],
                         [(0, "DMA"), (0, "DMA32"), (0, "Normal"), (1, "Normal")])
        self.assertEqual(zones[3][2], [10, 20, 30, 40, 50, 60, 70, 80, 90, 4, 2])
        # Orders 9 and 10 (2 and 4 MiB with 4 KiB pages) of every zone of both
        # nodes; order 8 (1 MiB) does not count.
        expected = (1 + 1 + 118 + 4) * 2 * MIB + (3 + 753 + 55 + 2) * 4 * MIB
        self.assertEqual(effect.large_free_bytes(zones, page_size=4096), expected)
        # With 64 KiB pages the same orders are sixteen times larger.
        self.assertEqual(effect.large_free_bytes(zones, page_size=65536), 16 * expected)

    def test_sample_and_before_after(self):
        meminfo = (FIXTURES / "meminfo").read_text()
        buddy = (FIXTURES / "buddyinfo-two-nodes").read_text()
        sample = effect.sample_from(meminfo, buddy, page_size=4096)
        self.assertAlmostEqual(sample["cached_mib"], 648.0)
        self.assertAlmostEqual(sample["anon_mib"], 498.0)
        samples = []
        for t, free in [(0.0, 100.0), (0.5, 110.0), (1.0, 50.0), (2.0, 70.0), (2.5, 90.0)]:
            samples.append(dict(sample, time_s=t, free_mib=free))
        figures = effect.before_after(samples, start=0.6, end=1.9)
        self.assertEqual(figures["free_mib"], (110.0, 70.0))  # last before start, first after end
        with self.assertRaises(effect.ExperimentError):
            effect.before_after(samples, start=-1, end=1.9)

    def test_probe_rows_and_percentiles(self):
        text = "time_s,late_ms,touch_ms\n" + "".join(f"{i / 100:.2f},{i % 10}.5,{i}.0\n" for i in range(200))
        rows = effect.parse_probe(text + "garbage\n")
        self.assertEqual(len(rows), 200)
        self.assertEqual(rows[3], (0.03, 3.5, 3.0))
        self.assertEqual(effect.percentile([], 0.99), 0.0)
        self.assertEqual(effect.percentile([5.0], 0.99), 5.0)
        self.assertEqual(effect.percentile(list(range(1, 101)), 0.99), 99)  # nearest rank
        self.assertEqual(effect.percentile(list(range(1, 201)), 0.99), 198)
        figures = effect.probe_figures(rows, start=0.5, end=1.0)  # rows 50..100
        self.assertEqual(figures["wakes"], 51)
        self.assertEqual((figures["touch_worst"], figures["late_worst"]), (100.0, 9.5))
        self.assertEqual(figures["touch_p99"], 100.0)
        self.assertEqual(effect.probe_figures([])["late_p99"], 0.0)

    def test_control_group_stat(self):
        stat = effect.parse_flat_keyed("cache 4096\nrss 8192\nhierarchical_memory_limit 9223372036854771712\n"
                                       "bad line here\n")
        self.assertEqual(stat, {"cache": 4096, "rss": 8192, "hierarchical_memory_limit": 9223372036854771712})

    def test_memory_budget_and_the_full_state_sizing(self):
        meminfo = {"MemTotal": 24576 * MIB, "MemFree": 20000 * MIB}
        self.assertEqual(effect.memory_budget(meminfo), (24576 * MIB, 20000 * MIB))
        self.assertEqual(effect.memory_budget(meminfo, 768 * MIB, 100 * MIB), (768 * MIB, 668 * MIB))
        self.assertEqual(effect.memory_budget(meminfo, 2**63, 100 * MIB), (24576 * MIB, 20000 * MIB))  # no limit
        # Free memory down to 2 % of the total: 20000 - 491.52 MiB, whole MiB.
        self.assertEqual(effect.full_cache_bytes(24576 * MIB, 20000 * MIB, 10**12, "/x"), 19508 * MIB)
        self.assertEqual(effect.full_cache_bytes(1000 * MIB, 10 * MIB, 10**12, "/x"), 0)  # full already
        with self.assertRaisesRegex(effect.ExperimentError, r"needs 20\.1 GiB of disk in /x, which has 5\.0 GiB"):
            effect.full_cache_bytes(24576 * MIB, 20000 * MIB, 5 * 1024 * MIB, "/x")

    def test_cache_size_is_bounded(self):
        meminfo = {"MemTotal": 16384 * MIB, "MemAvailable": 4096 * MIB}
        plenty = 10**12
        self.assertEqual(effect.cache_size_bytes(meminfo, plenty), 2048 * MIB)  # half of available
        self.assertEqual(effect.cache_size_bytes(dict(meminfo, MemAvailable=16000 * MIB), plenty), 4096 * MIB)
        self.assertEqual(effect.cache_size_bytes(meminfo, plenty, requested_mib=16), 16 * MIB)
        self.assertEqual(effect.cache_size_bytes(meminfo, 1024 * MIB + 300 * MIB), 300 * MIB)  # a GiB of disk stays
        self.assertEqual(effect.cache_size_bytes(meminfo, 512 * MIB), 0)


class ExperimentRunTest(SandboxedTest):
    def setUp(self):
        super().setUp()
        self.cache_dir = self.folder / "cache"
        self.cache_dir.mkdir()

    def experiment(self, *arguments, program=None):
        return [sys.executable, str(SOURCE / "scripts" / "effect.py"), "--program", str(program or PROGRAM),
                "--out", str(self.folder / "out"), "--dir", str(self.cache_dir), *arguments]

    def check_nothing_left(self, run):
        self.assertEqual(list(self.cache_dir.iterdir()), [], "the cache files are gone")
        self.assertFalse(experiment_group(run.pid).exists(), "the container's group is gone")
        self.assertEqual(self.sandbox.members(), [], "no process the experiment started is left")

    def check_state_output(self, state, methods):
        out = self.folder / "out"
        table = (out / "effect.txt").read_text()
        section = table.split(f"== {state}: ")[1].split("\n== ")[0]
        took = float(re.search(r"^velkutra: took (\d+\.\d\d) s", section, re.MULTILINE).group(1))
        with open(out / f"{state}.csv") as source:
            rows = list(csv.DictReader(source))
        self.assertEqual({row["method"] for row in rows}, set(methods))
        times = [float(row["time_s"]) for row in rows if row["method"] == "velkutra"]
        self.assertEqual(times, sorted(times))
        self.assertGreater(times[-1], 1.0, "the run waits a second before it churns")
        # However slowly the sampler went, it took samples before the run and after it.
        self.assertGreater(times[-1] - times[0], took, "sampled from before the run until after it")
        with open(out / f"{state}-probe.csv") as source:
            probe = [float(row["time_s"]) for row in csv.DictReader(source) if row["method"] == "velkutra"]
        # The probe's clock starts before the first sample and it wakes once more after the last, so
        # its wake-ups run from before the run until after it, however late each came.
        self.assertGreater(probe[-1], took, "the probe woke from before the run until after it")
        png = (out / f"{state}.png").read_bytes()
        self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
        width, height = struct.unpack(">II", png[16:24])
        self.assertEqual((width, height), (1000, 320 * len(methods)), "one panel per method")
        self.assertIn(f"== {state}: ", table)
        self.assertRegex(table, r"velkutra: took \d+\.\d\d s")
        self.assertRegex(table, r"probe with nothing running +late worst +\d+\.\d ms, p99 +\d+\.\d ms")

    def test_every_state_in_small_sizes(self):
        if os.geteuid() != 0:
            self.skipTest("the container state and the kernel's tools need root")
        # Run in a small control group, so the full state fills 640 MiB, not the machine.
        self.sandbox.limit(640 * MIB)
        command = self.experiment("1", "--fragment-mib", "128", "--group-mib", "128")
        # plenty's cache file is a quarter of the machine unless told: keep it small.
        run = self.sandbox.run(command + ["--state", "plenty", "--cache-mib", "32"], self.env, deadline=400)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.check_state_output("plenty", ["velkutra", "velkutra_4k", "drop_caches", "compact_memory"])
        self.check_nothing_left(run)
        run = self.sandbox.run(command + ["--state", "full", "--state", "fragmented", "--state", "container"],
                               self.env, deadline=900)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertRegex(run.stdout, r"full: \d+ MiB of page cache, to leave 2% of 640 MiB free")
        for state in ("full", "fragmented", "container"):
            self.check_state_output(state, ["velkutra", "velkutra_4k", "drop_caches", "compact_memory"])
        self.check_nothing_left(run)

    def test_refusals_are_one_clear_line(self):
        not_a_folder = self.folder / "file"
        not_a_folder.write_text("")
        empty = self.folder / "no-cgroups"
        empty.mkdir()
        cases = [
            (["--dir", str(not_a_folder / "below")], "cannot write to"),
            (["--dir", "/proc", "--state", "plenty"], "too little disk or memory"),
            (["--dir", "/proc", "--state", "full"], "the full state needs"),  # a file system with no room
            (["--state", "container", "--cgroup-root", str(empty)], "needs memory control groups"),
        ]
        for arguments, message in cases:
            with self.subTest(arguments=arguments):
                run = self.sandbox.run(self.experiment("1", *arguments), self.env, deadline=120)
                self.assertEqual(run.returncode, 1)
                self.assertEqual(len(run.stderr.strip().splitlines()), 1, run.stderr)
                self.assertIn(message, run.stderr)
                self.assertFalse((self.folder / "out").exists(), "nothing left behind")

    def test_a_run_refused_by_another_instance_is_no_measurement(self):
        # The lock held as a running instance holds it, and a display: there a refused
        # instance shows its box and waits until someone closes it.
        self.addCleanup(namespaces.hold_the_lock().close)
        display = VirtualDisplay()
        self.addCleanup(display.stop)
        run = self.sandbox.run(self.experiment("1", "--state", "plenty", "--cache-mib", "16"),
                               dict(self.env, DISPLAY=display.name), deadline=180)
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertEqual(len(run.stderr.strip().splitlines()), 1, run.stderr)
        self.assertRegex(run.stderr, r"^effect: another Velkutra is running: .*既に起動しています。")
        self.assertFalse((self.folder / "out").exists(), "no measurement is recorded")
        self.assertEqual([name for _, name in display.top_windows() if name == "Velkutra"], [], "no box")
        self.check_nothing_left(run)

    def test_background_priority_is_what_the_program_runs_at(self):
        record = self.folder / "priorities"
        observed = self.observed(PROGRAM, 'echo "$(cut -d" " -f19 /proc/$$/stat) $(ionice -p $$)"', record)
        run = self.sandbox.run(self.experiment("1", "--state", "plenty", "--cache-mib", "16", "--nice",
                                               program=observed), self.env, deadline=300)
        self.assertEqual(run.returncode, 0, run.stderr)
        # The methods' order: velkutra, velkutra_nice, then the same in 4 KiB blocks.
        priorities = record.read_text().splitlines()
        self.assertEqual(len(priorities), 4)
        for normal, background in (priorities[0:2], priorities[2:4]):
            self.assertEqual(normal.split(" ", 1)[0], str(os.getpriority(os.PRIO_PROCESS, 0)))
            self.assertNotIn("idle", normal)
            self.assertEqual(background, "19 idle")
        out = self.folder / "out"
        for method in ("velkutra_nice", "velkutra_4k_nice"):
            self.assertRegex((out / "effect.txt").read_text(), rf"{method}: took \d+\.\d\d s, CPU \d+\.\d\d s")
        for kind in ("huge pages", "4 KiB blocks"):
            self.assertRegex((out / "priority.md").read_text(),
                             rf"\| plenty \| {kind} \| [\d.]+ / [\d.]+ ms \| [\d.]+ / [\d.]+ ms \| [\d.]+ / [\d.]+ ms \|")
        self.check_nothing_left(run)

    def test_the_container_state_needs_root(self):
        if os.geteuid() != 0 or not shutil.which("setpriv"):
            self.skipTest("needs root to start the experiment as another user")
        os.chmod(self.folder, 0o777)
        os.chmod(self.cache_dir, 0o777)
        run = self.sandbox.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                *self.experiment("1", "--state", "container")], self.env, deadline=120)
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertEqual(run.stderr.strip(), "effect: the container state needs root to make a memory control group")

    def test_interrupt_removes_cache_files_helpers_and_groups(self):
        if os.geteuid() != 0:
            self.skipTest("the container state needs root")
        for state in ("fragmented", "container"):
            with self.subTest(state=state):
                process = self.sandbox.start(self.experiment("1", "--state", state, "--fragment-mib", "64",
                                                             "--group-mib", "64"), self.env)
                made = {"fragmented": lambda: self.helpers(),
                        "container": lambda: experiment_group(process.pid).exists()}[state]
                deadline = time.monotonic() + 300
                while not made() and process.poll() is None and time.monotonic() < deadline:
                    time.sleep(0.01)
                self.assertTrue(made(), f"the {state} state was being made")
                _, err = self.sandbox.interrupt(process)
                self.assertEqual(process.returncode, 130, err)
                self.assertEqual(list(self.cache_dir.iterdir()), [], "the cache file is gone")
                self.assertEqual(self.helpers(), [], "no helper is left")
                self.assertFalse(experiment_group(process.pid).exists(), "no group is left")
                self.assertEqual(self.sandbox.members(), [], "nothing the experiment started is left")

    def helpers(self):
        """The fragmenting helpers the experiment of this test started."""
        found = []
        for pid in self.sandbox.members():
            try:
                if b"--fragment-helper" in pathlib.Path(f"/proc/{pid}/cmdline").read_bytes():
                    found.append(pid)
            except FileNotFoundError:
                pass
        return found


if __name__ == "__main__":
    run_tests(sys.modules[__name__])
