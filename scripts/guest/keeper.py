"""A guest kept up for a whole test run, so it boots once, not once per test.

A keeper process, detached from the caller's terminal and output, owns qemu
(qemu dies with it) and ends it when told to (--stop) or when the process it
watches ends: CTest, even when it is interrupted before its clean-up test."""
import os
import select
import signal
import time

from guest import image as guest_image
from guest import machine, remote

START_TIMEOUT = 30


def leave(*_):
    raise SystemExit(0)


def keep(guest, state, watch):
    """The keeper's life; never returns."""
    status = 1
    try:
        signal.signal(signal.SIGTERM, leave)
        watched = os.pidfd_open(watch)
        guest.start()
        state.write(keeper=os.getpid(), port=guest.port, qemu=guest.process.pid, accel=guest.accel)
        qemu = os.pidfd_open(guest.process.pid)
        select.select([watched, qemu], [], [])
        status = 0
    except (SystemExit, OSError, machine.BootError):
        pass
    finally:
        guest.stop()
        state.remove(keeper=os.getpid())
        os._exit(status)


def detach():
    """Out of the caller's session, and off its output: CTest reads the
    set-up test's output until every holder of it has closed it."""
    os.setsid()
    null = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(null, fd)


def start(guest_dir, shares, watch, say):
    state = machine.RunningState(guest_dir)
    if state.read():
        say("the guest is already running")
        return 0
    image = guest_image.ensure(guest_dir, say)
    guest = machine.Machine(image, guest_dir, shares)
    started = time.monotonic()
    child = os.fork()
    if child == 0:
        detach()
        keep(guest, state, watch)
    try:
        running = wait_for_keeper(state, child)
        shell = remote.Shell(image, running["port"])
        machine.wait_until_ready(shell, lambda: os.waitpid(child, os.WNOHANG) == (0, 0), guest.accel,
                                 lambda text: None)
    except BaseException:
        end(child)
        tail = guest.console_tail()
        if tail:
            say("the guest's console ended with:\n" + tail)
        raise
    say(f"the guest is up in {time.monotonic() - started:.0f} s ({guest.accel}), port {running['port']}")
    return 0


def wait_for_keeper(state, child):
    deadline = time.monotonic() + START_TIMEOUT
    while time.monotonic() < deadline:
        running = state.read()
        if running and running["keeper"] == child:
            return running
        if os.waitpid(child, os.WNOHANG) != (0, 0):
            raise machine.BootError("qemu did not start (see the build tree's guest/qemu.log)")
        time.sleep(0.1)
    raise machine.BootError(f"qemu did not start within {START_TIMEOUT} s")


def end(pid):
    try:
        os.kill(pid, signal.SIGTERM)
        os.waitpid(pid, 0)
    except ChildProcessError:
        pass
    except ProcessLookupError:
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
