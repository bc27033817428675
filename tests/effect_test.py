#!/usr/bin/env python3
"""The memory-effect experiment: its parsers and arithmetic on fixtures, and
a smoke run of the whole experiment at 1 % with a small cache file."""
import argparse
import csv
import os
import pathlib
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE = pathlib.Path(__file__).resolve().parent.parent
FIXTURES = SOURCE / "tests" / "fixtures"
sys.path.insert(0, str(SOURCE / "scripts"))
import effect  # noqa: E402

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

    def test_cache_size_is_bounded(self):
        meminfo = {"MemTotal": 16384 * MIB, "MemAvailable": 4096 * MIB}
        plenty = 10**12
        self.assertEqual(effect.cache_size_bytes(meminfo, plenty), 2048 * MIB)  # half of available
        self.assertEqual(effect.cache_size_bytes(dict(meminfo, MemAvailable=16000 * MIB), plenty), 4096 * MIB)
        self.assertEqual(effect.cache_size_bytes(meminfo, plenty, requested_mib=16), 16 * MIB)
        self.assertEqual(effect.cache_size_bytes(meminfo, 1024 * MIB + 300 * MIB), 300 * MIB)  # a GiB of disk stays
        self.assertEqual(effect.cache_size_bytes(meminfo, 512 * MIB), 0)


class ExperimentRunTest(unittest.TestCase):
    def setUp(self):
        self.folder = pathlib.Path(tempfile.mkdtemp(prefix="velkutra-effect-test-"))
        self.cache_dir = self.folder / "cache"
        self.cache_dir.mkdir()
        self.env = dict(os.environ, SDL_AUDIODRIVER="disk", SDL_DISKAUDIOFILE="/dev/null",
                        SDL_DISKAUDIODELAY="0", XDG_RUNTIME_DIR=str(self.folder))

    def tearDown(self):
        subprocess.run(["rm", "-rf", str(self.folder)])

    def experiment(self, *arguments):
        return [sys.executable, str(SOURCE / "scripts" / "effect.py"), "--program", PROGRAM,
                "--out", str(self.folder / "out"), "--dir", str(self.cache_dir), *arguments]

    def test_smoke_run_at_one_percent(self):
        run = subprocess.run(self.experiment("1", "--cache-mib", "16"), env=self.env,
                             capture_output=True, text=True, timeout=300)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("filling 16 MiB of page cache", run.stdout)
        self.assertEqual(list(self.cache_dir.iterdir()), [], "the cache file is gone")
        with open(self.folder / "out" / "effect.csv") as source:
            rows = list(csv.DictReader(source))
        methods = {row["method"] for row in rows}
        self.assertIn("velkutra", methods)
        velkutra = [row for row in rows if row["method"] == "velkutra"]
        self.assertGreater(len(velkutra), 20, "sampled all through the run")
        times = [float(row["time_s"]) for row in velkutra]
        self.assertEqual(times, sorted(times))
        self.assertGreater(times[-1], 1.0, "the run waits a second before it churns")
        for row in rows:
            self.assertGreater(float(row["free_mib"]), 0)
            self.assertLessEqual(float(row["large_free_mib"]), float(row["free_mib"]) + 1)
        table = (self.folder / "out" / "effect.txt").read_text()
        self.assertRegex(table, r"velkutra: took \d+\.\d\d s")
        png = (self.folder / "out" / "effect.png").read_bytes()
        self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
        width, height = struct.unpack(">II", png[16:24])
        self.assertEqual(width, 1000)
        self.assertEqual(height, 320 * len(methods), "one panel per method")

    def test_bad_cache_folder_is_a_clear_error(self):
        not_a_folder = self.folder / "file"
        not_a_folder.write_text("")
        cases = [
            (str(not_a_folder / "below"), "cannot write to"),
            ("/proc", "too little disk or memory"),  # a file system with no room at all
        ]
        for folder, message in cases:
            with self.subTest(folder=folder):
                run = subprocess.run(self.experiment("1", "--dir", folder), env=self.env,
                                     capture_output=True, text=True, timeout=60)
                self.assertEqual(run.returncode, 1)
                self.assertEqual(len(run.stderr.strip().splitlines()), 1, run.stderr)
                self.assertIn(message, run.stderr)
                self.assertFalse((self.folder / "out").exists(), "nothing left behind")

    def test_interrupt_removes_the_cache_file(self):
        process = subprocess.Popen(self.experiment("1", "--cache-mib", "256"), env=self.env,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 60
        while not list(self.cache_dir.iterdir()) and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertTrue(list(self.cache_dir.iterdir()), "the cache file was made")
        process.send_signal(signal.SIGINT)
        _, err = process.communicate(timeout=120)
        self.assertEqual(process.returncode, 130, err)
        self.assertEqual(list(self.cache_dir.iterdir()), [], "the cache file is gone")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    options, rest = parser.parse_known_args()
    PROGRAM = os.path.abspath(options.program)
    unittest.main(argv=[sys.argv[0], "-v", *rest])
