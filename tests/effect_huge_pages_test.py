#!/usr/bin/env python3
"""The experiment's two kinds of run, in huge pages and in 4 KiB blocks; the
fragmented state's taking of free 2 MiB blocks, under every setting; the kernel settings it
changes for a measurement and puts back; and the first-write probe."""
import contextlib
import ctypes
import io
import os
import pathlib
import re
import sys
import tempfile
import unittest
from unittest import mock

SOURCE = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(SOURCE / "scripts"))
from velkutra_effect import cli, first_write, fragmenting, procfs, program, settings  # noqa: E402
from velkutra_effect.shared import ExperimentError  # noqa: E402
from effect_sandbox import SandboxedTest, run_tests  # noqa: E402

PROGRAM = None
MIB = 1048576
GIB = 1024 * MIB


class TakeAnotherTest(unittest.TestCase):
    def test_blocks_are_taken_only_while_free_ones_or_unused_memory_are_there(self):
        keep = fragmenting.KEEP_AVAILABLE
        cases = [  # (free in 2 MiB runs, memory not yet in use, available, take another?)
            (900 * MIB, 0, 10 * GIB, True),               # above the target
            (128 * MIB, 0, 10 * GIB, False),              # down to it
            (0, 512 * MIB, 10 * GIB, True),               # none free, but the kernel has memory to bring in
            (64 * MIB, 512 * MIB, 10 * GIB, True),        # below the target while memory is yet to come
            (0, 32 * MIB, 10 * GIB, False),               # none free and none to come: it would compact
            (900 * MIB, 0, keep + MIB, False),            # the others' margin
            (900 * MIB, 4 * GIB, keep + 2 * MIB, True),   # one more fits above it
        ]
        for large, unmanaged, available, expected in cases:
            with self.subTest(large=large, unmanaged=unmanaged, available=available):
                self.assertEqual(fragmenting.take_another(large, unmanaged, available, 128 * MIB), expected)


class TakeLargeBlocksTest(unittest.TestCase):
    def test_free_blocks_are_taken_as_huge_pages_where_faults_take_4_kib_ones(self):
        # Not advised for huge pages, the region's faults take 4 KiB pages (unless
        # the machine's enabled is always), as a region's do under enabled never.
        region = fragmenting.take_large_blocks(8 * MIB, 0, advise=False)
        self.assertIsNotNone(region)
        self.addCleanup(region.close)
        start = ctypes.addressof(ctypes.c_char.from_buffer(region))
        with open("/proc/self/smaps") as smaps:
            huge = huge_bytes_of_mapping_holding(start, smaps.read())
        self.assertGreater(huge, 0, "no free 2 MiB block was taken as a huge page")


def huge_bytes_of_mapping_holding(address, smaps_text):
    """AnonHugePages of the mapping that holds address. Without advice the
    kernel may merge a region with a neighbouring anonymous mapping, so the
    region need not be a mapping of its own; unadvised neighbours hold no
    huge pages unless enabled is always."""
    for start, end, huge in procfs.smaps_mappings(smaps_text):
        if start <= address < end:
            return huge
    raise AssertionError(f"no mapping holds {address:#x}")


class MethodsTest(unittest.TestCase):
    def test_each_kind_of_run_and_the_ones_named(self):
        cases = [  # (--nice, --method ..., the methods in order; the kernel's tools only with root)
            (False, None, ["velkutra", "velkutra_4k"]),
            (True, None, ["velkutra", "velkutra_nice", "velkutra_4k", "velkutra_4k_nice"]),
            (False, ["velkutra_4k"], ["velkutra_4k"]),
            (False, ["velkutra_nice", "velkutra_4k_nice"], ["velkutra_nice", "velkutra_4k_nice"]),
        ]
        for nice, only, expected in cases:
            with self.subTest(nice=nice, only=only):
                names = [method.name for method in program.methods("velkutra", "50", nice, None, only)]
                self.assertEqual([name for name in names if name.startswith("velkutra")], expected)

    def test_the_earlier_kind_runs_the_program_without_huge_pages_or_the_program_named(self):
        runs = {method.name: method.base_command for method in program.methods("/bin/velkutra", "5")}
        self.assertEqual(runs["velkutra"], ["/bin/velkutra", "5"])
        self.assertEqual(runs["velkutra_4k"][-3:], ["--without-huge-pages", "/bin/velkutra", "5"])
        runs = {method.name: method.base_command for method in program.methods("/bin/velkutra", "5", True, "/old")}
        self.assertEqual(runs["velkutra_4k_nice"], [*program.BACKGROUND, "/old", "5"])


class KernelSettingTest(unittest.TestCase):
    def setUp(self):
        handle, name = tempfile.mkstemp(prefix="velkutra-test-effect-setting-")
        os.close(handle)
        self.file = pathlib.Path(name)
        self.addCleanup(self.file.unlink)
        self.file.write_text("20\n")

    def test_set_inside_and_put_back_however_the_block_ends(self):
        for ending in (None, KeyboardInterrupt, ExperimentError):
            with self.subTest(ending=ending):
                try:
                    with settings.kernel_setting(self.file, 0):
                        self.assertEqual(self.file.read_text(), "0")
                        if ending:
                            raise ending("cut short")
                except (KeyboardInterrupt, ExperimentError):
                    pass
                self.assertEqual(self.file.read_text().strip(), "20")

    def test_no_value_touches_nothing_and_a_refused_write_is_one_clear_error(self):
        with settings.kernel_setting(self.file, None):
            self.assertEqual(self.file.read_text(), "20\n")
        self.file.chmod(0o444)
        if os.geteuid() != 0:  # root writes anyway: a file in /proc refuses by itself
            with self.assertRaisesRegex(ExperimentError, "cannot set .* to 0"):
                with settings.kernel_setting(self.file, 0):
                    pass
        with self.assertRaisesRegex(ExperimentError, "cannot set .* to 0"):
            with settings.kernel_setting("/proc/self/stat", 0):
                pass


class HugePageSettingsTest(unittest.TestCase):
    """--thp-enabled and --thp-defrag on a made-up folder, so the machine's own
    settings are never touched: set for the states, put back however the
    experiment ends, Ctrl-C included."""

    def setUp(self):
        folder = tempfile.TemporaryDirectory(prefix="velkutra-test-effect-thp-")
        self.addCleanup(folder.cleanup)
        self.thp = pathlib.Path(folder.name)
        (self.thp / "enabled").write_text("always [madvise] never\n")
        (self.thp / "defrag").write_text("always defer defer+madvise [madvise] never\n")

    def experiment(self, ending, *arguments):
        """cli.main with the states' measuring replaced: it records the settings it
        finds, then ends as ending says (None: returns no results)."""
        seen = {}

        def measure_all(options):
            seen.update({name: (self.thp / name).read_text() for name in ("enabled", "defrag")})
            if ending is not None:
                raise ending("cut short")
            return []

        argv = ["--program", "velkutra", "--thp-folder", str(self.thp), "--first-write-mib", "0",
                "--out", str(self.thp / "out"), *arguments]
        with mock.patch.object(cli, "measure_all", measure_all), contextlib.redirect_stdout(io.StringIO()), \
                contextlib.redirect_stderr(io.StringIO()):
            status = cli.main(argv)
        return status, seen

    def test_set_for_the_states_and_put_back_however_the_experiment_ends(self):
        for ending, status in ((None, 0), (KeyboardInterrupt, 130), (ExperimentError, 1)):
            with self.subTest(ending=ending):
                result = self.experiment(ending, "--thp-enabled", "never", "--thp-defrag", "defer")
                self.assertEqual(result, (status, {"enabled": "never", "defrag": "defer"}))
                self.assertEqual(settings.value_of((self.thp / "enabled").read_text()), "madvise")
                self.assertEqual(settings.value_of((self.thp / "defrag").read_text()), "madvise")

    def test_a_setting_not_named_is_left_alone_and_only_the_kernels_values_are_taken(self):
        self.assertEqual(self.experiment(None, "--thp-defrag", "never")[1],
                         {"enabled": "always [madvise] never\n", "defrag": "never"})
        with contextlib.redirect_stderr(io.StringIO()), self.assertRaises(SystemExit):
            cli.parse(["--program", "velkutra", "--thp-defrag", "sometimes"])


class FirstWriteTest(unittest.TestCase):
    def test_each_kind_of_page_has_every_step_and_says_how_much_was_huge(self):
        figures = first_write.measure(8)
        self.assertEqual(list(figures), ["4 KiB", "huge"])
        for kind, steps in figures.items():
            self.assertEqual(set(steps), {*first_write.STEPS, "huge_share"}, kind)
            self.assertTrue(all(value >= 0 for value in steps.values()), steps)
        self.assertEqual(figures["4 KiB"]["huge_share"], 0, "advised against huge pages")
        self.assertLessEqual(figures["huge"]["huge_share"], 1)
        lines = first_write.describe(figures).splitlines()
        self.assertRegex(lines[1], r"^  4 KiB pages: fault [\d.]+, populate [\d.]+, cold write [\d.]+, warm write [\d.]+$")
        self.assertRegex(lines[2], r"^  huge pages \(\d+% in huge pages\): fault [\d.]+, ")


class KindsOfRunTest(SandboxedTest):
    def test_the_earlier_kind_runs_without_huge_pages_and_each_says_what_it_held(self):
        record = self.folder / "thp"
        observed = self.observed(PROGRAM, "grep THP_enabled /proc/$$/status", record)
        out = self.folder / "out"
        cache = self.folder / "cache"
        cache.mkdir()
        run = self.sandbox.run([sys.executable, str(SOURCE / "scripts" / "effect.py"), "--program", str(observed),
                                "--out", str(out), "--dir", str(cache), "1", "--state", "plenty",
                                "--cache-mib", "16", "--method", "velkutra", "--method", "velkutra_4k"],
                               self.env, deadline=300)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual([line.split() for line in record.read_text().splitlines()],
                         [["THP_enabled:", "1"], ["THP_enabled:", "0"]], "velkutra, then velkutra_4k")
        table = (out / "effect.txt").read_text()
        held = {method: (int(churned), int(huge)) for method, churned, huge in re.findall(
            r"^(velkutra\w*): took [\d.]+ s, CPU [\d.]+ s; churned (\d+) MiB, (\d+) MiB in huge pages$", table,
            re.MULTILINE)}
        self.assertEqual(set(held), {"velkutra", "velkutra_4k"}, table)
        self.assertGreater(held["velkutra"][0], 0)
        self.assertEqual(held["velkutra_4k"][1], 0, "none in huge pages")
        if pathlib.Path("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size").exists():  # whatever the settings
            self.assertGreater(held["velkutra"][1], 0, "some in huge pages")
        self.assertRegex((out / "effect.md").read_text(), r"\| velkutra \| [\d.]+ s \| [\d.]+ s \([\d.]+ s/GiB\) \| "
                                                          r"\d+ of \d+ MiB \|")


if __name__ == "__main__":
    run_tests(sys.modules[__name__])
