# SPDX-License-Identifier: Apache-2.0
"""The installed units under a real systemd, booted for the test in namespaces
of its own (booted_systemd), the installation tree kept writable. For each
unit, with ready.port configured, `systemctl start` returns only once the
server listens, and a server that dies at its start makes it fail."""

import os
import pwd
import socket
import tempfile
import time
import unittest

import booted_systemd
from harness import accepts, free_port, readiness_java, wait_until
from installed import BUILD_DIR, EXAMPLES, TMPFILES, InstalledTestCase, require_tool

SERVICE_USER, SERVICE_GROUP = "nobody", "nogroup"
# A python of the system: the units hide /root, where another may live.
PYTHON = "/usr/bin/python3"

class SystemdReadinessTest(InstalledTestCase):

    def setUp(self):
        why = booted_systemd.why_not()
        if why:
            self.skipTest(f"cannot boot systemd in namespaces here: {why}")
        if not os.path.exists(PYTHON):
            self.skipTest(f"{PYTHON} is missing")
        require_tool(self, "systemd-tmpfiles", "systemd")
        # The units' PrivateTmp= hides /tmp and /var/tmp from the server.
        trees = booted_systemd.trees_dir(self, BUILD_DIR)
        saved, tempfile.tempdir = tempfile.tempdir, trees
        try:
            super().setUp()
        finally:
            tempfile.tempdir = saved
        self.app.write_abs(os.path.join(self.app.java_home, "bin", "java"),
                           readiness_java(PYTHON), 0o755)
        os.chmod(self.app.tmp, 0o755)
        self.port = free_port()
        self.mark = self.app.path("var/listening")
        # What the package's tmpfiles.d snippet makes when it is installed:
        # ReadWritePaths= names var/, which must exist.
        account = pwd.getpwnam(SERVICE_USER)
        for rel in ("var", "var/run", "var/log"):
            os.makedirs(self.app.path(rel), exist_ok=True)
            os.chown(self.app.path(rel), account.pw_uid, account.pw_gid)
        conf = self.app.path(TMPFILES)
        with open(conf) as f:
            text = f.read().replace(" launcher launcher ", f" {SERVICE_USER} {SERVICE_GROUP} ")
        with open(conf, "w") as f:
            f.write(text)
        self.systemd = booted_systemd.BootedSystemd(self, keep=self.app.tmp)
        self.systemd.__enter__()
        self.addCleanup(self.systemd.__exit__, None, None, None)

    def systemctl(self, *args):
        proc = self.systemd.systemctl(*args)
        return proc.returncode, proc.stdout, proc.stderr

    def install_unit(self, name, standin):
        """The kit's unit as installed, run by the service user with the
        stand-in java doing `standin`."""
        with open(self.app.path(f"{EXAMPLES}/{name}")) as f:
            text = f.read()
        text = text.replace("User=launcher\n", f"User={SERVICE_USER}\n")
        text = text.replace("Group=launcher\n", f"Group={SERVICE_GROUP}\n")
        # A launcher built with the sanitizers ends in LeakSanitizer's check,
        # which stops the process with ptrace: the unit's system-call filter
        # refuses that, and the check would fail the command.
        text = text.replace("[Service]\n", "[Service]\n"
                            f"Environment=JAVA_HOME={self.app.java_home} "
                            f"FAKE_JAVA_RECORD={self.app.path('var')}\n"
                            f"Environment=\"STANDIN={';'.join(standin)}\"\n"
                            "Environment=ASAN_OPTIONS=detect_leaks=0\n", 1)
        self.systemd.add_unit(name, text)
        self.assertEqual(self.systemctl("daemon-reload")[0], 0)

    def configure(self, **keys):
        lines = ["main-class=ServerMain"] + [f"ready.{k}={v}" for k, v in keys.items()]
        self.app.write("bin/launcher.properties", "\n".join(lines) + "\n")

    def test_start_returns_once_the_server_listens_and_fails_when_it_dies(self):
        self.configure(port=self.port, timeout=30)
        for name in ("launcher.service", "launcher-daemon.service"):
            with self.subTest(unit=name):
                if os.path.exists(self.mark):
                    os.remove(self.mark)
                self.install_unit(name, ["sleep 1.5", f"listen 127.0.0.1 {self.port}"])
                status, out, err = self.systemctl("start", name)
                self.assertEqual(status, 0, err + self.systemctl("status", name)[1])
                self.assertTrue(os.path.exists(self.mark), "started before the server listened")
                self.assertTrue(accepts(self.port))
                self.assertEqual(self.systemctl("is-active", name)[1].strip(), "active")
                self.assertEqual(self.systemctl("stop", name)[0], 0)
                self.assertTrue(wait_until(lambda: not accepts(self.port), timeout=30))

                self.install_unit(name, ["sleep 0.5", "exit 3"])
                status, out, err = self.systemctl("start", name)
                self.assertNotEqual(status, 0, out)
                self.assertIn(f"Job for {name} failed", err)
                # Restart=on-failure would try again.
                self.assertEqual(self.systemctl("stop", name)[0], 0)
                self.systemctl("reset-failed", name)

    def test_a_server_not_ready_in_time_fails_the_foreground_unit_after_ready_timeout(self):
        # Longer than the unit's own TimeoutStartSec=, far shorter than the
        # 60 seconds of the default.
        timeout = 8
        self.configure(port=self.port, timeout=timeout)
        self.install_unit("launcher.service", [])
        began = time.monotonic()
        status, out, err = self.systemctl("start", "launcher.service")
        took = time.monotonic() - began
        self.assertNotEqual(status, 0, out)
        self.assertIn("a timeout was exceeded", err)
        self.assertGreaterEqual(took, timeout)
        self.assertLess(took, timeout + 6)
        self.assertIn(f"the server did not become ready within {timeout} seconds",
                      self.systemctl("status", "launcher.service")[1])
        self.assertEqual(self.systemctl("stop", "launcher.service")[0], 0)

    def test_without_readiness_keys_the_foreground_unit_is_ready_at_javas_exec(self):
        self.configure()
        self.install_unit("launcher.service", [])
        self.assertEqual(self.systemctl("start", "launcher.service")[0], 0)
        self.assertEqual(self.systemctl("is-active", "launcher.service")[1].strip(),
                         "active")


if __name__ == "__main__":
    unittest.main()
