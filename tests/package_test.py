#!/usr/bin/env python3
"""Checks the packages as a user gets them: the Debian package installed for
real and removed again, and the Windows zip."""
import argparse
import contextlib
import fcntl
import os
import pathlib
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

PACKAGE = None
PROGRAM = None
SOURCE = pathlib.Path(__file__).resolve().parent.parent
DPKG_LOCK = "/tmp/velkutra-dpkg.lock"  # every install of the real package on this machine holds it
QUIET_RUN = {"SDL_AUDIODRIVER": "disk", "SDL_DISKAUDIOFILE": "/dev/null", "SDL_DISKAUDIODELAY": "0"}


def run(*command, timeout=300, **options):
    """The command in a session of its own: on a time-out it and everything it
    started go, so that no run it left behind holds a user's lock for the
    tests after it."""
    with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          start_new_session=True, **options) as process:
        try:
            out, err = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.communicate()
            raise
        return subprocess.CompletedProcess(command, process.returncode, out, err)


@contextlib.contextmanager
def dpkg_lock():
    with open(DPKG_LOCK, "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


def unit_settings(text):
    """{key: value} of a unit file's settings, the last one winning."""
    return dict(line.split("=", 1) for line in text.splitlines() if "=" in line and not line.startswith("#"))


def verify_units(env):
    """systemd-analyze verify as the user manager of env's HOME would load them."""
    return run("systemd-analyze", "verify", "--user", "velkutra.timer", "velkutra.service", env=env)


def user_environment(home, runtime, bindir="/usr/bin"):
    return {"HOME": str(home), "XDG_RUNTIME_DIR": str(runtime), "PATH": f"{bindir}:/usr/local/bin:/usr/bin:/bin",
            "LANG": "C.UTF-8", **QUIET_RUN}


def debian_files(folder):
    """{kind: path} of what scripts/debian-package left in folder."""
    folder = pathlib.Path(folder)
    files = {"changes": next(folder.glob("velkutra_*.changes")), "dsc": next(folder.glob("velkutra_*.dsc"))}
    for deb in folder.glob("*.deb"):
        files["dbgsym" if deb.name.startswith("velkutra-dbgsym_") else "deb"] = deb
    return files


def timer_links(root="/etc/systemd/user"):
    """The links that enable the timer for every user (or, under
    deb-systemd-helper's folder, its records of them)."""
    return sorted(str(path) for path in pathlib.Path(root).rglob("velkutra.timer*"))


HELPER_RECORDS = "/var/lib/systemd/deb-systemd-user-helper-enabled"


class DebianPackageTest(unittest.TestCase):
    """The packages dpkg-buildpackage made from this tree (package.build)."""
    EXPECTED = {
        "./usr/bin/velkutra", "./usr/share/man/man1/velkutra.1.gz",
        "./usr/lib/systemd/user/velkutra.service", "./usr/lib/systemd/user/velkutra.timer",
        "./usr/share/doc/velkutra/copyright", "./usr/share/doc/velkutra/changelog.Debian.gz",
    }

    def setUp(self):
        self.files = debian_files(PACKAGE)
        self.deb = str(self.files["deb"])

    def fields(self):
        info = run("dpkg-deb", "--field", self.deb).stdout
        return dict(line.split(": ", 1) for line in info.splitlines() if ": " in line and not line.startswith(" "))

    def test_fields_and_contents(self):
        fields = self.fields()
        version = run("dpkg-parsechangelog", "-S", "Version", cwd=SOURCE).stdout.strip()
        self.assertEqual((fields["Package"], fields["Version"], fields["Section"]), ("velkutra", version, "utils"))
        self.assertRegex(fields["Version"], r"^\d+\.\d+\.\d+-\d+$", "an upstream version and a Debian revision")
        self.assertRegex(fields["Maintainer"], r"^[^<>@]+ <[^<>@\s]+@[^<>@\s]+\.[^<>@\s]+>$")
        self.assertIn("libsdl2-2.0-0", fields["Depends"], "found by dpkg-shlibdeps")
        self.assertEqual(fields["Suggests"], "xfonts-base, xfonts-intl-japanese", "the box's fonts under X11")
        self.assertNotIn("Homepage", fields, "the project has no page")
        synopsis = fields["Description"]
        self.assertNotRegex(synopsis, r"^(a|an|the)\b|\.$|^[A-Z]", "a noun phrase, as Debian writes them")
        self.assertEqual(self.files["deb"].name, f"velkutra_{version}_{fields['Architecture']}.deb")
        description = " ".join(run("dpkg-deb", "--info", self.deb).stdout.split())
        for what in ("transparent huge page", "at most 1 GiB", "a tenth of memory free as a reserve",
                     "runs of 2 MiB", "achieves nothing", "installing it enables nothing"):
            self.assertIn(what, description, "what a run does now, and when it helps")
        self.assertNotIn("coldest", description, "a run in huge pages compacts; it does not pick cold cache")
        contents = {line.split()[-1] for line in run("dpkg-deb", "--contents", self.deb).stdout.splitlines()}
        self.assertLessEqual(self.EXPECTED, contents)
        with tempfile.TemporaryDirectory() as folder:
            run("dpkg-deb", "--raw-extract", self.deb, folder)
            tree = pathlib.Path(folder)
            placeholders = [str(path.relative_to(tree)) for path in tree.rglob("*")
                            if path.is_file() and b"example.org" in path.read_bytes()]
            self.assertEqual(placeholders, [], "no placeholder addresses")
            self.assertIn("The Velkutra Project", (tree / "usr/share/doc/velkutra/copyright").read_text())
            service = unit_settings((tree / "usr/lib/systemd/user/velkutra.service").read_text())
            self.assertEqual(service["ExecStart"], "/usr/bin/velkutra 50")
            self.assertEqual((service["Type"], service["Nice"], service["IOSchedulingClass"]),
                             ("oneshot", "19", "idle"), "a run in the background")
            self.assertIn("TimeoutStartSec", service, "a box cannot keep the unit starting for ever")
            self.assertEqual(unit_settings((tree / "usr/lib/systemd/user/velkutra.timer").read_text())["Persistent"],
                             "false", "no catch-up run at log-in, when memory is free")

    def test_lint(self):
        """The source package and the binary ones, as a packager's review runs lintian."""
        lint = run("lintian", "--pedantic", "--display-info", "--tag-display-limit", "0", str(self.files["changes"]))
        tags = lint.stdout.splitlines()
        self.assertEqual([tag for tag in tags if re.match(r"[EWIP]: ", tag)], [], lint.stdout + lint.stderr)
        self.assertIn(" source: ", run("lintian", "--pedantic", "--show-overrides", str(self.files["changes"])).stdout,
                      "the source package was checked too")
        self.assertEqual([tag for tag in tags if "hardening-no-" in tag], [], "built with Debian's hardening flags")
        manual = run("mandoc", "-T", "lint", "-W", "all", str(SOURCE / "res/linux/velkutra.1"))
        # mandoc notes every cross-reference it finds on disk but not in its
        # database; those are about this machine, not about the page.
        about_the_page = [line for line in manual.stderr.splitlines()
                          if not re.fullmatch(r"mandoc: outdated mandoc\.db lacks \S+ entry, run makewhatis \S+", line)]
        self.assertEqual((manual.returncode, manual.stdout, about_the_page), (0, "", []))

    def test_the_same_packages_from_another_build(self):
        """Built again later, from another folder, under a strict umask, with
        another time zone and locale and without the build-time tests: the
        same bytes, with no SOURCE_DATE_EPOCH given (dpkg-buildpackage takes
        it from debian/changelog)."""
        with tempfile.TemporaryDirectory(prefix="velkutra-rebuild-") as folder:
            # dpkg-buildflags maps no build path holding a blank (-ffile-prefix-map)
            out = pathlib.Path(folder) / "another-path"
            env = {key: value for key, value in os.environ.items() if key != "SOURCE_DATE_EPOCH"}
            env.update(TZ="Pacific/Kiritimati", LC_ALL="C.UTF-8", DEB_BUILD_OPTIONS="nocheck")
            made = run("sh", "-c", 'umask 077 && exec "$0" --out "$1" -j4', str(SOURCE / "scripts/debian-package"),
                       str(out), env=env, timeout=1200)
            self.assertEqual(made.returncode, 0, made.stdout[-3000:] + made.stderr)
            again = debian_files(out)
            for kind in ("deb", "dbgsym", "dsc"):
                with self.subTest(kind=kind):
                    self.assertEqual(again[kind].name, self.files[kind].name)
                    self.assertTrue(again[kind].read_bytes() == self.files[kind].read_bytes(),
                                    f"{again[kind].name}: byte for byte the same")
            listing = run("dpkg-deb", "--contents", str(again["deb"])).stdout.splitlines()
        odd = [line for line in listing if not line.startswith(("drwxr-xr-x ", "-rw-r--r-- ", "-rwxr-xr-x "))]
        self.assertEqual(odd, [], "modes as Debian has them")

    def test_prerm_stops_the_timer_in_running_user_managers(self):
        if os.geteuid() != 0:
            self.skipTest("a private mount namespace needs root")
        with tempfile.TemporaryDirectory() as folder:
            run("dpkg-deb", "--control", self.deb, folder)
            tools, calls = pathlib.Path(folder) / "tools", pathlib.Path(folder) / "calls"
            tools.mkdir()
            (tools / "deb-systemd-invoke").write_text(f'#!/bin/sh\necho "$*" >> {calls}\n')
            (tools / "deb-systemd-invoke").chmod(0o755)
            # A systemd system, as the script sees it, in a namespace of the test's own.
            script = (f"mount -t tmpfs none /run && mkdir -p /run/systemd/system && "
                      f"for action in upgrade remove; do PATH={tools}:$PATH {folder}/prerm $action || exit 1; done")
            done = run("unshare", "--mount", "--propagation", "private", "sh", "-c", script)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(calls.read_text(), "--user stop velkutra.timer velkutra.service\n",
                             "only on removal, never on upgrade")

    def install(self, autopkgtests=False):
        installed = run("dpkg", "-i", self.deb)
        if installed.returncode != 0:
            fixed = run("apt-get", "install", "-f", "-y", env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
            self.assertEqual(fixed.returncode, 0, installed.stderr + fixed.stderr)
        self.assertEqual(timer_links(), [], "installing enables nothing")
        if autopkgtests:
            self.run_autopkgtests()
        enabled = run("systemctl", "--global", "enable", "velkutra.timer")
        self.assertEqual(enabled.returncode, 0, enabled.stderr)
        self.assertEqual(timer_links(), ["/etc/systemd/user/timers.target.wants/velkutra.timer"])

    def run_autopkgtests(self):
        """debian/tests as autopkgtest runs them on a testbed: each script of
        debian/tests/control, as root, against the installed package."""
        control = (SOURCE / "debian/tests/control").read_text()
        names = [name for line in re.findall(r"^Tests: (.+)$", control, re.MULTILINE) for name in line.split()]
        self.assertEqual(names, ["run-as-user", "user-units"])
        for name in names:
            with self.subTest(autopkgtest=name), tempfile.TemporaryDirectory() as scratch:
                done = run(str(SOURCE / "debian/tests" / name), cwd=scratch,
                           env=dict(os.environ, AUTOPKGTEST_TMP=scratch), stdin=subprocess.DEVNULL)
                self.assertEqual((done.returncode, done.stderr), (0, ""), done.stdout)
                self.assertIn(f"{name}: ok", done.stdout)

    def test_install_run_and_remove(self):
        """Installed, its autopkgtests run, run as a user and enabled for
        every user; removed, and installed, enabled and purged again: nothing
        of it is left, the timer's link included, either way."""
        if os.geteuid() != 0:
            self.skipTest("installing a package needs root")
        with dpkg_lock():
            already = run("dpkg-query", "-W", "-f", "${Status}", "velkutra").stdout
            self.assertNotIn("installed", already, "velkutra is installed on this machine already: this test "
                                                   "installs and purges it, so remove it first")
            try:
                self.install(autopkgtests=True)
                files = [line for line in run("dpkg", "-L", "velkutra").stdout.splitlines() if os.path.isfile(line)]
                self.assertIn("/usr/bin/velkutra", files)
                with tempfile.TemporaryDirectory() as home:
                    runtime = pathlib.Path(home) / "runtime"
                    runtime.mkdir(mode=0o700)
                    env = user_environment(home, runtime)
                    self.assertEqual(run("velkutra", "1", env=env).returncode, 0)
                    verify = verify_units(env)
                self.assertEqual(verify.returncode, 0, verify.stdout + verify.stderr)
                self.assertEqual(run("man", "-w", "velkutra").stdout.strip(), "/usr/share/man/man1/velkutra.1.gz")
                removed = run("dpkg", "--remove", "velkutra")
                self.assertEqual(removed.returncode, 0, removed.stderr)
                self.assertEqual([path for path in files if os.path.exists(path)], [], "its files are gone")
                self.assertEqual(timer_links(), [], "no link to a removed timer")
                self.install()
            finally:
                purged = run("dpkg", "--purge", "velkutra")
        self.assertEqual(purged.returncode, 0, purged.stderr)
        self.assertEqual([path for path in files if os.path.exists(path)], [], "nothing of it is left")
        self.assertEqual(timer_links() + timer_links(HELPER_RECORDS), [],
                         "neither the timer's link nor deb-systemd-helper's record of it")


class WindowsArchiveTest(unittest.TestCase):
    def test_holds_the_tested_program_and_text_files_as_windows_expects_them(self):
        release = int(run("dpkg-parsechangelog", "-S", "Timestamp", cwd=SOURCE).stdout)
        with zipfile.ZipFile(PACKAGE) as archive:
            self.assertEqual(set(archive.namelist()), {"Velkutra.exe", "LICENSE.txt", "ReadMe.txt", "schedule.cmd"})
            # Local time in steps of two seconds, as zip keeps it.
            dated = time.localtime(release - release % 2)[:6]
            self.assertEqual({entry.date_time for entry in archive.infolist()}, {dated},
                             "dated at the release, as debian/changelog says, not at the build")
            self.assertEqual(archive.read("Velkutra.exe"), pathlib.Path(PROGRAM).read_bytes(),
                             "the program the tests checked")
            self.assertIn(b"MIT License", archive.read("LICENSE.txt"))
            self.assertIn(b"\\System32\\schtasks.exe", archive.read("schedule.cmd"))
            for name in ("schedule.cmd", "LICENSE.txt", "ReadMe.txt"):
                text = archive.read(name)
                self.assertEqual(text.count(b"\n"), text.count(b"\r\n"), f"{name}: every line ends in CR LF")
            readme = archive.read("ReadMe.txt").decode("ascii")
        version = pathlib.Path(PACKAGE).name.removeprefix("velkutra-").removesuffix("-win32.zip")
        title, rule = readme.split("\r\n")[:2]
        self.assertEqual(title, f"Velkutra {version} for Windows")
        self.assertEqual(rule, "=" * len(title), "the underline as long as the title")
        self.assertEqual(readme.count(version), 1, "one version, the zip's")
        self.assertNotRegex(readme, r"\d+\.\d+\.\d+\.\d+", "no other form of the version")
        self.assertRegex(readme, r"(?s)Windows XP.*logged on.*folder")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--package", required=True, help="the zip, or the folder of the Debian packages")
    parser.add_argument("--program")
    options, rest = parser.parse_known_args()
    PACKAGE, PROGRAM = os.path.abspath(options.package), options.program
    unittest.main(argv=[sys.argv[0], "-v", *rest])
