"""The Linux program's manners: no box outlives it, whatever ends it; the
sound libraries print nothing and make nothing in HOME, as nobody with a
runtime folder that is missing, read-only or someone else's; a reachable
sound server still gets the sound; a core dump holds no blocks."""
import array
import os
import pathlib
import re
import resource
import shutil
import signal
import subprocess

import harness
import output
import owner
from harness import ProgramCase, SMALL_GROUP_MIB

NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
# A private /tmp for the run: whatever a library makes there is nobody else's.
OWN_TMP = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
           'mount -t tmpfs -o mode=1777 tmpfs /tmp && exec "$@"', "sh"]


class OutsideTmpCase(ProgramCase):
    """Its folder is outside /tmp, which a run may hide behind a mount of its own,
    and open to nobody."""

    def setUp(self):
        super().setUp()
        self.folder = owner.scratch_folder("test-", outside_tmp=True)
        os.chmod(self.folder, 0o755)
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        self.runtime = self.folder / "runtime"
        self.runtime.mkdir(mode=0o700)

    def program_outside_tmp(self):
        """The program, copied out of /tmp if it was built there (a clone in
        /tmp): the run's own /tmp would hide it."""
        program = pathlib.Path(harness.PROGRAM)
        if not program.is_relative_to("/tmp"):
            return str(program)
        copy = self.folder / program.name
        if not copy.exists():
            shutil.copy2(program, copy)
        return str(copy)

    def folder_of(self, name, owner=0, mode=0o700):
        folder = self.folder / name
        folder.mkdir(mode=mode)
        os.chown(folder, owner, owner)
        return folder

    def namespace(self, script, *arguments, unshare=()):
        """A process in a mount namespace of the test's own (and in the others
        that unshare's options name), set up by script; nsenter -t its pid -m enters it."""
        holder = self.spawn(["unshare", "--mount", *unshare, "--propagation", "private", "sh", "-c",
                             script + " && echo ready && exec sleep 600", "sh", *map(str, arguments)],
                            env=self.environment(pathlib.Path("/dev/null")))
        self.addCleanup(holder.stdout.close)
        self.assertEqual(holder.stdout.readline().strip(), b"ready")
        return holder.pid


class BoxTest(ProgramCase):
    def setUp(self):
        super().setUp()
        self.display = self.virtual_display()

    def boxes(self):
        return [window for window, name in self.display.top_windows() if name == "Velkutra"]

    def test_the_box_goes_with_the_program_whatever_ends_it(self):
        self.hold_the_lock()
        for number in (signal.SIGQUIT, signal.SIGKILL, signal.SIGUSR1):
            with self.subTest(signal=number.name):
                second = self.start("1", name=f"second-{number.name}", extra_env={"DISPLAY": self.display.name})
                self.wait_while_running(second, self.boxes, "the warning box appears")
                second.send_signal(number)
                # The box's processes may keep the pipes open: wait for the program itself.
                self.assertEqual(second.wait(timeout=harness.DEADLINE), -number)
                self.assert_nothing_left(second)
                self.wait_until(lambda: not self.boxes(), "no window is left")


class QuietTest(OutsideTmpCase):
    def test_nothing_printed_and_nothing_made_in_home_as_nobody(self):
        home = self.folder_of("home", owner=65534)
        cases = [("no runtime folder, no home", None, "/nonexistent"),
                 ("no runtime folder", None, home),
                 ("a read-only runtime folder", self.folder_of("read-only", owner=65534, mode=0o500), home),
                 ("another user's runtime folder", self.folder_of("root's"), home)]
        for index, (label, runtime, home_folder) in enumerate(cases):
            with self.subTest(label):
                # Look for a real sound server, as a user's run does.
                env = self.environment(self.folder / "unused.raw", {"SDL_AUDIODRIVER": None, "HOME": str(home_folder),
                                                                    "XDG_RUNTIME_DIR": runtime and str(runtime)})
                run = self.finish(self.spawn([*OWN_TMP, *NOBODY, self.program_outside_tmp(), "1"], env=env,
                                             group=self.group(f"nobody{index}", SMALL_GROUP_MIB)))
                self.assertEqual((run.returncode, run.out, run.err), (0, "", ""))
                self.assertEqual(list(home.iterdir()), [], "nothing made in HOME")


class SoundServerTest(OutsideTmpCase):
    """A real PulseAudio with a null sink: a reachable server still gets the
    sound, and the run makes nothing in HOME."""

    def play_to_a_server(self, server_runtime, program_runtime, home, prefix=(), owner=0):
        """Starts a server in server_runtime, runs the program with program_runtime
        as its XDG_RUNTIME_DIR, and returns the run and what the server played."""
        server_env = self.environment(pathlib.Path("/dev/null"), {"XDG_RUNTIME_DIR": str(server_runtime),
                                                                  "HOME": str(self.folder_of("server-home", owner))})
        self.spawn([*prefix, "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                    "-L", "module-null-sink sink_name=velkutra_test", "-L", "module-native-protocol-unix"],
                   env=server_env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def ask(*command):
            return subprocess.run([*prefix, *command], env=server_env, capture_output=True)
        self.wait_until(lambda: ask("pactl", "info").returncode == 0, "the sound server runs")
        recorded = self.folder / "recorded.raw"
        with open(recorded, "wb") as sink:
            recording = self.spawn([*prefix, "parec", "-d", "velkutra_test.monitor", "--raw", "--format=s16le",
                                    "--rate=11025", "--channels=1"], env=server_env, stdout=sink,
                                   stderr=subprocess.DEVNULL)
        self.wait_until(lambda: ask("pactl", "list", "short", "source-outputs").stdout.strip(), "the recording")
        env = self.environment(self.folder / "unused.raw", {"SDL_AUDIODRIVER": None, "HOME": str(home),
                                                            "XDG_RUNTIME_DIR": str(program_runtime)})
        run = self.finish(self.spawn([*prefix, harness.PROGRAM, "1"], env=env,
                                     group=self.group("run", SMALL_GROUP_MIB)))

        def samples():
            data = recorded.read_bytes()
            return array.array("h", data[:len(data) // 2 * 2])
        if run.returncode == 0:
            # The server hands the sound to the recorder a moment later, more so on a busy machine.
            self.wait_until(lambda: loud(samples()) > 4000, "the sound reached the server")
        recording.terminate()
        self.finish(recording)
        return run, samples()

    def assert_played_quietly(self, run, samples, home):
        self.assertEqual((run.returncode, run.out, run.err), (0, "", ""))
        self.assertGreater(loud(samples), 4000, "the sound reached the server")
        self.assertEqual(list(home.iterdir()), [], "no cookie or folder made in HOME")

    def test_the_sound_reaches_a_server_and_home_stays_empty(self):
        home, runtime = self.folder_of("home"), self.folder_of("session")
        run, samples = self.play_to_a_server(runtime, runtime, home)
        self.assert_played_quietly(run, samples, home)

    def test_sudo_into_a_session_still_reaches_its_server(self):
        # The user's session is /run/user/<uid> (in a mount namespace of the
        # test's own); sudo -u or su leaves XDG_RUNTIME_DIR naming root's folder.
        pid = self.namespace("mount -t tmpfs -o mode=0755 tmpfs /run/user && mkdir -m 0700 /run/user/65534 && "
                             "chown 65534:65534 /run/user/65534")
        home = self.folder_of("home", owner=65534)
        prefix = ["nsenter", "-t", str(pid), "-m", "--", *NOBODY]
        run, samples = self.play_to_a_server("/run/user/65534", self.folder_of("root's"), home, prefix, owner=65534)
        self.assert_played_quietly(run, samples, home)


def loud(samples):
    return sum(1 for sample in samples if abs(sample) > 100)


class CoreDumpTest(ProgramCase):
    def test_a_core_dump_holds_no_blocks(self):
        pattern_file = pathlib.Path("/proc/sys/kernel/core_pattern")
        pattern = pattern_file.read_text()
        if pattern.startswith("|") or "/" in pattern:
            # Cores go to a helper or a folder of the machine's: into the
            # working folder for as long as the test lasts.
            pattern_file.write_text("core")
            self.addCleanup(pattern_file.write_text, pattern)
        # What a core holds besides blocks (a sanitizer's memory too): that of
        # a run with none to hold, a share of 0 MiB (1 % of a group under
        # 100 MiB), which its unread sound pipe holds in its run.
        sound = output.SoundPipe(self.folder / "empty.raw")
        self.addCleanup(sound.close)
        empty = self.core_of("empty", "1", self.group("empty", 99), sound.path,
                             lambda run: self.wait_while_running(run, sound.written, "the run began"))
        blocks = 256 << 20  # held at least, by a run of 100 % on the machine (up to 1 GiB)
        churning = self.core_of("churning", "100", self.group("core"), pathlib.Path("/dev/null"),
                                lambda run: self.wait_for_churn(run, mib=blocks >> 20))
        self.assertLess(churning, empty + blocks // 2,
                        f"{churning >> 20} MiB, against {empty >> 20} MiB for a run without blocks and "
                        f"{blocks >> 20} MiB or more of blocks held")

    def core_of(self, name, argument, group, audio, ready):
        """Starts a run in a folder of its own, ends it with SIGQUIT once ready(run)
        has returned, and gives the size of the core it dumped there."""
        folder = self.folder / name
        folder.mkdir()
        # A sanitizer build dumps no core unless told to; others ignore the variable.
        asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "disable_coredump=0"]))
        env = self.environment(audio, {"ASAN_OPTIONS": asan})

        def enter():
            group.enter()
            resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        run = subprocess.Popen([harness.PROGRAM, argument], env=env, cwd=folder, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=enter,
                               **group.start_options())
        group.adopt(run.pid)
        self.processes.append(run)
        ready(run)
        run.send_signal(signal.SIGQUIT)
        self.assertEqual(run.wait(timeout=harness.DEADLINE), -signal.SIGQUIT)
        cores = [path for path in folder.iterdir() if re.fullmatch(r"core(\.\d+)?", path.name)]
        self.assertEqual(len(cores), 1, "a core was dumped")
        return cores[0].stat().st_size
