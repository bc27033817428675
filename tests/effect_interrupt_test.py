#!/usr/bin/env python3
"""Ctrl-C at the worst moments for the memory-effect experiment: right after
it made a process, a cache file or a control group, before anything that
would remove it holds it. Nothing may be left."""
import contextlib
import io
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

SOURCE = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(SOURCE / "scripts"))
from velkutra_effect import cli, page_reporting, processes, resources  # noqa: E402
import effect_sandbox  # noqa: E402

MIB = 1048576


def own_children():
    """Process ids of this process's children, whatever started them."""
    found = []
    for task in pathlib.Path("/proc/self/task").iterdir():
        with contextlib.suppress(FileNotFoundError):
            found += [int(pid) for pid in (task / "children").read_text().split()]
    return found


def interrupted_after(make):
    """make, followed by Ctrl-C once what it made exists; what it returns is lost."""
    def cut_short(*args, **kwargs):
        make(*args, **kwargs)
        raise KeyboardInterrupt
    return cut_short


class GroupTest(unittest.TestCase):
    def test_ctrl_c_while_the_group_is_being_made_leaves_no_group(self):
        if os.geteuid() != 0:
            self.skipTest("control groups need root")
        hierarchy = resources.Hierarchy()
        group = hierarchy.base / f"velkutra-effect-{os.getpid()}"
        self.addCleanup(effect_sandbox.kill_and_remove, group)
        write_text = pathlib.Path.write_text

        def interrupted_at_the_limit(path, text):
            if path.name in ("memory.max", "memory.limit_in_bytes"):
                raise KeyboardInterrupt  # as if Ctrl-C came between making the group and limiting it
            return write_text(path, text)

        with mock.patch.object(pathlib.Path, "write_text", interrupted_at_the_limit):
            with self.assertRaises(KeyboardInterrupt):
                resources.Group(hierarchy, 64 * MIB)
        self.assertFalse(group.exists())


class CutShortTest(unittest.TestCase):
    """The whole experiment, run in this process, with Ctrl-C arriving just
    after something was made and before its owner holds it."""

    CUTS = [
        ("the fragmenting helper's start", "fragmented", "subprocess.Popen", subprocess.Popen),
        ("the container's cache file", "container", "tempfile.mkstemp", tempfile.mkstemp),
        ("the container's group", "container", "velkutra_effect.resources.Group.__init__",
         resources.Group.__init__),
    ]

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("the container state makes a control group, which needs root")
        self.folder = pathlib.Path(tempfile.mkdtemp(prefix=f"{effect_sandbox.PREFIX}-{os.getpid()}-"))
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        self.group = resources.Hierarchy().base / f"velkutra-effect-{os.getpid()}"
        self.addCleanup(signal.signal, signal.SIGTERM, signal.getsignal(signal.SIGTERM))

    def test_nothing_made_is_left(self):
        for number, (what, state, target, make) in enumerate(self.CUTS):
            with self.subTest(cut_after=what):
                cache = self.folder / str(number)
                cache.mkdir()
                said = io.StringIO()
                try:
                    with mock.patch(target, interrupted_after(make)), contextlib.redirect_stderr(said), \
                            contextlib.redirect_stdout(io.StringIO()):
                        status = cli.main(["1", "--program", "/bin/false", "--state", state, "--fragment-mib",
                                           "64", "--group-mib", "64", "--dir", str(cache),
                                           "--out", str(self.folder / "out")])
                    self.assertEqual(status, 130, said.getvalue())
                    self.assertTrue(said.getvalue().endswith("effect: interrupted\n"), said.getvalue())
                    self.assertEqual(own_children(), [], "no process is left")
                    self.assertEqual(list(cache.iterdir()), [], "no cache file is left")
                    self.assertFalse(self.group.exists(), "no group is left")
                finally:  # so that one cut's leftovers do not fail the next
                    processes.end_children()
                    effect_sandbox.kill_and_remove(self.group)

    def test_page_reporting_is_put_back(self):
        parameters = self.folder / "parameters"  # made up, so the machine's own setting is never touched
        parameters.mkdir()
        (parameters / "page_reporting_order").write_text("9\n")
        (parameters / "reported_kib").write_text("0\n")
        set_order = page_reporting.Reporting.set

        def interrupted_out_of_the_way(reporting, order):
            set_order(reporting, order)
            if order != reporting.order:
                raise KeyboardInterrupt

        said = io.StringIO()
        with mock.patch.object(page_reporting.Reporting, "set", interrupted_out_of_the_way), \
                contextlib.redirect_stderr(said), contextlib.redirect_stdout(io.StringIO()):
            status = cli.main(["1", "--program", "/bin/true", "--page-reporting", "--page-reporting-parameters",
                               str(parameters), "--repeat", "1", "--after-seconds", "0",
                               "--out", str(self.folder / "out")])
        self.assertEqual(status, 130, said.getvalue())
        self.assertEqual((parameters / "page_reporting_order").read_text().strip(), "9")

if __name__ == "__main__":
    effect_sandbox.run_tests(sys.modules[__name__])
