#!/usr/bin/env python3
"""The studies that measure a run by the programs around it, on made-up
figures and with their small C tools: the neighbour's windows (reads per
second, slow reads, p99, refaults, pressure), their tables, the clients'
line, and the methods they compare."""
import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(SOURCE / "scripts"))
from velkutra_effect import ExperimentError, neighbour, neighbour_report, next_program, next_program_report, pressure, \
    program, publish, tools  # noqa: E402
from velkutra_effect.neighbour_figures import Interval, Sample, bucket_upper_ns, counters_in, parse_reader, \
    percentile_us, reads_in  # noqa: E402
from effect_sandbox import run_tests  # noqa: E402

PROGRAM = None

PRESSURE = "some avg10={0} avg60=0.00 avg300=0.00 total={1}\nfull avg10=0.00 avg60=0.00 avg300=0.00 total={2}\n"


class ReaderFiguresTest(unittest.TestCase):
    def test_bucket_edges_and_percentiles(self):
        # Below 8 ns one bucket per ns, then eight per power of two: 1024..1151 ns is bucket 64.
        for bucket, upper in [(0, 0), (7, 7), (8, 8), (15, 15), (16, 17), (64, 1151), (71, 2047), (72, 2303)]:
            self.assertEqual(bucket_upper_ns(bucket), upper, bucket)
        self.assertIsNone(percentile_us({}))
        # 990 fast reads and 10 slow ones: the 99th percentile is still the fast bucket; 11 slow ones tip it.
        self.assertAlmostEqual(percentile_us({64: 990, 120: 10}), 1.151)
        self.assertAlmostEqual(percentile_us({64: 989, 120: 11}), bucket_upper_ns(120) / 1000)

    def test_windows_take_the_intervals_that_end_inside(self):
        intervals = parse_reader("T 10.0 0 0\n" + "".join(
            f"T {10 + step / 10:.1f} 1000 {1 if step > 10 else 0} 64:{990 if step <= 10 else 900} "
            f"{'120:10' if step <= 10 else '130:100'}\n" for step in range(1, 21)) + "garbage\n")
        self.assertEqual(len(intervals), 21)
        self.assertEqual(intervals[1], Interval(10.1, 1000, 0, {64: 990, 120: 10}))
        before = reads_in(intervals, 10.0, 11.0)  # intervals ending at 10.1 .. 11.0
        self.assertAlmostEqual(before["reads_per_s"], 10000)
        self.assertEqual(before["slow"], 0)
        self.assertAlmostEqual(before["p99_us"], 1.151)
        after = reads_in(intervals, 11.0, 12.0)  # 11.0 itself belongs to the window before
        self.assertEqual(after["slow"], 10)
        self.assertAlmostEqual(after["p99_us"], bucket_upper_ns(130) / 1000)
        self.assertEqual(reads_in(intervals, 20.0, 30.0), {"reads_per_s": None, "slow": None, "p99_us": None})

    def test_counters_between_the_samples_that_bound_a_window(self):
        def sample(time_s, refaulted, stalled_us, avg10, group=True):
            return Sample(time_s, {"workingset_refault_file": refaulted, "workingset_refault_anon": 1},
                          pressure.parse_pressure(PRESSURE.format(avg10, stalled_us, stalled_us // 2)),
                          {"workingset_refault_file": refaulted // 10, "workingset_refault_anon": 0} if group else None,
                          None)
        samples = [sample(0.0, 100, 0, 0.5), sample(1.0, 150, 0, 9.0), sample(2.0, 1150, 500000, 4.0),
                   sample(3.0, 1200, 600000, 2.0)]
        figures = counters_in(samples, 1.0, 3.0)
        self.assertEqual((figures["refault_file"], figures["refault_anon"]), (1050, 0))
        self.assertEqual(figures["group_refault_file"], 105)
        self.assertAlmostEqual(figures["some_ms_per_s"], 300.0)  # 600 ms of stall over 2 s
        self.assertAlmostEqual(figures["full_ms_per_s"], 150.0)
        self.assertEqual(figures["worst_some_avg10"], 9.0)
        self.assertIsNone(figures["group_some_ms_per_s"], "a v1 group has no pressure file")
        self.assertIsNone(figures["group_worst_some_avg10"])
        # A window between samples is bounded by the last sample at or before each edge.
        self.assertEqual(counters_in(samples, 0.5, 2.5)["refault_file"], 1050)
        machine_only = counters_in([sample(0.0, 1, 0, 0, group=False), sample(1.0, 2, 0, 0, group=False)], 0, 1)
        self.assertIsNone(machine_only["group_refault_file"])

    def test_vmstat_and_memory_stat_refaults(self):
        self.assertEqual(pressure.refaults({"workingset_refault_file": 5, "total_workingset_refault_file": 50}),
                         {"workingset_refault_file": 50, "workingset_refault_anon": 0}, "v1's hierarchical total")
        self.assertIsNone(pressure.read_pressure("/nonexistent/memory.pressure"))
        self.assertIsNone(pressure.span_figures(None, {}, 1.0))


def windows(reads, refaults, avg10=None):
    """Made-up figures of one method: before, during, after."""
    base = {"seconds": 1.0, "slow": 0, "p99_us": 1.2, "refault_anon": 0, "group_refault_file": None,
            "group_refault_anon": None, "some_ms_per_s": 0.0, "full_ms_per_s": 0.0, "group_some_ms_per_s": None,
            "group_full_ms_per_s": None, "worst_some_avg10": avg10, "group_worst_some_avg10": None}
    return {window: dict(base, reads_per_s=rate, refault_file=refault, cached_before_mib=3072.0,
                         cached_after_mib=2048.0, free_before_mib=900.0, churned_mib=6144, huge_mib=6000)
            for window, rate, refault in zip(("before", "during", "after"), reads, refaults)}


class ReportTest(unittest.TestCase):
    def test_the_neighbour_table_gives_ranges_over_the_repetitions(self):
        rows = [("machine", "hot", "nothing", 1, windows((1.01e6, 1.02e6, 1.0e6), (4, 5, 6), 0.0), [], [], 0),
                ("machine", "hot", "velkutra", 1, windows((1.04e6, 0.71e6, 0.99e6), (7, 53665, 113), 52.0), [], [], 0),
                ("machine", "hot", "velkutra", 2, windows((1.01e6, 0.72e6, 1.05e6), (4, 78293, 298), 61.5), [], [], 0),
                ("machine", "cold", "velkutra", 1, windows((None, None, 0.5e6), (0, 10, 20)), [], [], 0)]
        text = neighbour_report.markdown(rows, described={"machine": "a hot set of 3072 MiB in 3 files"})
        self.assertIn("| velkutra, in huge pages | 2 | 1.01 M–1.04 M → 0.71 M–0.72 M → 0.99 M–1.05 M | 0 → 0 → 0 | "
                      "1.2 → 1.2 → 1.2 µs | 4–7 → 53,665–78,293 → 113–298 |", text)
        self.assertIn("| 52.00 %–61.50 % | 3,072 → 2,048 | 900 | 6,144, 6,000 |", text)
        self.assertIn("| velkutra, in huge pages | 1 | – → – → 0.50 M |", text)
        self.assertEqual(text.count("#### "), 2, "one table per place and cache")
        self.assertEqual(text.count("A hot set of 3072 MiB in 3 files. Before → during → after"), 2)
        self.assertNotIn("(group)", text, "no group columns on the machine")

    def test_the_next_program_table_gives_medians_and_each(self):
        rows = [dict(setting="enabled madvise, defrag never", client="ours", method="velkutra", new_cache_mib=0,
                     repetition=n, huge_mib=huge, touch_ms=100.0, ns_per_access=ns, large_before_mib=128.0,
                     large_after_mib=1000.0, large_at_client_mib=990.0, worst_some_avg10=None)
                for n, huge, ns in [(1, 900.0, 196.0), (2, 1012.0, 166.0), (3, 1024.0, 258.0)]]
        text = next_program_report.markdown(rows, 1024)
        self.assertIn("| velkutra, in huge pages | 3 | **1012** (900, 1012, 1024) | **100** (100, 100, 100) | "
                      "**196** (196, 166, 258) | 128 → 1000 → 990 | – |", text)

    def test_publish_puts_each_study_into_its_own_page_and_data_folder(self):
        folder = pathlib.Path(tempfile.mkdtemp(prefix="velkutra-test-effect-programs-"))
        self.addCleanup(shutil.rmtree, folder)
        docs = folder / "docs"
        docs.mkdir()
        out = folder / "neighbour"
        out.mkdir()
        (out / "neighbour.md").write_text("| made up |\n\n[each window](neighbour.csv)\n")
        (out / "neighbour.csv").write_text("where\n")
        with self.assertRaisesRegex(ExperimentError, "effect-neighbour.md is missing"):
            publish.publish(out, docs)
        (docs / "effect-neighbour.md").write_text("intro\n<!-- generated: neighbour -->\nold\n<!-- end: neighbour -->\n")
        self.assertEqual(publish.publish(out, docs), ["data/neighbour/neighbour.csv"])
        self.assertEqual((docs / "effect-neighbour.md").read_text(), "intro\n<!-- generated: neighbour -->\n"
                         "| made up |\n\n[each window](data/neighbour/neighbour.csv)\n<!-- end: neighbour -->\n")
        self.assertEqual((docs / "data" / "neighbour" / "neighbour.csv").read_text(), "where\n")
        # Sessions named with --study-name have parts of their own in the study's page.
        out = folder / "next-program"
        out.mkdir()
        (out / "next-program-numpy.md").write_text("| numpy |\n\n[every client](next-program-numpy.csv)\n")
        (out / "next-program-numpy.csv").write_text("setting\n")
        page = docs / "effect-next-program.md"
        page.write_text("<!-- generated: next-program -->\nkept\n<!-- end: next-program -->\n"
                        "<!-- generated: next-program-numpy -->\n<!-- end: next-program-numpy -->\n")
        self.assertEqual(publish.publish(out, docs), ["data/next-program/next-program-numpy.csv"])
        self.assertEqual(page.read_text(), "<!-- generated: next-program -->\nkept\n<!-- end: next-program -->\n"
                         "<!-- generated: next-program-numpy -->\n| numpy |\n\n"
                         "[every client](data/next-program/next-program-numpy.csv)\n<!-- end: next-program-numpy -->\n")
        (out / "neighbour.md").write_text("| made up |\n")
        with self.assertRaisesRegex(ExperimentError, "more than one study: neighbour, next-program"):
            publish.publish(out, docs)


class StudyMethodsTest(unittest.TestCase):
    def test_the_studies_compare_nothing_each_kind_and_the_guarded_program(self):
        runs = program.methods("/bin/velkutra", "25", only=["nothing", "velkutra", "velkutra_guarded"],
                               program_guarded="/guarded/velkutra", idle=6)
        self.assertEqual([(run.name, run.base_command) for run in runs],
                         [("nothing", ["sleep", "6"]), ("velkutra", ["/bin/velkutra", "25"]),
                          ("velkutra_guarded", ["/guarded/velkutra", "25"])])
        self.assertNotIn("nothing", [run.name for run in program.methods("/bin/velkutra", "25")], "states")
        with self.assertRaisesRegex(ExperimentError, "velkutra_guarded needs --program-guarded"):
            program.methods("/bin/velkutra", "25", only=["velkutra_guarded"])

    def test_a_session_names_its_output(self):
        self.assertEqual(neighbour.study_stem("next-program", None), "next-program")
        self.assertEqual(neighbour.study_stem("next-program", "numpy"), "next-program-numpy")
        with self.assertRaises(argparse.ArgumentTypeError):
            neighbour.study_name("numpy-2")  # its files would not be published

    def test_huge_page_settings_to_measure_under(self):
        class Options:
            thp_setting = ["madvise/never", "never/madvise"]
        self.assertEqual(next_program.settings(Options), [("madvise", "never"), ("never", "madvise")])
        Options.thp_setting = None
        self.assertEqual(next_program.settings(Options), [(None, None)])
        Options.thp_setting = ["madvise"]
        with self.assertRaisesRegex(ExperimentError, "ENABLED/DEFRAG"):
            next_program.settings(Options)


class ToolsTest(unittest.TestCase):
    def setUp(self):
        self.addCleanup(tools.remove_tools)

    def test_the_reader_reports_every_read_in_its_buckets(self):
        handle = tempfile.NamedTemporaryFile(prefix="velkutra-test-effect-hot-")
        self.addCleanup(handle.close)
        handle.write(b"\1" * (16 * 4096))
        handle.flush()
        reader = subprocess.Popen([str(tools.tool("neighbour_reader")), "20", handle.name],
                                  stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: reader.poll() is not None or (reader.kill(), reader.wait()))
        lines = [reader.stdout.readline() for _ in range(4)]  # its start, then three intervals
        reader.terminate()
        rest, _ = reader.communicate(timeout=60)
        self.assertEqual(reader.returncode, 0)
        intervals = parse_reader("".join(lines) + rest)
        self.assertEqual((intervals[0].reads, intervals[0].buckets), (0, {}), "the first line says it is ready")
        self.assertGreater(sum(interval.reads for interval in intervals), 0)
        for interval in intervals:
            self.assertEqual(sum(interval.buckets.values()), interval.reads)
            self.assertLessEqual(interval.slow, sum(count for bucket, count in interval.buckets.items()
                                                    if bucket_upper_ns(bucket) >= 200000))
        self.assertEqual([i.end for i in intervals], sorted(i.end for i in intervals))
        self.assertLess(abs(intervals[-1].end - time.monotonic()), 60, "on the experiment's clock")

    def test_each_client_says_its_huge_pages_start_up_and_access_time(self):
        for name in next_program.CLIENTS:
            with self.subTest(client=name):
                said = subprocess.run(next_program.client_command(name, 8), capture_output=True, text=True,
                                      check=True).stdout
                figures = next_program.SAID.search(said)
                self.assertIsNotNone(figures, said)
                self.assertTrue(0 <= int(figures[1]) <= 8 * 1024, said)
                self.assertGreater(float(figures[3]), 0, said)

    def test_a_tool_that_does_not_build_is_one_clear_line(self):
        with self.assertRaisesRegex(ExperimentError, "cannot build missing"):
            tools.tool("missing")
        self.assertEqual(list(pathlib.Path(tempfile.gettempdir()).glob(
            f"velkutra-effect-tools-{os.getpid()}-*")), [])


if __name__ == "__main__":
    run_tests(sys.modules[__name__])
