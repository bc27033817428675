#!/usr/bin/env python3
"""Runs the zip's schedule.cmd under Wine's 64-bit cmd, with a stand-in
schtasks.exe in the prefix's system folder that records the command line it
gets, from folders whose names cmd would break apart if the script let it
parse them unquoted, from folders without the program and from folders whose
paths are too long."""
import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

ARCHIVE = None
STAND_INS = None
PREFIX = None
WINE = "/usr/lib/wine/wine64"  # 64-bit Wine runs on any x86-64 kernel
TIMEOUT = 120
PREFIX_TIMEOUT = 900  # a new prefix, on a busy machine
REJECTED = "give a whole number from 1 to 100"
PROMPT = "C:\\windows\\system32\\cmd.exe"
TR_LIMIT = 261  # the longest /TR that schtasks takes


def windows_path(path):
    """The path as Windows programs under Wine see it (drive Z: is the root)."""
    return "Z:" + str(path).replace("/", "\\")


class Wine:
    """Wine's cmd in a prefix of the tests' own, whose server ends with the tests."""

    def __init__(self, prefix):
        self.prefix = prefix
        self.env = dict(os.environ, WINEPREFIX=str(prefix), WINELOADER=WINE, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=;schtasks.exe=n")
        self.env.pop("DISPLAY", None)
        self.env.pop("cmdcmdline", None)

    def run(self, command, cwd, stdin_text="", **variables):
        """Runs a Windows command line under Wine; its output goes through files,
        so that no helper Wine starts can hold a pipe of ours open."""
        with tempfile.TemporaryFile() as output:
            finished = subprocess.run([WINE, *command], cwd=cwd, env=dict(self.env, **variables),
                                      input=stdin_text.encode(), stdout=output, stderr=subprocess.STDOUT,
                                      timeout=TIMEOUT)
            output.seek(0)
            return finished.returncode, output.read().decode("utf-8", "replace").replace("\r\n", "\n")

    def make_prefix(self):
        """Sets the prefix up and waits for every process of that: Wine gives up
        waiting after five minutes and goes on in a half-made prefix, failing."""
        quiet = {"stdin": subprocess.DEVNULL, "capture_output": True, "timeout": PREFIX_TIMEOUT}
        subprocess.run([WINE, "wineboot", "--init"], env=self.env, **quiet)
        subprocess.run(["wineserver", "--wait"], env=self.env, check=True, **quiet)
        status, output = self.run(["cmd", "/c", "exit 0"], cwd="/")
        assert status == 0, output

    def end(self):
        for option in ("-k", "-w"):
            subprocess.run(["wineserver", option], env=self.env, capture_output=True, timeout=TIMEOUT)


class ScheduleTest(unittest.TestCase):
    # Folder names that break the old script's /TR or cmd's parsing of it.
    FOLDERS = ["Velkutra", "Tools & Utils", "Program Files (x86)", "caret ^ and (x86) & more", "a;b,c=d"]

    @classmethod
    def setUpClass(cls):
        cls.wine = Wine(PREFIX)
        cls.addClassCleanup(cls.wine.end)
        with zipfile.ZipFile(ARCHIVE) as archive:
            cls.script = archive.read("schedule.cmd")
            cls.program = archive.read("Velkutra.exe")
        cls.wine.make_prefix()
        # The stand-in where Windows keeps its own schtasks.exe.
        shutil.copyfile(STAND_INS / "schtasks.exe", PREFIX / "drive_c/windows/system32/schtasks.exe")

    def setUp(self):
        self.scratch = pathlib.Path(tempfile.mkdtemp(prefix="schedule-"))
        self.addCleanup(shutil.rmtree, self.scratch)
        self.log = self.scratch / "schtasks.log"

    def unpacked_in(self, name, program=True):
        folder = self.scratch / name
        folder.mkdir(parents=True)
        (folder / "schedule.cmd").write_bytes(self.script)
        if program:
            (folder / "Velkutra.exe").write_bytes(self.program)
        return folder

    def folder_of_length(self, length, letter):
        """A folder whose path, as cmd's %~dp0 gives it (trailing \\ included),
        has this many characters, in names of the letter."""
        room = length - len(windows_path(self.scratch)) - 2  # the \\ before it and after it
        parts = []
        while room > 151:
            parts.append(letter * 150)
            room -= 151
        folder = self.unpacked_in("/".join(parts + [letter * room]))
        self.assertEqual(len(windows_path(folder)) + 1, length)
        return folder

    def assert_refused(self, status, output, message):
        self.assertEqual(status, 1, output)
        self.assertIn(message, output)
        self.assertEqual(self.schtasks_calls(), [], "schtasks not called")
        self.assertNotIn("runs every hour", output)

    def schtasks_calls(self):
        """Each call of the stand-in: (command line, [arguments as split by Windows])."""
        calls, line, words = [], None, []
        text = self.log.read_text(encoding="utf-8") if self.log.exists() else ""
        for entry in text.splitlines():
            kind, _, value = entry.partition("\t")
            if kind == "line":
                line, words = value, []
            elif kind == "arg":
                words.append(value)
            else:
                calls.append((line, words))
        return calls

    def start(self, folder, command_line, cmdcmdline, typed_key="", **variables):
        """Starts a command line exactly as written (no shell of ours quotes it)
        in the unpacked folder. Wine's cmd does not set %cmdcmdline%, so it is
        given as Windows would set it."""
        return self.wine.run([windows_path(STAND_INS / "run_command_line.exe")], cwd=folder, stdin_text=typed_key,
                             SCHTASKS_LOG=windows_path(self.log), RUN_COMMAND_LINE=command_line,
                             cmdcmdline=cmdcmdline, **variables)

    def schedule(self, folder, arguments="", **variables):
        """schedule.cmd typed by its full path at a command prompt, with the
        arguments as typed."""
        return self.start(folder, f'{PROMPT} /c ""{windows_path(folder)}\\schedule.cmd" {arguments}"',
                          cmdcmdline=f'"{PROMPT}" ', **variables)

    def double_click(self, folder):
        """schedule.cmd started as Explorer starts a double-clicked script."""
        command_line = f'{PROMPT} /c ""{windows_path(folder)}\\schedule.cmd" "'
        return self.start(folder, command_line, cmdcmdline=command_line, typed_key="x\n")

    def assert_registered(self, folder, percent):
        calls = self.schtasks_calls()
        self.assertEqual([words[0] for _, words in calls], ["/Delete", "/Create"], calls)
        create = calls[-1][1]
        options = dict(zip(create[1::2], create[2::2]))
        self.assertEqual(options["/TN"], "Velkutra")
        self.assertEqual(options["/SC"], "HOURLY")
        self.assertEqual(options["/TR"], f'"{windows_path(folder)}\\Velkutra.exe" {percent}',
                         "the program's path quoted as one word, then the share")
        self.assertNotIn("/F", create, "the schtasks of Windows XP has no /F for /Create")
        return options["/TR"]

    def test_registers_the_program_of_its_own_folder_whatever_the_folder_is_called(self):
        for name in self.FOLDERS:
            with self.subTest(folder=name):
                self.log.unlink(missing_ok=True)
                folder = self.unpacked_in(name)
                status, output = self.schedule(folder, "30")
                self.assertEqual(status, 0, output)
                self.assert_registered(folder, 30)
                self.assertIn("Velkutra.exe 30 runs every hour", output)
                self.assertNotIn("Press any key", output, "no pause at a command prompt")

    def test_no_argument_gives_50_and_the_bounds_pass(self):
        folder = self.unpacked_in("Tools & Utils (x86)")
        for arguments, percent in [("", 50), ("1", 1), ("100", 100), ('""', 50), ('"30"', 30)]:
            with self.subTest(arguments=arguments):
                self.log.unlink(missing_ok=True)
                status, output = self.schedule(folder, arguments)
                self.assertEqual(status, 0, output)
                self.assert_registered(folder, percent)

    def test_anything_but_1_to_100_is_refused_and_nothing_is_registered(self):
        folder = self.unpacked_in("Tools & Utils")
        for arguments in ["0", "101", "99999999999999999999", "4294967346", "-5", "+5", "050", "0x1e", "abc",
                          '";x y"', '"30 "', '"1 & echo hi"', "1^&echo hi", "30 40"]:
            with self.subTest(arguments=arguments):
                self.log.unlink(missing_ok=True)
                status, output = self.schedule(folder, arguments)
                self.assertEqual(status, 2, output)
                self.assertIn(REJECTED, output)
                self.assertEqual(self.schtasks_calls(), [], "schtasks not called")
                self.assertNotIn("hi\n", output, "nothing of the argument ran")

    def test_a_failing_schtasks_is_reported(self):
        folder = self.unpacked_in("Tools & Utils")
        status, output = self.schedule(folder, "30", SCHTASKS_CREATE_STATUS="1")
        self.assertEqual(status, 1, output)
        self.assertIn("could not be registered", output)
        self.assertNotIn("runs every hour", output)

    def test_refuses_without_the_program_beside_it(self):
        """As from a zip opened in Explorer, which unpacks only the clicked file."""
        folder = self.unpacked_in("Temp1_velkutra-win32.zip", program=False)
        for started in (self.schedule, self.double_click):
            with self.subTest(started=started.__name__):
                status, output = started(folder)
                self.assert_refused(status, output, "Velkutra.exe is not beside this script")
                self.assertIn(f"{windows_path(folder)}\\", output, "where it looked")
                if started == self.double_click:
                    self.assertIn("Press any key", output)

    def test_a_folder_path_too_long_for_the_task_or_for_windows_is_refused(self):
        # (length of the folder's path, share, what happens): /TR is the
        # quoted program path and the share, 15 characters more than the two.
        cases = [(244, "30", "registered"), (245, "30", "too long"), (245, "1", "registered"),
                 (246, "1", "too long"), (243, "100", "registered"), (244, "100", "too long"),
                 (290, "30", "no folder")]  # from about 259 characters on, %~dp0 is empty
        for (length, percent, outcome), letter in zip(cases, "defghijk"):
            with self.subTest(length=length, percent=percent):
                self.log.unlink(missing_ok=True)
                folder = self.folder_of_length(length, letter)
                status, output = self.schedule(folder, percent)
                if outcome == "registered":
                    self.assertEqual(status, 0, output)
                    self.assertLessEqual(len(self.assert_registered(folder, percent)), TR_LIMIT)
                elif outcome == "too long":
                    self.assert_refused(status, output, "too long for a scheduled task")
                else:
                    self.assert_refused(status, output, "cannot tell which folder this script is in")

    def test_only_the_system_schtasks_runs(self):
        """A schtasks.bat or .cmd in the current folder would come first for
        a bare `schtasks`."""
        folder = self.unpacked_in("Downloads")
        marker = self.scratch / "impostor-ran"
        for name in ("schtasks.bat", "schtasks.cmd"):
            (folder / name).write_bytes(f"@echo impostor>{windows_path(marker)}\r\n".encode())
        status, output = self.schedule(folder, "30")
        self.assertEqual(status, 0, output)
        self.assertFalse(marker.exists(), "a schtasks of the current folder ran")
        self.assert_registered(folder, 30)
        self.assertTrue(all(line.lower().startswith('"c:\\windows\\system32\\schtasks.exe" ')
                            for line, _ in self.schtasks_calls()), "called by its full path")

    def test_a_double_clicked_script_pauses_so_its_message_can_be_read(self):
        folder = self.unpacked_in("Tools & Utils (x86)")
        status, output = self.double_click(folder)
        self.assertEqual(status, 0, output)
        self.assert_registered(folder, 50)
        self.assertRegex(output, r"runs every hour(.|\n)*Press any key")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--archive", required=True)
    parser.add_argument("--stand-ins", required=True, help="folder of schtasks.exe and run_command_line.exe")
    parser.add_argument("--prefix", required=True, help="a Wine prefix for these tests alone")
    options, rest = parser.parse_known_args()
    ARCHIVE, STAND_INS, PREFIX = (pathlib.Path(path).resolve() for path in (options.archive, options.stand_ins,
                                                                           options.prefix))
    unittest.main(argv=[sys.argv[0], "-v", *rest])
