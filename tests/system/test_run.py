"""A run from start to end: the sound, the share of each argument, the silence,
the standard descriptors, the progress line."""
import os
import time

import cgroups
import harness
from harness import QUICK, ProgramCase, REAL_TIME_SOUND, SMALL_GROUP_MIB
from output import SAMPLES, churned_mib


class RunTest(ProgramCase):
    def test_plays_the_sound_at_start_and_end_and_exits_0(self):
        started = time.monotonic()
        run = self.finish(self.start("1", extra_env=REAL_TIME_SOUND))
        took = time.monotonic() - started
        self.assertEqual(run.returncode, 0, run.err)
        self.assertEqual(run.out, "")
        positions = self.sound_positions(run)
        self.assertEqual(len(positions), 2, "the sound is played once at start and once at end")
        # Between them: the timer's second after loading, less the sound itself.
        gap = (positions[1] - positions[0] - len(SAMPLES)) / 11025
        self.assertGreater(gap, 0.1)
        self.assertGreater(took, 1.0 + 2 * 0.78 - 0.1)

    def test_each_argument_churns_its_share(self):
        """In a group of 256 MiB the program takes 256 MiB as the machine's memory."""
        self.assertEqual(SMALL_GROUP_MIB, 256)
        cases = [
            ((), 128),              # 50 % by default
            (("abc",), 128),        # not a number: 50 %
            (("75%",), 128),        # nothing may follow the number
            (("",), 128),           # an empty argument counts as none
            (("75",), 192),
            (("-20",), 2),          # clamped to 1 %: 2.56 MiB, truncated
            (("0x1",), 2),          # hexadecimal
            (("1", "extra"), 2),    # further arguments are ignored
            (("--",), 128),         # -- ends the options, and no percentage follows
            (("--", "-20"), 2),
            (("--", "--hlep"), 128),  # after --, no option: a word that is no number
            (("--no-huge-pages", "1"), 2),  # options before the percentage
            (("1", "--no-huge-pages"), 2),  # and after it
        ]
        runs = [self.start(*arguments, name=f"case{index}", terminal=True, memory_mib=SMALL_GROUP_MIB,
                           place=self.separate_instances())
                for index, (arguments, _) in enumerate(cases)]
        self.finish_all(runs)
        for (arguments, mib), run in zip(cases, runs):
            with self.subTest(arguments=arguments):
                self.assertEqual(run.returncode, 0, run.err)
                self.assertEqual(run.out, "", "nothing on standard output")
                self.assertEqual(len(self.sound_positions(run)), 2)
                self.assertEqual(churned_mib(run.err), (mib, mib), run.err[-200:])
                # The group's own count, beside the program's: its share and no more.
                # The program itself needs a few MiB (a sanitizer's start-up
                # more), and the files it read count where no one read them first.
                peak = run.group.peak_bytes()
                self.assertIsNotNone(peak, "the kernel reports the group's peak")
                self.assertGreaterEqual(peak, mib << 20, "the blocks were really committed")
                cache = cgroups.page_cache_bytes(run.group.memory)
                self.assertLess(peak, ((mib + 64) << 20) + cache, f"no more than its share, beside "
                                                                  f"{cache >> 20} MiB of page cache")

    def test_quiet_without_a_sound_device_or_a_terminal(self):
        if os.path.exists("/dev/snd"):
            self.skipTest("this machine has a sound device")
        # Look for a real device, as a user's run does.
        run = self.finish(self.start("1", extra_env={"SDL_AUDIODRIVER": None}))
        self.assertEqual(run.returncode, 0)
        self.assertEqual((run.out, run.err), ("", ""))

    def test_closed_standard_descriptors_take_in_no_file_of_ours(self):
        env = self.environment(self.folder / "unused.raw", {"SDL_AUDIODRIVER": None})
        run = self.spawn(["sh", "-c", 'exec "$0" 1 <&- >&- 2>&-', harness.PROGRAM], env=env,
                         group=self.group("closed", QUICK))
        self.wait_for_lock(run)
        self.pause(run)
        standard = [os.readlink(f"/proc/{run.pid}/fd/{number}") for number in range(3)]
        self.resume(run)
        self.assertEqual(standard, ["/dev/null"] * 3, "opened on /dev/null before anything else")
        self.finish(run)
        self.assertEqual(run.returncode, 0)

    def test_a_progress_line_on_a_terminal_only(self):
        run = self.finish(self.start("1", terminal=True))
        self.assertEqual(run.returncode, 0)
        self.assertEqual(run.out, "")
        text = run.err
        self.assertIn("\r", text, "rewritten in place")
        self.assertRegex(text, r"velkutra: 100% \((\d+) of \1 MiB\)\x1b\[K\r?\nvelkutra: churned \1 MiB [^\r\n]*\r?\n$",
                         "ends with the whole job, on its own line, then what the run achieved")
        self.assertRegex(text, r"velkutra: [1-9]?\d% \(", "shows the job on its way")
        # The line ended before the end sound: both sounds are in the output file.
        self.assertEqual(len(self.sound_positions(run)), 2)
