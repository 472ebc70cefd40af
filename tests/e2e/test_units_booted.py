# SPDX-License-Identifier: Apache-2.0
"""Both of the kit's units installed as a distribution package installs
them, under a real systemd booted in namespaces of its own: Debian's
dh_installsystemd enables every unit that has an [Install] section, and its
maintainer script starts the enabled ones. The boot ends with one server and
no failed unit; starting either unit while the other runs hands the server
over; starting either while a server started by hand runs leaves that
server alone, with one line in the journal and no retries.
"""

import grp
import os
import re
import tempfile
import time
import unittest

import booted_systemd
from harness import SERVICE_USER, service_account
from installed import BUILD_DIR, EXAMPLES, TMPFILES, installed_server, skip_unless_installable
from test_daemon_unit_booted import LIST_SERVERS

FOREGROUND = "launcher.service"
DAEMON = "launcher-daemon.service"
PATH = "/usr/sbin:/usr/bin:/sbin:/bin"


def enabled_by_package(units):
    """The units that dh_installsystemd enables: those with an [Install]
    section, as it reads them."""
    return [name for name, text in units.items()
            if re.search(r"^\s*\[Install\]$", text, re.M | re.I)]


class PackagedUnitsBootedTest(unittest.TestCase):

    def setUp(self):
        skip_unless_installable(self)
        why = booted_systemd.why_not()
        if why:
            self.skipTest(f"cannot boot systemd in namespaces here: {why}")
        self.user = service_account()
        if self.user is None:
            self.skipTest(f"no user {SERVICE_USER} to run the service")
        # The units' PrivateTmp= hides /tmp and /var/tmp from the server.
        trees = booted_systemd.trees_dir(self, BUILD_DIR)
        saved, tempfile.tempdir = tempfile.tempdir, trees
        try:
            self.app = installed_server()
        finally:
            tempfile.tempdir = saved
        self.addCleanup(self.app.cleanup)
        os.chmod(self.app.tmp, 0o755)
        group = grp.getgrgid(self.user.pw_gid).gr_name
        conf = self.app.path(TMPFILES)
        with open(conf) as f:
            text = f.read().replace(" launcher launcher ", f" {SERVICE_USER} {group} ")
        with open(conf, "w") as f:
            f.write(text)
        # What the package's installation does before any unit starts: the
        # snippet makes var/ and the pid file the service user's.
        account = self.user
        for rel in ("var", "var/run", "var/log"):
            os.makedirs(self.app.path(rel), exist_ok=True)
            os.chown(self.app.path(rel), account.pw_uid, account.pw_gid)
        units = {}
        for name in (FOREGROUND, DAEMON):
            with open(self.app.path(f"{EXAMPLES}/{name}")) as f:
                units[name] = f.read()
        enabled = enabled_by_package(units)
        self.assertEqual(enabled, [FOREGROUND])
        # What an operator's drop-in sets for this machine: the account, and
        # the stand-in java as the JVM.
        drop_in = (f"[Service]\nUser={SERVICE_USER}\nGroup={group}\n"
                   f"Environment=JAVA_HOME={self.app.java_home} FAKE_JAVA_MODE=serve\n"
                   f"RestartSec=50ms\n"
                   # A launcher built with the sanitizers ends in LeakSanitizer's
                   # check, which stops the process with ptrace: the units'
                   # system-call filter refuses that, and the check would fail
                   # the command.
                   "Environment=ASAN_OPTIONS=detect_leaks=0\n")
        for name in (FOREGROUND, DAEMON):
            units[f"{name}.d/test.conf"] = drop_in
        self.manager = booted_systemd.BootedSystemd(self, keep=self.app.tmp, units=units,
                                                    journal=True, enabled=enabled)
        self.manager.__enter__()
        self.addCleanup(self.manager.__exit__, None, None, None)

    def hand(self, word):
        proc = self.manager.run(
            "setpriv", f"--reuid={self.user.pw_uid}", f"--regid={self.user.pw_gid}",
            "--clear-groups", "--", self.app.wrapper, word,
            env={"PATH": PATH, "JAVA_HOME": self.app.java_home, "FAKE_JAVA_MODE": "serve"})
        return proc.returncode, proc.stdout, proc.stderr

    def servers(self):
        proc = self.manager.run("python3", "-c", LIST_SERVERS)
        return [int(p) for p in proc.stdout.split()]

    def show(self, unit):
        out = self.manager.systemctl("show", "-p", "ActiveState,SubState,Result,NRestarts",
                                     unit).stdout
        return dict(line.split("=", 1) for line in out.split())

    def settle(self):
        """Waits until systemd has no job left."""
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if not self.manager.systemctl("list-jobs", "--no-legend").stdout.strip():
                return
            time.sleep(0.1)
        self.fail("systemd's jobs never finished")

    def system_state(self):
        self.settle()
        return self.manager.systemctl("is-system-running").stdout.strip()

    def assert_runs_under(self, unit, other):
        """One server, which the unit runs and hand-typed status finds; the
        other unit inactive, not failed."""
        self.settle()
        self.assertEqual(self.show(unit)["ActiveState"], "active", unit)
        self.assertEqual(self.show(other)["ActiveState"], "inactive", other)
        servers = self.servers()
        self.assertEqual(len(servers), 1, servers)
        self.assertEqual(self.hand("status"), (0, f"INFO: Running as {servers[0]}\n", ""))
        self.assertEqual(self.system_state(), "running")
        return servers[0]

    def journal(self, unit):
        self.manager.run("journalctl", "--sync", check=True)
        return self.manager.run("journalctl", "--no-pager", "-o", "cat", "-u", unit).stdout

    def test_the_boot_starts_one_unit_which_hands_the_server_to_the_other_and_back(self):
        self.assertEqual(self.system_state(), "running",
                         self.manager.systemctl("--failed", "--no-legend").stdout)
        first = self.assert_runs_under(FOREGROUND, DAEMON)
        # The maintainer script's start of the package's units starts only
        # the enabled ones, which run already.
        for unit in (FOREGROUND, DAEMON):
            enabled = self.manager.systemctl("is-enabled", unit).stdout.strip()
            if enabled == "enabled":
                self.manager.systemctl("start", unit, check=True)
        self.assertEqual(self.servers(), [first])

        self.manager.systemctl("start", DAEMON, check=True)
        second = self.assert_runs_under(DAEMON, FOREGROUND)
        self.assertNotEqual(second, first)
        self.manager.systemctl("start", FOREGROUND, check=True)
        third = self.assert_runs_under(FOREGROUND, DAEMON)
        self.assertNotIn(third, (first, second))
        for unit in (FOREGROUND, DAEMON):
            self.assertEqual(self.show(unit)["NRestarts"], "0", unit)
            self.assertNotIn("not started", self.journal(unit), unit)

    def test_neither_unit_starts_beside_a_server_started_by_hand(self):
        self.manager.systemctl("stop", FOREGROUND, check=True)
        status, out, err = self.hand("start")
        self.assertEqual(status, 0, err)
        server = int(out.split()[-1])
        for unit in (FOREGROUND, DAEMON):
            with self.subTest(unit):
                self.manager.systemctl("start", unit)
                self.settle()
                # The condition leaves the unit inactive, with no restart
                # pending and none made; the start limit stays untouched.
                time.sleep(0.5)
                state = self.show(unit)
                self.assertEqual((state["ActiveState"], state["NRestarts"]), ("inactive", "0"),
                                 f"{state}\n{self.journal(unit)}")
                self.assertEqual(self.servers(), [server])
                self.assertEqual(self.hand("status"), (0, f"INFO: Running as {server}\n", ""))
                lines = [line for line in self.journal(unit).splitlines()
                         if str(server) in line or "ERROR" in line]
                self.assertEqual(lines, [
                    f"{unit} not started: already running as {server}, outside this unit; "
                    "stop that server, then start the unit"])
        self.assertEqual(self.system_state(), "running",
                         self.manager.systemctl("--failed", "--no-legend").stdout)
        # Once that server has stopped, either unit starts.
        self.assertEqual(self.hand("stop"), (0, f"INFO: Stopped {server}\n", ""))
        self.manager.systemctl("start", DAEMON, check=True)
        self.assert_runs_under(DAEMON, FOREGROUND)


if __name__ == "__main__":
    unittest.main()
