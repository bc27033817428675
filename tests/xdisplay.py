"""A virtual X display for system tests, and what is on it."""
import os
import subprocess


class VirtualDisplay:
    """An Xvfb server on a free display number; stop() ends it."""

    def __init__(self):
        read_end, write_end = os.pipe()
        self.server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "800x600x24", "-nolisten", "tcp"],
            pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            number = pipe.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.name = ":" + number

    def stop(self):
        self.server.terminate()
        self.server.wait()

    def run(self, *command):
        env = dict(os.environ, DISPLAY=self.name)
        env.pop("XAUTHORITY", None)
        return subprocess.run(command, env=env, capture_output=True, text=True, timeout=30)

    def top_windows(self, viewable_only=False):
        """(id, name) of the root window's children; with viewable_only, those shown."""
        windows = []
        for line in self.run("xwininfo", "-root", "-children").stdout.splitlines():
            words = line.split(None, 1)
            if not words or not words[0].startswith("0x"):
                continue
            if viewable_only and "IsViewable" not in self.run("xwininfo", "-id", words[0]).stdout:
                continue
            windows.append((words[0], words[1].split('"')[1] if '"' in words[1] else ""))
        return windows

    def press_return_in(self, window):
        self.run("xdotool", "windowfocus", "--sync", window)
        self.run("xdotool", "key", "Return")

    def screenshot(self, path):
        self.run("sh", "-c", f"xwd -root -silent > '{path}'")
