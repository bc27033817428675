#!/usr/bin/env python3
"""Runs one of the host's commands inside the guest (started by sshd as root).

The command runs as the host's user, in its folder, in a control group of its
own. Its output is relayed rather than handed over, so Wine's helper processes
(wineserver, services.exe, ...) that outlive it cannot hold the connection
open; the exit status is the command's (128 + N for signal N). When the host
side goes away (a time-out, Ctrl-C) the whole group is killed at once."""
import argparse
import fcntl
import os
import pathlib
import select
import subprocess
import sys

CGROUPS = pathlib.Path("/sys/fs/cgroup")


def arguments():
    parser = argparse.ArgumentParser()
    parser.add_argument("--uid", type=int, required=True)
    parser.add_argument("--gid", type=int, required=True)
    parser.add_argument("--cwd", required=True)
    parser.add_argument("--env", action="append", default=[])
    parser.add_argument("command", nargs="+")
    return parser.parse_args()


def environment(options):
    home = "/root" if options.uid == 0 else "/tmp/home"
    env = {"PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": home, "USER": "root" if options.uid == 0 else "host"}
    env.update(item.split("=", 1) for item in options.env)
    return env


def relay(source, target):
    """Copies what SOURCE has now; False at its end."""
    while True:
        try:
            data = os.read(source, 65536)
        except BlockingIOError:
            return True
        if not data:
            return False
        os.write(target, data)


def main():
    options = arguments()
    # The group takes us in first, so everything the command starts is in it.
    group = CGROUPS / f"velkutra-{os.getpid()}"
    group.mkdir()
    (group / "cgroup.procs").write_text(str(os.getpid()))
    out_read, out_write = os.pipe()
    err_read, err_write = os.pipe()
    user = {} if options.uid == 0 else {"user": options.uid, "group": options.gid, "extra_groups": []}
    try:
        child = subprocess.Popen(options.command, cwd=options.cwd, env=environment(options), stdout=out_write,
                                 stderr=err_write, **user)
    except OSError as error:
        print(f"guest: cannot run {options.command[0]}: {error}", file=sys.stderr)
        return 127
    os.close(out_write)
    os.close(err_write)
    for source in (out_read, err_read):
        fcntl.fcntl(source, fcntl.F_SETFL, os.O_NONBLOCK)
    targets = {out_read: sys.stdout.fileno(), err_read: sys.stderr.fileno()}
    poller = select.poll()
    for source in targets:
        poller.register(source, select.POLLIN)
    # An event on our own output means the connection to the host is gone.
    for target in targets.values():
        poller.register(target, 0)
    while child.poll() is None:
        for fd, events in poller.poll(200):
            if fd in targets and not relay(fd, targets[fd]):
                poller.unregister(fd)
            elif fd not in targets and events & (select.POLLERR | select.POLLHUP):
                (group / "cgroup.kill").write_text("1")
                return 255
    # The command has ended: pass on what it wrote, not what its helpers write later.
    for source, target in targets.items():
        relay(source, target)
    return child.returncode if child.returncode >= 0 else 128 - child.returncode


if __name__ == "__main__":
    sys.exit(main())
