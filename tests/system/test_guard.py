"""The Linux program's guard and options: a refused instance exits 0 into
closed pipes; one instance per user whatever the environment, the login
state, the umask or another user does (whatever they make in /tmp or in
folders the user is pointed to, whatever abstract names they bind); --help
and --version answer instead of churning."""
import os
import pathlib
import re
import subprocess
import sys

import harness
import namespaces
from test_manners import OutsideTmpCase

SOURCE = pathlib.Path(__file__).resolve().parent.parent.parent
OTHER_USER = 65534
UNGUARDED = "velkutra: no instance lock could be had; this run goes on without one"
# Binds the abstract names the instance lock once was, as another user may:
# each listened on with a queue of none, and filled with one connection, so
# that a start's connection would be refused as by a holder that is stopped.
SQUATTER = """import socket, sys
held = []
for name in sys.argv[1:]:
    listening = socket.socket(socket.AF_UNIX)
    listening.bind(b"\\0" + name.encode())
    listening.listen(0)
    queued = socket.socket(socket.AF_UNIX)
    queued.connect(b"\\0" + name.encode())
    held += [listening, queued]
print("ready", flush=True)
sys.stdin.read()
"""


class ClosedPipeTest(harness.ProgramCase):
    def test_a_refused_instance_exits_0_into_closed_pipes(self):
        self.hold_the_lock()
        for label, closed in [("stderr", ("stderr",)), ("stdout and stderr", ("stdout", "stderr"))]:
            with self.subTest(closed=label):
                read_end, write_end = os.pipe()
                os.close(read_end)  # nobody will read: a write gets EPIPE, or SIGPIPE
                streams = {name: write_end if name in closed else subprocess.DEVNULL for name in ("stdout", "stderr")}
                run = self.spawn([harness.PROGRAM, "1"], env=self.environment(self.folder / "x.raw"),
                                 group=self.group("refused"), **streams)
                os.close(write_end)
                self.assertEqual(run.wait(timeout=harness.DEADLINE), 0)


class OneLockPerUserTest(OutsideTmpCase):
    """Two starts of one user meet however their environment, the machine's
    runtime folders or another user's doings differ between them. Each case
    in a mount namespace of its own, with /tmp and /run/user of its own."""

    def setUp(self):
        super().setUp()
        self.number = 0

    def place(self, tmp_options="mode=1777"):
        """The namespace's holder; its /run/user empty, /tmp empty, a network of its own."""
        return self.namespace(f"mount -t tmpfs -o {tmp_options} tmpfs /tmp && "
                              "mount -t tmpfs -o mode=755 tmpfs /run/user", unshare=("--net",))

    def inside(self, pid, script, *arguments, uid=0):
        """Runs a shell script in the namespace, as root or as uid."""
        prefix = ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups"] if uid else []
        subprocess.run(["nsenter", "-t", str(pid), "-m", "-n", "--", *prefix, "sh", "-ec", script, "sh",
                        *map(str, arguments)], check=True, timeout=harness.DEADLINE)

    def start_as(self, pid, uid, name, env=None, umask=None, wrapper=(), terminal=False):
        """Starts the program as uid in the namespace, through wrapper (a command and its options) if given."""
        self.number += 1
        name = f"{name}-{uid}-{self.number}"
        audio = self.folder_of(f"audio-{name}", owner=uid) / "sound.raw"
        prefix = ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups"] if uid else []
        shell = ["sh", "-c", f'umask {umask:o} && exec "$@"', "sh"] if umask is not None else []
        env = self.environment(audio, {"XDG_RUNTIME_DIR": None, "HOME": "/nonexistent", **(env or {})})
        command = ["nsenter", "-t", str(pid), "-m", "-n", "--", *prefix, *shell, *wrapper,
                   self.program_outside_tmp(), "1"]
        return self.spawn(command, env=env, audio=audio, group=self.group(name, harness.SMALL_GROUP_MIB),
                          terminal=terminal)

    def as_other_user(self, pid, *command, **options):
        """Starts a command as the other user in the namespace; it prints ready once set."""
        process = self.spawn(["nsenter", "-t", str(pid), "-m", "-n", "--", "setpriv", f"--reuid={OTHER_USER}",
                              f"--regid={OTHER_USER}", "--clear-groups", *command], stdin=subprocess.PIPE, **options)
        self.addCleanup(process.stdin.close)
        self.assertEqual(process.stdout.readline().strip(), b"ready")
        return process

    def squat_the_old_names(self, pid, uid):
        """The other user binds every abstract name the lock once was for uid, each queue full."""
        names = [f"Velkutra/Dovetrail/{uid}" + (f".{number}" if number else "") for number in range(16)]
        return self.as_other_user(pid, sys.executable, "-c", SQUATTER, *names)

    def hold_theirs(self, pid, folder):
        """The other user holds the lock file in a folder of theirs, as an instance of theirs would."""
        return self.as_other_user(pid, sys.executable, "-c", namespaces.HOLDER, folder)

    def assert_one_runs(self, first, second):
        self.wait_for_sound(first)  # played once the lock is taken
        self.pause(first)  # it holds the lock for as long as the second takes to start
        self.assert_refused(second())
        self.resume(first)
        self.assert_full_run(first)

    def test_runtime_folders_and_umask_do_not_part_two_starts(self):
        for uid in (0, 4242):  # root and an unprivileged user
            # A folder for each case: a case that fails leaves its first run there.
            runtime = [self.folder_of(f"runtime-{uid}-{index}", owner=uid) for index in range(2)]
            run_user = f"/run/user/{uid}"
            made = 'mkdir -m 700 "$1" && chown "$2:$2" "$1"'
            cases = [("XDG_RUNTIME_DIR set, then unset", {"XDG_RUNTIME_DIR": str(runtime[0])}, None, None, None),
                     ("XDG_RUNTIME_DIR unset, then set", None, None, {"XDG_RUNTIME_DIR": str(runtime[1])}, None),
                     ("/run/user/UID appears between the starts", None, (made, run_user, uid), None, None),
                     ("/run/user/UID goes between the starts", None, ('rm -r "$1"', run_user), None, made),
                     ("umask 0277", None, None, None, None)]
            for label, first_env, between, second_env, before in cases:
                with self.subTest(label, uid=uid):
                    pid = self.place()
                    if before:
                        self.inside(pid, before, run_user, uid)
                    umask = 0o277 if label.startswith("umask") else None
                    first = self.start_as(pid, uid, "first", first_env, umask)
                    self.wait_for_sound(first)
                    if between:
                        self.inside(pid, *between)
                    self.assert_one_runs(first, lambda: self.start_as(pid, uid, "second", second_env, umask))

    def test_another_user_can_neither_switch_the_guard_off_nor_hold_it(self):
        other = f"{OTHER_USER}:{OTHER_USER}"
        for uid in (0, 4242):
            folder = f"/tmp/velkutra-{uid}"
            made_before = [
                ("a folder of theirs", f'mkdir -m 700 {folder} && chown {other} {folder}'),
                ("a folder of theirs open to all", f'mkdir -m 777 {folder} && chown {other} {folder}'),
                ("a link to a folder of theirs", f'mkdir -m 700 /tmp/x && chown {other} /tmp/x && '
                                                 f'ln -s /tmp/x {folder} && chown -h {other} {folder}'),
                ("a link to a folder of the user's", f'mkdir -m 700 /tmp/x && chown {uid}:{uid} /tmp/x && '
                                                     f'ln -s /tmp/x {folder} && chown -h {other} {folder}'),
                ("a file of theirs", f'touch {folder} && chown {other} {folder}')]
            for label, script in made_before:
                with self.subTest(f"the user's folder in /tmp made before as {label}", uid=uid):
                    pid = self.place()
                    self.inside(pid, script)
                    first = self.start_as(pid, uid, "first")
                    self.assert_one_runs(first, lambda: self.start_as(pid, uid, "second"))
            with self.subTest("their folder in /tmp goes between two starts", uid=uid):
                pid = self.place()
                self.inside(pid, f'mkdir -m 700 {folder} && chown {other} {folder}')
                first = self.start_as(pid, uid, "first")
                self.wait_for_sound(first)
                self.inside(pid, f'rmdir {folder}', uid=OTHER_USER)
                self.assert_one_runs(first, lambda: self.start_as(pid, uid, "second"))
            with self.subTest("the abstract names the lock once was, bound by them with full queues", uid=uid):
                pid = self.place()
                self.squat_the_old_names(pid, uid)
                first = self.start_as(pid, uid, "first")
                self.assert_one_runs(first, lambda: self.start_as(pid, uid, "second"))
            for where in ("/tmp/velkutra-UID open to all", "their folder as XDG_RUNTIME_DIR"):
                with self.subTest(f"the lock file held by them in {where}", uid=uid):
                    pid = self.place()
                    theirs = folder if where.startswith("/tmp") else "/tmp/theirs"
                    self.inside(pid, f'mkdir -m 777 "$1" && chown {other} "$1"', theirs)
                    self.hold_theirs(pid, theirs)
                    env = {"XDG_RUNTIME_DIR": theirs}
                    first = self.start_as(pid, uid, "first", env)
                    self.assert_one_runs(first, lambda: self.start_as(pid, uid, "second", env))

    def test_a_start_with_another_users_runtime_folder_is_not_theirs(self):
        """sudo -u and su may leave XDG_RUNTIME_DIR naming the calling user's
        folder: a start there is neither refused by that user's instance nor
        counted as one."""
        for uid, caller in ((0, 4242), (4242, 0), (4242, OTHER_USER)):
            with self.subTest(uid=uid, caller=caller):
                pid = self.place()
                runtime = self.folder_of(f"runtime-{caller}-as-{uid}", owner=caller)
                env = {"XDG_RUNTIME_DIR": str(runtime)}
                callers = self.start_as(pid, caller, "caller", env)
                self.wait_for_sound(callers)
                self.pause(callers)
                first = self.start_as(pid, uid, "first", env)
                self.assert_one_runs(first, lambda: self.start_as(pid, uid, "second", env))
                self.resume(callers)
                self.assert_full_run(callers)

    def test_where_no_folder_can_hold_the_lock_the_run_says_it_has_no_guard(self):
        """A /tmp that is read-only, no runtime folder: nothing to lock."""
        pid = self.place(tmp_options="ro")
        run = self.finish(self.start_as(pid, 4242, "unguarded", terminal=True))
        self.assertEqual(run.returncode, 0, run.err)
        self.assertEqual(len(self.sound_positions(run)), 2, "it ran")
        self.assertTrue(run.err.startswith(UNGUARDED + "\r\n"), f"said before the run: {run.err[:300]}")

    def test_a_start_in_a_user_namespace_of_its_own_meets_the_users_other_starts(self):
        """unshare -r makes the user root in a user namespace of its own, in
        the same /tmp: still the same user's instance."""
        uid, inside = 4242, ["unshare", "--map-root-user"]
        for label, first, second in [("outside, then inside", (), inside), ("inside, then outside", inside, ())]:
            with self.subTest(label):
                pid = self.place()
                run = self.start_as(pid, uid, "first", wrapper=first)
                try:
                    self.assert_one_runs(run, lambda: self.start_as(pid, uid, "second", wrapper=second))
                finally:  # a case that fails must not leave its first run holding the lock for the next
                    if run.poll() is None:
                        run.kill()
                        run.wait()


class WarningEncodingTest(harness.ProgramCase):
    def test_the_warning_in_the_locales_encoding_where_it_has_one(self):
        locales = self.folder / "locales"
        locales.mkdir()
        subprocess.run(["localedef", "-i", "ja_JP", "-f", "EUC-JP", str(locales / "ja_JP.EUC-JP")],
                       check=True, capture_output=True, timeout=harness.DEADLINE)
        self.hold_the_lock()
        warning = f"Velkutra: {harness.WARNING}\n"
        cases = [("ja_JP.EUC-JP", warning.encode("euc_jp")),
                 ("C.UTF-8", warning.encode()),
                 ("C", warning.encode())]  # ASCII cannot hold it: as it is
        for locale, expected in cases:
            with self.subTest(locale=locale):
                env = self.environment(self.folder / "x.raw", {"LOCPATH": str(locales), "LC_ALL": locale,
                                                               "DISPLAY": None})
                run = self.spawn([harness.PROGRAM, "1"], env=env, group=self.group(locale))
                _, err = run.communicate(timeout=harness.DEADLINE)
                self.assertEqual((run.returncode, err), (0, expected))


class OptionsTest(harness.ProgramCase):
    def test_help_and_version_answer_and_do_nothing_else(self):
        version = re.search(r"project\(Velkutra VERSION (\d+\.\d+\.\d+)", (SOURCE / "CMakeLists.txt").read_text())
        self.hold_the_lock()  # an instance runs: the options still answer
        # What a start that churns nothing takes (a sanitizer's own start-up
        # alone is several MiB), and what a churn would add: taken for a
        # share, an option would be the default one, half of the group.
        refused = self.start("1", name="refused")
        self.assert_refused(refused)
        nothing = self.peak_of(refused)
        churn = harness.SMALL_GROUP_MIB // 2 << 20
        for option in ("--help", "-h", "--version", "-V"):
            with self.subTest(option=option):
                run = self.finish(self.start(option, name=option))
                peak = self.peak_of(run)
                self.assertEqual((run.returncode, run.err), (0, ""))
                if option in ("--version", "-V"):
                    self.assertEqual(run.out, f"velkutra {version.group(1)}\n")
                else:
                    self.assertRegex(run.out, r"^Usage: velkutra \[OPTION\]\.\.\. \[PERCENT\]\n")
                    for named in ("--version", "--no-huge-pages", "'--' ends them"):
                        self.assertIn(named, run.out)
                    self.assertLessEqual(max(map(len, run.out.splitlines())), 79, "fits a terminal of 80 columns")
                self.assertFalse(run.audio.exists(), "no sound")
                self.assertLess(peak, nothing + churn // 2,
                                f"nothing churned: {peak >> 20} MiB at the peak, {nothing >> 20} MiB for a start that "
                                f"churns nothing, {churn >> 20} MiB more for a churn")

    def peak_of(self, run):
        """The most memory the group of a run that has ended held."""
        peak = run.group.peak_bytes()
        self.assertIsNotNone(peak, "the kernel reports the group's peak")
        return peak
