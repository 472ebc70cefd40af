# SPDX-License-Identifier: Apache-2.0
"""A package upgrade and a downgrade under running servers: a server that the
previous release started is found, guarded, stopped, killed and restarted by
this one, and a server that this release started is by the previous one, in
each layout: root in its own tree, the service user in its own, and root in
a data directory and pid file of the service user.
"""

import os
import re
import shutil
import unittest

from harness import (LAUNCHER, PIDS_CGROUPS, SERVICE_USER, PidsCgroup, service_account,
                     wait_until)
import previous_release
from test_record_edges import RecordEdgesTestCase


class UpgradeTest(RecordEdgesTestCase):

    @classmethod
    def setUpClass(cls):
        cls.previous = previous_release.launcher()
        if cls.previous is None:
            raise unittest.SkipTest(f"no previous release to upgrade from: "
                                    f"{previous_release.why_not()}")

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root: root starts the servers")
        super().setUp()
        if os.path.isdir(PIDS_CGROUPS):
            self.cgroup = PidsCgroup()
            self.addCleanup(self.cgroup.remove)
        # The stand-in java of the service user records nothing.
        self.env = self.app.env(FAKE_JAVA_MODE="serve", FAKE_JAVA_RECORD=None)

    def install(self, executable):
        """Puts `executable` in place as a package manager does: a new file
        renamed over the old one, while the servers run on."""
        staged = self.app.exe + ".new"
        shutil.copy2(executable, staged)
        os.rename(staged, self.app.exe)

    def may_seal(self):
        """Whether root here may set trusted.* attributes, as root of the
        machine's user namespace may (and root of another, such as the one
        the emulated tests run in, may not)."""
        probe = os.path.join(self.app.tmp, "probe")
        open(probe, "w").close()
        try:
            os.setxattr(probe, "trusted.launcher.probe", b"1")
            return True
        except OSError:
            return False
        finally:
            os.unlink(probe)

    def layouts(self):
        """(name, make, why not) for each layout, where make(tag) gives a
        fresh data directory, its directories made as the kit makes them,
        and the user who runs the commands (None for root); why not is the
        reason the layout cannot be tried here, or None."""
        def roots_tree(tag):
            data = os.path.join(self.app.tmp, tag, "data")
            os.makedirs(data)
            return data, None
        yield "root's own tree", roots_tree, None
        user = service_account()
        if user is None or shutil.which("setpriv") is None:
            return
        os.chmod(self.app.tmp, 0o755)

        def users_tree(runner):
            def make(tag):
                home = os.path.join(self.app.tmp, tag)
                run = os.path.join(home, "data", "var", "run")
                os.makedirs(run)
                for d in (home, os.path.join(home, "data"), os.path.join(home, "data", "var"),
                          run):
                    os.chown(d, user.pw_uid, user.pw_gid)
                if runner is None:
                    # As the tmpfiles snippet creates it.
                    pid_path = os.path.join(run, "launcher.pid")
                    open(pid_path, "w").close()
                    os.chown(pid_path, user.pw_uid, user.pw_gid)
                    os.chmod(pid_path, 0o640)
                return os.path.join(home, "data"), runner
            return make
        yield f"{SERVICE_USER} in its own tree", users_tree(user), None
        # The previous release finds root's server in such a file by root's
        # seal alone.
        yield f"root in {SERVICE_USER}'s tree", users_tree(None), None if self.may_seal() else (
            "root here may not set trusted.* attributes (root of a user namespace other than "
            "the machine's), and the previous release finds root's server in another user's "
            "pid file by root's seal alone")

    def test_each_release_finds_and_ends_the_servers_of_the_other(self):
        releases = {"this release": LAUNCHER, previous_release.NAME: self.previous}
        trees = 0
        for name, make, why_not in self.layouts():
            for first, then in (("this release", previous_release.NAME),
                                (previous_release.NAME, "this release")):
                with self.subTest(layout=name, started_by=first, then=then):
                    if why_not:
                        self.skipTest(why_not)
                    # A data directory of its own for each, so that a server
                    # left by one that failed misleads no other.
                    trees += 1
                    data, user = make(f"tree{trees}")
                    self.crossing(data, user, releases[first], releases[then])

    def crossing(self, data, user, first, then):
        """Servers that `first` started, and `then` acts on."""
        def command(word):
            return self.launcher("-data-dir", data, word, user=user, env=self.env)

        def started_by(executable):
            self.install(executable)
            return self.started(command("start"))

        pid = started_by(first)
        self.install(then)
        for word, expected in [
            ("status", (0, f"INFO: Running as {pid}\n", "")),
            ("start", (1, "", f"ERROR: already running as {pid}\n")),
            ("run", (1, "", f"ERROR: already running as {pid}\n")),
            ("stop", (0, f"INFO: Stopped {pid}\n", "")),
            ("status", (3, "INFO: Not running\n", "")),
        ]:
            self.assertEqual(command(word), expected, word)
        self.assert_ended(pid)

        pid = started_by(first)
        self.install(then)
        self.assertEqual(command("kill"), (0, f"INFO: Killed {pid}\n", ""))
        self.assert_ended(pid)
        self.assertEqual(command("status"), (3, "INFO: Not running\n", ""))

        pid = started_by(first)
        self.install(then)
        status, out, err = command("restart")
        m = re.fullmatch(rf"INFO: Stopped {pid}\nINFO: started as (\d+)\n", out)
        self.assertTrue((status, err) == (0, "") and m, (status, out, err))
        restarted = int(m.group(1))
        self.app.pids.append(restarted)
        self.assert_ended(pid)
        self.assertTrue(wait_until(lambda: self.serving(restarted)), f"{restarted} never became java")

        # What the restart recorded, the release that started the first
        # server reads too.
        self.install(first)
        self.assertEqual(command("status"), (0, f"INFO: Running as {restarted}\n", ""))
        self.assertEqual(command("stop"), (0, f"INFO: Stopped {restarted}\n", ""))
        self.assert_ended(restarted)
        for executable in (first, then):
            self.install(executable)
            self.assertEqual(command("status"), (3, "INFO: Not running\n", ""))
        with open(os.path.join(data, "var", "run", "launcher.pid")) as f:
            self.assertEqual(f.read(), "")


if __name__ == "__main__":
    unittest.main()
