# SPDX-License-Identifier: Apache-2.0
"""The kit's daemon unit under a real systemd, booted in namespaces of its own,
with the commands an operator types by hand as the service user in between:
no sequence of systemctl start, stop and restart and hand-typed start, stop,
restart and kill loses the record of a running server or starts a second one.
"""

import grp
import os
import tempfile
import time
import unittest

import booted_systemd
from harness import SERVICE_USER, service_account
from installed import BUILD_DIR, EXAMPLES, TMPFILES, installed_server, skip_unless_installable

UNIT = "launcher-daemon.service"
PATH = "/usr/sbin:/usr/bin:/sbin:/bin"

# Pids of the stand-in java's servers in the namespace: an argument of
# theirs is the main class alone. The shell's own forks (for its sleep, not
# yet exec'd) carry the same arguments and are left out.
LIST_SERVERS = r"""
import os
found = {}
for p in os.listdir("/proc"):
    try:
        with open(f"/proc/{p}/cmdline", "rb") as f:
            if b"ServerMain" not in f.read().split(b"\0"):
                continue
        with open(f"/proc/{p}/stat") as f:
            found[p] = f.read().rsplit(")", 1)[1].split()[1]
    except OSError:
        pass
print(" ".join(p for p, parent in found.items() if parent not in found))
"""

# Each sequence: ("systemctl" or "hand", command), in order.
SEQUENCES = [
    [("systemctl", "start"), ("systemctl", "stop")],
    [("systemctl", "start"), ("systemctl", "restart"), ("systemctl", "stop")],
    [("systemctl", "start"), ("hand", "stop"), ("systemctl", "start"), ("systemctl", "stop")],
    [("systemctl", "start"), ("hand", "stop"), ("systemctl", "stop")],
    [("systemctl", "start"), ("hand", "restart"), ("systemctl", "start")],
    [("systemctl", "start"), ("hand", "restart"), ("systemctl", "restart")],
    [("systemctl", "start"), ("hand", "restart"), ("systemctl", "stop"), ("systemctl", "start")],
    [("systemctl", "start"), ("hand", "kill")],
    [("systemctl", "start"), ("hand", "start"), ("hand", "restart"), ("systemctl", "stop")],
    [("hand", "start"), ("systemctl", "start"), ("systemctl", "stop")],
    [("hand", "start"), ("systemctl", "restart"), ("hand", "stop"), ("systemctl", "start"),
     ("hand", "restart"), ("hand", "kill"), ("systemctl", "start"), ("systemctl", "stop")],
]


class DaemonUnitSequencesTest(unittest.TestCase):

    def setUp(self):
        skip_unless_installable(self)
        why = booted_systemd.why_not()
        if why:
            self.skipTest(f"cannot boot systemd in namespaces here: {why}")
        self.user = service_account()
        if self.user is None:
            self.skipTest(f"no user {SERVICE_USER} to run the service")
        # The unit's PrivateTmp= hides /tmp and /var/tmp from the server.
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
        with open(self.app.path(f"{EXAMPLES}/{UNIT}")) as f:
            unit = f.read()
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
        self.manager = booted_systemd.BootedSystemd(
            self, keep=self.app.tmp, units={UNIT: unit, f"{UNIT}.d/test.conf": drop_in})
        self.manager.__enter__()
        self.addCleanup(self.manager.__exit__, None, None, None)
        # The package's snippet, as its installation runs it: var/ and the
        # pid file are the service user's before anyone types a command.
        made = self.manager.run("systemd-tmpfiles", "--create", conf)
        self.assertEqual((made.returncode, made.stderr), (0, ""))

    def hand(self, word):
        proc = self.manager.run(
            "setpriv", f"--reuid={self.user.pw_uid}", f"--regid={self.user.pw_gid}",
            "--clear-groups", "--", self.app.wrapper, word,
            env={"PATH": PATH, "JAVA_HOME": self.app.java_home, "FAKE_JAVA_MODE": "serve"})
        return proc.returncode, proc.stdout, proc.stderr

    def servers(self):
        proc = self.manager.run("python3", "-c", LIST_SERVERS)
        return [int(p) for p in proc.stdout.split()]

    def settle(self):
        """Waits until systemd has no job and the unit no restart pending."""
        steady = {("active", "running"), ("inactive", "dead"), ("failed", "failed")}
        deadline = time.time() + 60
        seen = None
        while time.time() < deadline:
            show = self.manager.systemctl("show", "-p", "ActiveState,SubState", UNIT).stdout
            state = dict(line.split("=", 1) for line in show.split())
            jobs = self.manager.systemctl("list-jobs", "--no-legend").stdout.strip()
            now = (state.get("ActiveState"), state.get("SubState"))
            if now in steady and not jobs and now == seen:
                return now
            seen = now if now in steady and not jobs else None
            time.sleep(0.2)
        self.fail(f"the unit never settled: {seen}")

    def assert_one_server_recorded_or_none(self, where):
        servers = self.servers()
        self.assertLessEqual(len(servers), 1, f"two servers after {where}: {servers}")
        status = self.hand("status")
        if servers:
            self.assertEqual(status, (0, f"INFO: Running as {servers[0]}\n", ""),
                             f"the record of {servers[0]} lost after {where}")
        else:
            self.assertEqual(status, (3, "INFO: Not running\n", ""), where)
        return servers

    def test_no_sequence_loses_the_record_or_starts_a_second_server(self):
        for sequence in SEQUENCES:
            name = ", ".join(f"{who} {word}" for who, word in sequence)
            with self.subTest(name):
                for i, (who, word) in enumerate(sequence):
                    if who == "systemctl":
                        self.manager.systemctl(word, UNIT)
                    else:
                        self.hand(word)
                    self.settle()
                    servers = self.assert_one_server_recorded_or_none(
                        f"{name} (step {i + 1})")
                # Whatever is left is stoppable by hand, and then nothing runs.
                if servers:
                    self.assertEqual(self.hand("stop"),
                                     (0, f"INFO: Stopped {servers[0]}\n", ""))
                self.manager.systemctl("stop", UNIT)
                self.manager.systemctl("reset-failed", UNIT)
                self.settle()
                self.assertEqual(self.servers(), [])
                self.assertEqual(self.hand("status"), (3, "INFO: Not running\n", ""))


if __name__ == "__main__":
    unittest.main()
