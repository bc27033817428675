"""Where a file the run reads its memory figures from cannot be opened (no
descriptor left: EMFILE), the run ends whole and says so, naming the file and
the error, never as if the reserve had stopped it, and never a silent
"churned 0 MiB": under ulimit -n as a user sets it, from too few descriptors
for the run's files to enough."""
import re
import shlex

import harness
from harness import ProgramCase

CLOSING = re.compile(r"^velkutra: churned (\d+) MiB in \d+\.\d s", re.MULTILINE)
STOPPED = re.compile(r"^velkutra: stopped at (\d+) of (\d+) MiB: (.*)$", re.MULTILINE)
UNCOUNTED = re.compile(r"^velkutra: the huge pages are not counted: (.*)$", re.MULTILINE)
UNKNOWN = re.compile(r"^velkutra: the size of the memory is unknown: (.*)$", re.MULTILINE)
ASKED_MIB = harness.SMALL_GROUP_MIB // 2  # a job of 50 in a small group
NO_DESCRIPTOR = re.compile(r"^could not open /\S+: Too many open files$")


class UnreadableFiguresTest(ProgramCase):
    def outcome(self, run, what):
        """Whether the run was short of descriptors, checked for saying so
        wherever it churned less than its job."""
        self.assertNotIn("terminate called", run.err, what)
        self.assertEqual(run.returncode, 0, f"{what}: {run.err[-400:]}")
        closing = CLOSING.search(run.err)
        self.assertIsNotNone(closing, f"{what}: the closing line: {run.err[-400:]}")
        # Half the group: far from the reserve, which never stops these runs.
        self.assertNotIn("the memory left is the reserve", run.err, what)
        stopped, unknown = STOPPED.search(run.err), UNKNOWN.search(run.err)
        reason = stopped or unknown
        if int(closing[1]) < ASKED_MIB:
            self.assertIsNotNone(reason, f"{what}: churned {closing[1]} of {ASKED_MIB} MiB and said why: {run.err[-400:]}")
        if reason:
            self.assertRegex(reason[reason.lastindex].rstrip("\r"), NO_DESCRIPTOR, what)
        # Whatever the run could not count is left out, and said why.
        uncounted = UNCOUNTED.search(run.err)
        if uncounted:
            self.assertRegex(uncounted[1].rstrip("\r"), NO_DESCRIPTOR, what)
            self.assertNotIn("in huge pages", closing[0], what)
        return reason is not None or uncounted is not None

    def test_under_ulimit_n_as_a_user_sets_it(self):
        # 7 and 6 leave a run in a limited group too few descriptors for its
        # files (the group's, then the overcommit setting's); from 16 it has
        # them all; between, either (the huge pages of its runs among what it
        # may have to leave uncounted).
        for descriptors, short in ((5, True), (6, True), (7, True), (8, None), (12, None), (16, False), (32, False)):
            with self.subTest(descriptors=descriptors):
                command = f"ulimit -n {descriptors} && exec {shlex.quote(harness.PROGRAM)} 50"
                run = self.spawn(["sh", "-c", command], group=self.group(f"n{descriptors}", harness.SMALL_GROUP_MIB),
                                 terminal=True, env=self.environment(self.folder / f"n{descriptors}.raw"))
                self.finish(run)
                said = self.outcome(run, f"ulimit -n {descriptors}")
                if short is not None:
                    self.assertEqual(said, short, f"ulimit -n {descriptors}: {run.err[-400:]}")
