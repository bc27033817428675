"""Starting the experiment's own processes so that none outlives it: each one
is killed by the kernel when the experiment ends, however it ends."""
import ctypes
import os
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
