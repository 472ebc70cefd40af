# SPDX-License-Identifier: Apache-2.0
"""Root and a record that the service user could write: root's own server is
found by what the process shows (an unsealed one as an older release left it,
a sealed one only in its own tree), a process that cannot be looked at is no
verdict, and hard links carry none of root's writes out of the data
directory. Also the small faults: a CR LF at the edge of the read buffer, and
system-call filters that refuse close or getpid.
"""

import os
import subprocess
import time
import unittest

from harness import wait_until
import seccomp
from test_record_edges import AsServiceUserTestCase, RecordEdgesTestCase

SEAL = "trusted.launcher.identity"


class RootsServerInTheServiceUsersTreeTest(AsServiceUserTestCase):

    def setUp(self):
        super().setUp()
        self.skip_without_attributes()
        # The service user's first command makes var/ and the pid file its own.
        self.assertEqual(self.command("status", self.user), (3, "INFO: Not running\n", ""))

    def assert_found_and_stopped(self, pid):
        for word, expected in [
            ("status", (0, f"INFO: Running as {pid}\n", "")),
            ("start", (1, "", f"ERROR: already running as {pid}\n")),
            ("run", (1, "", f"ERROR: already running as {pid}\n")),
            ("stop", (0, f"INFO: Stopped {pid}\n", "")),
        ]:
            self.assertEqual(self.command(word), expected, word)
        self.assert_ended(pid)
        self.assertEqual(self.pid_file(), "")

    def test_an_unsealed_or_stale_sealed_record_of_roots_server_is_found(self):
        def unsealed(pid):
            os.removexattr(self.pid_path, SEAL)

        def rewritten_by_the_owner(pid):
            # The same pid written again: the seal's stamp is no longer the
            # file's, so only what the process shows can vouch for it.
            time.sleep(0.01)
            self.as_user("sh", "-c", 'echo "$1" > "$0"', self.pid_path, str(pid))

        for name, change in [("no seal", unsealed), ("a stale seal", rewritten_by_the_owner)]:
            with self.subTest(name):
                pid = self.started(self.command("start"))
                self.assertIn(SEAL, os.listxattr(self.pid_path))
                change(pid)
                self.assert_found_and_stopped(pid)

    def test_a_process_that_cannot_be_looked_at_is_no_verdict(self):
        pid = self.started(self.command("start"))
        os.removexattr(self.pid_path, SEAL)
        # A /proc entry of its own hidden from the command.
        prefix = ["unshare", "-m", "sh", "-c",
                  f'mount -t tmpfs none /proc/{pid} && exec "$0" "$@"']
        expected = (f"ERROR: cannot tell whether process {pid}, which the pid file "
                    f"'{self.pid_path}' names, is the server of this data directory: "
                    f"open /proc/{pid}/status: no such file or directory; if it is, end it "
                    f"by hand, then empty the pid file\n")
        for word in ("status", "start", "run", "stop", "kill"):
            with self.subTest(word):
                result = self.launcher("-data-dir", self.data, word, prefix=prefix, env=self.env)
                self.assertEqual(result, (1, "", expected))
                self.assertTrue(self.serving(pid))
                self.assertEqual(self.pid_file(), f"{pid}\n")
        self.assertEqual(self.command("stop"), (0, f"INFO: Stopped {pid}\n", ""))

    def test_a_sealed_record_acts_only_in_its_own_tree(self):
        other = os.path.join(self.home, "other")
        other_pid = os.path.join(other, "var", "run", "launcher.pid")
        self.as_user("mkdir", "-p", os.path.dirname(other_pid))
        pid = self.started(self.command("start"))
        # The owner links the first tree's sealed record into the second.
        self.as_user("ln", self.pid_path, other_pid)

        def in_other(word):
            return self.launcher("-data-dir", other, word, env=self.env)

        refused = (f"ERROR: refusing the pid file '{other_pid}' as root: it has 2 links; "
                   f"remove it once you know which server it names\n")
        for word in ("status", "stop", "kill", "start"):
            with self.subTest(linked=word):
                self.assertEqual(in_other(word), (1, "", refused))
                self.assertTrue(self.serving(pid))

        # With the first tree's link gone, the record has one link but names
        # a server of another data directory: none of the second tree's.
        self.as_user("rm", self.pid_path)
        self.assertEqual(in_other("status"), (3, "INFO: Not running\n", ""))
        self.assertEqual(in_other("stop"), (0, "INFO: Not running\n", ""))
        self.assertTrue(self.serving(pid))
        self.assertEqual(self.read(other_pid), f"{pid}\n")

    def read(self, path):
        with open(path) as f:
            return f.read()


class RootWritesOnlyIntoItsOwnFilesTest(AsServiceUserTestCase):

    def setUp(self):
        super().setUp()
        # The service user's pid file, as the user's own start would leave it.
        self.as_user("sh", "-c", 'umask 077 && mkdir -p "${0%/*}" && : > "$0"', self.pid_path)
        self.log_path = os.path.join(self.data, "var", "log", "launcher.log")

    def roots_file(self):
        """A file of root's outside the data directory that the service user
        may write, so that it may link it wherever protected_hardlinks is."""
        path = os.path.join(self.app.tmp, "roots-file")
        with open(path, "w") as f:
            f.write("root's own content\n")
        os.chmod(path, 0o666)
        os.utime(path, ns=(1_000_000_000, 2_000_000_000))
        return path

    def assert_untouched(self, path):
        self.assertEqual(os.stat(path).st_mtime_ns, 2_000_000_000)
        with open(path) as f:
            self.assertEqual(f.read(), "root's own content\n")

    def test_a_pid_file_linked_to_a_file_of_roots_is_refused(self):
        target = self.roots_file()
        os.unlink(self.pid_path)
        self.as_user("ln", target, self.pid_path)
        refused = (f"ERROR: refusing the pid file '{self.pid_path}' as root: it has 2 links; "
                   f"remove it once you know which server it names\n")
        for word in ("start", "run", "stop", "kill", "status", "restart"):
            with self.subTest(word):
                self.assertEqual(self.command(word), (1, "", refused))
                self.assert_untouched(target)

    def test_a_launcher_log_linked_to_a_file_of_roots_is_refused(self):
        target = self.roots_file()
        self.as_user("mkdir", "-p", os.path.dirname(self.log_path))
        self.as_user("ln", target, self.log_path)
        self.assertEqual(self.command("start"), (
            1, "", f"ERROR: failed to open the launcher log for appending: refusing "
                   f"\"{self.log_path}\" as root: it has 2 links; move it aside\n"))
        self.assert_untouched(target)
        self.assertEqual(self.pid_file(), "")
        self.assertEqual(self.command("status"), (3, "INFO: Not running\n", ""))

    def test_a_third_users_file_in_the_tree_is_refused(self):
        os.chown(self.pid_path, 12345, 12345)
        self.assertEqual(self.command("status"), (
            1, "", f"ERROR: refusing the pid file '{self.pid_path}' as root: it belongs to user "
                   f"12345, and its directory to user {self.user.pw_uid}; remove it once you "
                   f"know which server it names\n"))


class SmallFaultsTest(RecordEdgesTestCase):

    def test_a_pid_padded_to_the_read_buffer_keeps_its_cr_lf(self):
        pid = self.started(self.launcher("start"))
        for padded in (f"{pid:0>4095}\r\n", f"{pid:0>4094}\r\n", f"{pid:0>4096}\n"):
            with self.subTest(length=len(padded)):
                with open(self.app.path("var/run/launcher.pid"), "w") as f:
                    f.write(padded)
                self.assertEqual(self.launcher("status"), (0, f"INFO: Running as {pid}\n", ""))
        self.assertEqual(self.launcher("stop"), (0, f"INFO: Stopped {pid}\n", ""))
        self.assert_ended(pid)

    def test_start_under_a_filter_that_refuses_close_ends_with_the_truth(self):
        # Nothing dynamically linked runs without close: the stand-in java
        # cannot, and start must say so, not wait for ever on its pipes.
        with open(self.app.exe, "rb") as f:
            if b"ld-linux" in f.read(4096):
                self.skipTest("a dynamically linked launcher (the sanitizer build) cannot "
                              "load without close")
        status, out, err = self.launcher("start", prefix=seccomp.deny_prefix("close=EPERM"))
        self.assertEqual((status, out), (1, ""))
        self.assertRegex(err, r"\AERROR: .*exit status 127\n\Z")
        self.assertEqual(self.launcher("status"), (3, "INFO: Not running\n", ""))

    def test_run_under_a_filter_that_refuses_getpid_records_its_pid(self):
        proc = subprocess.Popen([*seccomp.deny_prefix("getpid=EPERM"), self.app.exe, "run"],
                                env=self.app.env(FAKE_JAVA_MODE="serve"), cwd=self.app.tmp,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        self.app.pids.append(proc.pid)

        def reap():
            # Our own child, not yet waited for: its pid cannot name another
            # process, so a failed test may end it by pid.
            if proc.poll() is None:
                proc.kill()
            proc.wait(timeout=30)

        self.addCleanup(reap)
        self.assertTrue(wait_until(lambda: self.serving(proc.pid)))
        self.assertEqual(self.app.pid_file(), f"{proc.pid}\n")
        self.assertEqual(self.launcher("status"), (0, f"INFO: Running as {proc.pid}\n", ""))
        self.assertEqual(self.launcher("stop"), (0, f"INFO: Stopped {proc.pid}\n", ""))
        self.assertEqual(proc.wait(timeout=10), 0)


if __name__ == "__main__":
    unittest.main()
