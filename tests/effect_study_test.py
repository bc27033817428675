#!/usr/bin/env python3
"""The memory-effect experiment's output beyond the tables: the plot with the
probe's panel, publishing into docs/, and the page-reporting study, on
fixtures and in a small run."""
import csv
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE = pathlib.Path(__file__).resolve().parent.parent
FIXTURES = SOURCE / "tests" / "fixtures"
sys.path.insert(0, str(SOURCE / "scripts"))
from velkutra_effect import ExperimentError, before_after, page_reporting, page_reporting_report, plots, \
    probe_figures, publish  # noqa: E402
from velkutra_effect.cli import write_outputs  # noqa: E402
from velkutra_effect.measure import MethodResult, StateResult  # noqa: E402
import effect_sandbox  # noqa: E402
from effect_sandbox import Sandbox, SandboxedTest, run_tests  # noqa: E402
from png_pixels import read_png  # noqa: E402

PROGRAM = None
MIB = 1048576
SPIKES = {"velkutra": 2.0, "velkutra_nice": 1.5, "drop_caches": 0.8}  # when the probe stalled, on the sampler's clock
START, END, LAST_SAMPLE, PROBE_OFFSET = 1.0, 3.0, 4.0, 0.25


def made_up_state(methods):
    """A StateResult of made-up figures: the probe woke every 10 ms, 0.3 ms late,
    except once, 40 ms late, at the method's time in SPIKES."""
    results = {}
    for method in methods:
        samples = [{"method": method, "time_s": step / 40, "free_mib": 1000.0 - step, "available_mib": 1500.0,
                    "cached_mib": 400.0, "anon_mib": 100.0 + step, "large_free_mib": 800.0} for step in range(161)]
        rows = [(step / 100, 40.0 if step == round((SPIKES[method] - PROBE_OFFSET) * 100) else 0.3, 1.0)
                for step in range(1, 430)]
        results[method] = MethodResult(samples, START, END, before_after(samples, START, END),
                                       probe_figures(rows, START - PROBE_OFFSET, END - PROBE_OFFSET), rows,
                                       PROBE_OFFSET)
    baseline = {"late_worst": 2.0, "late_p99": 1.0, "touch_worst": 1.0, "touch_p99": 1.0, "wakes": 298}
    return StateResult("plenty", "made up", baseline, results)


def reddish(pixel):
    return pixel[0] > 150 and pixel[1] < 110 and pixel[2] < 110


def dark(pixel):
    return max(pixel) < 80


class PlotTest(unittest.TestCase):
    def test_the_probe_panel_shows_when_the_probe_stalled(self):
        folder = pathlib.Path(tempfile.mkdtemp(prefix="velkutra-test-effect-plot-"))
        self.addCleanup(shutil.rmtree, folder)
        methods = ["velkutra", "drop_caches"]
        write_outputs(folder, [made_up_state(methods)])
        width, height, pixels = read_png(folder / "plenty.png")
        self.assertEqual((width, height), (plots.WIDTH, plots.SLOT_HEIGHT * len(methods)))

        def column(time_s):
            return round((plots.LEFT + time_s / LAST_SAMPLE * (plots.RIGHT - plots.LEFT)) * width)

        for index, method in enumerate(methods):
            with self.subTest(method=method):
                memory_top, _, probe_top, probe_bottom = plots.panel_edges(index, len(methods))
                rows = range(round((1 - probe_top) * height) + 8, round((1 - probe_bottom) * height) - 8)
                inside = range(column(0) + 2, column(LAST_SAMPLE) - 2)
                red = {x: sum(reddish(pixels[y][x]) for y in rows) for x in inside}
                tallest = max(red, key=red.get)
                # This method's stall, at its time on the shared axis, and nothing near as tall elsewhere.
                self.assertLessEqual(abs(tallest - column(SPIKES[method])), 2, (tallest, column(SPIKES[method])))
                self.assertGreater(red[tallest], len(rows) // 2)
                self.assertLess(max(count for x, count in red.items() if abs(x - tallest) > 3), 5)
                # The method's start and end marked across the probe's panel, and no mark where nothing began.
                for time_s, marked in [(START, True), (END, True), (0.6, False)]:
                    darkness = max(sum(dark(pixels[y][x]) for y in rows) for x in range(column(time_s) - 1,
                                                                                         column(time_s) + 2))
                    self.assertEqual(darkness > 10, marked, f"{time_s} s: {darkness} dark pixels")
                # The memory panel above it still draws free memory.
                above = range(round((1 - memory_top) * height), round((1 - probe_top) * height))
                self.assertTrue(any(pixels[y][x] == (0x1f, 0x77, 0xb4) for y in above for x in inside))


class PublishTest(unittest.TestCase):
    PAGES = ["effect-priority.md", "effect-states.md", "page-reporting.md"]

    def setUp(self):
        self.folder = pathlib.Path(tempfile.mkdtemp(prefix="velkutra-test-effect-publish-"))
        self.addCleanup(shutil.rmtree, self.folder)
        self.out, self.docs = self.folder / "out", self.folder / "docs"
        self.docs.mkdir()
        for page in self.PAGES:
            shutil.copyfile(SOURCE / "docs" / page, self.docs / page)

    def files(self):
        return sorted(str(path.relative_to(self.docs)) for path in self.docs.rglob("*") if path.is_file())

    def test_tables_go_into_their_pages_and_data_into_the_folder_of_the_study(self):
        write_outputs(self.out, [made_up_state(["velkutra", "velkutra_nice", "drop_caches"])])
        before = {page: (self.docs / page).read_text() for page in self.PAGES}
        copied = publish.publish(self.out, self.docs)
        self.assertEqual(sorted(copied), ["data/states/effect.txt", "data/states/plenty-probe.csv",
                                          "data/states/plenty.csv", "data/states/plenty.png"])
        for path in copied:
            self.assertEqual((self.out / pathlib.Path(path).name).read_bytes(), (self.docs / path).read_bytes())
        states, priority = (self.docs / "effect-states.md").read_text(), (self.docs / "effect-priority.md").read_text()
        self.assertIn("#### plenty: made up", states)
        self.assertIn("![plenty](data/states/plenty.png)", states)
        self.assertIn("[every sample](data/states/plenty.csv)", states)
        self.assertIn("| plenty | huge pages | 2.0 / 1.0 ms | 40.0 / 0.3 ms | 40.0 / 0.3 ms |", priority)
        data_links = re.findall(r"\]\((data/[^)#]+)\)", states)
        self.assertEqual(len(data_links), 3, "the plot and both raw files")
        for link in data_links:
            self.assertTrue((self.docs / link).exists(), f"{link} resolves")

        def prose(text):
            return re.sub(r"(<!-- generated: [\w-]+ -->\n).*?(<!-- end: )", r"\1\2", text, flags=re.DOTALL)
        for page in self.PAGES:
            self.assertEqual(prose((self.docs / page).read_text()), prose(before[page]), "only generated parts changed")
        self.assertEqual((self.docs / "page-reporting.md").read_text(), before["page-reporting.md"])
        self.assertEqual(publish.publish(self.out, self.docs), copied)
        self.assertEqual((self.docs / "effect-states.md").read_text(), states, "publishing again changes nothing")

    def test_a_page_without_markers_is_refused_and_nothing_copied(self):
        write_outputs(self.out, [made_up_state(["velkutra"])])
        (self.docs / "effect-states.md").write_text("# no markers\n")
        with self.assertRaisesRegex(ExperimentError, "effect-states.md has no markers for the states part"):
            publish.publish(self.out, self.docs)
        self.assertEqual(self.files(), self.PAGES, "nothing copied")

    def test_an_output_of_no_study_or_of_two_is_refused(self):
        self.out.mkdir()
        (self.out / "plenty.csv").write_text("seconds\n")
        with self.assertRaisesRegex(ExperimentError, "holds no output of the experiment"):
            publish.publish(self.out, self.docs)
        (self.out / "effect.md").write_text("| made up |\n")
        (self.out / "page-reporting.md").write_text("| made up |\n")
        with self.assertRaisesRegex(ExperimentError, "more than one study: page-reporting, states"):
            publish.publish(self.out, self.docs)
        self.assertEqual(self.files(), self.PAGES, "nothing copied")

    def test_the_page_reporting_study_goes_into_its_own_page_and_folder(self):
        self.out.mkdir()
        (self.out / "page-reporting.csv").write_text("window,seconds\n")
        (self.out / "page-reporting.md").write_text("| made up |\n\nRaw data: [every sample](page-reporting.csv).\n")
        before = (self.docs / "effect-states.md").read_text()
        self.assertEqual(publish.publish(self.out, self.docs), ["data/page-reporting/page-reporting.csv"])
        page = (self.docs / "page-reporting.md").read_text()
        self.assertIn("| made up |\n\nRaw data: [every sample](data/page-reporting/page-reporting.csv).\n"
                      "<!-- end: page-reporting -->", page)
        self.assertEqual((self.docs / "effect-states.md").read_text(), before, "the states' page has no part of it")
        (self.docs / "page-reporting.md").unlink()
        shutil.rmtree(self.docs / "data")
        with self.assertRaisesRegex(ExperimentError, "page-reporting.md is missing"):
            publish.publish(self.out, self.docs)
        self.assertEqual(self.files(), ["effect-priority.md", "effect-states.md"], "nothing copied")


class PageReportingFiguresTest(unittest.TestCase):
    def test_where_free_memory_is_on_fixtures(self):
        sample = page_reporting.sample_from((FIXTURES / "meminfo").read_text(),
                                            (FIXTURES / "zoneinfo-two-cpus").read_text(),
                                            (FIXTURES / "buddyinfo-two-nodes").read_text(), 3072, page_size=4096)
        # Every pageset's count, both CPUs of DMA32 and Normal; no other "count" in the file.
        self.assertAlmostEqual(sample["per_cpu_mib"], (62 + 1 + 69991 + 52478) * 4096 / MIB)
        # MemTotal less MemFree, Buffers, Cached, SwapCached and AnonPages (the fixture lists no more).
        self.assertAlmostEqual(sample["unaccounted_mib"], (24567896 - 24523504) / 1024)
        self.assertAlmostEqual(sample["unmanaged_mib"], (24567896 * 1024 - (772789 + 2293760) * 4096) / MIB)
        self.assertEqual(sample["reported_mib"], 3.0)
        no_counter = page_reporting.sample_from((FIXTURES / "meminfo").read_text(), "", "", None)
        self.assertIsNone(no_counter["reported_mib"])
        self.assertEqual(no_counter["per_cpu_mib"], 0)

    def test_a_window_summed_up(self):
        def sample(phase, time_s, free, per_cpu, reported):
            return {"phase": phase, "time_s": time_s, "free_mib": free, "per_cpu_mib": per_cpu,
                    "unaccounted_mib": per_cpu + 15, "reported_mib": reported}
        samples = [sample("before", -3.0, 5000, 100, 10), sample("before", -2.0, 5010, 120, 10),
                   sample("run", -1.0, 4000, 100, 10),
                   sample("after", 0.0, 4500, 600, 10), sample("after", 0.5, 4940, 180, 300),
                   sample("after", 1.0, 4950, 170, 700)]
        figures = page_reporting_report.summarize(samples, (250.0, 90.0))
        self.assertEqual(figures["free"], (5010, 4500, 4950))  # the last before, the first and last after
        self.assertEqual(figures["per_cpu"], (120, 600, 170))
        self.assertEqual(figures["back_s"], 1.0)  # 4950 is within 64 MiB of 5010, 4940 is not
        self.assertEqual(figures["drained_s"], 0.5)  # 180 is within 64 MiB of 120
        self.assertEqual(figures["reported"], 690)  # from the first sample after the run to the last
        self.assertEqual(figures["elsewhere"], 15)
        never = page_reporting_report.summarize(samples[:-1], (250.0, 90.0))
        self.assertIsNone(never["back_s"])


class PageReportingRunTest(SandboxedTest):
    """Small runs of the study against a folder of made-up kernel parameters,
    so the machine's own page reporting is never touched."""

    def setUp(self):
        super().setUp()
        self.parameters = self.folder / "parameters"
        self.parameters.mkdir()
        (self.parameters / "page_reporting_order").write_text("9\n")
        (self.parameters / "reported_kib").write_text("2048\n")
        self.record = self.folder / "orders"  # the order each run of the program saw
        self.stand_in = self.observed(PROGRAM, f'cat "{self.parameters / "page_reporting_order"}"', self.record)
        with open("/proc/buddyinfo") as buddyinfo:
            # One above the largest order of the buddy allocator: no free block is that large.
            self.off = max(len(line.split()) - 4 for line in buddyinfo if line.startswith("Node"))

    def study(self, *arguments):
        return [sys.executable, str(SOURCE / "scripts" / "effect.py"), "1", "--program", str(self.stand_in),
                "--page-reporting", "--page-reporting-parameters", str(self.parameters),
                "--out", str(self.folder / "out"), *arguments]

    def order(self):
        return (self.parameters / "page_reporting_order").read_text().strip()

    def test_each_setting_in_turn_and_put_back(self):
        run = self.sandbox.run(self.study("--repeat", "1", "--after-seconds", "1"), self.env, deadline=300)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(self.record.read_text().split(), ["9", str(self.off)], "the run saw each setting")
        self.assertEqual(self.order(), "9", "put back")
        out = self.folder / "out"
        with open(out / "page-reporting.csv") as source:
            rows = list(csv.DictReader(source))
        self.assertEqual([setting for setting in dict.fromkeys(row["setting"] for row in rows)],
                         ["as set", "out of the way"])
        for setting in ("as set", "out of the way"):
            window = [row for row in rows if row["setting"] == setting]
            phases = [row["phase"] for row in window]
            self.assertEqual(list(dict.fromkeys(phases)), [p for p in ("before", "run", "after") if p in phases])
            self.assertEqual(phases[0], "before")
            self.assertEqual(phases[-1], "after")
            times = [float(row["time_s"]) for row in window]
            self.assertEqual(times, sorted(times))
            self.assertTrue(all((float(row["time_s"]) >= 0) == (row["phase"] == "after") for row in window))
            self.assertEqual({row["reported_mib"] for row in window}, {"2.000"})
        text = (out / "page-reporting.txt").read_text()
        self.assertIn("== page reporting as set (order 9), run 1", text)
        self.assertIn(f"== page reporting out of the way (order {self.off}), run 1", text)
        self.assertRegex((out / "page-reporting.md").read_text(),
                         r"\| as set \(order 9\) \| 0 MiB \| \d+ ms, again \d+ ms \|")
        self.assertEqual((out / "page-reporting.png").read_bytes()[:4], b"\x89PNG")
        self.assertEqual(self.sandbox.members(), [])

    def test_put_back_when_interrupted(self):
        process = self.sandbox.start(self.study("--repeat", "100", "--after-seconds", "1"), self.env)
        deadline = time.monotonic() + 300
        while self.order() != str(self.off) and process.poll() is None and time.monotonic() < deadline:
            time.sleep(0.01)  # until the first window out of the way begins
        self.assertEqual(self.order(), str(self.off))
        _, err = self.sandbox.interrupt(process)
        self.assertEqual(process.returncode, 130, err)
        self.assertEqual(self.order(), "9")
        self.assertEqual(self.sandbox.members(), [])


class SweepTest(unittest.TestCase):
    def test_what_a_killed_test_left_is_removed_and_nothing_else(self):
        if os.geteuid() != 0:
            self.skipTest("the control groups need root")
        ended = finished_process_id()
        dead = [pathlib.Path(tempfile.mkdtemp(prefix=f"{effect_sandbox.PREFIX}-{ended}-"))]
        (dead[0] / "cache").mkdir()
        (dead[0] / "cache" / "velkutra-effect-file").write_text("x")
        base, _ = effect_sandbox.hierarchy()
        dead += [base / f"{effect_sandbox.PREFIX}-{ended}-1", base / f"velkutra-effect-{ended}"]
        living = Sandbox()  # this test's own, named after a process that is running
        self.addCleanup(living.close)
        for group in dead[1:]:
            group.mkdir()
            self.addCleanup(effect_sandbox.kill_and_remove, group)
        dead.append(pathlib.Path(tempfile.mkdtemp(prefix=f"velkutra-effect-tools-{ended}-")))  # the built tools
        effect_sandbox.sweep()
        self.assertEqual([place for place in dead if place.exists()], [])
        self.assertTrue(living.folder.exists() and living.group.exists(), "a running test's sandbox stays")


def finished_process_id():
    """The id of a process that has ended (and, barring reuse, no other has)."""
    process = subprocess.Popen(["true"])
    process.wait()
    return process.pid


if __name__ == "__main__":
    run_tests(sys.modules[__name__])
