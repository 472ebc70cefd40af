# SPDX-License-Identifier: Apache-2.0
"""The recorded process at the edges of a deployment: another user's server,
a /proc or a descriptor limit that hides what the launcher reads, a system-call
filter that refuses the pidfd calls, and a pid file that another user controls.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import unittest

from harness import (EMULATOR, PIDS_CGROUPS, SERVICE_USER, InstallTestCase, PidsCgroup,
                     leader_runs, service_account, wait_until)
import seccomp

IDENTITY = "user.launcher.identity"


def start_time(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[19])


def boot_id():
    with open("/proc/sys/kernel/random/boot_id") as f:
        return f.read().strip()


def sanitized(exe):
    """Whether exe carries a sanitizer runtime, which needs descriptors of
    its own to report anything and so fails under a descriptor limit."""
    with open(exe, "rb") as f:
        return b"__asan_init" in f.read()


class RecordEdgesTestCase(InstallTestCase):

    def launcher(self, *args, prefix=(), user=None, env=None, timeout=20):
        """Runs the launcher with args after prefix (a command that execs
        what follows it), as user (root's own when None) and, where the test
        has one, inside its pids cgroup; gives (status, stdout, stderr)."""
        env = env or self.app.env(FAKE_JAVA_MODE="serve")
        cmd = [*prefix, self.app.exe, *args]
        if user is not None:
            cmd = ["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}",
                   "--clear-groups", "--", *cmd]
        cgroup = getattr(self, "cgroup", None)
        proc = subprocess.run(cmd, env=env, cwd=self.app.tmp, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=timeout,
                              preexec_fn=cgroup.enter if cgroup else None)
        return proc.returncode, proc.stdout.decode(errors="replace"), \
            proc.stderr.decode(errors="replace")

    def started(self, result):
        """The pid that a start reported (killed at clean-up)."""
        status, out, err = result
        m = re.fullmatch(r"INFO: started as (\d+)\n", out)
        self.assertTrue((status, err) == (0, "") and m, result)
        pid = int(m.group(1))
        self.app.pids.append(pid)
        self.assertTrue(wait_until(lambda: self.serving(pid)), f"{pid} never became java")
        return pid

    def serving(self, pid):
        """Whether pid is the stand-in java's server."""
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            return False
        return leader_runs(pid) and b"ServerMain" in args

    def assert_ended(self, pid):
        self.assertTrue(wait_until(lambda: not leader_runs(pid)), f"{pid} runs on")


class AsServiceUserTestCase(RecordEdgesTestCase):
    """Root and the service user on a data directory that the service user
    owns; every process started runs in a pids cgroup."""

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root: the launcher must run as root and as another user")
        self.user = service_account()
        if self.user is None:
            self.skipTest(f"no user {SERVICE_USER}")
        if shutil.which("setpriv") is None:
            self.skipTest("setpriv is not installed")
        if not os.path.isdir(PIDS_CGROUPS):
            self.skipTest(f"no pids cgroup hierarchy at {PIDS_CGROUPS}")
        super().setUp()
        self.cgroup = PidsCgroup()
        self.addCleanup(self.cgroup.remove)
        os.chmod(self.app.tmp, 0o755)
        self.home = os.path.join(self.app.tmp, "home")
        os.mkdir(self.home)
        os.chown(self.home, self.user.pw_uid, self.user.pw_gid)
        self.data = os.path.join(self.home, "data")
        self.pid_path = os.path.join(self.data, "var", "run", "launcher.pid")
        # The stand-in java of the service user records nothing.
        self.env = self.app.env(FAKE_JAVA_MODE="serve", FAKE_JAVA_RECORD=None)

    def skip_without_attributes(self):
        """Skips where the file system keeps no identity or no root's seal."""
        probe = os.path.join(self.app.tmp, "probe")
        open(probe, "w").close()
        for name in (IDENTITY, "trusted.launcher.identity"):
            try:
                os.setxattr(probe, name, b"1")
            except OSError as e:
                self.skipTest(f"the file system keeps no {name}: {e.strerror}")

    def command(self, word, user=None):
        return self.launcher("-data-dir", self.data, word, user=user, env=self.env)

    def as_user(self, *cmd):
        subprocess.run(["setpriv", f"--reuid={self.user.pw_uid}", f"--regid={self.user.pw_gid}",
                        "--clear-groups", "--", *cmd], cwd=self.home, env={"PATH": "/usr/bin:/bin"},
                       check=True, timeout=30)

    def pid_file(self):
        with open(self.pid_path) as f:
            return f.read()


class AnotherUsersServerTest(AsServiceUserTestCase):

    def test_a_server_of_root_is_running_for_the_service_user(self):
        self.skip_without_attributes()
        # A status creates nothing; what root's start creates in the service
        # user's home is the user's, as the tmpfiles snippet would make it.
        self.assertEqual(self.command("status", self.user), (3, "INFO: Not running\n", ""))
        self.assertFalse(os.path.exists(self.data))
        pid = self.started(self.command("start"))
        for path in (self.data, os.path.dirname(self.pid_path), self.pid_path,
                     os.path.join(self.data, "var", "log", "launcher.log")):
            st = os.stat(path)
            self.assertEqual((st.st_uid, st.st_gid), (self.user.pw_uid, self.user.pw_gid), path)

        refused = f"ERROR: signaling pid {pid} failed due to: operation not permitted\n"
        cases = [
            ("status", (0, f"INFO: Running as {pid}\n", "")),
            ("start", (1, "", f"ERROR: already running as {pid}\n")),
            ("run", (1, "", f"ERROR: already running as {pid}\n")),
            ("stop", (1, "", refused)),
            ("kill", (1, "", refused)),
        ]
        for word, expected in cases:
            with self.subTest(word):
                self.assertEqual(self.command(word, self.user), expected)
                self.assertEqual(self.pid_file(), f"{pid}\n")
                self.assertTrue(self.serving(pid))

        # Without the identity, a process that may not be signalled is a
        # stranger, as it always was.
        os.removexattr(self.pid_path, IDENTITY)  # as its owner could
        self.assertEqual(self.command("status", self.user), (3, "INFO: Not running\n", ""))
        self.assertEqual(self.command("stop", self.user), (0, "INFO: Not running\n", ""))
        self.assertEqual(self.pid_file(), f"{pid}\n")

        # Root knows its own server in the service user's file.
        self.assertEqual(self.command("status"), (0, f"INFO: Running as {pid}\n", ""))
        self.assertEqual(self.command("stop"), (0, f"INFO: Stopped {pid}\n", ""))
        self.assert_ended(pid)
        self.assertEqual(self.pid_file(), "")


class RootLeavesTheTreeToItsUserTest(AsServiceUserTestCase):
    """The layout of a recipe made for a service user: var/run and var/log are
    the user's, and root looks in now and then."""

    def tree(self):
        """Every path below the home with its owner, group and mode."""
        found = {}
        for top, dirs, files in os.walk(self.home):
            for name in dirs + files:
                path = os.path.join(top, name)
                st = os.lstat(path)
                found[path] = (st.st_uid, st.st_gid, st.st_mode)
        return found

    def test_roots_status_stop_kill_and_help_create_nothing(self):
        for layout in ("no data directory yet", "the user's var/run and var/log"):
            with self.subTest(layout):
                if layout != "no data directory yet":
                    self.as_user("mkdir", "-p", os.path.dirname(self.pid_path),
                                 os.path.join(self.data, "var", "log"))
                before = self.tree()
                for word, expected in [("status", (3, "INFO: Not running\n", "")),
                                       ("stop", (0, "INFO: Not running\n", "")),
                                       ("kill", (1, "", "ERROR: Not running\n"))]:
                    self.assertEqual(self.command(word), expected, word)
                    self.assertEqual(self.tree(), before, word)
                status, _, err = self.command("help")
                self.assertEqual((status, self.tree()), (0, before), err)
                # And so the user starts and stops its server as ever.
                pid = self.started(self.command("start", self.user))
                self.assertEqual(self.command("stop", self.user),
                                 (0, f"INFO: Stopped {pid}\n", ""))
                shutil.rmtree(self.data)

    def test_a_file_the_user_may_not_open_is_named_with_its_owner_and_mode(self):
        run_dir = os.path.dirname(self.pid_path)
        self.as_user("mkdir", "-p", run_dir)
        # What a root's command of an older release left behind.
        with open(self.pid_path, "w"):
            pass
        os.chmod(self.pid_path, 0o600)
        refused = (f"ERROR: failed to open the pid file '{self.pid_path}': open {self.pid_path}: "
                   f"permission denied (owned by root, mode 0600)\n")
        for word in ("status", "start"):
            self.assertEqual(self.command(word, self.user), (1, "", refused), word)
        os.unlink(self.pid_path)
        os.chown(run_dir, 0, 0)
        os.chmod(run_dir, 0o700)
        self.assertEqual(self.command("start", self.user), (
            1, "", f"ERROR: pid file is not writeable: path {self.pid_path} is invalid: "
                   f"permission denied (its directory {run_dir} is owned by root, mode 0700)\n"))


class ForeignRecordTest(AsServiceUserTestCase):

    def victim(self):
        proc = subprocess.Popen(["sleep", "120"])
        self.addCleanup(proc.wait)
        self.addCleanup(proc.kill)
        return proc

    def test_root_signals_no_process_that_another_user_named(self):
        self.skip_without_attributes()
        self.as_user("mkdir", "-p", os.path.dirname(self.pid_path))

        def written_by_the_user(forge_identity):
            def plant(pid):
                if os.path.exists(self.pid_path):
                    os.unlink(self.pid_path)
                self.as_user("sh", "-c", 'echo "$1" > "$0"', self.pid_path, str(pid))
                if forge_identity:
                    # What the owner may write: the identity that a launcher
                    # would have kept, stamp and all.
                    mtime = os.stat(self.pid_path).st_mtime_ns
                    os.setxattr(self.pid_path, IDENTITY,
                                f"{pid} {start_time(pid)} {boot_id()} "
                                f"{mtime // 10**9}.{mtime % 10**9}".encode())
            return plant

        def world_writable(pid):
            # Root's own file, which anyone may write.
            with open(self.pid_path, "w") as f:
                f.write(f"{pid}\n")
            os.chmod(self.pid_path, 0o666)

        records = [
            ("the pid alone", written_by_the_user(False)),
            ("the pid with a forged identity", written_by_the_user(True)),
            ("a root's file that others may write", world_writable),
        ]
        for name, plant in records:
            with self.subTest(name):
                victim = self.victim()
                plant(victim.pid)
                content = self.pid_file()
                self.assertEqual(self.command("status"), (3, "INFO: Not running\n", ""))
                self.assertEqual(self.command("stop"), (0, "INFO: Not running\n", ""))
                self.assertEqual(self.command("kill"), (1, "", "ERROR: Not running\n"))
                self.assertIsNone(victim.poll(), "root signalled the process named")
                self.assertEqual(self.pid_file(), content)

                # Root's own server, recorded in that same file, is root's
                # to stop.
                pid = self.started(self.command("start"))
                self.assertEqual(self.command("status"), (0, f"INFO: Running as {pid}\n", ""))
                self.assertEqual(self.command("stop"), (0, f"INFO: Stopped {pid}\n", ""))
                self.assert_ended(pid)
                self.assertIsNone(victim.poll())

    def test_the_service_users_own_server(self):
        for stopper in ("the service user", "root"):
            with self.subTest(stopped_by=stopper):
                pid = self.started(self.command("start", self.user))
                self.assertEqual(self.command("status"), (0, f"INFO: Running as {pid}\n", ""))
                self.assertEqual(self.command("start"),
                                 (1, "", f"ERROR: already running as {pid}\n"))
                user = self.user if stopper == "the service user" else None
                self.assertEqual(self.command("stop", user), (0, f"INFO: Stopped {pid}\n", ""))
                self.assert_ended(pid)


class LostRecordTest(AsServiceUserTestCase):
    """A server runs whose record has gone: start, run and restart find it by
    what it shows; status, stop and kill go by the record alone."""

    def lose(self, how, other_pid):
        if how == "deleted":
            os.unlink(self.pid_path)
        elif how == "emptied":
            self.as_user("sh", "-c", ': > "$0"', self.pid_path)
        else:
            self.as_user("sh", "-c", 'echo "$1" > "$0"', self.pid_path, str(other_pid))

    def record(self):
        """The pid file's content, None where it is missing."""
        try:
            return self.pid_file()
        except FileNotFoundError:
            return None

    def test_a_server_whose_record_is_lost_is_found_all_the_same(self):
        other = subprocess.Popen(["sleep", "120"])
        self.addCleanup(other.wait)
        self.addCleanup(other.kill)
        for starter in ("the service user", "root"):
            user = self.user if starter == "the service user" else None
            for how in ("deleted", "emptied", "rewritten with another pid"):
                with self.subTest(server_of=starter, record=how):
                    pid = self.started(self.command("start", user))
                    self.lose(how, other.pid)
                    record = self.record()
                    refused = f"ERROR: already running as {pid}, which the pid file does not record\n"
                    for word, out in [("start", ""), ("run", ""),
                                      ("restart", "INFO: Not running\n")]:
                        self.assertEqual(self.command(word, user), (1, out, refused), word)
                        self.assertEqual(self.record(), record, word)
                    self.assertEqual(self.command("status", user), (3, "INFO: Not running\n", ""))
                    self.assertEqual(self.command("stop", user), (0, "INFO: Not running\n", ""))
                    self.assertEqual(self.command("kill", user), (1, "", "ERROR: Not running\n"))
                    self.assertEqual(self.record(), record)
                    self.assertTrue(self.serving(pid))
                    self.assertIsNone(other.poll())
                    os.kill(pid, signal.SIGKILL)
                    self.assert_ended(pid)


class NotThisServerTest(RecordEdgesTestCase):

    def test_another_trees_server_and_a_stray_class_path_are_not_this_ones(self):
        other = self.make_install()
        other_pid = self.started(self.launcher_of(other, "start"))
        # This tree's class path on the command line of a process that runs
        # elsewhere, and a process in this data directory without it.
        class_path = os.path.join(self.app.root, "lib", "*")
        strays = [subprocess.Popen([sys.executable, "-c", "import time; time.sleep(120)", "-cp",
                                    class_path], cwd=cwd)
                  for cwd in (other.root, self.app.tmp)]
        strays.append(subprocess.Popen(
            [sys.executable, "-c", "import time; time.sleep(120)", "-cp",
             os.path.join(other.root, "lib", "*")], cwd=self.app.root))
        for stray in strays:
            self.addCleanup(stray.wait)
            self.addCleanup(stray.kill)
        pid = self.started(self.launcher("start"))
        self.assertEqual(self.launcher("stop"), (0, f"INFO: Stopped {pid}\n", ""))
        self.assert_ended(pid)
        self.assertTrue(self.serving(other_pid))

    def launcher_of(self, app, *args):
        proc = subprocess.run([app.exe, *args], env=app.env(FAKE_JAVA_MODE="serve"), cwd=app.tmp,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=20)
        return proc.returncode, proc.stdout.decode(), proc.stderr.decode()


class UnverifiableRecordTest(RecordEdgesTestCase):

    def assert_running_for_each_command(self, prefix):
        """A server started as usual is running for status, start, run and
        stop, each run after prefix."""
        pid = self.started(self.launcher("start"))
        for word, expected in [
            ("status", (0, f"INFO: Running as {pid}\n", "")),
            ("start", (1, "", f"ERROR: already running as {pid}\n")),
            ("run", (1, "", f"ERROR: already running as {pid}\n")),
        ]:
            self.assertEqual(self.launcher(word, prefix=prefix), expected, word)
            self.assertEqual(self.app.pid_file(), f"{pid}\n")
        self.assertEqual(self.launcher("stop", prefix=prefix), (0, f"INFO: Stopped {pid}\n", ""))
        self.assert_ended(pid)
        self.assertEqual(self.app.pid_file(), "")

    def skip_if_sanitized(self):
        if sanitized(self.app.exe):
            self.skipTest("a sanitizer runtime does not run under a descriptor limit this low")

    def test_with_few_descriptors_left(self):
        self.skip_if_sanitized()
        # The standard three, the pid file and one more: the identity
        # cannot be read once a pidfd or the lock holds that one. Without
        # openat2 (an older kernel, a container's filter, qemu-user), the
        # walk that stands in for it must not be what the lock needs.
        limited = ["sh", "-c", 'ulimit -n 5 && exec "$0" "$@"']
        for refused in (None, "ENOSYS", "EPERM"):
            with self.subTest(openat2=refused):
                filtered = [] if refused is None else seccomp.deny_prefix(f"openat2={refused}")
                # Under qemu-user a filter meets qemu's own calls; its
                # program has no openat2 anyway, as the first case shows.
                if filtered and EMULATOR.startswith("qemu-"):
                    continue
                self.assert_running_for_each_command(filtered + limited)

    def test_under_a_proc_of_process_directories_only(self):
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            self.skipTest("needs root and unshare to mount a /proc of its own")
        prefix = ["unshare", "-m", "sh", "-c",
                  'mount -t proc -o subset=pid proc /proc && exec "$0" "$@"']
        probe = subprocess.run([*prefix, "test", "!", "-e", "/proc/sys/kernel/random/boot_id"],
                               capture_output=True)
        if probe.returncode != 0:
            self.skipTest(f"no /proc with subset=pid here: {probe.stderr.decode().strip()}")
        self.assert_running_for_each_command(prefix)

    def test_a_record_that_cannot_be_read_is_no_verdict(self):
        self.skip_if_sanitized()
        pid = self.started(self.launcher("start"))
        # The pid file takes the last descriptor: none is left for its lock.
        prefix = ["sh", "-c", 'ulimit -n 4 && exec "$0" "$@"']
        for word in ("status", "stop", "kill", "start", "run"):
            with self.subTest(word):
                status, out, err = self.launcher(word, prefix=prefix)
                self.assertEqual((status, out), (1, ""), err)
                self.assertRegex(err, r"\AERROR: .*: too many open files\n\Z")
                self.assertTrue(self.serving(pid))
                self.assertEqual(self.app.pid_file(), f"{pid}\n")


class RefusedPidfdCallsTest(RecordEdgesTestCase):

    def test_the_pid_serves_where_a_filter_refuses_the_pidfd_calls(self):
        verbs = {"stop": "Stopped", "kill": "Killed"}
        cases = [(call, err) for call in ("pidfd_open", "pidfd_send_signal")
                 for err in ("ENOSYS", "EPERM", "EINVAL")]
        for i, (call, err) in enumerate(cases):
            word = "stop" if i % 2 == 0 else "kill"
            with self.subTest(call=call, errno=err):
                prefix = seccomp.deny_prefix(f"{call}={err}")
                pid = self.started(self.launcher("start"))
                self.assertEqual(self.launcher("status", prefix=prefix),
                                 (0, f"INFO: Running as {pid}\n", ""))
                self.assertEqual(self.launcher(word, prefix=prefix),
                                 (0, f"INFO: {verbs[word]} {pid}\n", ""))
                self.assert_ended(pid)
                self.assertEqual(self.app.pid_file(), "")


if __name__ == "__main__":
    unittest.main()
