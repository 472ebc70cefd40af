# SPDX-License-Identifier: Apache-2.0
"""A start whose wait for readiness fails prints, after its ERROR line on
standard error, the last lines that the server wrote to the launcher log
since this start began: at most 10 lines and 2 KiB, after a line naming the
log, each indented by two spaces, what does not print escaped as %q escapes
it. Stand-in servers write what a failing JVM writes."""

import os
import shutil
import subprocess
import unittest

from harness import SERVICE_USER, InstallTestCase, free_port, service_account

# A stand-in java: for -version it answers as Java 17; otherwise it writes
# the bytes of the file $STANDIN_OUTPUT to its standard output, then exits
# with $STANDIN_EXIT, or sleeps when that is not set.
STANDIN_JAVA = """#!/bin/sh
for a; do last=$a; done
if [ "$last" = -version ]; then
  echo 'openjdk version "17.0.15" 2025-04-15' >&2
  exit 0
fi
[ -z "$STANDIN_OUTPUT" ] || cat "$STANDIN_OUTPUT"
[ -z "$STANDIN_EXIT" ] || exit "$STANDIN_EXIT"
exec sleep 600
"""

STACK_TRACE = (b'Exception in thread "main" java.net.BindException: Address already in use\n'
               b"\tat java.base/sun.nio.ch.Net.bind0(Native Method)\n"
               b"\tat ServerMain.main(ServerMain.java:12)\n")


class FailedStartCase(InstallTestCase):

    def setUp(self):
        super().setUp()
        self.app.write_abs(os.path.join(self.app.java_home, "bin", "java"), STANDIN_JAVA, 0o755)
        self.app.write("bin/launcher.properties",
                       f"main-class=ServerMain\nready.port={free_port()}\nready.timeout=1\n")
        self.log = self.app.path("var/log/launcher.log")

    def start(self, output, exit_status=1, *args, command="start", stderr=None, env=None,
              launcher=None):
        """Runs `start` with a server that writes `output` and exits with
        `exit_status` (or runs on, for None); returns (status, stdout,
        stderr as bytes)."""
        path = os.path.join(self.app.tmp, "output")
        with open(path, "wb") as f:
            f.write(output)
        env = self.app.env(STANDIN_OUTPUT=path, **(env or {}),
                           STANDIN_EXIT=None if exit_status is None else str(exit_status))
        proc = subprocess.run([*(launcher or [self.app.exe]), *args, command], env=env,
                              cwd=self.app.tmp,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=stderr or subprocess.PIPE, timeout=60)
        recorded = self.app.pid_file().strip() if os.path.exists(
            self.app.path("var/run/launcher.pid")) else ""
        if recorded:
            self.app.pids.append(int(recorded))
        return proc.returncode, proc.stdout.decode(), proc.stderr

    def shown(self, error, *lines, log=None):
        text = f"ERROR: {error}\n"
        if lines:
            text += f"the server's last lines in {log or self.log}:\n"
            text += "".join(f"  {line}\n" for line in lines)
        return text.encode()


ENDED = "the server ended before it was ready: exit status 1"


class FailedStartTest(FailedStartCase):

    def test_the_servers_last_lines_follow_the_error(self):
        many = b"".join(b"line %d\n" % i for i in range(1, 16))
        long_lines = b"".join(bytes([ord("a") + i]) * 999 + b"\n" for i in range(5))
        cases = [
            ("a stack trace", STACK_TRACE,
             ['Exception in thread "main" java.net.BindException: Address already in use',
              "\\tat java.base/sun.nio.ch.Net.bind0(Native Method)",
              "\\tat ServerMain.main(ServerMain.java:12)"]),
            ("nothing", b"", []),
            ("more than 10 lines", many, [f"line {i}" for i in range(6, 16)]),
            # Five lines of 1000 bytes: only the last two fit in 2 KiB.
            ("more than 2 KiB", long_lines, ["d" * 999, "e" * 999]),
            # One line longer than 2 KiB: its end.
            ("one long line", b"x" * 5000 + b"\n", ["x" * 2047]),
            ("a last line without its line feed", b"first\nlast", ["first", "last"]),
            ("invalid UTF-8 and escape sequences",
             b"\x1b[31mred\x1b[0m \xff\xfe caf\xc3\xa9 \x07\r\n\x1b]0;title\x07\n",
             ["\\x1b[31mred\\x1b[0m \\xff\\xfe caf\u00e9 \\a\\r", "\\x1b]0;title\\a"]),
        ]
        for name, output, lines in cases:
            with self.subTest(name):
                status, out, err = self.start(output)
                self.assertEqual((status, out), (1, ""))
                self.assertEqual(err, self.shown(ENDED, *lines))

    def test_only_what_this_start_wrote_counts(self):
        os.makedirs(os.path.dirname(self.log), exist_ok=True)
        with open(self.log, "wb") as f:
            f.write(b"an older start\n" * 20)
        for output, lines in ((b"", []), (b"this start\n", ["this start"])):
            with self.subTest(output=output):
                self.assertEqual(self.start(output)[2], self.shown(ENDED, *lines))

    def test_a_server_not_ready_in_time_and_restart(self):
        status, out, err = self.start(b"still starting\n", None)
        self.assertEqual((status, out), (1, ""))
        self.assertEqual(err, self.shown("the server did not become ready within 1 seconds",
                                         "still starting"))
        pid = int(self.app.pid_file())
        status, out, err = self.start(STACK_TRACE[:60] + b"\n", command="restart")
        self.assertEqual((status, out), (1, f"INFO: Stopped {pid}\n"))
        self.assertEqual(err, self.shown(ENDED, STACK_TRACE[:60].decode()))

    def test_a_log_that_the_launcher_may_not_read_shows_nothing(self):
        user = service_account()
        if os.geteuid() != 0 or user is None or shutil.which("setpriv") is None:
            self.skipTest(f"needs root, setpriv and the user {SERVICE_USER}")
        # The service user's data directory, and a log that it may append to
        # but not read.
        os.chmod(self.app.tmp, 0o755)
        data = os.path.join(self.app.tmp, "data")
        log = os.path.join(data, "var", "log", "launcher.log")
        os.makedirs(os.path.dirname(log))
        open(log, "w").close()
        for path in (data, os.path.join(data, "var"), os.path.dirname(log), log):
            os.chown(path, user.pw_uid, user.pw_gid)
        os.chmod(log, 0o200)
        as_user = ["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}",
                   "--clear-groups", "--", self.app.exe]
        status, out, err = self.start(STACK_TRACE, 1, "-data-dir", data, launcher=as_user)
        self.assertEqual((status, out, err), (1, "", self.shown(ENDED)))
        os.chmod(log, 0o600)
        self.assertIn(b"ServerMain.java:12", open(log, "rb").read())

    def test_under_the_journal_the_lines_carry_the_error_priority(self):
        path = os.path.join(self.app.tmp, "stderr")
        with open(path, "w+b") as f:
            st = os.fstat(f.fileno())
            status, _, _ = self.start(b"boom\n", stderr=f,
                                      env={"JOURNAL_STREAM": f"{st.st_dev}:{st.st_ino}"})
            f.seek(0)
            got = f.read()
        self.assertEqual(status, 1)
        self.assertEqual(got, b"<3>" + b"<3>".join(self.shown(ENDED, "boom").splitlines(True)))


if __name__ == "__main__":
    unittest.main()
