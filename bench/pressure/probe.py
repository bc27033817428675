#!/usr/bin/env python3
"""What a run does to the machine's refault counters and memory pressure, and
how that compares with the run's own time in its memory calls. Every 10 ms it
reads /proc/vmstat, /proc/pressure/memory, the memory.pressure of a unified
group that holds only the run and of one that holds only the others, the
run's own time in mmap/munmap/mprotect/madvise (call_time.c, preloaded) and
its resident size; a CSV per round, a summary on standard output.

    bench/pressure/probe.py build/native/velkutra --state cold|hot [--rounds 3]
    build/native/bench/pressure_replay /tmp/velkutra-guard-probe/*.csv

Everything (the helpers, the run) lives in one v1 memory group limited to
--limit MiB, so the machine keeps the rest: the run takes the limit for the
machine's memory and must press out the group's page cache to get its own.
cold: a holder, then files written and never read again fill the group.
hot: a holder, then a reader of random 4 KiB pieces of 3 GiB of files,
with about --free MiB left free in the group. The reader reads through a
mapping, so that its pages stay on the inactive list, which a group's
figures count as room, as the machine's MemAvailable counts all its cache. Needs root. Removes its groups,
files and processes however it ends."""
import argparse
import contextlib
import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import time

import summary

HERE = pathlib.Path(__file__).resolve().parent
V1 = pathlib.Path("/sys/fs/cgroup/memory/velkutra-guard-probe")
UNIFIED = pathlib.Path("/sys/fs/cgroup/unified/velkutra-guard-probe")
FILES = pathlib.Path("/var/tmp/velkutra-guard-probe")
VMSTAT_KEYS = ("workingset_refault_file", "workingset_refault_anon", "workingset_restore_file",
               "workingset_restore_anon")
PERIOD = 0.010


def pressure(path):
    try:
        text = pathlib.Path(path).read_text()
    except OSError:
        return 0, 0
    totals = {line.split()[0]: int(line.rsplit("=", 1)[1]) for line in text.splitlines()}
    return totals.get("some", 0), totals.get("full", 0)


def vmstat():
    fields = dict(line.split() for line in pathlib.Path("/proc/vmstat").read_text().splitlines())
    return [int(fields.get(key, 0)) for key in VMSTAT_KEYS]


def resident_mib(pid):
    try:
        return int(pathlib.Path(f"/proc/{pid}/statm").read_text().split()[1]) * 4096 // 1048576
    except (OSError, IndexError):
        return 0


def call_time(path):
    data = path.read_bytes()
    return int.from_bytes(data[0:8], "little") // 1000, int.from_bytes(data[8:16], "little")


def sample(origin, pid, counter):
    row = [round(time.monotonic() - origin, 4)] + vmstat()
    row += pressure("/proc/pressure/memory") + pressure(UNIFIED / "run/memory.pressure")
    row += pressure(UNIFIED / "others/memory.pressure")
    row += list(call_time(counter)) + [resident_mib(pid) if pid else 0, group_cache_mib()]
    return row


def group_cache_mib():
    """The page cache charged to the group: where it first falls, the run took its first page of it."""
    for line in (V1 / "memory.stat").read_text().splitlines():
        if line.startswith("total_cache "):
            return int(line.split()[1]) >> 20
    return 0


HEADER = ("time_s,refault_file,refault_anon,restore_file,restore_anon,some_us,full_us,"
          "run_some_us,run_full_us,others_some_us,others_full_us,call_us,calls,resident_mib,cache_mib")


def into_groups(child):
    def enter():
        (V1 / "cgroup.procs").write_text("0")
        (UNIFIED / child / "cgroup.procs").write_text("0")
    return enter


def start_helper(*arguments):
    return subprocess.Popen([sys.executable, str(HERE / "helpers.py"), *map(str, arguments)],
                            stdout=subprocess.PIPE, text=True, preexec_fn=into_groups("others"))


def wait_ready(process):
    if process.stdout.readline().strip() != "ready":
        raise SystemExit(f"helper {process.args} did not start")


def prepare(state, options, helpers):
    subprocess.run(["sync"], check=True)
    pathlib.Path("/proc/sys/vm/drop_caches").write_text("3")
    hot = options.hot
    holder = options.limit - options.free - (hot if state == "hot" else options.cold_held)
    helpers.append(start_helper("hold", holder))
    wait_ready(helpers[-1])
    if state == "cold":
        subprocess.run([sys.executable, str(HERE / "helpers.py"), "files", str(FILES / "cold"), str(options.cold_files)],
                       check=True, preexec_fn=into_groups("others"))
        return None
    subprocess.run([sys.executable, str(HERE / "helpers.py"), "files", str(FILES / "hot"), str(hot)],
                   check=True, preexec_fn=into_groups("others"))
    reader = start_helper("read", FILES / "hot")
    helpers.append(reader)
    wait_ready(reader)
    return reader


def one_round(state, options, out):
    helpers = []
    with tempfile.NamedTemporaryFile(dir="/dev/shm", prefix="velkutra-guard-calls-") as counter:
        counter.write(bytes(16))
        counter.flush()
        try:
            reader = prepare(state, options, helpers)
            time.sleep(options.settle)
            stat = dict(line.split() for line in (V1 / "memory.stat").read_text().splitlines())
            print(f"{state}: the group's file cache {int(stat['total_active_file']) >> 20} MiB active,"
                  f" {int(stat['total_inactive_file']) >> 20} MiB inactive, usage"
                  f" {int((V1 / 'memory.usage_in_bytes').read_text()) >> 20} MiB", flush=True)
            rows, origin = [], time.monotonic()
            env = dict(os.environ, SDL_AUDIODRIVER="disk", SDL_DISKAUDIOFILE="/dev/null",
                       LD_PRELOAD=options.shim, CALL_TIME_FILE=counter.name)
            run = None
            due = origin
            while True:
                now = time.monotonic()
                if run is None and now - origin >= options.before:
                    run = subprocess.Popen(["unshare", "--net", "--", options.program, str(options.percent)],
                                           env=env, preexec_fn=into_groups("run"),
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    started = now - origin
                rows.append(sample(origin, run.pid if run else 0, pathlib.Path(counter.name)))
                if run is not None and run.poll() is not None:
                    if "ended" not in locals():
                        ended = now - origin
                    if now - origin > ended + options.after:
                        break
                due += PERIOD
                time.sleep(max(0.0, due - time.monotonic()))
            reads = None
            if reader is not None:
                reader.send_signal(signal.SIGTERM)
                reads = [line.split(",") for line in reader.communicate(timeout=60)[0].splitlines()]
            out.write_text(HEADER + "\n" + "".join(",".join(map(str, row)) + "\n" for row in rows))
            return rows, started, ended, reads, origin
        finally:
            for helper in helpers:
                with contextlib.suppress(ProcessLookupError):
                    helper.kill()
                helper.wait()
            subprocess.run(["rm", "-rf", str(FILES)], check=True)


def make_groups(limit):
    V1.mkdir(exist_ok=True)
    (V1 / "memory.limit_in_bytes").write_text(str(limit * 1048576))
    for child in ("run", "others"):
        (UNIFIED / child).mkdir(parents=True, exist_ok=True)


def remove_groups():
    for group in (UNIFIED / "run", UNIFIED / "others", UNIFIED, V1):
        if not group.exists():
            continue
        for pid in (group / "cgroup.procs").read_text().split():
            with contextlib.suppress(ProcessLookupError):
                os.kill(int(pid), signal.SIGKILL)
        for _ in range(500):
            try:
                group.rmdir()
                break
            except OSError:
                time.sleep(0.01)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("program")
    parser.add_argument("--state", choices=("cold", "hot"), required=True)
    parser.add_argument("--percent", type=int, default=100)
    parser.add_argument("--limit", type=int, default=4096, help="the group's limit, MiB")
    parser.add_argument("--free", type=int, default=900, help="MiB left free in the group")
    parser.add_argument("--hot", type=int, default=3072, help="the hot set, MiB")
    parser.add_argument("--cold-held", type=int, default=2048, help="cold: MiB not held by the holder")
    parser.add_argument("--cold-files", type=int, default=6144, help="cold: MiB of files written")
    parser.add_argument("--settle", type=float, default=5.0)
    parser.add_argument("--before", type=float, default=2.0)
    parser.add_argument("--after", type=float, default=1.5)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--shim", default="/tmp/velkutra-guard-call_time.so")
    parser.add_argument("--out", default="/tmp/velkutra-guard-probe")
    options = parser.parse_args()
    subprocess.run(["gcc", "-O2", "-shared", "-fPIC", "-o", options.shim, str(HERE / "call_time.c")], check=True)
    os.makedirs(options.out, exist_ok=True)
    try:
        make_groups(options.limit)
        for index in range(options.rounds):
            out = pathlib.Path(options.out) / f"{options.state}-{index}.csv"
            result = one_round(options.state, options, out)
            summary.report(options.state, index, *result)
    finally:
        remove_groups()
        with contextlib.suppress(FileNotFoundError):
            os.unlink(options.shim)


if __name__ == "__main__":
    main()
