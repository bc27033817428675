#!/usr/bin/env python3
"""The Linux program's manners, run as a user would: no box outlives it,
nothing is printed by the sound libraries and nothing is made in HOME, a
real sound server still gets the sound, and a core dump holds no blocks.

Uses the helpers of system_test.py; every process a test starts carries a
token in its environment, so a test ends exactly what it started.
"""
import argparse
import array
import fcntl
import os
import pathlib
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

import system_test
from system_test import ProgramCase
from xdisplay import VirtualDisplay

NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
# A private /tmp for the run, so its fallback lock folder is nobody else's.
OWN_TMP = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
           'mount -t tmpfs -o mode=1777 tmpfs /tmp && exec "$@"', "sh"]


def wait_until(condition, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


class OwnedCase(ProgramCase):
    """Marks what it starts, and ends all of it, the box children included.
    With base set, its folder is made there (outside a /tmp the run may hide)."""
    base = None

    def setUp(self):
        super().setUp()
        if self.base:
            shutil.rmtree(self.folder)
            self.folder = pathlib.Path(tempfile.mkdtemp(prefix="velkutra-test-", dir=self.base))
            self.runtime = self.folder / "runtime"
            self.runtime.mkdir(mode=0o700)
        self.token = uuid.uuid4().hex
        self.addCleanup(self.end_own_processes)

    def environment(self, audio_file, extra=None):
        return dict(super().environment(audio_file, extra), VELKUTRA_TEST_TOKEN=self.token)

    def own_processes(self):
        marker = f"VELKUTRA_TEST_TOKEN={self.token}".encode()
        pids = []
        for entry in pathlib.Path("/proc").iterdir():
            try:
                if entry.name.isdigit() and marker in (entry / "environ").read_bytes().split(b"\0"):
                    pids.append(int(entry.name))
            except OSError:
                pass
        return pids

    def end_own_processes(self):
        for pid in self.own_processes():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def hold_the_lock(self):
        lock = open(self.runtime / "Velkutra-Dovetrail.lock", "w")
        self.addCleanup(lock.close)
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)


class BoxTest(OwnedCase):
    def setUp(self):
        super().setUp()
        self.display = VirtualDisplay()
        self.addCleanup(self.display.stop)

    def boxes(self):
        return [w for w, name in self.display.top_windows() if name == "Velkutra"]

    def test_the_box_goes_with_the_program_whatever_ends_it(self):
        self.hold_the_lock()
        for number in (signal.SIGQUIT, signal.SIGKILL, signal.SIGUSR1):
            with self.subTest(signal=number.name):
                second = self.start("1", name="second", extra_env={"DISPLAY": self.display.name})
                self.assertTrue(wait_until(lambda: self.boxes() != []), "the warning box appears")
                second.send_signal(number)
                self.assertEqual(second.wait(timeout=10), -number)
                self.assertTrue(wait_until(lambda: self.own_processes() == []), "no process of the box is left")
                self.assertTrue(wait_until(lambda: self.boxes() == []), "no window is left")
                self.end_own_processes()


class QuietTest(OwnedCase):
    """As nobody, with a runtime folder that is missing, read-only or someone else's."""
    base = "/var/tmp"

    def setUp(self):
        super().setUp()
        self.home = self.folder / "home"
        self.home.mkdir()
        os.chown(self.home, 65534, 65534)
        os.chmod(self.folder, 0o755)

    def run_as_nobody(self, runtime, home):
        env = self.environment(self.folder / "unused.raw", {"HOME": str(home)})
        env.pop("SDL_AUDIODRIVER")  # look for a real sound server, as a user's run does
        env.pop("XDG_RUNTIME_DIR")
        if runtime is not None:
            env["XDG_RUNTIME_DIR"] = str(runtime)
        return subprocess.run([*OWN_TMP, *NOBODY, system_test.PROGRAM, "1"], env=env, capture_output=True,
                              timeout=120)

    def test_nothing_printed_and_nothing_made_in_home(self):
        read_only = self.folder / "read-only"
        read_only.mkdir(mode=0o500)
        os.chown(read_only, 65534, 65534)
        someone_elses = self.folder / "root's"
        someone_elses.mkdir(mode=0o700)
        cases = [("no runtime folder, no home", None, pathlib.Path("/nonexistent")),
                 ("no runtime folder", None, self.home),
                 ("a read-only runtime folder", read_only, self.home),
                 ("another user's runtime folder", someone_elses, self.home)]
        for label, runtime, home in cases:
            with self.subTest(label):
                run = self.run_as_nobody(runtime, home)
                self.assertEqual((run.returncode, run.stdout, run.stderr), (0, b"", b""))
                self.assertEqual(list(self.home.iterdir()), [], "nothing made in HOME")


class SoundServerTest(OwnedCase):
    """A real PulseAudio with a null sink: a reachable server still gets the
    sound, and the run makes nothing in HOME."""
    base = "/var/tmp"

    def folder_of(self, name, owner=0, mode=0o700):
        folder = self.folder / name
        folder.mkdir(mode=mode)
        os.chown(folder, owner, owner)
        return folder

    def play_to_a_server(self, server_runtime, program_runtime, prefix=(), owner=0):
        """Starts a server in server_runtime, runs the program with program_runtime
        as its XDG_RUNTIME_DIR, and returns the run and what the server played."""
        os.chmod(self.folder, 0o755)
        server_env = dict(self.environment(pathlib.Path("/dev/null")), XDG_RUNTIME_DIR=str(server_runtime),
                          HOME=str(self.folder_of("server-home", owner)))
        server = subprocess.Popen(
            [*prefix, "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
             "-L", "module-null-sink sink_name=velkutra_test", "-L", "module-native-protocol-unix"],
            env=server_env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.processes.append(server)

        def ask(*command):
            return subprocess.run([*prefix, *command], env=server_env, capture_output=True)
        self.assertTrue(wait_until(lambda: ask("pactl", "info").returncode == 0), "the server runs")
        recording = subprocess.Popen([*prefix, "parec", "-d", "velkutra_test.monitor", "--raw", "--format=s16le",
                                      "--rate=11025", "--channels=1"], env=server_env, stdout=subprocess.PIPE)
        self.processes.append(recording)
        self.assertTrue(wait_until(lambda: ask("pactl", "list", "short", "source-outputs").stdout.strip() != b""))
        env = self.environment(self.folder / "unused.raw", {"HOME": str(self.home), "SDL_DISKAUDIODELAY": "0",
                                                            "XDG_RUNTIME_DIR": str(program_runtime)})
        env.pop("SDL_AUDIODRIVER")
        run = subprocess.run([*prefix, system_test.PROGRAM, "1"], env=env, capture_output=True, timeout=120)
        recording.terminate()
        data = recording.communicate(timeout=20)[0]
        return run, array.array("h", data[:len(data) // 2 * 2])

    def assert_played_quietly(self, run, samples):
        self.assertEqual((run.returncode, run.stdout, run.stderr), (0, b"", b""), run.stderr.decode(errors="replace"))
        self.assertGreater(sum(1 for s in samples if abs(s) > 100), 4000, "the sound reached the server")
        self.assertEqual(list(self.home.iterdir()), [], "no cookie or folder made in HOME")

    def test_the_sound_reaches_a_server_and_home_stays_empty(self):
        self.home = self.folder_of("home")
        runtime = self.folder_of("session")
        self.assert_played_quietly(*self.play_to_a_server(runtime, runtime))

    def test_sudo_into_a_session_still_reaches_its_server(self):
        # The user's session is /run/user/<uid> (in a mount namespace of the
        # test's own); sudo -u or su leaves XDG_RUNTIME_DIR naming root's folder.
        script = ("mount -t tmpfs -o mode=0755 tmpfs /run/user && mkdir -m 0700 /run/user/65534 && "
                  "chown 65534:65534 /run/user/65534 && echo ready && exec sleep 600")
        holder = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sh", "-c", script],
                                  env=self.environment(pathlib.Path("/dev/null")), stdout=subprocess.PIPE)
        self.processes.append(holder)
        self.addCleanup(holder.stdout.close)
        self.assertEqual(holder.stdout.readline().strip(), b"ready")
        self.home = self.folder_of("home", owner=65534)
        prefix = ["nsenter", "-t", str(holder.pid), "-m", "--", *NOBODY]
        run, samples = self.play_to_a_server("/run/user/65534", self.folder_of("root's"), prefix, owner=65534)
        self.assert_played_quietly(run, samples)


class CoreDumpTest(OwnedCase):
    def test_a_core_dump_holds_no_blocks(self):
        pattern_file = pathlib.Path("/proc/sys/kernel/core_pattern")
        pattern = pattern_file.read_text()
        if pattern.startswith("|") or "/" in pattern:
            # Cores go to a helper or a folder of the machine's: into the
            # working folder for as long as the test lasts.
            pattern_file.write_text("core")
            self.addCleanup(pattern_file.write_text, pattern)
        env = self.environment(pathlib.Path("/dev/null"))
        # A sanitizer build dumps no core unless told to; others ignore the variable.
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "disable_coredump=0"]))
        run = subprocess.Popen([system_test.PROGRAM, "100"], env=env, cwd=self.folder, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL,
                               preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE, (-1, -1)))
        self.processes.append(run)

        def resident_mib():
            status = pathlib.Path(f"/proc/{run.pid}/status").read_text()
            return int(re.search(r"VmRSS:\s+(\d+) kB", status).group(1)) // 1024

        self.assertTrue(wait_until(lambda: resident_mib() > 256, timeout=60), "into the churn")
        run.send_signal(signal.SIGQUIT)
        self.assertEqual(run.wait(timeout=60), -signal.SIGQUIT)
        cores = [path for path in self.folder.iterdir() if path.name.startswith("core")]
        self.assertEqual(len(cores), 1, "a core was dumped")
        self.assertLess(cores[0].stat().st_size, 64 << 20)


def main():
    """Runs the named tests of the calling script against the program given."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    options, rest = parser.parse_known_args()
    system_test.PROGRAM = os.path.abspath(options.program)
    unittest.main(module="__main__", argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
