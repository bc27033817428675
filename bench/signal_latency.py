#!/usr/bin/env python3
"""How long velkutra takes to end after SIGINT, SIGTERM, SIGHUP or SIGQUIT in
the middle of a run: the median of several runs per signal, from the signal
sent to the process reaped. SIGQUIT dumps a core where the caller's limit on
core files (ulimit -c) allows one, and that is timed too.

    bench/signal_latency.py build/native/velkutra [--runs 9]

Its runs take the user's instance lock; where another instance of the user's
may run, give them a /tmp and /run/user of their own and no XDG_RUNTIME_DIR,
where the lock is theirs alone:

    unshare -m sh -c 'mount -t tmpfs tmpfs /tmp && mount -t tmpfs tmpfs /run/user &&
        exec env -u XDG_RUNTIME_DIR "$@"' sh bench/signal_latency.py build/native/velkutra
"""
import argparse
import os
import random
import signal
import statistics
import subprocess
import sys
import time


def one(program, number):
    env = dict(os.environ, SDL_AUDIODRIVER="disk", SDL_DISKAUDIOFILE="/dev/null")
    process = subprocess.Popen([program, "100"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(random.uniform(3.0, 5.0))  # past the start sound and the timer, inside the churn
    sent = time.perf_counter()
    process.send_signal(number)
    status = process.wait()
    took = time.perf_counter() - sent
    if status != -number:
        raise SystemExit(f"{program} ended with {status}, not by signal {number}")
    return took


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("program")
    parser.add_argument("--runs", type=int, default=9)
    options = parser.parse_args()
    print("load average before: {:.2f} {:.2f} {:.2f}".format(*os.getloadavg()))
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
        times = [one(options.program, number) * 1000 for _ in range(options.runs)]
        print(f"{number.name}: median {statistics.median(times):.1f} ms, "
              f"max {max(times):.1f} ms over {options.runs} runs")
    # A busy machine lengthens the tail: the figures mean little without it.
    print("load average after: {:.2f} {:.2f} {:.2f}".format(*os.getloadavg()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
