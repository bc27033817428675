"""Nothing another user serves is trusted or waited on: a session bus, a sound
server (PulseAudio's or PipeWire's) or an X display of another user's that accepts a connection and never
answers (or never accepts one) leaves a run to go on to its closing line, and
a refused start to its warning, with nothing handed to the stalled server."""
import os
import subprocess

from harness import ProgramCase, WARNING
from test_report import SUMMARY

NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
PYTHON = "/usr/bin/python3"  # the system's, which another user can run
# Listens on a unix socket and never answers: it accepts each connection and
# appends what it is sent to a log, or, with a queue of 0, accepts nothing and
# fills its queue itself, so a blocking connect waits for room for ever.
STALLED_SERVER = r"""
import os, socket, sys, threading
name, log, queue = sys.argv[1], sys.argv[2], int(sys.argv[3])
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(name.replace("@", "\0", 1))
server.listen(queue)
held = []
if queue == 0:
    held.append(socket.socket(socket.AF_UNIX, socket.SOCK_STREAM))
    held[0].connect(name.replace("@", "\0", 1))
open(log, "wb").close()
print("ready", flush=True)
def keep(connection):
    while data := connection.recv(4096):
        with open(log, "ab") as file:
            file.write(data)
while queue:
    connection, _ = server.accept()
    held.append(connection)
    threading.Thread(target=keep, args=(connection,), daemon=True).start()
threading.Event().wait()
"""


class StalledServer:
    def __init__(self, log):
        self.log = log

    def received(self):
        return self.log.read_bytes()


class StalledPeersTest(ProgramCase):
    def setUp(self):
        super().setUp()
        self.folder.chmod(0o755)  # another user makes its sockets inside
        self.others = self.folder / "others"
        self.others.mkdir(mode=0o755)
        os.chown(self.others, 65534, 65534)

    def stalled_server(self, name, queue=16):
        """A server of another user's on name (a socket file, or @name in the
        abstract namespace, the test's own), up when this returns."""
        log = self.others / (name.strip("@/").replace("/", "-") + ".log")
        server = self.spawn([*NOBODY, PYTHON, "-c", STALLED_SERVER, name, str(log), str(queue)],
                            stderr=subprocess.DEVNULL)
        self.addCleanup(server.stdout.close)
        self.assertEqual(server.stdout.readline().strip(), b"ready")
        return StalledServer(log)

    def assert_run_ends_with_its_closing_line(self, extra_env, server, apart=True):
        """apart: in a network namespace of its own, away from the locks of
        the test's other runs (one that hung keeps its lock), and from the
        abstract names the test binds."""
        place = self.separate_instances() if apart else None
        run = self.finish(self.start("1", terminal=True, extra_env=extra_env, place=place))
        self.assertEqual(run.returncode, 0, run.err)
        self.assertIsNotNone(SUMMARY.search(run.err), "the closing line: " + run.err[-300:])
        self.assertEqual(server.received(), b"", "nothing is handed to another user's server")

    def test_another_users_session_bus_is_never_waited_on(self):
        bus = self.stalled_server(str(self.others / "bus"))
        link = self.folder / "link"
        link.symlink_to(self.others)
        abstract = self.stalled_server("@velkutra-test-bus")
        # The abstract name first, in the test's own namespace, where it is bound.
        cases = [("the caller's address, an abstract name",
                  {"DBUS_SESSION_BUS_ADDRESS": "unix:abstract=velkutra-test-bus,guid=0123"}, abstract),
                 ("XDG_RUNTIME_DIR another user's folder", {"XDG_RUNTIME_DIR": str(self.others)}, bus),
                 ("XDG_RUNTIME_DIR a link to it", {"XDG_RUNTIME_DIR": str(link)}, bus),
                 ("the caller's address, a socket file",
                  {"DBUS_SESSION_BUS_ADDRESS": f"unix:path={self.others}/bus"}, bus)]
        for label, env, server in cases:
            with self.subTest(label):
                self.assert_run_ends_with_its_closing_line({"DBUS_SESSION_BUS_ADDRESS": None, **env}, server,
                                                           apart=server is not abstract)

    def test_another_users_sound_server_is_never_waited_on(self):
        pulse = self.stalled_server(str(self.others / "native"))
        pipewire = self.stalled_server(str(self.others / "pipewire-0"))
        real_output = {"SDL_AUDIODRIVER": None}
        by_pipewire = {"SDL_AUDIODRIVER": "pipewire"}
        cases = [("PULSE_SERVER a socket file", {**real_output, "PULSE_SERVER": f"unix:{self.others}/native"}, pulse),
                 ("PULSE_SERVER a list",
                  {**real_output, "PULSE_SERVER": f"{{0123}}unix:{self.others}/native {self.others}/native"}, pulse),
                 ("PULSE_RUNTIME_PATH another user's folder",
                  {**real_output, "PULSE_RUNTIME_PATH": str(self.others)}, pulse),
                 ("PipeWire in another user's XDG_RUNTIME_DIR", {**by_pipewire, "XDG_RUNTIME_DIR": str(self.others)},
                  pipewire),
                 ("PIPEWIRE_RUNTIME_DIR another user's folder",
                  {**by_pipewire, "PIPEWIRE_RUNTIME_DIR": str(self.others)}, pipewire),
                 ("PIPEWIRE_REMOTE a socket of another user's",
                  {**by_pipewire, "PIPEWIRE_REMOTE": str(self.others / "pipewire-0")}, pipewire)]
        for label, env, server in cases:
            with self.subTest(label):
                self.assert_run_ends_with_its_closing_line({"DBUS_SESSION_BUS_ADDRESS": None, **env}, server)

    def test_a_display_that_takes_no_connection_is_not_waited_on(self):
        # A display number's abstract name, which any user may bind, with a
        # queue that is full: every blocking connect to it waits for room.
        server = self.stalled_server("@/tmp/.X11-unix/X4242", queue=0)
        display = {"DISPLAY": ":4242"}
        with self.subTest("a run"):
            self.assert_run_ends_with_its_closing_line(display, server, apart=False)
        with self.subTest("a refused start"):
            self.hold_the_lock()
            refused = self.finish(self.start("1", name="refused", extra_env=display))
            self.assertEqual(refused.returncode, 0, refused.err)
            self.assertIn(WARNING, refused.err)
            self.assertIn("velkutra: no warning box: ", refused.err)

