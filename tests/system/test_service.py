"""The systemd user service in a real user manager of an unprivileged user:
its sandbox is in force, and still a run plays its sound to the user's sound
server and a refused start shows the warning box on the user's display."""
import array
import os
import pathlib
import pwd
import shutil
import subprocess
import sys

import cgroups
import harness
import namespaces
import owner
from harness import ProgramCase

SOURCE = pathlib.Path(__file__).resolve().parent.parent.parent
MANAGER = "/usr/lib/systemd/systemd"
# A manager where none runs (a container): /run/systemd/system tells it that
# systemd booted; the tmpfs is the test's own, in a mount namespace.
START_MANAGER = """set -e
if [ -d /run/systemd ]; then mount -t tmpfs -o mode=0755 tmpfs /run/systemd; else mount -t tmpfs -o mode=0755 tmpfs /run; fi
mkdir -p /run/systemd/system
[ -z "$1" ] || echo $$ > "$1/cgroup.procs"
shift
exec "$@"
"""




def free_uid():
    """A user id that no account and no process has."""
    used = {entry.pw_uid for entry in pwd.getpwall()}
    for status in pathlib.Path("/proc").glob("[0-9]*/status"):
        try:
            used.update(int(line.split()[1]) for line in status.read_text().splitlines() if line.startswith("Uid:"))
        except (OSError, IndexError, ValueError):
            pass
    return next(uid for uid in range(62000, 63000) if uid not in used)


def v1_tracking_hierarchy():
    """Where the name=systemd hierarchy of a hybrid machine is mounted, or None."""
    for line in pathlib.Path("/proc/self/mountinfo").read_text().splitlines():
        fields = line.split()
        after = fields.index("-")
        if fields[after + 1] == "cgroup" and "name=systemd" in fields[after + 3].split(","):
            return pathlib.Path(fields[4])
    return None


def status_fields(pid):
    text = pathlib.Path(f"/proc/{pid}/status").read_text()
    return dict(line.split(":\t", 1) for line in text.splitlines() if ":\t" in line)


def loud(samples):
    return sum(1 for sample in samples if abs(sample) > 100)


class ServiceTest(ProgramCase):
    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("a user manager of another user needs root")
        # A folder the user can reach (the test's scratch folder is root's alone).
        self.folder = owner.scratch_folder("service-", outside_tmp=True)
        os.chmod(self.folder, 0o755)
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        self.uid = free_uid()
        self.home, self.user_runtime = self.folder / "home", self.folder / "user-runtime"
        for folder in (self.home, self.user_runtime):
            folder.mkdir(mode=0o700)
            os.chown(folder, self.uid, self.uid)
        # No account: the manager takes the user's name from USER.
        self.user_env = ["env", "-i", f"HOME={self.home}", f"XDG_RUNTIME_DIR={self.user_runtime}",
                         "PATH=/usr/bin:/bin", "LANG=C.UTF-8", f"USER=velkutra-{self.uid}",
                         f"LOGNAME=velkutra-{self.uid}"]
        self.as_user = ["setpriv", f"--reuid={self.uid}", f"--regid={self.uid}", "--clear-groups", *self.user_env]
        self.display = self.virtual_display()
        self.start_manager()
        self.install_units()

    def start_manager(self):
        group = self.group("manager")
        # Delegated to the user, as logind does for a user manager.
        for path in (group.unified, *(group.unified / name for name in
                                      ("cgroup.procs", "cgroup.threads", "cgroup.subtree_control"))):
            os.chown(path, self.uid, self.uid)
        tracking = v1_tracking_hierarchy()
        v1_group = ""
        if tracking is not None:
            v1_group = tracking / f"{group.unified.parent.name}-{group.unified.name}"  # the test's own name
            v1_group.mkdir()
            self.addCleanup(cgroups.remove, v1_group)
            for path in (v1_group, v1_group / "cgroup.procs", v1_group / "tasks"):
                os.chown(path, self.uid, self.uid)
        log = open(self.folder / "manager.log", "wb")
        self.addCleanup(log.close)
        self.manager = self.spawn(["unshare", "--mount", "--propagation", "private", "sh", "-c", START_MANAGER, "sh",
                                   str(v1_group), *self.as_user, MANAGER, "--user", "--log-target=console"],
                                  group=group, stdout=log, stderr=subprocess.STDOUT)

        def up():
            if self.manager.poll() is not None:
                self.fail(f"the user manager ended with {self.manager.returncode}: {self.manager_log()}")
            return self.systemctl("is-system-running").stdout.strip() in ("running", "degraded")
        self.wait_until(up, "the user manager is up")

    def manager_log(self):
        return (self.folder / "manager.log").read_text(errors="replace")[-2000:]

    def systemctl(self, *arguments, timeout=harness.DEADLINE):
        command = ["nsenter", "-t", str(self.manager.pid), "-m", "--", *self.as_user, "systemctl", "--user",
                   "--no-pager", *arguments]
        return subprocess.run(command, capture_output=True, text=True, timeout=timeout)

    def install_units(self):
        """The units as installed, with the program under test running 1 %."""
        units = self.home / ".config/systemd/user"
        units.mkdir(parents=True)
        service = (SOURCE / "res/linux/velkutra.service.in").read_text()
        self.assertIn("ExecStart=@VELKUTRA_EXEC@ 50\n", service)
        (units / "velkutra.service").write_text(service.replace("@VELKUTRA_EXEC@ 50", f"{harness.PROGRAM} 1"))
        shutil.copy(SOURCE / "res/linux/velkutra.timer", units)
        subprocess.run(["chown", "-R", f"{self.uid}:{self.uid}", str(self.home / ".config")], check=True)
        self.assertEqual(self.systemctl("daemon-reload").returncode, 0)
        environment = [f"DISPLAY={self.display.name}"]
        if b"__asan_init" in pathlib.Path(harness.PROGRAM).read_bytes():
            # The leak checker stops the program's threads with ptrace, which
            # the sandbox refuses; the other system tests check for leaks.
            environment.append("ASAN_OPTIONS=detect_leaks=0")
        done = self.systemctl("set-environment", *environment)
        self.assertEqual(done.returncode, 0, done.stderr)

    def service(self, *properties, unit="velkutra.service"):
        done = self.systemctl("show", unit, *(f"--property={name}" for name in properties))
        return dict(line.split("=", 1) for line in done.stdout.splitlines())

    def start_sound_server(self):
        """The user's sound server with a null sink, and a recording of it: the
        one the manager starts on demand where the system has its units, as
        Debian's pulseaudio does, else one started here."""
        def ask(*command):
            return subprocess.run([*self.as_user, *command], capture_output=True, text=True, timeout=harness.DEADLINE)
        if self.service("LoadState", unit="pulseaudio.service")["LoadState"] == "loaded":
            started = self.systemctl("start", "pulseaudio.service")
            self.assertEqual(started.returncode, 0, started.stderr)
        else:
            self.spawn([*self.as_user, "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                        "--use-pid-file=no", "-L", "module-native-protocol-unix"],
                       group=self.group("sound-server"), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.wait_until(lambda: ask("pactl", "info").returncode == 0, "the sound server runs")
        for command in (["load-module", "module-null-sink", "sink_name=velkutra_test"],
                        ["set-default-sink", "velkutra_test"]):
            done = ask("pactl", *command)
            self.assertEqual(done.returncode, 0, done.stderr)
        self.recorded = self.folder / "recorded.raw"
        with open(self.recorded, "wb") as sink:
            self.spawn([*self.as_user, "parec", "-d", "velkutra_test.monitor", "--raw", "--format=s16le",
                        "--rate=11025", "--channels=1"], group=self.group("recorder"), stdout=sink,
                       stderr=subprocess.DEVNULL)
        self.wait_until(lambda: ask("pactl", "list", "short", "source-outputs").stdout.strip(), "the recording")

    def samples(self):
        data = self.recorded.read_bytes()
        return array.array("h", data[:len(data) // 2 * 2])

    def boxes(self):
        return [window for window, name in self.display.top_windows() if name == "Velkutra"]

    def test_a_run_plays_its_sound(self):
        self.start_sound_server()
        started = self.systemctl("start", "velkutra.service", timeout=600)
        self.assertEqual(started.returncode, 0, started.stderr + self.manager_log())
        self.assertEqual(self.service("Result", "ExecMainStatus"), {"Result": "success", "ExecMainStatus": "0"})
        # The server hands the sound to the recorder a moment later.
        self.wait_until(lambda: loud(self.samples()) > 4000, "the sound reached the user's sound server")

    def test_a_refused_start_shows_the_box_and_runs_sandboxed(self):
        # The user's instance lock, held by a process of the user's own, as a
        # running instance holds it, in the runtime folder the manager gives its units.
        holder = self.spawn([*self.as_user, sys.executable, "-c", namespaces.HOLDER, str(self.user_runtime)],
                            group=self.group("holder"), stdin=subprocess.PIPE)
        self.addCleanup(holder.stdin.close)
        self.assertEqual(holder.stdout.readline(), b"ready\n", "the holder took the lock")
        self.assertEqual(self.systemctl("start", "--no-block", "velkutra.service").returncode, 0)
        box = self.wait_until(self.boxes, "the warning box appears")[0]
        main = self.service("MainPID")["MainPID"]
        status = status_fields(main)
        self.assertEqual((status["NoNewPrivs"], status["Seccomp"]), ("1", "2"),
                         "no new privileges, and a system call filter")
        self.assertEqual(status["Uid"].split()[0], str(self.uid))
        self.display.press_return_in(box)
        self.wait_until(lambda: self.service("ActiveState")["ActiveState"] == "inactive", "the run has ended")
        self.assertEqual(self.service("Result", "ExecMainStatus"), {"Result": "success", "ExecMainStatus": "0"})
