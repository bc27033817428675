"""A run's blocks in transparent huge pages where the kernel gives them, and
in 4 KiB pages where huge pages are off for the process (PR_SET_THP_DISABLE,
inherited across exec, as a service unit or a container may set it): seen in
/proc/PID/smaps while the run holds its blocks, and in the closing line."""
import pathlib
import re
import sys

import harness
from harness import ProgramCase

PR_SET_THP_DISABLE = 41
WITHOUT_HUGE_PAGES = ("import ctypes, os, sys\n"
                      f"if ctypes.CDLL(None).prctl({PR_SET_THP_DISABLE}, 1, 0, 0, 0) != 0: sys.exit(3)\n"
                      "os.execv(sys.argv[1], sys.argv[1:])\n")
HUGE = re.compile(r"velkutra: churned (\d+) MiB in \d+\.\d s, (\d+) MiB of it in huge pages; free ")


def huge_pages_on_the_system():
    """False where the system's setting is "never": nobody gets huge pages."""
    enabled = pathlib.Path("/sys/kernel/mm/transparent_hugepage/enabled")
    return enabled.exists() and "[never]" not in enabled.read_text()


def anon_huge_kib(pid):
    return sum(int(kib) for kib in re.findall(r"^AnonHugePages:\s+(\d+) kB",
                                              pathlib.Path(f"/proc/{pid}/smaps").read_text(), re.MULTILINE))


class HugePageTest(ProgramCase):
    def start_with(self, huge_pages, *arguments, name, **options):
        if huge_pages:
            return self.start(*arguments, name=name, **options)
        group = self.group(name, options.pop("memory_mib", harness.QUICK))
        audio = self.folder / (name + ".raw")
        env = self.environment(audio, options.pop("extra_env", None))
        return self.spawn([sys.executable, "-c", WITHOUT_HUGE_PAGES, harness.PROGRAM, *arguments],
                          group=group, env=env, audio=audio, **options)

    def test_a_run_holds_huge_pages_where_the_process_may_have_them(self):
        expect_huge = huge_pages_on_the_system()
        for huge_pages in (True, False):
            with self.subTest(huge_pages=huge_pages):
                # The whole machine's share, so the run lasts; it is stopped once seen.
                run = self.start_with(huge_pages, "100", name=f"held-{huge_pages}", memory_mib=None)
                self.wait_for_churn(run, mib=64)
                self.pause(run)
                held = anon_huge_kib(run.pid)
                run.kill()
                self.finish(run)
                if huge_pages and expect_huge:
                    self.assertGreater(held, 0, "some of the blocks held are huge pages")
                else:
                    self.assertEqual(held, 0, "no huge page where the process may have none")

    def test_the_closing_line_says_how_much_was_in_huge_pages(self):
        expect_huge = huge_pages_on_the_system()
        for huge_pages in (True, False):
            with self.subTest(huge_pages=huge_pages):
                run = self.finish(self.start_with(huge_pages, "50", name=f"line-{huge_pages}", terminal=True,
                                                  extra_env={"LANG": "C.UTF-8", "LC_ALL": None}))
                self.assertEqual(run.returncode, 0, run.err[-300:])
                line = HUGE.search(run.err)
                self.assertIsNotNone(line, run.err[-300:])
                churned, huge = int(line[1]), int(line[2])
                self.assertGreater(churned, 0)
                self.assertLessEqual(huge, churned)
                if huge_pages and expect_huge:
                    self.assertGreater(huge, 0)
                else:
                    self.assertEqual(huge, 0, "a full run in 4 KiB pages")
