"""On a real (virtual) X display: nothing shows during a run; a refused start
shows the box, in every locale, and an ending signal takes the box with it."""
import os
import shutil
import signal
import subprocess

from harness import ProgramCase


class XDisplayTest(ProgramCase):
    def setUp(self):
        super().setUp()
        for tool in ("Xvfb", "xdotool", "xwininfo"):
            if not shutil.which(tool):
                self.skipTest(f"{tool} is not installed")
        self.display = self.virtual_display()
        self.on_display = {"DISPLAY": self.display.name}

    def boxes(self):
        return [window for window, name in self.display.top_windows() if name == "Velkutra"]

    def wait_for_box(self, process):
        boxes = self.wait_while_running(process, self.boxes, "the warning box appears")
        return boxes[0]

    def test_no_window_while_running_and_a_warning_box_for_a_second_start(self):
        first = self.start("1", name="first", extra_env=self.on_display)
        self.wait_for_lock(first)
        self.pause(first)  # it holds the lock for as long as the test needs

        second = self.start("1", name="second", extra_env=self.on_display)
        box = self.wait_for_box(second)
        self.assertIsNone(second.poll(), "the box is modal: the second instance waits")
        if os.environ.get("VELKUTRA_SCREENSHOT"):
            self.display.screenshot(os.environ["VELKUTRA_SCREENSHOT"])
        self.display.press_return_in(box)
        self.finish(second)
        self.assertEqual(second.returncode, 0, second.err)
        self.assertNotIn("既に起動しています。", second.err, "shown in the box, not written out")
        self.assertEqual(self.sound_positions(second), [])
        self.wait_until(lambda: not self.boxes(), "the box has gone")

        self.resume(first)
        self.wait_for_sound(first)
        self.assertEqual(self.display.top_windows(), [], "a normal run shows no window")
        self.assert_full_run(first)
        self.assertEqual(self.display.top_windows(), [], "nor does its end")

    def test_an_ending_signal_takes_the_box_with_it(self):
        self.hold_the_lock()
        for number in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=number.name):
                second = self.start("1", name="second", extra_env=self.on_display)
                self.wait_for_box(second)
                second.send_signal(number)
                self.finish(second)
                self.assertEqual(second.returncode, -number)
                self.assert_nothing_left(second)
                self.wait_until(lambda: not self.boxes(), "no window is left")

    def test_the_box_shows_its_text_in_every_locale(self):
        self.hold_the_lock()
        for locale in (None, "C", "C.UTF-8", "ja_JP.UTF-8"):
            with self.subTest(LANG=locale):
                clear = {name: None for name in ("LANG", "LC_ALL", "LC_CTYPE", "LANGUAGE")}
                second = self.start("1", name="second", extra_env={**clear, "LANG": locale, **self.on_display})
                box = self.wait_for_box(second)
                self.wait_until(lambda: self.ink_above_button(box) > 50, "the text is drawn")
                if os.environ.get("VELKUTRA_SCREENSHOT"):
                    self.display.screenshot(f"{os.environ['VELKUTRA_SCREENSHOT']}-{locale or 'unset'}.xwd")
                self.display.press_return_in(box)
                self.finish(second)
                self.assertEqual(second.returncode, 0)

    def ink_above_button(self, box):
        """0 while the box cannot be read yet (not mapped, or not drawn)."""
        try:
            return self.display.ink_above_button(box)
        except (subprocess.CalledProcessError, StopIteration, IndexError):
            return 0
