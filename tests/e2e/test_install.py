# SPDX-License-Identifier: Apache-2.0
"""The tree that `cmake --install` lays out, a packager's build of it without
the tests, and the script bin/launcher that runs the launcher in it: called
directly, through symbolic links and along PATH."""

import filecmp
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import LAUNCHER, MACHINES, PLATFORM, leader_runs
from installed import (EXAMPLES, INSTALLED_FILES, PRODUCT, PRODUCT_FILES, SOURCE_DIR,
                       TOOLCHAIN_ARGS, InstalledTestCase, cmake, cmake_command, cmake_install,
                       compile_commands, find_tool, product_install, skip_unless_installable)


def elf_machine(path):
    """An executable's class, byte order and processor, from its ELF header."""
    with open(path, "rb") as f:
        header = f.read(20)
    return header[4:6] + header[18:20]


class LayoutTest(unittest.TestCase):

    def setUp(self):
        skip_unless_installable(self)
        self.tmp = tempfile.mkdtemp(prefix="launcher-install-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def test_destdir_install_lays_out_the_tree_and_fills_in_the_prefix(self):
        stage = os.path.join(self.tmp, "stage")
        cmake_install("/opt/app", destdir=stage)
        root = os.path.join(stage, "opt", "app")
        found = sorted(os.path.relpath(os.path.join(d, f), root)
                       for d, _, files in os.walk(stage) for f in files)
        self.assertEqual(found, INSTALLED_FILES)

        exe = os.path.join(root, f"bin/{PLATFORM}/launcher")
        self.assertTrue(filecmp.cmp(exe, LAUNCHER, shallow=False))
        for executable in (exe, os.path.join(root, "bin/launcher")):
            self.assertTrue(os.access(executable, os.X_OK), executable)
        with open(os.path.join(root, "bin/launcher")) as f:
            self.assertEqual(f.readline(), "#!/bin/sh\n")

        for name in ("launcher.service", "launcher-daemon.service", "launcher.tmpfiles",
                     "launcher.logrotate", "../../../man/man8/launcher.8"):
            with open(os.path.join(root, EXAMPLES, name)) as f:
                text = f.read()
            self.assertNotIn("@LAUNCHER_", text, name)
            self.assertNotIn(stage, text, name)
            self.assertIn("/opt/app/", text, name)
            for line in text.splitlines():
                if line.startswith(("ExecStart=", "ExecStop=")):
                    self.assertRegex(line, r"^Exec\w+=(/bin/sh -c '.* )?/opt/app/bin/launcher ",
                                     name)
        with open(os.path.join(root, "share/man/man8/launcher.8")) as f:
            self.assertIn(f"this installation holds\n{PLATFORM}),\n", f.read())

    def test_a_tree_of_several_platforms_names_them_all(self):
        # The kit alone (no executable), from a build configured for a tree
        # that holds three platforms.
        build = os.path.join(self.tmp, "build")
        cmake("-S", SOURCE_DIR, "-B", build, *TOOLCHAIN_ARGS, "-DBUILD_TESTING=OFF",
              "-DLAUNCHER_TREE_PLATFORMS=linux-amd64;linux-arm64;linux-riscv64")
        stage = os.path.join(self.tmp, "stage")
        env = dict(os.environ, DESTDIR=stage)
        cmake("--install", build, "--prefix", "/opt/app", "--component", "Unspecified", env=env)
        with open(os.path.join(stage, "opt/app/share/man/man8/launcher.8")) as f:
            page = f.read()
        self.assertIn("this installation holds\nlinux-amd64, linux-arm64 and linux-riscv64),\n",
                      page)
        self.assertFalse(os.path.exists(os.path.join(stage, "opt/app/bin", PLATFORM)))


class PackagerBuildTest(unittest.TestCase):
    """A Release build with the tests off, configured by a packager for the
    product myserver with the documentation in the system's places."""

    def setUp(self):
        skip_unless_installable(self)
        self.tmp = tempfile.mkdtemp(prefix="launcher-package-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def test_builds_and_installs_without_the_tests_or_their_libraries(self):
        build = product_install(self.tmp)
        found = sorted(os.path.relpath(os.path.join(d, f), self.tmp)
                       for d, _, files in os.walk(self.tmp) for f in files)
        self.assertEqual(found, PRODUCT_FILES)
        # Built for the processor of the launcher under test.
        self.assertEqual(elf_machine(os.path.join(self.tmp, f"opt/myserver/bin/{PLATFORM}/launcher")),
                         elf_machine(LAUNCHER))
        # Nothing of the tests was configured or built.
        self.assertFalse(os.path.exists(os.path.join(build, "tests")))
        self.assertFalse(os.path.exists(os.path.join(build, "CTestTestfile.cmake")))
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            self.assertNotRegex(f.read(), r"(?m)^(GTest|benchmark)_DIR:PATH=/")
        commands = compile_commands(build)
        self.assertTrue(commands)
        self.assertFalse([c for c in commands if "-Werror" in c or "gtest" in c])

        # The files name each other where they are installed.
        with open(os.path.join(self.tmp, f"usr/share/man/man8/{PRODUCT}.8")) as f:
            page = f.read()
        self.assertNotIn("@", page)
        named = re.findall(r"^\.Pa (\S+)", page, re.M)
        for installed in ("myserver.service", "myserver-daemon.service", "myserver.conf",
                          "/usr/lib/systemd/system", "/usr/lib/tmpfiles.d", "/etc/logrotate.d"):
            self.assertIn(installed, named)
        self.assertNotIn(self.tmp, page)
        with open(os.path.join(self.tmp, "usr/lib/systemd/system/myserver.service")) as f:
            unit = f.read()
        self.assertIn("ExecStartPre=+systemd-tmpfiles --create /usr/lib/tmpfiles.d/myserver.conf\n",
                      unit)
        self.assertIn("ExecStart=/opt/myserver/bin/launcher run\n", unit)

    def test_a_default_configure_does_not_treat_warnings_as_errors(self):
        build = os.path.join(self.tmp, "build")
        cmake("-S", SOURCE_DIR, "-B", build, *TOOLCHAIN_ARGS, "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON")
        commands = compile_commands(build)
        self.assertTrue(any("property_map_test" in c for c in commands))
        self.assertFalse([c for c in commands if "-Werror" in c])
        cmake("-S", SOURCE_DIR, "-B", build, "-DLAUNCHER_WERROR=ON")
        self.assertTrue(all("-Werror" in c for c in compile_commands(build)))

    def test_two_products_install_side_by_side_under_their_own_names(self):
        # myserver as the packager's build puts it; a second product with
        # everything beside its tree under the system's /usr/share.
        stage = os.path.join(self.tmp, "stage")
        product_install(stage)
        before = self.contents(self.staged(stage))
        other = "otherserver"
        build = os.path.join(self.tmp, "build")
        cmake("-S", SOURCE_DIR, "-B", build, *TOOLCHAIN_ARGS, "-DBUILD_TESTING=OFF",
              "-DCMAKE_BUILD_TYPE=Debug",
              f"-DLAUNCHER_SERVICE_NAME={other}", "-DCMAKE_INSTALL_DATAROOTDIR=/usr/share",
              f"-DCMAKE_INSTALL_PREFIX=/opt/{other}")
        cmake("--build", build, "-j", "4", timeout=600)
        cmake_install(f"/opt/{other}", destdir=stage, build_dir=build)

        with open(os.path.join(build, "install_manifest.txt")) as f:
            theirs = sorted(p.lstrip("/") for p in f.read().split())
        self.assertEqual(theirs, sorted([
            f"opt/{other}/bin/launcher", f"opt/{other}/bin/{PLATFORM}/launcher",
            f"usr/share/man/man8/{other}.8",
            f"usr/share/bash-completion/completions/{other}",
            *(f"usr/share/doc/{other}/examples/{other}{suffix}"
              for suffix in (".service", "-daemon.service", ".tmpfiles", ".logrotate")),
            *(f"usr/share/doc/{other}/{doc}" for doc in ("LICENSE", "AUTHORS", "NEWS.md")),
        ]))
        # Nothing of the first product was replaced or changed.
        self.assertFalse(set(before) & {os.path.join(stage, p) for p in theirs})
        self.assertEqual(len(self.staged(stage)), len(before) + len(theirs))
        self.assertEqual(self.contents(before), before)

        # man finds each product's page under its name, and the page calls
        # the command by that name.
        man = find_tool("man")
        if not man:
            self.skipTest("man is not installed")
        for name in (PRODUCT, other):
            proc = subprocess.run([man, "-M", os.path.join(stage, "usr/share/man"), name],
                                  env=dict(os.environ, MANWIDTH="80", MAN_KEEP_FORMATTING="0"),
                                  capture_output=True, text=True, timeout=60)
            self.assertEqual(proc.returncode, 0, proc.stderr)
            page = re.sub(r".\x08", "", proc.stdout)
            self.assertRegex(page, rf"^{name.upper()}\(8\) ", name)
            self.assertRegex(page, rf"(?m)^NAME\n +{name} \S start, supervise", name)
            self.assertRegex(page, rf"(?m)^SYNOPSIS\n +{name} \[options\] command$", name)
            with open(os.path.join(stage, f"usr/lib/systemd/system/{PRODUCT}.service")) as f:
                self.assertIn(f"Documentation=man:{PRODUCT}(8)\n", f.read())

    @staticmethod
    def contents(paths):
        found = {}
        for path in paths:
            with open(path, "rb") as f:
                found[path] = f.read()
        return found

    @staticmethod
    def staged(stage):
        return [os.path.join(d, f) for d, _, files in os.walk(stage) for f in files]

    def test_the_systems_own_prefixes_warn_unless_they_are_meant(self):
        build = os.path.join(self.tmp, "build")
        cases = [
            ([], "/usr/local"),
            (["-DCMAKE_INSTALL_PREFIX=/usr"], "/usr"),
            (["-DCMAKE_INSTALL_PREFIX=/usr/local/"], "/usr/local"),
            (["-DCMAKE_INSTALL_PREFIX=/opt/app"], None),
            (["-DCMAKE_INSTALL_PREFIX=/usr/lib/app"], None),
            (["-DCMAKE_INSTALL_PREFIX=/usr", "-DLAUNCHER_SYSTEM_PREFIX=ON"], None),
        ]
        for args, warned in cases:
            with self.subTest(args=args):
                shutil.rmtree(build, ignore_errors=True)
                proc = subprocess.run([cmake_command(), "-S", SOURCE_DIR, "-B", build,
                                       "-DBUILD_TESTING=OFF", *args],
                                      capture_output=True, text=True, timeout=120)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                text = " ".join(proc.stderr.split())
                if warned:
                    self.assertIn(f"The installation prefix {warned} becomes the server's "
                                  "installation tree", text)
                    self.assertIn("-DCMAKE_INSTALL_PREFIX=/opt/launcher", text)
                    self.assertIn("-DLAUNCHER_SYSTEM_PREFIX=ON", text)
                else:
                    self.assertNotIn("Warning", proc.stderr)

    def test_a_product_name_that_is_no_user_name_is_refused(self):
        build = os.path.join(self.tmp, "build")
        with self.assertRaisesRegex(AssertionError, "LAUNCHER_SERVICE_NAME must be a user name"):
            cmake("-S", SOURCE_DIR, "-B", build, *TOOLCHAIN_ARGS, "-DBUILD_TESTING=OFF",
                  "-DLAUNCHER_SERVICE_NAME=my server")


class WrapperTest(InstalledTestCase):

    def call(self, argv, cwd, path=None, **extra_env):
        env = self.app.env(FAKE_JAVA_MODE="serve", **extra_env)
        if path:
            env["PATH"] = path + os.pathsep + env.get("PATH", "")
        proc = subprocess.run(argv, cwd=cwd, env=env, capture_output=True, text=True,
                              timeout=30, stdin=subprocess.DEVNULL)
        return proc.returncode, proc.stdout, proc.stderr

    def dir(self, name):
        path = os.path.join(self.app.tmp, name)
        os.makedirs(path, exist_ok=True)
        return path

    def test_start_status_stop_by_every_way_of_calling_it(self):
        links = self.dir("links")
        chain = self.dir("chain")
        elsewhere = self.dir("elsewhere")
        os.symlink(self.app.wrapper, os.path.join(links, "myserver"))
        # A relative link to a relative link to the script.
        os.symlink("../app/bin/launcher", os.path.join(chain, "inner"))
        os.symlink("../chain/inner", os.path.join(links, "chained"))
        ways = {
            "directly": ([self.app.wrapper], elsewhere, None),
            "by a relative path": (["app/bin/launcher"], self.app.tmp, None),
            "through a symlink in another directory": ([os.path.join(links, "myserver")],
                                                       elsewhere, None),
            "through a chain of relative symlinks": (["../links/chained"], elsewhere, None),
            "along PATH": (["myserver"], elsewhere, links),
            "as a script that bash finds along PATH": (["bash", "chained"], elsewhere, links),
        }
        for way, (argv, cwd, path) in ways.items():
            with self.subTest(way):
                status, out, err = self.call([*argv, "start"], cwd, path)
                self.assertEqual((status, err), (0, ""), out)
                m = re.fullmatch(r"INFO: started as (\d+)\n", out)
                self.assertIsNotNone(m, out)
                pid = int(m.group(1))
                self.app.pids.append(pid)
                self.assertEqual(self.call([*argv, "status"], cwd, path),
                                 (0, f"INFO: Running as {pid}\n", ""))
                self.assertEqual(self.call([*argv, "stop"], cwd, path),
                                 (0, f"INFO: Stopped {pid}\n", ""))
                self.assertFalse(leader_runs(pid))
                self.assertEqual(self.call([*argv, "status"], cwd, path),
                                 (3, "INFO: Not running\n", ""))

    def test_run_becomes_java_with_the_arguments_and_exit_status_unchanged(self):
        env = self.app.env(FAKE_JAVA_MODE="exit", FAKE_JAVA_STATUS="7")
        link = os.path.join(self.dir("links"), "myserver")
        os.symlink(self.app.wrapper, link)
        proc = subprocess.Popen([link, "-D", "k=two words", "-D", "g=*", "-J", "", "-J",
                                 " spaced ", "run"], env=env, cwd=self.dir("elsewhere"),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        out, err = proc.communicate(timeout=30)
        self.assertEqual((proc.returncode, err), (7, b""), out)
        # The script and the launcher replaced themselves: Java has the pid of
        # the process that was started.
        self.assertEqual(int(self.app.recorded("pid")), proc.pid)
        self.assertEqual(self.app.pid_file(), f"{proc.pid}\n")
        args = self.app.recorded_args()
        self.assertEqual(args[3:6], ["-Xmx4G", "", "spaced"])
        self.assertIn("-Dk=two words", args)
        self.assertIn("-Dg=*", args)

    def test_a_tree_without_an_executable_for_the_machine(self):
        os.remove(self.app.exe)
        status, out, err = self.call([self.app.wrapper, "status"], self.app.tmp)
        self.assertEqual((status, out), (127, ""))
        self.assertIn(os.path.realpath(self.app.exe), err)

    def test_the_platform_directory_follows_the_machine(self):
        # A uname that reports another machine; the tree holds only the
        # executable of the platform under test. Each supported machine has
        # its directory; any other is named by what uname says.
        fake = self.dir("fake-uname")
        with open(os.path.join(fake, "uname"), "w") as f:
            f.write('#!/bin/sh\necho "$FAKE_UNAME"\n')
        os.chmod(os.path.join(fake, "uname"), 0o755)
        bin_dir = os.path.realpath(os.path.dirname(os.path.dirname(self.app.exe)))
        others = [(machine, platform) for platform, machine in MACHINES.items()
                  if platform != PLATFORM]
        for machine, platform in others + [("FreeBSD amd64", "freebsd-amd64"),
                                           ("Linux armv7l", "linux-armv7l")]:
            with self.subTest(machine):
                status, out, err = self.call([self.app.wrapper, "status"], self.app.tmp,
                                             path=fake, FAKE_UNAME=machine)
                self.assertEqual((status, out), (127, ""))
                self.assertEqual(err, "launcher: no launcher executable for this machine at "
                                      f"{bin_dir}/{platform}/launcher\n")
        self.assertEqual(self.call([self.app.wrapper, "status"], self.app.tmp, path=fake,
                                   FAKE_UNAME=MACHINES[PLATFORM]),
                         (3, "INFO: Not running\n", ""))

    def test_a_machine_that_uname_cannot_name_is_an_error_not_a_loop(self):
        # Without an answer the platform directory is empty, and the path of
        # the executable would be the script itself, run again for ever.
        fake = self.dir("silent-uname")
        with open(os.path.join(fake, "uname"), "w") as f:
            f.write("#!/bin/sh\nexit 1\n")
        os.chmod(os.path.join(fake, "uname"), 0o755)
        env = self.app.env(FAKE_JAVA_MODE="serve")
        for case, path in (("uname fails", fake), ("no uname along PATH", "/nonexistent")):
            with self.subTest(case):
                proc = subprocess.run([self.app.wrapper, "status"], cwd=self.app.tmp,
                                      env=dict(env, PATH=path), capture_output=True,
                                      text=True, timeout=30, stdin=subprocess.DEVNULL)
                # The shell may say first that it found no uname.
                self.assertEqual((proc.returncode, proc.stdout), (127, ""))
                self.assertTrue(proc.stderr.endswith(
                    "\nlauncher: cannot tell this machine's system and processor: "
                    "uname -sm gave no answer\n") or proc.stderr ==
                    "launcher: cannot tell this machine's system and processor: "
                    "uname -sm gave no answer\n", proc.stderr)


if __name__ == "__main__":
    unittest.main()
