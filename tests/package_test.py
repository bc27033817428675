#!/usr/bin/env python3
"""Checks the packages as a user gets them: the Debian package installed for
real and removed again, and the Windows zip."""
import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

PACKAGE = None
PROGRAM = None
SOURCE = pathlib.Path(__file__).resolve().parent.parent


def run(*command, **options):
    return subprocess.run(command, capture_output=True, text=True, timeout=300, **options)


class DebianPackageTest(unittest.TestCase):
    EXPECTED = {
        "./usr/bin/velkutra", "./usr/share/man/man1/velkutra.1.gz",
        "./usr/lib/systemd/user/velkutra.service", "./usr/lib/systemd/user/velkutra.timer",
        "./usr/share/doc/velkutra/copyright", "./usr/share/doc/velkutra/changelog.gz",
    }

    def test_fields_and_contents(self):
        info = run("dpkg-deb", "--field", PACKAGE).stdout
        fields = dict(line.split(": ", 1) for line in info.splitlines() if ": " in line and not line.startswith(" "))
        self.assertEqual(fields["Package"], "velkutra")
        self.assertEqual(fields["Version"], "1.2.0")
        self.assertEqual(fields["Section"], "utils")
        self.assertIn("@", fields["Maintainer"])
        self.assertIn("libsdl2-2.0-0", fields["Depends"], "found by dpkg-shlibdeps")
        self.assertEqual(pathlib.Path(PACKAGE).name, f"velkutra_1.2.0_{fields['Architecture']}.deb")
        contents = {line.split()[-1] for line in run("dpkg-deb", "--contents", PACKAGE).stdout.splitlines()}
        self.assertLessEqual(self.EXPECTED, contents)
        with tempfile.TemporaryDirectory() as folder:
            run("dpkg-deb", "--extract", PACKAGE, folder)
            copyright_text = (pathlib.Path(folder) / "usr/share/doc/velkutra/copyright").read_text()
            self.assertIn("The Velkutra Project", copyright_text)
            units = [str(pathlib.Path(folder) / "usr/lib/systemd/user" / name)
                     for name in ("velkutra.service", "velkutra.timer")]
            service = pathlib.Path(units[0]).read_text()
            self.assertIn("Type=oneshot", service)
            self.assertIn("ExecStart=velkutra ", service)
            self.assertIn("Persistent=true", pathlib.Path(units[1]).read_text())

    def test_lint(self):
        lint = run("lintian", "--fail-on", "error", PACKAGE)
        self.assertEqual(lint.returncode, 0, lint.stdout + lint.stderr)
        manual = run("mandoc", "-T", "lint", "-W", "warning", str(SOURCE / "res/linux/velkutra.1"))
        self.assertEqual((manual.returncode, manual.stdout), (0, ""), manual.stderr)

    def test_install_run_and_remove(self):
        if os.geteuid() != 0:
            self.skipTest("installing a package needs root")
        if run("dpkg-query", "-W", "velkutra").returncode == 0:
            self.skipTest("velkutra is installed on this machine already; not touching it")
        installed = run("dpkg", "-i", PACKAGE)
        try:
            if installed.returncode != 0:
                fixed = run("apt-get", "install", "-f", "-y", env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
                self.assertEqual(fixed.returncode, 0, installed.stderr + fixed.stderr)
            files = [line for line in run("dpkg", "-L", "velkutra").stdout.splitlines()
                     if os.path.isfile(line)]
            self.assertIn("/usr/bin/velkutra", files)
            with tempfile.TemporaryDirectory() as runtime:
                os.chmod(runtime, 0o700)
                env = dict(os.environ, XDG_RUNTIME_DIR=runtime, SDL_AUDIODRIVER="disk",
                           SDL_DISKAUDIOFILE="/dev/null", SDL_DISKAUDIODELAY="0", PATH="/usr/bin:/bin")
                self.assertEqual(run("velkutra", "1", env=env).returncode, 0)
                verify = run("systemd-analyze", "verify", "--user", "/usr/lib/systemd/user/velkutra.service",
                             "/usr/lib/systemd/user/velkutra.timer", env=env)
            self.assertEqual(verify.returncode, 0, verify.stdout + verify.stderr)
            self.assertEqual(run("man", "-w", "velkutra").stdout.strip(), "/usr/share/man/man1/velkutra.1.gz")
        finally:
            removed = run("dpkg", "--purge", "velkutra")
        self.assertEqual(removed.returncode, 0, removed.stderr)
        self.assertEqual([path for path in files if os.path.exists(path)], [], "nothing of it is left")


class WindowsArchiveTest(unittest.TestCase):
    def test_holds_the_tested_program_the_licence_and_the_read_me(self):
        with zipfile.ZipFile(PACKAGE) as archive:
            names = set(archive.namelist())
            self.assertEqual(names, {"Velkutra.exe", "LICENSE.txt", "ReadMe.txt", "schedule.cmd"})
            self.assertEqual(archive.read("Velkutra.exe"), pathlib.Path(PROGRAM).read_bytes(),
                             "the program the tests checked")
            self.assertIn(b"MIT License", archive.read("LICENSE.txt"))
            self.assertIn(b"schtasks /Create", archive.read("schedule.cmd"))
            self.assertIn(b"\r\n", archive.read("ReadMe.txt"), "Windows line ends")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--package", required=True)
    parser.add_argument("--program")
    options, rest = parser.parse_known_args()
    PACKAGE, PROGRAM = os.path.abspath(options.package), options.program
    unittest.main(argv=[sys.argv[0], "-v", *rest])
