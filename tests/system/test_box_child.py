"""The box child is safe whatever threads the program has: it runs the
program afresh at once, so a lock another thread held at the fork binds
nothing in it, and the box still shows."""
import os
import pathlib
import shutil
import subprocess

from harness import ProgramCase

HOLDER = pathlib.Path(__file__).resolve().parent / "env_lock_holder.c"


class BoxChildTest(ProgramCase):
    def holder_library(self):
        compiler = shutil.which("cc")
        self.assertIsNotNone(compiler, "a C compiler, to build the library the test preloads")
        library = self.folder / "env_lock_holder.so"
        subprocess.run([compiler, "-shared", "-fPIC", "-pthread", "-o", str(library), str(HOLDER), "-ldl"],
                       check=True)
        return library

    def test_the_box_shows_though_another_thread_held_the_environments_lock_at_the_fork(self):
        for tool in ("Xvfb", "xdotool", "xwininfo"):
            self.assertIsNotNone(shutil.which(tool), f"{tool}, to see the box")
        display = self.virtual_display()
        self.hold_the_lock()
        # No UTF-8 locale named: the box takes one by setting LC_ALL, which
        # needs the environment's lock.
        asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
        env = {"LD_PRELOAD": str(self.holder_library()), "VELKUTRA_TEST_HOLD_ENVIRONMENT": "1",
               "DISPLAY": display.name, "LANG": None, "LC_ALL": None, "LC_CTYPE": None, "ASAN_OPTIONS": asan}
        refused = self.start("1", name="refused", extra_env=env)
        boxes = self.wait_while_running(
            refused, lambda: [window for window, name in display.top_windows() if name == "Velkutra"],
            "the warning box appears")
        display.press_return_in(boxes[0])
        self.finish(refused)
        self.assertEqual(refused.returncode, 0, refused.err)
        self.assertEqual(refused.err, "", "shown in the box, nothing written out")
        self.assert_nothing_left(refused)
