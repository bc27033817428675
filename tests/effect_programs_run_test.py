#!/usr/bin/env python3
"""Small runs of the studies that measure a run by the programs around it:
the neighbour on the machine and in a group, hot and cold, and the program
after a run under two huge-page settings, each against made-up kernel
settings where it would change the machine's, each leaving nothing behind."""
import csv
import pathlib
import sys
import tempfile
import time

SOURCE = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(SOURCE / "scripts"))
from effect_sandbox import SandboxedTest, experiment_group, run_tests  # noqa: E402

PROGRAM = None


class StudyRunTest(SandboxedTest):
    def setUp(self):
        super().setUp()
        self.cache_dir = self.folder / "cache"
        self.cache_dir.mkdir()
        self.out = self.folder / "out"

    def experiment(self, *arguments, program=None):
        return [sys.executable, str(SOURCE / "scripts" / "effect.py"), "--program", str(program or PROGRAM),
                "--out", str(self.out), "--dir", str(self.cache_dir), "--repeat", "1", *arguments]

    def check_nothing_left(self, run):
        self.assertEqual(list(self.cache_dir.iterdir()), [], "the files are gone")
        self.assertFalse(experiment_group(run.pid).exists(), "the group is gone")
        self.assertEqual(self.sandbox.members(), [], "no process the experiment started is left")
        self.assertEqual(list(pathlib.Path(tempfile.gettempdir()).glob(f"velkutra-effect-tools-{run.pid}-*")), [],
                         "the built tools are gone")

    def test_the_neighbour_in_each_place_with_the_cache_hot_and_cold(self):
        record = self.folder / "guarded"  # the group the guarded program ran in
        guarded = self.observed(PROGRAM, "cat /proc/$$/cgroup", record)
        run = self.sandbox.run(self.experiment(
            "1", "--neighbour", "--hot-mib", "48", "--hold-mib", "16", "--free-mib", "32", "--group-hold-mib", "16",
            "--windows", "0.5", "1", "--idle-seconds", "0.3", "--warm-seconds", "0.2",
            "--method", "nothing", "--method", "velkutra_guarded", "--program-guarded", str(guarded)),
            self.env, deadline=600)
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(self.out / "neighbour.csv") as source:
            rows = list(csv.DictReader(source))
        measured = list(dict.fromkeys((r["where"], r["cache"], r["method"]) for r in rows))
        self.assertEqual(measured, [(where, cache, method) for where in ("machine", "group")
                                    for cache in ("hot", "cold") for method in ("nothing", "velkutra_guarded")])
        for row in rows:
            with self.subTest(where=row["where"], cache=row["cache"], method=row["method"], window=row["window"]):
                reading = row["cache"] == "hot" or row["window"] == "after"
                self.assertEqual(bool(row["reads_per_s"]), reading, "the cold set is read only after the method")
                if reading:
                    self.assertGreater(float(row["reads_per_s"]), 0)
                    self.assertGreater(float(row["p99_us"]), 0)
                self.assertNotEqual(row["refault_file"], "")
                self.assertEqual(row["group_refault_file"] != "", row["where"] == "group")
                if row["window"] == "during":
                    self.assertEqual(float(row["cached_before_mib"]), 48.0, "the whole hot set cached")
                    self.assertGreater(float(row["free_before_mib"]), 0)
        groups = [line for line in record.read_text().splitlines() if f"velkutra-effect-{run.pid}" in line]
        self.assertEqual(len(groups), 2, f"the guarded program ran in the study's group, hot and cold: {groups}")
        self.assertIn("| velkutra with its guard | 1 |", (self.out / "neighbour.md").read_text())
        for name in ("neighbour-reads.csv", "neighbour-samples.csv", "neighbour.txt"):
            self.assertGreater((self.out / name).stat().st_size, 0, name)
        self.check_nothing_left(run)

    def test_an_interrupted_neighbour_leaves_nothing(self):
        process = self.sandbox.start(self.experiment(
            "1", "--neighbour", "--where", "group", "--hot-mib", "16", "--group-hold-mib", "16", "--free-mib", "32",
            "--windows", "600", "1", "--warm-seconds", "0"), self.env)
        deadline = time.monotonic() + 300
        while not self.reading(process) and process.poll() is None and time.monotonic() < deadline:
            time.sleep(0.01)  # until the neighbour reads in the study's group, its holder beside it
        self.assertTrue(self.reading(process), "the neighbour was reading")
        _, err = self.sandbox.interrupt(process)
        self.assertEqual(process.returncode, 130, err)
        self.check_nothing_left(process)

    def reading(self, process):
        """Whether the study's group holds the neighbour's reader."""
        procs = experiment_group(process.pid) / "cgroup.procs"
        try:
            members = procs.read_text().split()
        except FileNotFoundError:
            return False
        names = []
        for pid in members:
            try:
                names.append(pathlib.Path(f"/proc/{pid}/comm").read_text().strip())
            except FileNotFoundError:
                pass
        return "neighbour_reade" in names  # comm keeps 15 characters

    def test_the_program_after_a_run_under_each_setting_and_put_back(self):
        thp = self.folder / "thp"  # made-up settings: the machine's stay as they are
        thp.mkdir()
        (thp / "enabled").write_text("always [madvise] never\n")
        (thp / "defrag").write_text("always defer defer+madvise [madvise] never\n")
        record = self.folder / "settings"
        observed = self.observed(PROGRAM, f'echo $(cat "{thp}/enabled") $(cat "{thp}/defrag")', record)
        # No free 2 MiB block is taken: the state stays small, and only its mechanics are tested here.
        run = self.sandbox.run(self.experiment(
            "1", "--next-program", "--fragment-mib", "64", "--large-free-mib", str(1 << 30), "--client-mib", "16",
            "--thp-folder", str(thp), "--thp-setting", "madvise/never", "--thp-setting", "never/madvise",
            "--new-cache-mib", "0", "--new-cache-mib", "8", "--method", "nothing", "--method", "velkutra",
            program=observed), self.env, deadline=600)
        self.assertEqual(run.returncode, 0, run.stderr)
        seen = record.read_text().splitlines()
        # Per setting: two amounts of new cache, two clients, one run each.
        self.assertEqual([line.split() for line in seen],
                         [["madvise", "never"]] * 4 + [["never", "madvise"]] * 4)
        self.assertEqual((thp / "enabled").read_text().strip(), "madvise", "put back")
        self.assertEqual((thp / "defrag").read_text().strip(), "madvise")
        with open(self.out / "next-program.csv") as source:
            rows = list(csv.DictReader(source))
        self.assertEqual(len(rows), 2 * 2 * 2 * 2)
        self.assertEqual({(r["client"], r["method"], r["new_cache_mib"]) for r in rows},
                         {(c, m, n) for c in ("ours", "numpy") for m in ("nothing", "velkutra") for n in ("0", "8")})
        for row in rows:
            self.assertTrue(0 <= float(row["huge_mib"]) <= 16, row)
            self.assertGreater(float(row["ns_per_access"]), 0, row)
        table = (self.out / "next-program.md").read_text()
        self.assertIn("#### enabled never, defrag madvise: numpy", table)
        self.assertIn("8 MiB of new file data written before it", table)
        self.check_nothing_left(run)


if __name__ == "__main__":
    run_tests(sys.modules[__name__])
