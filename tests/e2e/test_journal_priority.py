# SPDX-License-Identifier: Apache-2.0
"""Console lines that the journal ranks: on the stream that JOURNAL_STREAM
names, an ERROR line begins with "<3>" and an INFO line with "<6>", which
journald takes for the priority and strips; on any other stream the bytes
are those of a terminal-less console. Under a real systemd: `journalctl -p
err` shows the ERROR line of a failed start, its text unchanged."""

import json
import os
import socket
import subprocess
import unittest

from booted_systemd import BootedSystemd
from harness import InstallTestCase


def journal_stream(fd):
    st = os.fstat(fd)
    return f"{st.st_dev}:{st.st_ino}"


class StreamTest(InstallTestCase):
    """The launcher's own choice, with the stream and the variable made by
    the test."""

    install_kwargs = {"fake_java": False}

    def call(self, command, stdout, stderr, stream):
        env = self.app.env(PATH="/nonexistent", JOURNAL_STREAM=stream)
        return subprocess.run([self.app.exe, command], env=env, stdin=subprocess.DEVNULL,
                              stdout=stdout, stderr=stderr, timeout=30).returncode

    def test_only_the_named_stream_carries_the_priority(self):
        socket_end, test_end = socket.socketpair()
        self.addCleanup(socket_end.close)
        self.addCleanup(test_end.close)
        named = journal_stream(socket_end.fileno())
        log = os.path.join(self.app.tmp, "out")
        cases = [
            # (command, stream the line goes to, JOURNAL_STREAM, expected)
            ("start", "socket", named, b"<3>ERROR: java is not installed\n"),
            ("status", "socket", named, b"<6>INFO: Not running\n"),
            ("start", "socket", None, b"ERROR: java is not installed\n"),
            ("start", "socket", "1:2", b"ERROR: java is not installed\n"),
            ("status", "file", named, b"INFO: Not running\n"),
            ("start", "file", named, b"ERROR: java is not installed\n"),
        ]
        for command, where, stream, expected in cases:
            with self.subTest(command=command, where=where, stream=stream):
                with open(log, "w+b") as f:
                    target = socket_end.fileno() if where == "socket" else f
                    other = subprocess.DEVNULL
                    if command == "start":
                        status = self.call(command, other, target, stream)
                    else:
                        status = self.call(command, target, other, stream)
                    self.assertEqual(status, 1 if command == "start" else 3)
                    if where == "socket":
                        test_end.settimeout(10)
                        got = test_end.recv(4096)
                    else:
                        f.seek(0)
                        got = f.read()
                self.assertEqual(got, expected)


class JournalTest(InstallTestCase):
    """The lines as journald reads them, under a systemd booted for the
    test."""

    install_kwargs = {"fake_java": False}

    def unit(self, command, **service):
        settings = {"Type": "oneshot", "Environment": "PATH=/nonexistent",
                    "ExecStart": f"{self.app.exe} {command}", "SuccessExitStatus": "3",
                    "SyslogIdentifier": "myserver", **service}
        return ("[Unit]\nDefaultDependencies=no\n[Service]\n" +
                "".join(f"{key}={value}\n" for key, value in settings.items()))

    def entries(self, manager, unit, *options):
        out = manager.run("journalctl", "--no-pager", "-o", "json", "-u", unit, *options,
                          check=True).stdout
        return [(int(e["PRIORITY"]), e["MESSAGE"]) for e in map(json.loads, out.splitlines())
                if e.get("SYSLOG_IDENTIFIER") == "myserver"]

    def test_a_failed_start_is_an_error_in_the_journal(self):
        out_file = os.path.join(self.app.tmp, "status.out")
        with BootedSystemd(self, keep=self.app.tmp, journal=True) as manager:
            manager.add_unit("failed-start.service", self.unit("start"))
            manager.add_unit("status.service", self.unit("status"))
            manager.add_unit("status-to-file.service", self.unit(
                "status", StandardOutput=f"file:{out_file}", StandardError="journal"))
            manager.systemctl("daemon-reload", check=True)
            started = manager.systemctl("start", "failed-start.service")
            self.assertNotEqual(started.returncode, 0)
            for unit in ("status.service", "status-to-file.service"):
                manager.systemctl("start", unit, check=True)
            manager.run("journalctl", "--sync", check=True)

            self.assertEqual(self.entries(manager, "failed-start.service"),
                             [(3, "ERROR: java is not installed")])
            self.assertEqual(self.entries(manager, "status.service"),
                             [(6, "INFO: Not running")])
            errors = manager.run("journalctl", "--no-pager", "-p", "err", "-o", "cat",
                                 "-t", "myserver", check=True).stdout
            self.assertEqual(errors, "ERROR: java is not installed\n")

            # Standard output to a file while JOURNAL_STREAM names standard
            # error: the file holds the line as ever.
            self.assertEqual(self.entries(manager, "status-to-file.service"), [])
        with open(out_file, "rb") as f:
            self.assertEqual(f.read(), b"INFO: Not running\n")


if __name__ == "__main__":
    unittest.main()
