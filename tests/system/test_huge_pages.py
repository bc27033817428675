"""A run's blocks in transparent huge pages wherever the kernel has them,
whatever its settings, and in 4 KiB pages where huge pages are off for the
process (PR_SET_THP_DISABLE, inherited across exec, as a service unit or a
container may set it, or set by the run itself for --no-huge-pages): seen in
/proc/PID/smaps while the run holds its blocks, and in the closing line."""
import pathlib
import re
import sys

import harness
import kernel_settings
from harness import ProgramCase

PR_SET_THP_DISABLE = 41
WITHOUT_HUGE_PAGES = ("import ctypes, os, sys\n"
                      f"if ctypes.CDLL(None).prctl({PR_SET_THP_DISABLE}, 1, 0, 0, 0) != 0: sys.exit(3)\n"
                      "os.execv(sys.argv[1], sys.argv[1:])\n")
HUGE = re.compile(r"velkutra: churned (\d+) MiB in \d+\.\d s, (\d+) MiB of it in huge pages; free ")


THP = pathlib.Path("/sys/kernel/mm/transparent_hugepage")


def huge_pages_on_the_system():
    """False on a kernel without transparent huge pages; their settings, even
    "never", do not keep a run from asking for them."""
    return (THP / "hpage_pmd_size").exists()


def thp_enabled_of(pid):
    """Whether huge pages are on for the process (PR_SET_THP_DISABLE not set)."""
    return re.search(r"^THP_enabled:\s+(\d)", pathlib.Path(f"/proc/{pid}/status").read_text(), re.MULTILINE)[1] == "1"


def anon_huge_kib(pid):
    return sum(int(kib) for kib in re.findall(r"^AnonHugePages:\s+(\d+) kB",
                                              pathlib.Path(f"/proc/{pid}/smaps").read_text(), re.MULTILINE))


# How a run is started: as it is, off huge pages by its parent, or by its option.
ASKED, OFF_BY_PARENT, OFF_BY_OPTION = "asked", "off by its parent", "--no-huge-pages"
WAYS = (ASKED, OFF_BY_PARENT, OFF_BY_OPTION)


class HugePageRuns(ProgramCase):
    def start_with(self, way, *arguments, name, **options):
        if way == OFF_BY_OPTION:
            return self.start("--no-huge-pages", *arguments, name=name, **options)
        if way == ASKED:
            return self.start(*arguments, name=name, **options)
        group = self.group(name, options.pop("memory_mib", harness.QUICK))
        audio = self.folder / (name + ".raw")
        env = self.environment(audio, options.pop("extra_env", None))
        return self.spawn([sys.executable, "-c", WITHOUT_HUGE_PAGES, harness.PROGRAM, *arguments],
                          group=group, env=env, audio=audio, **options)

    def closing_line_figures(self, way, name):
        """The MiB a run churned and held in huge pages, from its closing line."""
        run = self.finish(self.start_with(way, "50", name=name, terminal=True,
                                          extra_env={"LANG": "C.UTF-8", "LC_ALL": None}))
        self.assertEqual(run.returncode, 0, run.err[-300:])
        line = HUGE.search(run.err)
        self.assertIsNotNone(line, run.err[-300:])
        churned, huge = int(line[1]), int(line[2])
        self.assertGreater(churned, 0)
        self.assertLessEqual(huge, churned)
        return churned, huge


class HugePageTest(HugePageRuns):
    def test_a_run_holds_huge_pages_where_the_process_may_have_them(self):
        expect_huge = huge_pages_on_the_system()
        for way in WAYS:
            with self.subTest(way=way):
                # The whole machine's share, so the run lasts; it is stopped once seen.
                run = self.start_with(way, "100", name=f"held-{WAYS.index(way)}", memory_mib=None)
                self.wait_for_churn(run, mib=64)
                self.pause(run)
                held = anon_huge_kib(run.pid)
                thp_enabled = thp_enabled_of(run.pid)
                run.kill()
                self.finish(run)
                if way == ASKED and expect_huge:
                    self.assertGreater(held, 0, "some of the blocks held are huge pages")
                else:
                    self.assertEqual(held, 0, "no huge page where the process may have none")
                self.assertEqual(thp_enabled, way == ASKED, "huge pages on or off for the whole process")

    def test_the_closing_line_says_how_much_was_in_huge_pages(self):
        expect_huge = huge_pages_on_the_system()
        for way in WAYS:
            with self.subTest(way=way):
                _, huge = self.closing_line_figures(way, f"line-{WAYS.index(way)}")
                if way == ASKED and expect_huge:
                    self.assertGreater(huge, 0)
                else:
                    self.assertEqual(huge, 0, "a full run in 4 KiB pages")


class HugePageSettingTest(HugePageRuns):
    """The system's settings changed for real, and put back: under the ones
    whose faults never compact, or give no huge page at all, a run still
    holds huge pages, which it asks for itself. Serial: the settings are
    every process's."""

    SETTINGS = [{THP / "enabled": "never", THP / "defrag": "never"},
                {THP / "defrag": "defer"},
                {THP / "hugepages-2048kB" / "enabled": "never"}]

    def test_a_run_holds_huge_pages_under_settings_that_give_it_none_by_fault(self):
        self.assertTrue(huge_pages_on_the_system(), "a kernel without transparent huge pages")
        for settings in self.SETTINGS:
            if not all(path.exists() for path in settings):
                continue  # hugepages-2048kB: kernels before 6.8
            with self.subTest(settings={path.relative_to(THP).as_posix(): value for path, value in settings.items()}):
                with kernel_settings.changed(settings):
                    _, huge = self.closing_line_figures(ASKED, "setting")
                    _, by_parent = self.closing_line_figures(OFF_BY_PARENT, "setting-parent")
                    _, by_option = self.closing_line_figures(OFF_BY_OPTION, "setting-option")
                self.assertGreater(huge, 0)
                self.assertEqual((by_parent, by_option), (0, 0), "off for the process, off whatever the run asks")
