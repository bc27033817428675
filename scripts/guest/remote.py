"""Commands run in the guest over ssh, with the caller's folder, user and the
environment a Windows test depends on. ssh passes the command's output and
exit status back; its supervisor in the guest (supervise.py) ends everything
the command started once the connection is gone."""
import os
import pathlib
import shlex
import subprocess

from guest import image as guest_image

SUPERVISOR = pathlib.Path(__file__).resolve().parent / "supervise.py"
# What a command sees of the caller's environment; the rest belongs to the host.
PASSED_PREFIXES = ("WINE", "LANG", "LC_", "SDL_", "VELKUTRA_", "GTEST_", "TZ")


def passed_environment(environ=os.environ):
    return {name: value for name, value in environ.items() if name.startswith(PASSED_PREFIXES)}


class Shell:
    """ssh to one running guest."""

    def __init__(self, image, port):
        self.image = image
        self.port = port

    def ssh(self, remote_command):
        return [
            "ssh", "-F", "/dev/null", "-T", "-p", str(self.port), "-i", str(self.image.key),
            "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes", "-o", "LogLevel=ERROR",
            "-o", f"HostKeyAlias={guest_image.HOST_KEY_ALIAS}",
            "-o", f"UserKnownHostsFile={self.image.known_hosts}", "-o", "StrictHostKeyChecking=yes",
            "-o", "ConnectTimeout=20", "root@127.0.0.1", remote_command,
        ]

    def supervised(self, command, cwd, as_root=False):
        """The ssh command line that runs COMMAND in CWD as the caller (or as root)."""
        uid, gid = (0, 0) if as_root else (os.getuid(), os.getgid())
        words = ["python3", str(SUPERVISOR), "--uid", str(uid), "--gid", str(gid), "--cwd", str(cwd)]
        for name, value in sorted(passed_environment().items()):
            words += ["--env", f"{name}={value}"]
        return self.ssh(shlex.join([*words, "--", *command]))

    def sync(self):
        """Writes what the guest still caches through to the host's disk."""
        try:
            self.run_quietly(["sync"], timeout=120)
        except subprocess.TimeoutExpired:
            pass

    def run_quietly(self, command, timeout):
        """The exit status of a command run as root, its output dropped."""
        return subprocess.run(self.ssh(shlex.join(command)), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=timeout).returncode
