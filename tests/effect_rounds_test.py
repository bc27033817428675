#!/usr/bin/env python3
"""Medians over rounds of the experiment, read back from the effect.txt that
the experiment itself writes, grouped by the huge-page settings."""
import io
import pathlib
import sys
import tempfile
import unittest
from unittest import mock

SOURCE = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(SOURCE / "scripts"))
from velkutra_effect import ExperimentError, cli, first_write, rounds  # noqa: E402
from velkutra_effect.measure import MethodResult, StateResult  # noqa: E402
from velkutra_effect.procfs import FIGURES  # noqa: E402
from effect_sandbox import run_tests  # noqa: E402

PROGRAM = None
CHURNED = 6144


def method(large_before, large_after, cpu_s, late_worst, churned=CHURNED, huge=CHURNED):
    figures = {column: (1000.0, 1000.0) for column, _ in FIGURES}
    figures["large_free_mib"] = (float(large_before), float(large_after))
    stalls = {"late_worst": late_worst, "late_p99": 1.0, "touch_worst": 1.0, "touch_p99": 1.0, "wakes": 500}
    return MethodResult([], 1.0, 7.0, figures, stalls, [], 0.0, cpu_s, churned, huge, {"thp_fault_alloc": 3})


def session(setting, gain, cpu_s, late_worst):
    """The effect.txt of a made-up session: velkutra gains gain and takes
    cpu_s, the 4 KiB kind gains nothing and takes twice that; the kernel's
    tools, which churn nothing, run too."""
    methods = {"velkutra": method(126, 126 + gain, cpu_s, late_worst),
               "velkutra_nice": method(126, 126 + gain + 10, cpu_s, late_worst / 2),
               "velkutra_4k": method(126, 126, 2 * cpu_s, 1.0, huge=0),
               "velkutra_4k_nice": method(128, 130, 2 * cpu_s, 1.5, huge=0),
               "drop_caches": MethodResult([], 1.0, 1.1, method(126, 178, 0, 0).figures,
                                           method(0, 0, 0, 0.1).stalls, [], 0.0, 0.08)}
    state = StateResult("fragmented", "made up", {"late_worst": 0.4, "late_p99": 0.3, "touch_worst": 1.0,
                                                   "touch_p99": 1.0, "wakes": 299}, methods)
    steps = dict(zip(first_write.STEPS, (1.2, 0.6, 0.2, 0.2)))
    trait = first_write.describe({"4 KiB": dict(steps, huge_share=0), "huge": dict(steps, fault=0.3, huge_share=1)})
    trait += f"transparent huge pages: enabled {setting[0]}, defrag {setting[1]}, hugepages-2048kB/enabled inherit\n"
    with tempfile.TemporaryDirectory(prefix="velkutra-test-effect-rounds-") as folder:
        with mock.patch.object(cli, "plot", lambda *_: None):  # the plot is not what is read back
            cli.write_outputs(pathlib.Path(folder), [state], "", trait)
        return (pathlib.Path(folder) / "effect.txt").read_text()


class RoundsTest(unittest.TestCase):
    def test_medians_per_setting_from_what_the_experiment_wrote(self):
        texts = [session(("madvise", "never"), 900, 3.0, 4.0), session(("never", "madvise"), 850, 2.4, 2.0),
                 session(("madvise", "never"), 800, 6.0, 8.0), session(("madvise", "never"), 1000, 1.5, 6.0)]
        groups = rounds.grouped(texts)
        self.assertEqual({name: len(sessions) for name, sessions in groups.items()},
                         {"enabled madvise, defrag never": 3, "enabled never, defrag madvise": 1})
        self.assertEqual(list(groups), ["enabled madvise, defrag never", "enabled never, defrag madvise"],
                         "in the order first met")
        summary = rounds.summarise(texts).splitlines()
        # Gains: median and each round in turn; CPU per GiB of 6 GiB: median 3.0 s is 0.50 s/GiB.
        self.assertIn("| enabled madvise, defrag never | 3 | **+900** (+900, +800, +1000) | **+910** (+910, +810, "
                      "+1010) | **+0** (+0, +0, +0) | **+2** (+2, +2, +2) | 0.50 (0.50) | 1.00 (1.00) |", summary)
        self.assertIn("| enabled never, defrag madvise | 1 | **+850** (+850) | **+860** (+860) | **+0** (+0) | "
                      "**+2** (+2) | 0.40 (0.40) | 0.80 (0.80) |", summary)
        self.assertIn("| enabled madvise, defrag never | 0.4 ms | 6.0 ms | 3.0 ms | 1.0 ms | 1.5 ms |", summary)
        self.assertIn("| huge | 0.30 | 0.60 | 0.20 | 0.20 |", summary)

    def test_a_session_without_its_settings_or_no_session_is_refused(self):
        text = session(("madvise", "madvise"), 900, 3.0, 4.0)
        stripped = "".join(line for line in text.splitlines(True) if not line.startswith("transparent huge pages"))
        with self.assertRaisesRegex(ExperimentError, "without its huge-page settings"):
            rounds.summarise([stripped])
        with self.assertRaisesRegex(ExperimentError, "no sessions"):
            rounds.summarise([])

    def test_the_command_line_reads_each_folders_effect_txt(self):
        with tempfile.TemporaryDirectory(prefix="velkutra-test-effect-rounds-") as folder:
            folders = []
            for number, gain in enumerate((700, 900)):
                folders.append(pathlib.Path(folder) / f"round-{number}")
                folders[-1].mkdir()
                (folders[-1] / "effect.txt").write_text(session(("never", "madvise"), gain, 3.0, 4.0))
            with mock.patch("sys.stdout", new_callable=io.StringIO) as out:
                self.assertEqual(cli.main(["--program", "unused", "--rounds", *map(str, folders)]), 0)
        self.assertIn("| enabled never, defrag madvise | 2 | **+800** (+700, +900) |", out.getvalue())


if __name__ == "__main__":
    run_tests(sys.modules[__name__])
