# SPDX-License-Identifier: Apache-2.0
"""The launcher run by root on a data directory that a service user owns.

The service user plants links and FIFOs among the launcher's own files; none
of them may make root write, create or wait anywhere else. The links point
at a root-only file in a root-only directory, which must stay as it was.
"""

import os
import re
import shutil
import stat
import subprocess
import unittest

from harness import SERVICE_USER, InstallTestCase, leader_runs, service_account, wait_until


REFUSED_LINK = "symbolic link owned by uid {uid}, not followed as root"


def read_or_empty(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


class RootSafetyTestCase(InstallTestCase):

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root: the launcher must run as root on another user's files")
        account = service_account()
        if account is None:
            self.skipTest(f"no user {SERVICE_USER} to own the data directory")
        if shutil.which("setpriv") is None:
            self.skipTest("setpriv is not installed")
        super().setUp()
        self.uid, self.gid = account.pw_uid, account.pw_gid
        # The service user must be able to reach its own directory.
        os.chmod(self.app.tmp, 0o755)
        self.home = os.path.join(self.app.tmp, "home")
        os.mkdir(self.home)
        os.chown(self.home, self.uid, self.gid)
        self.data = os.path.join(self.home, "data")
        self.pid_path = os.path.join(self.data, "var", "run", "launcher.pid")
        self.log_path = os.path.join(self.data, "var", "log", "launcher.log")
        self.secret = os.path.join(self.app.tmp, "secret")
        os.mkdir(self.secret, 0o700)
        self.target = self.app.write_abs(os.path.join(self.secret, "target"), "root only\n", 0o600)
        self.secret_before = self.snapshot()

    def snapshot(self):
        """Name -> (content, mode, owner, mtime) of everything in the root-only directory."""
        entries = {}
        for name in sorted(os.listdir(self.secret)):
            path = os.path.join(self.secret, name)
            st = os.lstat(path)
            with open(path, "rb") as f:
                entries[name] = (f.read(), stat.S_IMODE(st.st_mode), st.st_uid, st.st_mtime_ns)
        return entries

    def assert_secret_untouched(self):
        self.assertEqual(self.snapshot(), self.secret_before)

    def plant(self, script):
        """Runs the shell script as the service user in its home directory."""
        env = {"PATH": "/usr/bin:/bin", "T": self.target, "S": self.secret}
        subprocess.run(["setpriv", f"--reuid={self.uid}", f"--regid={self.gid}",
                        "--clear-groups", "--", "sh", "-ec", script],
                       cwd=self.home, env=env, check=True, timeout=30)

    def clear_home(self):
        for name in os.listdir(self.home):
            path = os.path.join(self.home, name)
            if os.path.islink(path) or not os.path.isdir(path):
                os.unlink(path)
            else:
                shutil.rmtree(path)

    def launcher(self, command, env=None, data=None):
        return self.app.run("-data-dir", data or self.data, command,
                            env=env or self.app.env(FAKE_JAVA_MODE="serve"), timeout=20)

    def started_child(self, status, out):
        """The pid that `start` reported, or None when it reported none."""
        m = re.fullmatch(r"INFO: started as (\d+)\n", out)
        if status != 0 or m is None:
            return None
        pid = int(m.group(1))
        self.app.pids.append(pid)
        return pid

    def assert_nothing_runs(self, child):
        if child is not None:
            self.assertTrue(wait_until(lambda: not leader_runs(child)),
                            f"the daemon child {child} is still there")
        status, out, err = self.launcher("status")
        self.assertEqual((status, out, err), (3, "INFO: Not running\n", ""))

    def assert_child_failure_reported(self, status, err, message):
        """The daemon child's error on the console of `start`, with status 1."""
        self.assertEqual(status, 1, err)
        self.assertIn(message, err)


class RefusedPlantingsTest(RootSafetyTestCase):

    def test_links_among_the_launchers_own_files_are_refused(self):
        pid = self.pid_path
        data = self.data
        refused = REFUSED_LINK.format(uid=self.uid)
        pid_link = f"ERROR: failed to open the pid file '{pid}': open {pid}: is a symbolic link\n"
        cases = [
            ("pid file linked to a root-only file", "start",
             'mkdir -p data/var/run; ln -s "$T" data/var/run/launcher.pid', pid_link),
            ("the same for stop", "stop",
             'mkdir -p data/var/run; ln -s "$T" data/var/run/launcher.pid', pid_link),
            ("pid file linked to a path that does not exist", "status",
             'mkdir -p data/var/run; ln -s "$S/nologin" data/var/run/launcher.pid', pid_link),
            # A status creates nothing, and so the open of the pid file is
            # what meets the link.
            ("var linked to a root-only directory", "status",
             'mkdir data; ln -s "$S" data/var',
             f"ERROR: failed to open the pid file '{pid}': open {data}/var: {refused}\n"),
            ("the same for start", "start",
             'mkdir data; ln -s "$S" data/var',
             f"ERROR: pid file is not writeable: path {pid} is invalid: "
             f"mkdir {data}/var: {refused}\n"),
            # The writability check only looks at a directory that is there;
            # the pid file's own walk refuses the link.
            ("run linked to a root-only directory", "start",
             'mkdir -p data/var; ln -s "$S" data/var/run',
             f"ERROR: failed to create directories for the pid file '{pid}': "
             f"mkdir {data}/var/run: {refused}\n"),
            ("the data directory itself linked to a root-only directory", "status",
             'ln -s "$S" data',
             f"ERROR: failed to open the pid file '{pid}': open {data}: {refused}\n"),
            ("the same for run", "run",
             'ln -s "$S" data',
             f"ERROR: pid file is not writeable: path {pid} is invalid: mkdir {data}: {refused}\n"),
        ]
        for name, command, script, error in cases:
            with self.subTest(name):
                self.clear_home()
                self.plant(script)
                status, out, err = self.launcher(command)
                self.started_child(status, out)  # for the clean-up, should one start
                self.assertEqual((status, out, err), (1, "", error))
                self.assert_secret_untouched()

    def test_a_log_linked_to_a_root_only_file_receives_nothing(self):
        self.plant('mkdir -p data/var/log; ln -s "$T" data/var/log/launcher.log')
        status, out, err = self.launcher("start")
        child = self.started_child(status, out)
        self.assert_nothing_runs(child)
        log = self.log_path
        self.assert_child_failure_reported(
            status, err,
            f"failed to open the launcher log for appending: open {log}: is a symbolic link")
        self.assertTrue(os.path.islink(log))
        self.assert_secret_untouched()

    def test_a_fifo_at_the_log_path_fails_at_once(self):
        self.plant("mkdir -p data/var/log; mkfifo data/var/log/launcher.log")
        # The timeout of the run bounds the start; the child's end is waited
        # for with a bound of its own.
        status, out, err = self.launcher("start")
        child = self.started_child(status, out)
        self.assert_nothing_runs(child)
        log = self.log_path
        self.assert_child_failure_reported(
            status, err, f"failed to open the launcher log for appending: open {log}: "
                         "not a regular file")
        self.assertTrue(stat.S_ISFIFO(os.lstat(log).st_mode))


class AdministratorsLinksTest(RootSafetyTestCase):

    def test_a_log_directory_linked_by_root_keeps_working(self):
        self.plant("mkdir -p data/var")
        logs = os.path.join(self.app.tmp, "var-log-server")
        os.mkdir(logs)
        os.symlink(logs, os.path.join(self.data, "var", "log"))

        status, out, err = self.launcher("start")
        child = self.started_child(status, out)
        self.assertEqual((status, err), (0, ""), out)
        self.assertIsNotNone(child, out)
        launcher_log = os.path.join(logs, "launcher.log")
        self.assertTrue(wait_until(lambda: f"fake java {child} running" in read_or_empty(launcher_log)))
        self.assertIn(f"-Dlog.output-file={self.data}/var/log/server.log",
                      self.app.recorded_args())
        with open(self.pid_path) as f:
            self.assertEqual(f.read(), f"{child}\n")
        self.assertEqual(stat.S_IMODE(os.stat(self.pid_path).st_mode), 0o600)
        # data/var is the service user's: what root made below it is too.
        self.assertEqual(os.stat(self.pid_path).st_uid, self.uid)

        status, out, err = self.launcher("stop")
        self.assertEqual((status, out, err), (0, f"INFO: Stopped {child}\n", ""))
        self.assert_secret_untouched()


if __name__ == "__main__":
    unittest.main()
