# SPDX-License-Identifier: Apache-2.0
"""`start` reports whether its daemon child became Java, and the daemon keeps
nothing of its caller, while `run` passes everything on."""

import os
import re
import signal
import subprocess
import sys
import time
import unittest

from harness import (QEMU_SIGNALS, InstallTestCase, leader_runs, under_qemu, wait_until,
                     waits_on_a_pipe)

# A java whose version query hangs, recording its own pid, so that a test
# can act on the daemon child while it waits for the answer.
HANGING_JAVA = """#!/bin/sh
for a in "$@"; do last=$a; done
if [ "$last" = "-version" ]; then
  echo $$ > "$FAKE_JAVA_RECORD/version.pid.tmp"
  mv "$FAKE_JAVA_RECORD/version.pid.tmp" "$FAKE_JAVA_RECORD/version.pid"
  exec sleep 60
fi
exit 0
"""

# A java that sees its process exactly as it was started: unlike a shell,
# it opens no descriptor and sets no signal disposition of its own before it
# records its descriptors and its /proc status.
PY_JAVA = f"""#!{sys.executable} -S
import os, sys, time
if sys.argv[-1] == "-version":
    sys.stderr.write('openjdk version "17.0.15" 2025-04-15\\n')
    sys.exit(0)
rec = os.environ["FAKE_JAVA_RECORD"]
lines = []
for name in os.listdir("/proc/self/fd"):
    try:
        target = os.readlink("/proc/self/fd/" + name)
    except OSError:
        continue
    if not target.startswith("/proc/"):
        lines.append(name + " " + target)
with open("/proc/self/status") as f:
    status = f.read()
for name, content in (("fds", "\\n".join(lines) + "\\n"), ("status", status),
                      ("pid", str(os.getpid()) + "\\n")):
    with open(os.path.join(rec, name + ".tmp"), "w") as f:
        f.write(content)
    os.rename(os.path.join(rec, name + ".tmp"), os.path.join(rec, name))
if os.environ.get("FAKE_JAVA_MODE") == "serve":
    while True:
        time.sleep(0.05)
"""


def signal_bit(sig):
    return 1 << (sig - 1)


class StartReportTest(InstallTestCase):

    def start(self, *args, env=None, timeout=30):
        status, out, err = self.app.run(*args, "start", env=env or self.app.env(), timeout=timeout)
        m = re.fullmatch(r"INFO: started as (\d+)\n", out)
        if m:
            self.app.pids.append(int(m.group(1)))
        return status, out, err

    def assert_nothing_recorded_alive(self):
        content = self.app.pid_file()
        self.assertTrue(content == "" or not leader_runs(int(content)), content)
        status, out, _ = self.app.run("status")
        self.assertEqual((status, out), (3, "INFO: Not running\n"))

    def log(self):
        path = self.app.path("var/log/launcher.log")
        return open(path).read() if os.path.exists(path) else ""

    def test_failures_of_the_child_are_reported_by_start(self):
        bad_java = os.path.join(self.app.tmp, "badjdk")
        self.app.write_abs(os.path.join(bad_java, "bin", "java"), "not a program\n", 0o755)
        cases = [
            # name, extra arguments, environment changes, files, expected text
            ("missing java", [], {"JAVA_HOME": None, "PATH": "/nonexistent"}, {},
             "java is not installed"),
            ("java that cannot run", [], {"JAVA_HOME": bad_java}, {}, None),
            ("java whose -version fails", [], {"FAKE_JAVA_VERSION_STATUS": "1"}, {}, None),
            ("no main-class", [], {}, {"bin/launcher.properties": "process-name=x\n"},
             "launcher config is missing 'main-class' property"),
            ("missing agent", [], {}, {"bin/launcher.properties":
                                       "main-class=ServerMain\nagent-name=absent\n"}, None),
        ]
        for name, args, env_changes, files, expected in cases:
            with self.subTest(name):
                app = self.make_install()
                self.app = app
                for rel, content in files.items():
                    app.write(rel, content)
                status, out, err = self.start(*args, env=app.env(FAKE_JAVA_MODE="serve",
                                                                  **env_changes))
                self.assertEqual((status, out), (1, ""), err)
                m = re.fullmatch(r"ERROR: (.+)\n", err)
                self.assertIsNotNone(m, err)
                if expected is not None:
                    self.assertEqual(m.group(1), expected)
                self.assertEqual(self.log(), err)
                self.assert_nothing_recorded_alive()

    def test_a_launcher_log_that_cannot_be_opened_is_reported(self):
        log_dir = os.path.join(self.app.tmp, "logdir")
        os.makedirs(log_dir)
        status, out, err = self.start("-launcher-log-file", log_dir,
                                      env=self.app.env(FAKE_JAVA_MODE="serve"))
        self.assertEqual((status, out), (1, ""))
        self.assertEqual(err, "ERROR: failed to open the launcher log for appending: "
                              f"open {log_dir}: is a directory\n")
        self.assert_nothing_recorded_alive()

    def test_restart_reports_the_failure_too(self):
        status, out, err = self.app.run("restart", env=self.app.env(JAVA_HOME=None,
                                                                    PATH="/nonexistent"))
        self.assertEqual((status, out, err),
                         (1, "INFO: Not running\n", "ERROR: java is not installed\n"))
        self.assert_nothing_recorded_alive()

    def start_waiting_for_the_version(self):
        """A start whose daemon child waits for a java version query that
        hangs: the start process and the child's pid."""
        jdk = os.path.join(self.app.tmp, "hangjdk")
        self.app.write_abs(os.path.join(jdk, "bin", "java"), HANGING_JAVA, 0o755)
        proc = subprocess.Popen([self.app.exe, "start"], env=self.app.env(JAVA_HOME=jdk),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        self.addCleanup(proc.kill)
        self.app.pids.append(int(self.app.recorded("version.pid", wait=20)))
        child = int(self.app.pid_file())
        self.app.pids.append(child)
        return proc, child

    def test_a_child_killed_before_it_reports(self):
        proc, child = self.start_waiting_for_the_version()
        self.assertTrue(wait_until(lambda: waits_on_a_pipe(proc.pid) or proc.poll() is not None))
        self.assertIsNone(proc.poll(), "start returned before its child had become Java")
        os.kill(child, signal.SIGKILL)
        out, err = proc.communicate(timeout=20)
        self.assertEqual((proc.returncode, out.decode(), err.decode()),
                         (1, "", "ERROR: the daemon process ended before starting Java: "
                                 "signal: killed\n"))
        self.assertEqual(self.app.pid_file(), "")

    def test_a_failed_child_keeps_a_server_recorded_meanwhile(self):
        # While the child waits for its java version, another server gets
        # recorded; the child then fails, and that record must stay.
        proc, child = self.start_waiting_for_the_version()
        other = subprocess.Popen(["sleep", "60"])
        self.addCleanup(other.kill)
        with open(self.app.path("var/run/launcher.pid"), "w") as f:
            f.write(f"{other.pid}\n")
        os.kill(child, signal.SIGKILL)
        _, err = proc.communicate(timeout=20)
        self.assertEqual(proc.returncode, 1, err)
        self.assertEqual(self.app.pid_file(), f"{other.pid}\n")

    def test_success_still_reports_the_server(self):
        status, out, err = self.start(env=self.app.env(FAKE_JAVA_MODE="serve"))
        self.assertEqual((status, err), (0, ""))
        pid = int(re.fullmatch(r"INFO: started as (\d+)\n", out).group(1))
        # Java runs under that pid by the time start has returned.
        self.assertEqual(int(self.app.recorded("pid", wait=0.5)), pid)
        self.assertEqual(self.app.pid_file(), f"{pid}\n")
        self.assertNotIn("LAUNCHER_START_REPORT_FD", self.app.recorded_env())


class InheritanceTest(InstallTestCase):

    def setUp(self):
        super().setUp()
        self.app.write_abs(os.path.join(self.app.java_home, "bin", "java"), PY_JAVA, 0o755)

    def stop_started(self):
        pid = int(self.app.pid_file())
        self.app.pids.append(pid)
        status, out, _ = self.app.run("stop", timeout=20)
        self.assertEqual((status, out), (0, f"INFO: Stopped {pid}\n"))
        self.assertFalse(leader_runs(pid))

    def test_a_pipe_on_descriptor_3_is_not_held_by_the_server(self):
        env = self.app.env(FAKE_JAVA_MODE="serve")
        script = f"( '{self.app.exe}' start 3>&1 ) | cat"
        proc = subprocess.run(["sh", "-c", script], env=env, capture_output=True, timeout=20,
                              stdin=subprocess.DEVNULL)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertRegex(proc.stdout.decode(), r"^INFO: started as \d+\n$")
        self.assertEqual(sorted(self.app.recorded_fds()), [0, 1, 2])
        self.stop_started()

    def test_an_ignored_or_blocked_sigterm_is_not_passed_to_the_server(self):
        env = self.app.env(FAKE_JAVA_MODE="serve")
        cases = [
            ("ignored", ["sh", "-c", f"trap '' TERM; exec '{self.app.exe}' start"]),
            ("blocked", [sys.executable, "-c",
                         "import os, signal, sys\n"
                         "signal.pthread_sigmask(signal.SIG_SETMASK, {signal.SIGTERM})\n"
                         "os.execv(sys.argv[1], sys.argv[1:])\n", self.app.exe, "start"]),
        ]
        for name, argv in cases:
            with self.subTest(name):
                proc = subprocess.run(argv, env=env, capture_output=True, timeout=20,
                                      stdin=subprocess.DEVNULL)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                masks = self.app.recorded_signal_masks()
                self.assertEqual(masks["SigBlk"], 0, masks)
                self.assertEqual(masks["SigIgn"] & signal_bit(signal.SIGTERM), 0, masks)
                self.stop_started()
                os.unlink(os.path.join(self.app.record, "status"))

    @under_qemu(QEMU_SIGNALS)
    def test_run_passes_on_a_descriptor_an_ignored_signal_and_the_mask(self):
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)

        # The caller sets everything up itself and then becomes the launcher.
        caller = ("import os, signal, sys\n"
                  "os.dup2(int(sys.argv[1]), 3)\n"
                  "signal.signal(signal.SIGHUP, signal.SIG_IGN)\n"
                  "signal.signal(signal.SIGCHLD, signal.SIG_IGN)\n"
                  "signal.pthread_sigmask(signal.SIG_SETMASK, {signal.SIGUSR1})\n"
                  "os.execv(sys.argv[2], sys.argv[2:])\n")
        proc = subprocess.run([sys.executable, "-c", caller, str(write_end), self.app.exe, "run"],
                              env=self.app.env(), capture_output=True, timeout=20,
                              stdin=subprocess.DEVNULL, pass_fds=(write_end,))
        os.close(write_end)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        fds = self.app.recorded_fds()
        self.assertIn(3, fds)
        self.assertTrue(fds[3].startswith("pipe:"), fds)
        masks = self.app.recorded_signal_masks()
        self.assertTrue(masks["SigIgn"] & signal_bit(signal.SIGHUP), masks)
        self.assertTrue(masks["SigIgn"] & signal_bit(signal.SIGCHLD), masks)
        self.assertEqual(masks["SigBlk"], signal_bit(signal.SIGUSR1), masks)


if __name__ == "__main__":
    unittest.main()
