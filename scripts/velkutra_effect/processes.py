"""Starting the experiment's own processes so that none outlives it: each one
is killed by the kernel when the experiment ends, however it ends, and
end_children() ends any that are left before the experiment exits."""
import ctypes
import os
import pathlib
import signal
import subprocess

PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


def _die_with(parent):
    def set_up():
        _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
        if os.getppid() != parent:  # the experiment ended before the request was in place
            os._exit(1)
    return set_up


def start(command, **options):
    """subprocess.Popen(command) whose process the kernel kills when the experiment ends."""
    return subprocess.Popen(command, preexec_fn=_die_with(os.getpid()), **options)


def end(process, timeout=30):
    """Stops a process of ours if it still runs, politely first."""
    if process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def end_children():
    """Kills and reaps every child process still there. Ctrl-C can cut a start
    short after the child exists but before anyone holds its Popen; the
    kernel's kill when the experiment exits would then come only after
    whoever waits for the experiment has seen it end."""
    children = []
    for task in pathlib.Path("/proc/self/task").iterdir():
        try:
            children += [int(pid) for pid in (task / "children").read_text().split()]
        except FileNotFoundError:  # a thread that has just ended
            pass
    for pid in children:
        try:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        except (ProcessLookupError, ChildProcessError):  # reaped by its Popen already
            pass
