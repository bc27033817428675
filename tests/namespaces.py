"""Network namespaces, which keep instances of the program apart: its
instance lock is one per user in each. run.py puts each test in one of its
own; a test that needs instances apart from its others makes more."""
import ctypes
import os
import socket
import subprocess

CLONE_NEWNET = 0x40000000
CLONE_NEWUSER = 0x10000000
LOCK_NAME = "Velkutra/Dovetrail/"

_libc = ctypes.CDLL(None, use_errno=True)


def _checked(result):
    if result != 0:
        number = ctypes.get_errno()
        raise OSError(number, os.strerror(number))


def enter_one_of_its_own():
    """Puts this process in a new network namespace. Without root, in a new
    user namespace too, where it keeps its user and group IDs."""
    if os.geteuid() == 0:
        _checked(_libc.unshare(CLONE_NEWNET))
        return
    uid, gid = os.geteuid(), os.getegid()
    _checked(_libc.unshare(CLONE_NEWUSER | CLONE_NEWNET))
    for name, text in (("uid_map", f"{uid} {uid} 1"), ("setgroups", "deny"), ("gid_map", f"{gid} {gid} 1")):
        with open(f"/proc/self/{name}", "w") as file:
            file.write(text)


class Place:
    """A network namespace of its own, held open by a descriptor; enter() puts
    the calling process in it (call it in a child before exec)."""

    def __init__(self):
        home = os.open("/proc/self/ns/net", os.O_RDONLY | os.O_CLOEXEC)
        try:
            _checked(_libc.unshare(CLONE_NEWNET))
            self.descriptor = os.open("/proc/self/ns/net", os.O_RDONLY | os.O_CLOEXEC)
            _checked(_libc.setns(home, CLONE_NEWNET))
        finally:
            os.close(home)

    def enter(self):
        _checked(_libc.setns(self.descriptor, CLONE_NEWNET))

    def set(self, setting, value):
        """Sets one of the namespace's own kernel settings (net.*, such as
        net.core.somaxconn); nothing outside it changes."""
        path = "/proc/sys/" + setting.replace(".", "/")
        subprocess.run(["sh", "-c", 'echo "$1" > "$2"', "sh", str(value), path], preexec_fn=self.enter,
                       check=True, timeout=60)

    def close(self):
        os.close(self.descriptor)


def hold_the_lock(uid=None):
    """A socket that holds the instance lock of the user (this one by default)
    in this process's namespace, as a running instance does; close it to let go."""
    holder = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    holder.bind(b"\0" + (LOCK_NAME + str(os.geteuid() if uid is None else uid)).encode())
    holder.listen()
    return holder


def lock_holders(pid):
    """The names of the instance lock that the process holds, as its namespace lists them."""
    try:
        sockets = {os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")}
        with open(f"/proc/{pid}/net/unix") as table:
            lines = table.read().splitlines()[1:]
    except OSError:
        return []
    names = []
    for line in lines:
        fields = line.split()
        if len(fields) >= 8 and fields[7].startswith("@" + LOCK_NAME) and f"socket:[{fields[6]}]" in sockets:
            names.append(fields[7][1:])
    return names
