"""A virtual X display for system tests, and what is on it."""
import collections
import os
import struct
import subprocess


class VirtualDisplay:
    """An Xvfb server on a free display number; stop() ends it."""

    def __init__(self, auth_file=None):
        """With auth_file, an Xauthority file: the server admits only clients with its cookie."""
        read_end, write_end = os.pipe()
        # -noreset: by default the server resets when its last client leaves,
        # and drops a client connecting in that moment (a box, while the test
        # looks for windows with one short-lived client after another).
        self.server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "800x600x24", "-nolisten", "tcp", "-noreset",
             *(["-auth", str(auth_file)] if auth_file else [])],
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

    def ink_above_button(self, window):
        """Pixels of a message box above its button (where it has its text) that
        differ from the box's background, the most common colour. The button is
        found by its fill, the most common of the other colours."""
        env = dict(os.environ, DISPLAY=self.name)
        env.pop("XAUTHORITY", None)
        data = subprocess.run(["xwd", "-id", window, "-silent"], env=env, capture_output=True,
                              timeout=30, check=True).stdout
        fields = struct.unpack(">25I", data[:100])
        header_size, width, height = fields[0], fields[4], fields[5]
        bits_per_pixel, bytes_per_line, colours = fields[11], fields[12], fields[19]
        if bits_per_pixel != 32:
            raise RuntimeError(f"expected 32-bit pixels, got {bits_per_pixel}")
        pixels = data[header_size + 12 * colours:]
        rows = [[pixels[row * bytes_per_line + 4 * column:row * bytes_per_line + 4 * column + 3]
                 for column in range(width)] for row in range(height)]
        counts = collections.Counter(pixel for row in rows for pixel in row).most_common(2)
        background, fill = counts[0][0], counts[1][0]
        button_top = next(index for index, row in enumerate(rows) if row.count(fill) >= 10)
        return sum(1 for row in rows[:max(0, button_top - 2)] for pixel in row if pixel != background)
