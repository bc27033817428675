"""The Linux program's usage errors: an argument that begins with '-' and is
neither an option nor a number starts nothing, wherever it stands."""
import harness
from harness import ProgramCase

# The arguments, and the one the message names.
USAGE_ERRORS = [
    (("--hlep",), "--hlep"),
    (("--hlep", "1"), "--hlep"),
    (("-x",), "-x"),
    (("-",), "-"),
    (("-20abc",), "-20abc"),
    (("--no-huge-page", "30"), "--no-huge-page"),
    (("--help=all",), "--help=all"),
    (("30", "--hlep"), "--hlep"),  # after the percentage too
    (("--no-huge-pages", "30", "-x", "--hlep"), "-x"),  # the first one is named
]


def usage_error(argument):
    return f"velkutra: unknown option '{argument}'; see 'velkutra --help'\n"


class UsageErrorTest(ProgramCase):
    def test_an_unknown_option_starts_nothing(self):
        # Where the program would take the lock, a second instance would be
        # refused with its warning; where it would run, it would churn half
        # of its group: neither happens.
        self.hold_the_lock()  # in the test's own place: a start there is refused
        for index, (arguments, named) in enumerate(USAGE_ERRORS):
            for lock_held in (False, True):
                with self.subTest(arguments=arguments, lock_held=lock_held):
                    run = self.finish(self.start(*arguments, name=f"case{index}-{lock_held}",
                                                 place=None if lock_held else self.separate_instances()))
                    self.assertEqual((run.returncode, run.out, run.err), (2, "", usage_error(named)))
                    self.assertFalse(run.audio.exists(), "no sound: the sound device was never opened")
                    if not lock_held:
                        self.assertLess(run.group.peak_bytes(), (harness.SMALL_GROUP_MIB // 4) << 20,
                                        "nothing churned")
