# SPDX-License-Identifier: Apache-2.0
"""A package upgrade under running servers: a server that the previous release
started as root is found, guarded and stopped by this one, in root's own tree
and in a tree that the service user owns; and the other way round, a server
that this release started is found and stopped by the previous one.
"""

import os
import re
import shutil
import unittest

from harness import LAUNCHER, SERVICE_USER, service_account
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

    def install(self, executable):
        """Puts `executable` in place as a package manager does: a new file
        renamed over the old one, while the servers run on."""
        staged = self.app.exe + ".new"
        shutil.copy2(executable, staged)
        os.rename(staged, self.app.exe)

    def layouts(self):
        """(name, data directory, service user or None) for each layout."""
        yield "root's own tree", self.app.root, None
        user = service_account()
        if user is None:
            return
        home = os.path.join(self.app.tmp, "home")
        os.makedirs(os.path.join(home, "data", "var", "run"))
        os.chmod(self.app.tmp, 0o755)
        for d in (home, os.path.join(home, "data"), os.path.join(home, "data", "var"),
                  os.path.join(home, "data", "var", "run")):
            os.chown(d, user.pw_uid, user.pw_gid)
        yield f"{SERVICE_USER}'s tree", os.path.join(home, "data"), user

    def prepare(self, data, user):
        """The pid file as the layout has it: the service user's, as the
        kit's tmpfiles snippet creates it, or none yet in root's tree."""
        pid_path = os.path.join(data, "var", "run", "launcher.pid")
        if user is not None:
            open(pid_path, "w").close()
            os.chown(pid_path, user.pw_uid, user.pw_gid)
            os.chmod(pid_path, 0o600)
        return pid_path

    def command(self, data, word):
        return self.launcher("-data-dir", data, word)

    def assert_found_guarded_and_stopped(self, data, pid):
        for word, expected in [
            ("status", (0, f"INFO: Running as {pid}\n", "")),
            ("start", (1, "", f"ERROR: already running as {pid}\n")),
            ("run", (1, "", f"ERROR: already running as {pid}\n")),
            ("stop", (0, f"INFO: Stopped {pid}\n", "")),
        ]:
            self.assertEqual(self.command(data, word), expected, word)
        self.assert_ended(pid)
        self.assertEqual(self.command(data, "status"), (3, "INFO: Not running\n", ""))

    def test_a_server_of_the_previous_release_is_found_and_stopped(self):
        for name, data, user in self.layouts():
            with self.subTest(name):
                self.install(self.previous)
                pid_path = self.prepare(data, user)
                pid = self.started(self.command(data, "start"))
                self.install(LAUNCHER)
                self.assert_found_guarded_and_stopped(data, pid)
                with open(pid_path) as f:
                    self.assertEqual(f.read(), "")

    def test_the_previous_release_finds_and_stops_a_server_of_this_one(self):
        for name, data, user in self.layouts():
            with self.subTest(name):
                self.install(LAUNCHER)
                self.prepare(data, user)
                pid = self.started(self.command(data, "start"))
                self.install(self.previous)
                self.assertEqual(self.command(data, "status"), (0, f"INFO: Running as {pid}\n", ""))
                self.assertEqual(self.command(data, "start"),
                                 (1, "", f"ERROR: already running as {pid}\n"))
                self.assertEqual(self.command(data, "stop"), (0, f"INFO: Stopped {pid}\n", ""))
                self.assert_ended(pid)
                # What the previous release leaves behind misleads no one.
                self.install(LAUNCHER)
                self.assertEqual(self.command(data, "status"), (3, "INFO: Not running\n", ""))
                pid = self.started(self.command(data, "start"))
                self.assertEqual(self.command(data, "stop"), (0, f"INFO: Stopped {pid}\n", ""))


if __name__ == "__main__":
    unittest.main()
