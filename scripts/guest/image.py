"""The guest's image: a Debian root file system built with debootstrap from the
host's own archive, its kernel and a small initrd, and the ssh keys the host
logs in with. Built once per build tree and kept while nothing it is made
from changes. Each kind of guest has a package list of its own: packages
(Wine's, for the Windows tests) or packages-native (the native program's
run-time libraries, for its tests on the unified control-group hierarchy)."""
import hashlib
import os
import pathlib
import shutil
import subprocess
import time

from guest import sources

HERE = pathlib.Path(__file__).resolve().parent
PACKAGES = HERE / "packages"
NATIVE_PACKAGES = HERE / "packages-native"
INIT = HERE / "init"
HOST_KEY_ALIAS = "velkutra-guest"
# The modules the guest needs before its root file system is mounted.
INITRD_MODULES = ["virtio_pci", "virtio_blk", "ext4"]
STEP_TIMEOUT = 1200


class BuildError(RuntimeError):
    pass


class Image:
    """The files of a built image in DIR/image."""

    def __init__(self, guest_dir, packages=PACKAGES):
        self.packages = pathlib.Path(packages)
        self.dir = pathlib.Path(guest_dir) / "image"
        self.root = self.dir / "root.img"
        self.kernel = self.dir / "vmlinuz"
        self.initrd = self.dir / "initrd.img"
        self.key = self.dir / "id_ed25519"
        self.known_hosts = self.dir / "known_hosts"
        self.digest_file = self.dir / "digest"
        self.log = pathlib.Path(guest_dir) / "build.log"

    def up_to_date(self):
        return (self.digest_file.is_file() and self.digest_file.read_text() == wanted_digest(self.packages)
                and all(path.is_file() for path in (self.root, self.kernel, self.initrd, self.key)))


def package_names(packages=PACKAGES):
    names = []
    for line in pathlib.Path(packages).read_text().splitlines():
        names += line.split("#", 1)[0].split()
    return names


def wanted_digest(packages=PACKAGES):
    """What the image is made from: the package list, the init, this builder and the archive."""
    release = sources.codename()
    _, source_list = sources.guest_sources(release, sources.host_entries())
    digest = hashlib.sha256()
    for part in (pathlib.Path(packages).read_bytes(), INIT.read_bytes(), pathlib.Path(__file__).read_bytes(),
                 release.encode(), source_list.encode()):
        digest.update(hashlib.sha256(part).digest())
    return digest.hexdigest()


class Builder:
    def __init__(self, guest_dir, say, packages=PACKAGES):
        self.image = Image(guest_dir, packages)
        self.packages = package_names(packages)
        self.work = pathlib.Path(guest_dir) / "rootfs"
        self.say = say
        self.sudo = [] if os.geteuid() == 0 else ["sudo", "--non-interactive"]
        self.mounted = []

    def run(self, step, command, **options):
        """Runs one step as root, its output to the build log; BuildError names the step."""
        with open(self.image.log, "a") as log:
            log.write(f"\n== {step}: {' '.join(map(str, command))}\n")
            log.flush()
            try:
                subprocess.run([*self.sudo, *map(str, command)], stdout=log, stderr=subprocess.STDOUT,
                               stdin=subprocess.DEVNULL, check=True,
                               timeout=options.get("timeout", STEP_TIMEOUT), env=options.get("env"))
            except (subprocess.CalledProcessError, subprocess.TimeoutExpired, OSError) as error:
                raise BuildError(f"{step} failed ({error}); see {self.image.log}") from None

    def chroot(self, step, *command, **options):
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive", LC_ALL="C.UTF-8",
                   PATH="/usr/sbin:/usr/bin:/sbin:/bin")
        self.run(step, ["chroot", self.work, *command], env=env, **options)

    def write(self, relative, text, mode=0o644):
        """A file of the root file system (written through root's tee, whoever we are)."""
        path = self.work / relative.lstrip("/")
        self.run(f"write {relative}", ["mkdir", "-p", path.parent])
        subprocess.run([*self.sudo, "tee", str(path)], input=text.encode(), stdout=subprocess.DEVNULL, check=True)
        self.run(f"write {relative}", ["chmod", f"{mode:o}", path])

    def build(self):
        start = time.monotonic()
        self.image.log.parent.mkdir(parents=True, exist_ok=True)
        self.image.log.write_text("")
        self.remove(self.work)
        self.remove(self.image.dir)
        self.image.dir.mkdir(parents=True)
        try:
            self.bootstrap()
            self.install()
            self.unmount()
            self.configure()
            self.make_image()
        finally:
            self.unmount()
            self.remove(self.work)
        self.image.digest_file.write_text(wanted_digest(self.image.packages))
        self.say(f"guest built in {time.monotonic() - start:.0f} s")

    def bootstrap(self):
        release = sources.codename()
        mirror, source_list = sources.guest_sources(release, sources.host_entries())
        self.say(f"debootstrap {release} from {mirror}")
        self.run("debootstrap", ["debootstrap", "--variant=minbase", "--arch=amd64", release, self.work, mirror])
        self.write("/etc/apt/sources.list", source_list)
        # Nothing installed into the root file system starts a service here.
        self.write("/usr/sbin/policy-rc.d", "#!/bin/sh\nexit 101\n", 0o755)
        # The kernel's initrd holds only what mounts the root: fast to build and to boot.
        self.write("/etc/initramfs-tools/conf.d/velkutra.conf", "MODULES=list\nCOMPRESS=zstd\n")
        self.write("/etc/initramfs-tools/modules", "".join(f"{name}\n" for name in INITRD_MODULES))
        self.write("/etc/locale.gen", "C.UTF-8 UTF-8\nja_JP.UTF-8 UTF-8\n")

    def install(self):
        self.say("installing the guest's packages")
        self.run("mount /proc", ["mount", "-t", "proc", "proc", self.work / "proc"])
        self.mounted.append(self.work / "proc")
        if any(name.endswith(":i386") for name in self.packages):
            self.chroot("i386 packages", "dpkg", "--add-architecture", "i386")
        self.chroot("apt-get update", "apt-get", "update", "-qq")
        install = ["apt-get", "install", "-y", "-qq", "--no-install-recommends",
                   "-o", "Dpkg::Options::=--force-confold", "-o", "Dpkg::Options::=--force-unsafe-io"]
        try:
            self.chroot("apt-get install", *install, *self.packages)
        except BuildError:
            # Some i386 maintainer scripts cannot run in a chroot (libglib2.0-0:i386 runs
            # the amd64 GIO module cache tool); what they set up the tests never use.
            self.chroot("dpkg --configure", "dpkg", "--configure", "-a")
        missing = self.not_installed(self.packages)
        if missing:
            raise BuildError(f"packages not installed in the guest: {' '.join(missing)}; see {self.image.log}")

    def not_installed(self, names):
        result = subprocess.run([*self.sudo, "chroot", str(self.work), "dpkg-query", "-W", "-f=${Status}\n", *names],
                                capture_output=True, text=True)
        statuses = result.stdout.splitlines()
        return [name for name, status in zip(names, statuses + [""] * len(names))
                if status != "install ok installed"]

    def configure(self):
        if "locales" in self.packages:
            self.chroot("locale-gen", "locale-gen")
        self.write("/etc/hostname", "velkutra-guest\n")
        self.write("/etc/ssh/sshd_config.d/velkutra.conf",
                   "PermitRootLogin prohibit-password\nPasswordAuthentication no\nUseDNS no\n"
                   "PrintMotd no\nPrintLastLog no\nMaxSessions 100\nMaxStartups 100\n")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "velkutra-host",
                        "-f", str(self.image.key)], check=True, stdin=subprocess.DEVNULL)
        self.write("/root/.ssh/authorized_keys", self.image.key.with_suffix(".pub").read_text(), 0o600)
        self.run("chmod /root/.ssh", ["chmod", "700", self.work / "root/.ssh"])
        host_key = subprocess.run([*self.sudo, "cat", str(self.work / "etc/ssh/ssh_host_ed25519_key.pub")],
                                  capture_output=True, text=True, check=True).stdout.split()
        self.image.known_hosts.write_text(f"{HOST_KEY_ALIAS} {host_key[0]} {host_key[1]}\n")
        self.write("/usr/local/sbin/velkutra-init", INIT.read_text(), 0o755)
        self.run("apt-get clean", ["sh", "-c", f"rm -rf {self.work}/var/cache/apt/* {self.work}/var/lib/apt/lists/*"])

    def make_image(self):
        self.say("making the disk image")
        boot = self.work / "boot"
        kernels = sorted(boot.glob("vmlinuz-*"))
        initrds = sorted(boot.glob("initrd.img-*"))
        if not kernels or not initrds:
            raise BuildError(f"no kernel or initrd in the guest's /boot; see {self.image.log}")
        self.run("copy the kernel", ["cp", kernels[-1], self.image.kernel])
        self.run("copy the initrd", ["cp", initrds[-1], self.image.initrd])
        used = subprocess.run([*self.sudo, "du", "-smx", str(self.work)], capture_output=True, text=True,
                              check=True).stdout.split()[0]
        size_mib = int(used) * 5 // 4 + 256
        # No journal: the guest's disk is thrown away at every shut-down (qemu's snapshot=on).
        self.run("mkfs.ext4", ["mkfs.ext4", "-q", "-F", "-O", "^has_journal", "-L", "velkutra", "-d", self.work,
                               self.image.root, f"{size_mib}M"])
        if self.sudo:
            self.run("chown", ["chown", "-R", f"{os.getuid()}:{os.getgid()}", self.image.dir])

    def unmount(self):
        for path in reversed(self.mounted):
            subprocess.run([*self.sudo, "umount", "--lazy", str(path)], stderr=subprocess.DEVNULL)
        self.mounted = []

    def remove(self, path):
        if path.exists():
            self.run(f"remove {path}", ["rm", "-rf", "--one-file-system", path])


def ensure(guest_dir, say, packages=PACKAGES):
    """Builds the image of this build tree unless it is up to date; BuildError otherwise."""
    image = Image(guest_dir, packages)
    if image.up_to_date():
        return image
    if shutil.which("debootstrap") is None or shutil.which("qemu-system-x86_64") is None:
        raise BuildError("debootstrap and qemu-system-x86_64 are needed (scripts/deps guest installs them)")
    say(f"building the guest in {image.dir.parent} (a few minutes, once per build tree)")
    Builder(guest_dir, say, packages).build()
    return image
