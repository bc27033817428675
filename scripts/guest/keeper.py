"""A guest kept up for a whole test run, so it boots once, not once per test.

A keeper process, detached from the caller's terminal and output, boots the
guest and owns qemu (qemu dies with it). It switches the guest off when told
to (--stop) or when the process it watches ends: CTest, even when CTest is
interrupted before its clean-up test runs."""
import os
import select
import signal
import sys
import time

from guest import image as guest_image
from guest import machine, remote

START_MARGIN = 60


def leave(*_):
    raise SystemExit(0)


def keep(image, guest_dir, shares, state, watch):
    """The keeper's life; never returns. Its messages go to its log."""
    status, guest, shell = 1, None, None
    try:
        signal.signal(signal.SIGTERM, leave)
        watched = os.pidfd_open(watch)
        guest, shell = machine.boot(image, guest_dir, shares, say=lambda text: print(text, file=sys.stderr, flush=True))
        state.write(keeper=os.getpid(), port=guest.port, qemu=guest.process.pid, accel=guest.accel)
        qemu = os.pidfd_open(guest.process.pid)
        select.select([watched, qemu], [], [])
        status = 0
    except SystemExit:
        status = 0
    except (OSError, machine.BootError) as error:
        print(error, file=sys.stderr, flush=True)
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        if guest is not None:
            # What the guest still caches (a prefix's registry) reaches the host's disk.
            if guest.alive():
                shell.sync()
            guest.stop()
        state.remove(keeper=os.getpid())
        os._exit(status)


def detach(log):
    """Out of the caller's session, and off its output: CTest reads the
    set-up test's output until every holder of it has closed it."""
    os.setsid()
    null = os.open(os.devnull, os.O_RDONLY)
    written = os.open(log, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    os.dup2(null, 0)
    os.dup2(written, 1)
    os.dup2(written, 2)


def start(guest_dir, shares, watch, say, packages=guest_image.PACKAGES):
    state = machine.RunningState(guest_dir)
    if state.read():
        say("the guest is already running")
        return 0
    image = guest_image.ensure(guest_dir, say, packages)
    log = guest_dir / "keeper.log"
    started = time.monotonic()
    child = os.fork()
    if child == 0:
        detach(log)
        keep(image, guest_dir, shares, state, watch)
    try:
        running = wait_for_keeper(state, child, log)
    except BaseException:
        end(child)
        raise
    say(f"the guest is up in {time.monotonic() - started:.0f} s ({running['accel']}), port {running['port']}")
    return 0


def wait_for_keeper(state, child, log):
    deadline = time.monotonic() + machine.total_boot_timeout() + START_MARGIN
    while time.monotonic() < deadline:
        running = state.read()
        if running and running["keeper"] == child:
            return running
        if os.waitpid(child, os.WNOHANG) != (0, 0):
            lines = log.read_text(errors="replace").strip().splitlines()
            raise machine.BootError(lines[-1] if lines else "the guest did not start")
        time.sleep(0.2)
    raise machine.BootError(f"the guest did not start in time; see {log}")


def end(pid):
    try:
        os.kill(pid, signal.SIGTERM)
        os.waitpid(pid, 0)
    except (ProcessLookupError, ChildProcessError):
        pass


def stop(guest_dir, say):
    state = machine.RunningState(guest_dir)
    running = state.read()
    if not running:
        say("no guest is running")
        return 0
    keeper = running["keeper"]
    remote.Shell(guest_image.Image(guest_dir), running["port"]).sync()
    try:
        handle = os.pidfd_open(keeper)
        os.kill(keeper, signal.SIGTERM)
        if not select.select([handle], [], [], 30)[0]:
            os.kill(keeper, signal.SIGKILL)  # qemu dies with it
    except ProcessLookupError:
        pass
    say("the guest is switched off")
    return 0
