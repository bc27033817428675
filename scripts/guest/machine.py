"""The guest machine: qemu-system-x86_64 booted from the image, the host's
folders shared at their own paths (9p), and sshd on a free port of 127.0.0.1.
qemu is killed with the process that started it, whatever ends that one."""
import ctypes
import json
import os
import pathlib
import re
import signal
import socket
import subprocess
import time
import urllib.parse

from guest import remote

# A guest under kvm is up in seconds; one that is not after this never will be.
BOOT_TIMEOUT = {"kvm": 90, "tcg": 600}
MEMORY_MIB = 3072
# The page cache in front of the shares: without it, Wine's reads of a large
# program's sections came back short (zeros in its code). What the guest
# writes reaches the host as each file is closed (and at the sync before the
# guest is switched off); the host changes nothing a running guest has read.
SHARE_OPTIONS = "msize=262144,cache=loose"
PR_SET_PDEATHSIG = 1


class BootError(RuntimeError):
    pass


def accelerators():
    """The ways to run the guest, in the order to try them: kvm where the processor
    has hardware virtualisation and /dev/kvm is ours, then tcg (software emulation).
    A /dev/kvm without vmx or svm (a paravirtual one, nested) boots no stock kernel.
    VELKUTRA_GUEST_ACCEL=kvm or tcg allows that one alone."""
    forced = os.environ.get("VELKUTRA_GUEST_ACCEL", "")
    if forced in ("kvm", "tcg"):
        return [forced]
    if forced:
        raise BootError(f"VELKUTRA_GUEST_ACCEL is '{forced}'; it can be kvm or tcg")
    cpuinfo = pathlib.Path("/proc/cpuinfo").read_text()
    hardware = re.search(r"^flags\s*:.*\b(vmx|svm)\b", cpuinfo, re.MULTILINE)
    usable = os.access("/dev/kvm", os.R_OK | os.W_OK)
    return ["kvm", "tcg"] if hardware and usable else ["tcg"]


def die_with_parent():
    """In a child before exec: the kernel kills it when its parent ends."""
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def shares(source, tree):
    """The host folders a guest sees, each at its own path: the source tree,
    and the build tree where it lies outside it (a packager's build)."""
    folders = [source]
    if not tree.is_relative_to(source):
        folders.append(tree)
    return folders


def unseen(cwd, folders):
    """Why a command run from cwd cannot run in a guest that shares folders, or None."""
    if any(cwd.is_relative_to(folder) for folder in folders):
        return None
    return f"the guest sees only {' and '.join(map(str, folders))}: run from there"


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Machine:
    """One boot of the image in GUEST_DIR, sharing the given host folders."""

    def __init__(self, image, guest_dir, shares, accel):
        self.image = image
        self.dir = pathlib.Path(guest_dir)
        self.shares = shares
        self.accel = accel
        self.console = self.dir / "console.log"
        self.process = None
        self.port = None

    def command(self):
        if self.accel == "kvm":
            cpu = ["-accel", "kvm", "-cpu", "host"]
        else:
            # qemu's default model: with SMAP on (as -cpu max has it) the guest
            # kernel killed every 32-bit process.
            cpu = ["-accel", "tcg"]
        kernel_arguments = ["root=/dev/vda", "rw", "init=/usr/local/sbin/velkutra-init", "console=ttyS0",
                            "quiet", "panic=-1", f"velkutra.uid={os.getuid()}", f"velkutra.gid={os.getgid()}",
                            f"velkutra.9p={SHARE_OPTIONS}"]
        devices = []
        for number, path in enumerate(self.shares):
            tag = f"share{number}"
            kernel_arguments.append(f"velkutra.share={tag}:{urllib.parse.quote(str(path), safe='/')}")
            devices += ["-fsdev", f"local,id={tag},path={path},security_model=none",
                        "-device", f"virtio-9p-pci,fsdev={tag},mount_tag={tag}"]
        return [
            "qemu-system-x86_64", "-name", "velkutra-guest", "-nodefaults", "-no-user-config",
            "-display", "none", "-machine", "q35", *cpu, "-smp", str(os.cpu_count() or 2),
            "-m", str(MEMORY_MIB), "-no-reboot",
            "-kernel", str(self.image.kernel), "-initrd", str(self.image.initrd),
            "-append", " ".join(kernel_arguments),
            # The image is never written: every boot starts from the same state.
            "-drive", f"file={self.image.root},format=raw,if=virtio,snapshot=on,cache=unsafe",
            *devices,
            # Only the host's 127.0.0.1 reaches the guest; the guest reaches nothing.
            "-netdev", f"user,id=net0,restrict=on,hostfwd=tcp:127.0.0.1:{self.port}-:22",
            "-device", "virtio-net-pci,netdev=net0,romfile=", "-device", "virtio-rng-pci",
            "-serial", f"file:{self.console}",
        ]

    def start(self):
        """Starts qemu; it dies with this process."""
        log = self.dir / "qemu.log"
        for _ in range(3):
            self.port = free_port()
            with open(log, "w") as errors:
                self.process = subprocess.Popen(self.command(), stdin=subprocess.DEVNULL,
                                                stdout=subprocess.DEVNULL, stderr=errors,
                                                preexec_fn=die_with_parent)
            # qemu fails at once when another program took the port meanwhile.
            try:
                self.process.wait(timeout=2)
            except subprocess.TimeoutExpired:
                return
            error = log.read_text(errors="replace").strip()
            if "hostfwd" not in error and "forwarding" not in error:
                raise BootError(f"qemu did not start: {error}")
        raise BootError("qemu found no free port for ssh")

    def stop(self):
        if self.process is None or self.process.poll() is not None:
            return
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    def alive(self):
        return self.process is not None and self.process.poll() is None


def wait_until_ready(guest, shell):
    """Waits for the guest's sshd to run a command; BootError after the boot time-out."""
    deadline = time.monotonic() + BOOT_TIMEOUT[guest.accel]
    while time.monotonic() < deadline:
        if not guest.alive():
            raise BootError(f"the guest stopped while booting ({guest.accel}); see {guest.console}")
        try:
            if shell.run_quietly(["true"], timeout=20) == 0:
                return
        except subprocess.TimeoutExpired:
            pass
        time.sleep(0.5)
    raise BootError(f"the guest did not boot within {BOOT_TIMEOUT[guest.accel]} s ({guest.accel}); "
                    f"see {guest.console}")


def boot(image, guest_dir, shares, say):
    """A guest that is up and a shell to it, tried with each accelerator in turn."""
    choices = accelerators()
    for accel in choices:
        guest = Machine(image, guest_dir, shares, accel)
        started = time.monotonic()
        try:
            guest.start()
            shell = remote.Shell(image, guest.port)
            wait_until_ready(guest, shell)
        except BootError as error:
            guest.stop()
            if accel == choices[-1]:
                raise
            say(f"{error}: trying {choices[-1]}")
            continue
        except BaseException:
            guest.stop()
            raise
        say(f"the guest is up in {time.monotonic() - started:.0f} s ({accel})")
        return guest, shell
    raise BootError("no way to run the guest")


def total_boot_timeout():
    return sum(BOOT_TIMEOUT[accel] for accel in accelerators())


class RunningState:
    """The guest a build tree's test run keeps up: GUEST_DIR/running.json."""

    def __init__(self, guest_dir):
        self.path = pathlib.Path(guest_dir) / "running.json"

    def write(self, **fields):
        temporary = self.path.with_suffix(".tmp")
        temporary.write_text(json.dumps(fields))
        temporary.replace(self.path)

    def read(self):
        """The fields of a guest whose keeper still runs, else None."""
        try:
            fields = json.loads(self.path.read_text())
            os.kill(fields["keeper"], 0)
        except (OSError, ValueError, KeyError):
            return None
        return fields

    def remove(self, keeper):
        fields = self.read()
        if fields is None or fields.get("keeper") == keeper:
            self.path.unlink(missing_ok=True)
