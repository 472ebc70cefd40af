"""The tree that `cmake --install` lays out, and the script bin/launcher that
runs the launcher in it: called directly, through symbolic links and along
PATH."""

import filecmp
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import LAUNCHER, process_exists
from installed import (EXAMPLES, INSTALLED_FILES, InstalledTestCase, cmake_install,
                       skip_unless_installable)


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

        exe = os.path.join(root, "bin/linux-amd64/launcher")
        self.assertTrue(filecmp.cmp(exe, LAUNCHER, shallow=False))
        for executable in (exe, os.path.join(root, "bin/launcher")):
            self.assertTrue(os.access(executable, os.X_OK), executable)
        with open(os.path.join(root, "bin/launcher")) as f:
            self.assertEqual(f.readline(), "#!/bin/sh\n")

        for name in ("launcher.service", "launcher-daemon.service", "launcher.logrotate"):
            with open(os.path.join(root, EXAMPLES, name)) as f:
                text = f.read()
            self.assertNotIn("@LAUNCHER_", text, name)
            self.assertNotIn(stage, text, name)
            self.assertIn("/opt/app/", text, name)
            for line in text.splitlines():
                if line.startswith(("ExecStart=", "ExecStop=")):
                    self.assertRegex(line, r"^Exec\w+=/opt/app/bin/launcher ", name)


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
                self.assertFalse(process_exists(pid))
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


if __name__ == "__main__":
    unittest.main()
