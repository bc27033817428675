"""The watcher that puts a changed kernel setting back, tried on a plain
file: it is put back when the test returns, raises, or is killed outright."""
import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import harness
import kernel_settings

HERE = pathlib.Path(__file__).resolve().parent
# Changes the setting, says so, and waits to be killed.
CHILD = ("import sys, time\n"
         f"sys.path.insert(0, {str(HERE)!r})\n"
         "import kernel_settings\n"
         "with kernel_settings.changed({sys.argv[1]: 'never'}):\n"
         "    print('changed', flush=True)\n"
         "    time.sleep(600)\n")


class KernelSettingsTest(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.setting = pathlib.Path(folder.name) / "enabled"
        self.setting.write_text("always [madvise] never\n")

    def test_put_back_on_return_and_on_an_exception(self):
        with kernel_settings.changed({self.setting: "never"}):
            self.assertEqual(self.setting.read_text(), "never")
        self.assertEqual(self.setting.read_text(), "madvise")
        with self.assertRaises(KeyError):
            with kernel_settings.changed({self.setting: "always"}):
                raise KeyError("the test failed")
        self.assertEqual(self.setting.read_text(), "madvise")

    def test_put_back_when_the_test_is_killed(self):
        child = subprocess.Popen([sys.executable, "-c", CHILD, str(self.setting)], stdout=subprocess.PIPE, text=True)
        self.addCleanup(child.stdout.close)
        self.addCleanup(child.wait)
        self.addCleanup(child.kill)
        self.assertEqual(child.stdout.readline(), "changed\n")
        self.assertEqual(self.setting.read_text(), "never")
        child.send_signal(signal.SIGKILL)
        child.wait()
        deadline = time.monotonic() + harness.DEADLINE
        while self.setting.read_text() != "madvise" and time.monotonic() < deadline:
            time.sleep(0.05)  # the watcher's write, polled for; the deadline only bounds the wait
        self.assertEqual(self.setting.read_text(), "madvise")
