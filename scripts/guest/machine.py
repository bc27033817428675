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

BOOT_TIMEOUT = {"kvm": 180, "tcg": 600}
MEMORY_MIB = 3072
# The page cache in front of the shares: without it, Wine's reads of a large
# program's sections came back short (zeros in its code). What the guest
# writes reaches the host as each file is closed (and at the sync before the
# guest is switched off); the host changes nothing a running guest has read.
SHARE_OPTIONS = "msize=262144,cache=loose"
PR_SET_PDEATHSIG = 1


class BootError(RuntimeError):
    pass


def accelerator():
    """kvm where the processor has hardware virtualisation and /dev/kvm is ours,
    else tcg (software emulation); VELKUTRA_GUEST_ACCEL=kvm or tcg decides instead.
    A /dev/kvm without vmx or svm (a paravirtual one, nested) boots no stock kernel."""
    forced = os.environ.get("VELKUTRA_GUEST_ACCEL", "")
    if forced in ("kvm", "tcg"):
        return forced
    if forced:
        raise BootError(f"VELKUTRA_GUEST_ACCEL is '{forced}'; it can be kvm or tcg")
    cpuinfo = pathlib.Path("/proc/cpuinfo").read_text()
    hardware = re.search(r"^flags\s*:.*\b(vmx|svm)\b", cpuinfo, re.MULTILINE)
    usable = os.access("/dev/kvm", os.R_OK | os.W_OK)
    return "kvm" if hardware and usable else "tcg"


def die_with_parent():
    """In a child before exec: the kernel kills it when its parent ends."""
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Machine:
    """One boot of the image in GUEST_DIR, sharing the given host folders."""

    def __init__(self, image, guest_dir, shares):
        self.image = image
        self.dir = pathlib.Path(guest_dir)
        self.shares = shares
        self.accel = accelerator()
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
            "-device", "virtio-net-pci,netdev=net0", "-device", "virtio-rng-pci",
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

    def console_tail(self, lines=15):
        try:
            text = self.console.read_text(errors="replace")
        except OSError:
            return ""
        return "\n".join(text.splitlines()[-lines:])


def wait_until_ready(shell, alive, accel, say):
    """Waits for the guest's sshd to run a command; BootError after the boot time-out."""
    start = time.monotonic()
    deadline = start + BOOT_TIMEOUT[accel]
    while time.monotonic() < deadline:
        if not alive():
            raise BootError("the guest stopped while booting")
        try:
            if shell.run_quietly(["true"], timeout=20) == 0:
                say(f"guest up in {time.monotonic() - start:.0f} s ({accel})")
                return
        except subprocess.TimeoutExpired:
            pass
        time.sleep(0.5)
    raise BootError(f"the guest did not boot within {BOOT_TIMEOUT[accel]} s ({accel})")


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
