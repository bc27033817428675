"""Mount namespaces, which keep instances of the program apart: its instance
lock lives in the user's runtime folders and in /tmp, so runs with a /tmp and
a /run/user of their own, and an XDG_RUNTIME_DIR of their own, meet only each
other. run.py puts each test in one; a test that needs instances apart from
its others makes more. The namespace's /tmp is an empty folder of the
machine's /tmp (so files there are on the same file system, page cache and
all, as the machine's /tmp) but for the folders of the machine's /tmp that
the test needs (its scratch folder, the trees under test where they are in
/tmp), bound into it. The test's namespace has a
network of its own too, so the abstract sockets its X servers and
squatters bind are nobody else's."""
import ctypes
import fcntl
import os
import pathlib

CLONE_NEWNS = 0x00020000
CLONE_NEWNET = 0x40000000
CLONE_NEWUSER = 0x10000000
MS_BIND = 0x1000
MS_REC = 0x4000
MS_PRIVATE = 1 << 18
LOCK_FILE = "Velkutra-Dovetrail.lock"
SOURCE = pathlib.Path(__file__).resolve().parent.parent
# Holds the instance lock in the folder argv[1] (made 0700 if missing) as a
# running instance does, as whichever user runs it, until its stdin closes.
HOLDER = ("import fcntl, os, sys; os.makedirs(sys.argv[1], 0o700, exist_ok=True); "
          f"f = open(os.path.join(sys.argv[1], {LOCK_FILE!r}), 'a'); fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB); "
          "print('ready', flush=True); sys.stdin.read()")

_libc = ctypes.CDLL(None, use_errno=True)
_kept = []  # folders of the machine's /tmp that every namespace made here shows


def _checked(result):
    if result != 0:
        number = ctypes.get_errno()
        raise OSError(number, os.strerror(number))


def _mount(source, target, fstype, flags, data=None):
    _checked(_libc.mount(source and os.fsencode(source), os.fsencode(target), fstype and fstype.encode(),
                         ctypes.c_ulong(flags), data and data.encode()))


def keep(*paths):
    """Shows these paths, where they are in /tmp, in every namespace made
    from now on, each with the whole of its folder at the top of /tmp (a
    test run by a test reaches into the outer test's scratch folder)."""
    for path in map(pathlib.Path, paths):
        path = path.resolve()
        if not path.is_relative_to("/tmp") or path == pathlib.Path("/tmp"):
            continue
        top = pathlib.Path("/tmp", path.relative_to("/tmp").parts[0])
        if top not in _kept:
            _kept.append(top)


def empty_tmp(folder):
    """Makes folder, empty, to be a namespace's /tmp: open to all, sticky."""
    folder = pathlib.Path(folder)
    folder.mkdir()
    folder.chmod(0o1777)
    return folder


def _own_tmp(tmp, runtime=None):
    """Puts this process in a new mount namespace whose /tmp is the folder
    tmp (made by empty_tmp), with the kept folders bound into it, and an
    empty /run/user of its own; and, if given, an empty runtime folder of
    its own at runtime."""
    _checked(_libc.unshare(CLONE_NEWNS))
    _mount(None, "/", None, MS_REC | MS_PRIVATE)
    # Opened in the new namespace, below the /tmp that is about to be covered.
    tmp_descriptor = os.open(tmp, os.O_PATH | os.O_CLOEXEC)
    kept = []
    for path in _kept:
        try:
            kept.append((path, os.open(path, os.O_PATH | os.O_CLOEXEC)))
        except FileNotFoundError:
            pass  # another test's scratch folder, removed meanwhile
    _mount(f"/proc/self/fd/{tmp_descriptor}", "/tmp", None, MS_BIND)
    os.close(tmp_descriptor)
    if os.path.isdir("/run/user"):
        _mount("tmpfs", "/run/user", "tmpfs", 0, "mode=755")
    for path, descriptor in kept:
        path.mkdir(parents=True, exist_ok=True)
        try:
            _mount(f"/proc/self/fd/{descriptor}", path, None, MS_BIND | MS_REC)
        except FileNotFoundError:
            path.rmdir()  # removed since it was opened
        finally:
            os.close(descriptor)
    if runtime is not None:
        _mount("tmpfs", runtime, "tmpfs", 0, f"mode=700,uid={os.geteuid()},gid={os.getegid()}")


def enter_one_of_its_own(tmp, *kept):
    """Puts this process in a new mount namespace (see _own_tmp) whose /tmp
    is the folder tmp (which it makes) and shows the source tree and the kept
    folders, and in a new network namespace.
    Without root, in a new user namespace too, where it keeps its user and
    group IDs."""
    tmp = empty_tmp(tmp)
    keep(SOURCE, os.getcwd(), *kept)
    if os.geteuid() == 0:
        _checked(_libc.unshare(CLONE_NEWNET))
    else:
        uid, gid = os.geteuid(), os.getegid()
        _checked(_libc.unshare(CLONE_NEWUSER | CLONE_NEWNET))
        for name, text in (("uid_map", f"{uid} {uid} 1"), ("setgroups", "deny"), ("gid_map", f"{gid} {gid} 1")):
            with open(f"/proc/self/{name}", "w") as file:
                file.write(text)
    folder = os.getcwd()
    _own_tmp(tmp)
    os.chdir(folder)


class Place:
    """A mount namespace of its own (see _own_tmp), held open by a
    descriptor, whose /tmp is the folder tmp (which it makes), with an empty
    runtime folder at runtime; enter() puts the calling process in it (call
    it in a child before exec)."""

    def __init__(self, tmp, runtime):
        tmp = empty_tmp(tmp)
        folder = os.getcwd()
        home = os.open("/proc/self/ns/mnt", os.O_RDONLY | os.O_CLOEXEC)
        try:
            _own_tmp(tmp, runtime)
            self.descriptor = os.open("/proc/self/ns/mnt", os.O_RDONLY | os.O_CLOEXEC)
            _checked(_libc.setns(home, CLONE_NEWNS))
        finally:
            os.close(home)
            os.chdir(folder)

    def enter(self):
        folder = os.getcwd()
        _checked(_libc.setns(self.descriptor, CLONE_NEWNS))
        os.chdir(folder)

    def close(self):
        os.close(self.descriptor)


def users_tmp_folder(uid=None):
    """The folder in /tmp where every run of the user (this one by default) takes the lock."""
    return pathlib.Path(f"/tmp/velkutra-{os.geteuid() if uid is None else uid}")


def hold_the_lock(folder=None):
    """The instance lock of this user held in folder (by default the user's
    folder in /tmp, which every run in this namespace tries), as a running
    instance holds it; close the file to let go."""
    folder = pathlib.Path(folder or users_tmp_folder())
    folder.mkdir(mode=0o700, exist_ok=True)
    holder = open(folder / LOCK_FILE, "a")
    fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
    return holder


def lock_holders(pid):
    """The instance lock files that the process holds a lock on."""
    held = []
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            path = os.readlink(f"/proc/{pid}/fd/{fd}")
            if os.path.basename(path) != LOCK_FILE:
                continue
            with open(f"/proc/{pid}/fdinfo/{fd}") as info:
                if any(line.startswith("lock:") for line in info):
                    held.append(path)
    except OSError:
        return []
    return held
