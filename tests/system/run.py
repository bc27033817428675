#!/usr/bin/env python3
"""Runs system tests: run.py --program PATH [--list] [module.Class.test ...].

--list prints the id of every test in the test_*.py files here, one a line.
"""
import argparse
import os
import pathlib
import sys
import unittest

HERE = pathlib.Path(__file__).resolve().parent
sys.path[:0] = [str(HERE), str(HERE.parent)]  # the harness, and xdisplay beside the other tests

import harness  # noqa: E402
import namespaces  # noqa: E402
import owner  # noqa: E402
import ownership  # noqa: E402


def test_ids(suite):
    for test in suite:
        if isinstance(test, unittest.TestSuite):
            yield from test_ids(test)
        else:
            yield test.id()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program")
    parser.add_argument("--list", action="store_true")
    options, names = parser.parse_known_args()
    if options.list:
        for test_id in test_ids(unittest.defaultTestLoader.discover(str(HERE), pattern="test_*.py")):
            print(test_id)
        return 0
    harness.PROGRAM = os.path.abspath(options.program)
    # The reaper watches from the start, from outside the test's namespace,
    # where the scratch folder is the machine's.
    scratch = owner.of_this_process().scratch
    # Apart from the instances of other tests and of the machine's users,
    # with the scratch folders of the tests (a test this one runs in, say);
    # its /tmp in its folder outside /tmp, which the reaper removes too.
    namespaces.enter_one_of_its_own(owner.scratch_folder("tmp-", outside_tmp=True) / "tmp",
                                    *scratch.parent.glob(ownership.PREFIX + "*"), os.path.dirname(harness.PROGRAM))
    suite = unittest.defaultTestLoader.loadTestsFromNames(names)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
