#!/usr/bin/env python3
"""cmake --install as a user does it, for each kind of prefix: the units go
where that user's systemd manager looks, and name the installed program."""
import argparse
import os
import pathlib
import re
import sys
import tempfile
import unittest

from package_test import run, unit_settings, user_environment

BUILD = None


class SourceInstallTest(unittest.TestCase):
    """The system prefixes go into a mount namespace of the test's own, over a
    layer on /usr that ends with it; the home ones into a folder of its own."""

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("a private mount namespace needs root")
        self.scratch = pathlib.Path(tempfile.mkdtemp(prefix="velkutra-install-"))
        self.addCleanup(run, "rm", "-rf", "--one-file-system", str(self.scratch))
        self.runtime = self.scratch / "runtime"
        self.runtime.mkdir(mode=0o700)

    # Installs, then asks systemd, as the user's manager would see it, where it
    # finds the service and whether the units load (their program included).
    INSTALL_AND_VERIFY = """set -e
${OVER_USR:+mount -t overlay overlay -o "lowerdir=/usr,upperdir=$OVER_USR/upper,workdir=$OVER_USR/work" /usr}
cmake --install "$BUILD" --prefix "$PREFIX" >/dev/null
systemd-analyze verify --user velkutra.timer velkutra.service >"$SCRATCH/verify" 2>&1 || echo $? >>"$SCRATCH/verify"
systemd-analyze --user unit-paths | while read -r dir; do
  if [ -e "$dir/velkutra.service" ]; then echo "$dir" >>"$SCRATCH/found"; cat "$dir/velkutra.service" >"$SCRATCH/service"; fi
done
"""

    def install(self, prefix, home, over_usr):
        """Gives (folders holding the service, its text, verify's complaints)."""
        layer = pathlib.Path(tempfile.mkdtemp(dir=self.scratch))  # a fresh /usr for each
        for name in ("upper", "work"):
            (layer / name).mkdir()
        for name in ("verify", "found", "service"):
            (self.scratch / name).unlink(missing_ok=True)
        env = dict(user_environment(home, self.runtime, bindir=f"{prefix}/bin"),
                   SCRATCH=str(self.scratch), BUILD=str(BUILD), PREFIX=prefix, OVER_USR=str(layer) if over_usr else "")
        command = ["sh", "-c", self.INSTALL_AND_VERIFY]
        if over_usr:
            command = ["unshare", "--mount", "--propagation", "private", *command]
        done = run(*command, env=env)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        found = (self.scratch / "found").read_text().splitlines() if (self.scratch / "found").exists() else []
        service = (self.scratch / "service").read_text() if found else ""
        return found, service, (self.scratch / "verify").read_text()

    def test_a_working_timer_for_every_kind_of_prefix(self):
        home = self.scratch / "home"
        home.mkdir()
        odd_home = self.scratch / "home with a space and 100%"
        odd_home.mkdir()
        cases = [  # prefix, its home, over /usr, where the manager finds the units
            ("/usr", home, True, "/usr/lib/systemd/user"),
            ("/usr/local", home, True, "/usr/local/lib/systemd/user"),
            (f"{home}/.local", home, False, f"{home}/.local/share/systemd/user"),
            (f"{odd_home}/.local", odd_home, False, f"{odd_home}/.local/share/systemd/user"),
        ]
        for prefix, user_home, over_usr, unit_dir in cases:
            with self.subTest(prefix=prefix):
                found, service, complaints = self.install(prefix, user_home, over_usr)
                self.assertEqual(found, [unit_dir], "one copy, where the user manager looks")
                self.assertEqual(complaints, "", "the units load and name an installed program")
                program = f"{prefix}/bin/velkutra".replace("%", "%%")
                if " " in program:
                    program = f'"{program}"'
                self.assertEqual(unit_settings(service)["ExecStart"], f"{program} 50",
                                 "the installed program by its absolute path")

    # Over /usr and dpkg's database, each in a layer of its own: the database
    # says that an installed velkutra package holds /usr/bin/velkutra.
    OVER_A_PACKAGE = """set -e
for dir in /usr /var/lib/dpkg; do
  layer="$SCRATCH/layer$(echo "$dir" | tr / _)"
  mkdir -p "$layer/upper" "$layer/work"
  mount -t overlay overlay -o "lowerdir=$dir,upperdir=$layer/upper,workdir=$layer/work" "$dir"
done
printf '%s\\n' 'Package: velkutra' 'Status: install ok installed' 'Maintainer: The Velkutra Project <a@b.c>' \\
  'Architecture: all' 'Version: 1.2.0' 'Description: memory pressure' '' >> /var/lib/dpkg/status
printf '/.\\n/usr\\n/usr/bin\\n/usr/bin/velkutra\\n' > /var/lib/dpkg/info/velkutra.list
cmake --install "$BUILD" --prefix /usr >/dev/null
cmake -P /usr/share/velkutra/uninstall.cmake
for file in /usr/bin/velkutra /usr/share/man/man1/velkutra.1.gz /usr/lib/systemd/user/velkutra.timer; do
  [ -e "$file" ] && echo "left $file" || echo "gone $file"
done
"""

    def test_a_file_an_installed_package_holds_stays(self):
        """An install over the Debian package's own files, as root into /usr,
        then its uninstall: dpkg's file stays, the others go."""
        done = run("unshare", "--mount", "--propagation", "private", "sh", "-c", self.OVER_A_PACKAGE,
                   env=dict(os.environ, SCRATCH=str(self.scratch), BUILD=str(BUILD)))
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("velkutra: left /usr/bin/velkutra, which an installed package holds", done.stderr)
        self.assertEqual(re.findall(r"^(left|gone) (\S+)$", done.stdout, re.MULTILINE),
                         [("left", "/usr/bin/velkutra"), ("gone", "/usr/share/man/man1/velkutra.1.gz"),
                          ("gone", "/usr/lib/systemd/user/velkutra.timer")])

    def test_a_prefix_the_manager_does_not_read_is_named(self):
        prefix = self.scratch / "opt"
        installed = run("cmake", "--install", str(BUILD), "--prefix", str(prefix),
                        env=dict(os.environ, HOME=str(self.scratch), XDG_DATA_DIRS="/usr/share"))
        self.assertEqual(installed.returncode, 0, installed.stderr)
        self.assertIn(f"does not look in {prefix}/share/systemd/user", installed.stdout + installed.stderr)
        self.assertTrue((prefix / "share/systemd/user/velkutra.timer").exists())


class UninstallTest(unittest.TestCase):
    """The uninstall an install leaves in its prefix (not the build tree's
    install list, which every install rewrites): it removes what that
    install put there, and nothing else."""

    def setUp(self):
        self.home = pathlib.Path(tempfile.mkdtemp(prefix="velkutra-uninstall-"))
        self.addCleanup(run, "rm", "-rf", "--one-file-system", str(self.home))
        self.prefix = self.home / ".local"
        self.env = {"HOME": str(self.home), "PATH": os.environ["PATH"], "LANG": "C.UTF-8"}
        # What the user had before: files and an empty folder where the
        # install goes too, and another timer's stamp.
        for name in ("bin/other-tool", "share/systemd/user/other.service", "share/doc/other/copyright",
                     "share/systemd/timers/stamp-other.timer"):
            (self.prefix / name).parent.mkdir(parents=True, exist_ok=True)
            (self.prefix / name).write_text("theirs\n")
        (self.prefix / "share/man").mkdir()

    def tree(self):
        return sorted(str(path.relative_to(self.home)) for path in self.home.rglob("*"))

    def install(self):
        done = run("cmake", "--install", str(BUILD), "--prefix", str(self.prefix), env=self.env)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def uninstall(self):
        return run("cmake", "-P", str(self.prefix / "share/velkutra/uninstall.cmake"), env=self.env)

    def test_leaves_what_was_there_before(self):
        before = self.tree()
        for installs in (1, 2):
            with self.subTest(installs=installs):
                for _ in range(installs):
                    self.install()
                stamp = self.prefix / "share/systemd/timers/stamp-velkutra.timer"
                stamp.write_text("")  # as the persistent timer of earlier versions left it
                self.assertIn(".local/share/man/man1/velkutra.1.gz", self.tree())
                done = self.uninstall()
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assertEqual(self.tree(), before, "its files, stamp and folders gone; the user's own kept")
                removed = re.findall(r"^-- Removed: (.*)$", done.stdout, re.MULTILINE)
                self.assertTrue(removed and all(path.startswith(f"{self.prefix}/") for path in removed), removed)

    def test_refuses_while_the_timer_is_enabled(self):
        self.install()
        wants = self.home / ".config/systemd/user/timers.target.wants"
        wants.mkdir(parents=True)
        (wants / "velkutra.timer").symlink_to(self.prefix / "share/systemd/user/velkutra.timer")
        installed = self.tree()
        done = self.uninstall()
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("systemctl --user disable --now velkutra.timer", done.stderr)
        self.assertEqual(self.tree(), installed, "nothing removed")


class BuildWithoutTestsTest(unittest.TestCase):
    def test_configures_without_googletest_benchmark_or_python(self):
        """The README's build without tests, with those packages out of reach."""
        source = pathlib.Path(__file__).resolve().parent.parent
        with tempfile.TemporaryDirectory() as build:
            done = run("cmake", "--preset", "native", "-B", build, "-DBUILD_TESTING=OFF", "-DVELKUTRA_BENCH=OFF",
                       "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON", "-DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON",
                       "-DCMAKE_DISABLE_FIND_PACKAGE_Python=ON", "-DCMAKE_DISABLE_FIND_PACKAGE_Python3=ON",
                       cwd=source)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            cache = (pathlib.Path(build) / "CMakeCache.txt").read_text()
        self.assertNotRegex(cache, r"(?m)^(SYSTEM_PYTHON|GTest_DIR|benchmark_DIR):", "looked for")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True, help="the build tree that cmake --install installs from")
    options, rest = parser.parse_known_args()
    BUILD = pathlib.Path(options.build).resolve()
    unittest.main(argv=[sys.argv[0], "-v", *rest])
