#!/usr/bin/env python3
"""background.py [--tostop] PROGRAM ARGUMENT...: runs the program as a
background job of the terminal on standard error (a process group of its own,
not the terminal's foreground one), with TOSTOP set on the terminal if asked.
Exits with the program's status, or STOPPED if the terminal stopped it."""
import os
import signal
import sys
import termios

STOPPED = 99


def main(arguments):
    if arguments[0] == "--tostop":
        settings = termios.tcgetattr(2)
        settings[3] |= termios.TOSTOP
        termios.tcsetattr(2, termios.TCSANOW, settings)
        arguments = arguments[1:]
    job = os.fork()
    if job == 0:
        os.setpgid(0, 0)
        os.execv(arguments[0], arguments)
    _, status = os.waitpid(job, os.WUNTRACED)
    if os.WIFSTOPPED(status):
        os.kill(job, signal.SIGKILL)
        os.waitpid(job, 0)
        return STOPPED
    return os.waitstatus_to_exitcode(status) & 0xFF


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
