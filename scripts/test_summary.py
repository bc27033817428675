#!/usr/bin/env python3
"""test_summary.py PRESET RESULTS SECONDS: one line on a preset's test run,
from the JUnit file that `ctest --output-junit RESULTS` wrote, and the
seconds the run took:

  native: 117 passed, 0 failed, 0 skipped in 5 min 12 s
  asan: 110 passed, 2 failed (system.A.test_x, system.B.test_y), 0 skipped in 12 min 3 s

A test that did not run (skipped, or its fixture failed) counts as skipped;
a time-out counts as failed. Without the file the line says so."""
import sys
import xml.etree.ElementTree as ElementTree


def duration(seconds):
    minutes, seconds = divmod(int(seconds), 60)
    return f"{minutes} min {seconds} s" if minutes else f"{seconds} s"


def summary(preset, results, seconds):
    try:
        cases = ElementTree.parse(results).getroot().iter("testcase")
    except (OSError, ElementTree.ParseError) as error:
        return f"{preset}: no test results ({error}) after {duration(seconds)}"
    passed, failed, skipped = [], [], []
    for case in cases:
        status = case.get("status")
        if status == "run":
            passed.append(case.get("name"))
        elif status == "fail":
            failed.append(case.get("name"))
        else:
            skipped.append(case.get("name"))
    failures = f" ({', '.join(failed)})" if failed else ""
    skips = f" ({', '.join(skipped)})" if skipped else ""
    return (f"{preset}: {len(passed)} passed, {len(failed)} failed{failures}, {len(skipped)} skipped{skips} "
            f"in {duration(seconds)}")


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    print(summary(sys.argv[1], sys.argv[2], float(sys.argv[3])))
