"""Nothing the program starts outlives it or keeps what is the program's own,
on a real (virtual) X display without a session bus: no session services are
launched for the display and no files made for them; the process SDL forks to
draw the box goes with the box's process, however that ends, and neither of
them holds the caller's standard output or error; both get the signal
dispositions and the OOM score the program was started with."""
import os
import shutil
import signal
import subprocess
import sys

import harness
import namespaces
from harness import ProgramCase

# Started with SIGHUP ignored (as nohup does) and an OOM score of 100.
INHERITED = ["sh", "-c", 'echo 100 > /proc/self/oom_score_adj && trap "" HUP && exec "$@"', "sh"]
SIGHUP_BIT = 1 << (signal.SIGHUP - 1)
SIGPIPE_BIT = 1 << (signal.SIGPIPE - 1)
# Holds a user's instance lock as that user's running instance would.
def status_field(pid, name):
    with open(f"/proc/{pid}/status") as status:
        return next(line.split(":", 1)[1].strip() for line in status if line.startswith(name + ":"))


class NothingLeftTest(ProgramCase):
    def setUp(self):
        super().setUp()
        self.display = self.virtual_display()
        self.home = self.folder / "home"
        self.home.mkdir()
        self.on_display = {"DISPLAY": self.display.name, "DBUS_SESSION_BUS_ADDRESS": None, "HOME": str(self.home)}

    def boxes(self):
        return [window for window, name in self.display.top_windows() if name == "Velkutra"]

    def test_no_session_bus_is_launched_for_the_display(self):
        self.assertTrue(shutil.which("dbus-launch"), "dbus-launch (dbus-x11) is installed, as on most desktops")
        first = self.start("1", name="first", extra_env=self.on_display)
        self.wait_for_lock(first)
        self.pause(first)
        second = self.start("1", name="second", extra_env=self.on_display)
        box = self.wait_while_running(second, self.boxes, "the warning box appears")[0]
        self.display.press_return_in(box)
        self.finish(second)
        self.resume(first)
        self.assert_full_run(first)
        for run in (first, second):
            self.assert_nothing_left(run)
        self.assertEqual(self.display.top_windows(), [], "no window is left")
        self.assertEqual(sorted(str(path) for path in self.home.rglob("*")), [], "nothing made in HOME")
        self.assertEqual(sorted(path.name for path in self.runtime.iterdir()), [namespaces.LOCK_FILE],
                         "nothing in the runtime folder but the instance lock")

    def refused_with_a_box(self, name, prefix=()):
        """A refused instance (started through prefix) once its box shows: the
        run, its box child and the processes under that."""
        second = self.spawn([*prefix, harness.PROGRAM, "1"], group=self.group(name),
                            env=self.environment(self.folder / f"{name}.raw", self.on_display))
        self.wait_while_running(second, self.boxes, "the warning box appears")
        children = [pid for pid in second.group.pids() if status_field(pid, "PPid") == str(second.pid)]
        self.assertEqual(len(children), 1, "one box child")
        helpers = second.group.pids() - {second.pid, children[0]}
        self.assertTrue(helpers, "SDL draws the box in a process of its own")
        return second, children[0], helpers

    def test_the_boxs_processes_hand_on_what_the_program_inherited_and_not_its_output(self):
        self.hold_the_lock()
        second, child, helpers = self.refused_with_a_box("second", INHERITED)
        outputs = {os.readlink(f"/proc/{second.pid}/fd/{number}") for number in (1, 2)}
        for pid in (child, *helpers):
            with self.subTest(pid=harness.describe(pid)):
                held = {os.readlink(f"/proc/{pid}/fd/{number}") for number in (1, 2)}
                self.assertEqual(held & outputs, set(), "the caller's output is the program's alone")
                self.assertEqual(open(f"/proc/{pid}/oom_score_adj").read().strip(), "100")
                ignored = int(status_field(pid, "SigIgn"), 16)
                self.assertEqual((bool(ignored & SIGHUP_BIT), bool(ignored & SIGPIPE_BIT)), (True, False),
                                 "SIGHUP ignored as inherited, SIGPIPE not")
        self.display.press_return_in(self.boxes()[0])
        self.finish(second)
        self.assertEqual(second.returncode, 0, second.err)

    def test_the_box_goes_with_its_process_whatever_ends_that(self):
        self.hold_the_lock()
        for number in (signal.SIGKILL, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT):
            with self.subTest(signal=number.name):
                second, child, _ = self.refused_with_a_box(f"second-{number.name}")
                os.kill(child, number)
                # Its output ends, as $(velkutra) waits for, and the program with it.
                self.finish(second)
                self.assertEqual(second.returncode, 0, second.err)
                self.assertIn(harness.WARNING, second.err, "no box: the warning is written out")
                self.assert_nothing_left(second)
                self.wait_until(lambda: not self.boxes(), "no window is left")

    def test_without_a_process_to_spare_the_box_still_ends_on_a_signal(self):
        # A user allowed two processes: the lock's holder and the refused run,
        # whose fork for the box fails.
        uid = 4243
        user = ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups"]
        holder = self.spawn([*user, sys.executable, "-c", namespaces.HOLDER, str(namespaces.users_tmp_folder(uid))],
                            stdin=subprocess.PIPE)
        self.assertEqual(holder.stdout.readline().strip(), b"ready")
        audio = self.folder / "refused"
        audio.mkdir(mode=0o777)
        second = self.spawn([*user, "prlimit", "--nproc=2:2", harness.PROGRAM, "1"], group=self.group("refused"),
                            env=self.environment(audio / "sound.raw", self.on_display))
        self.wait_while_running(second, self.boxes, "the box, shown by the program itself")
        self.assertEqual(second.group.pids(), {second.pid}, "no process of the box's own")
        second.send_signal(signal.SIGTERM)
        self.assertEqual(second.wait(timeout=harness.DEADLINE), -signal.SIGTERM)
        self.assert_nothing_left(second)
