# SPDX-License-Identifier: Apache-2.0
"""Daemon start, stop, kill, restart and status with a stand-in java."""

import fcntl
import os
import re
import subprocess
import sys
import time
import unittest

from harness import InstallTestCase, leader_runs, wait_until, waits_for_a_lock


class DaemonTestCase(InstallTestCase):

    def start(self, *args, env=None, cwd=None):
        return self.assert_started(*args, env=env or self.serving_env(), cwd=cwd)

    def serving_env(self, mode="serve", **extra):
        return self.app.env(FAKE_JAVA_MODE=mode, **extra)


class StartTest(DaemonTestCase):

    def test_start_runs_java_as_a_session_leader_logging_to_the_launcher_log(self):
        os.makedirs(self.app.path("var/log"))
        self.app.write("var/log/launcher.log", "earlier content\n")
        pid = self.start()
        self.assertEqual(self.app.pid_file(), f"{pid}\n")
        self.assertEqual(int(self.app.recorded("pid")), pid)
        self.assertEqual(int(self.app.recorded("sid")), pid)
        self.assertEqual(int(self.app.recorded("tty")), 0)
        self.assertEqual(self.app.recorded("cwd").decode().strip(), self.app.root)
        log = self.app.path("var/log/launcher.log")
        fds = self.app.recorded_fds()
        self.assertEqual((fds[0], fds[1], fds[2]), ("/dev/null", log, log))
        self.assertEqual([n for n, t in fds.items() if "launcher." in t and n > 2], [])
        args = self.app.recorded_args()
        self.assertIn(f"-Dlog.output-file={self.app.path('var/log/server.log')}", args)
        self.assertIn("-Dlog.enable-console=false", args)
        self.assertTrue(wait_until(lambda: "running" in self.app.read("var/log/launcher.log")))
        self.assertTrue(self.app.read("var/log/launcher.log").startswith(
            f"earlier content\nfake java {pid} running\n"))

        status, out, err = self.app.run("start", env=self.serving_env())
        self.assertEqual((status, out, err), (1, "", f"ERROR: already running as {pid}\n"))
        status, out, _ = self.app.run("status")
        self.assertEqual((status, out), (0, f"INFO: Running as {pid}\n"))

    def test_start_from_another_directory_with_relative_options(self):
        work = os.path.join(self.app.tmp, "work")
        os.makedirs(work)
        pid = self.start("-data-dir", "data", "-pid-file", "run/app.pid", cwd=work)
        data = os.path.join(work, "data")
        self.assertEqual(self.app.recorded("cwd").decode().strip(), data)
        with open(os.path.join(work, "run", "app.pid")) as f:
            self.assertEqual(f.read(), f"{pid}\n")
        self.assertTrue(os.path.islink(os.path.join(data, "etc")))
        status, out, _ = self.app.run("-pid-file", "run/app.pid", "stop", cwd=work)
        self.assertEqual((status, out), (0, f"INFO: Stopped {pid}\n"))

    def test_start_through_path_ignores_a_file_of_the_same_name(self):
        # The child is the launcher's own executable, not whatever argument
        # zero names in the working directory.
        work = os.path.join(self.app.tmp, "work")
        os.makedirs(work)
        self.app.write_abs(os.path.join(work, "launcher"), "#!/bin/sh\nexit 7\n", 0o755)
        env = self.serving_env(PATH=f"{self.app.bin}:/usr/bin:/bin")
        proc = subprocess.run(["launcher", "start"], env=env, cwd=work, capture_output=True,
                              timeout=30)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        pid = int(self.app.pid_file())
        self.app.pids.append(pid)
        self.assertEqual(int(self.app.recorded("pid")), pid)

    def test_a_pid_that_cannot_be_recorded_starts_nothing(self):
        # The child cannot find its own pid, so it must not live on to take
        # itself for an invoking process. A subreaper sees every process the
        # launcher leaves behind, however short-lived.
        # A file-size limit of zero (its signal ignored) fails the write of
        # the pid, after the truncation.
        script = (
            "import ctypes, os, resource, signal, subprocess, sys, time\n"
            "ctypes.CDLL(None).prctl(36, 1, 0, 0, 0)\n"
            "def limit():\n"
            "    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
            "    resource.setrlimit(resource.RLIMIT_FSIZE, (0, resource.RLIM_INFINITY))\n"
            "p = subprocess.run(sys.argv[1:], capture_output=True, preexec_fn=limit,\n"
            "                   restore_signals=False)\n"
            "print(p.returncode)\n"
            "print(p.stderr.decode(), end='')\n"
            "reaped = 0\n"
            "deadline = time.time() + 1.0\n"
            "while time.time() < deadline:\n"
            "    try:\n"
            "        pid, _ = os.waitpid(-1, os.WNOHANG)\n"
            "    except ChildProcessError:\n"
            "        pid = 0\n"
            "    if pid:\n"
            "        reaped += 1\n"
            "    else:\n"
            "        time.sleep(0.01)\n"
            "print('left behind', reaped)\n")
        proc = subprocess.run([sys.executable, "-c", script, self.app.exe, "start"],
                              env=self.serving_env(), capture_output=True, timeout=60)
        pid_file = self.app.path("var/run/launcher.pid")
        self.assertEqual(proc.stdout.decode(),
                         f"1\nERROR: failed to write to the pid file '{pid_file}': "
                         f"write {pid_file}: file too large\nleft behind 0\n")

    def test_status_waits_behind_a_held_lock(self):
        os.makedirs(self.app.path("var/run"))
        path = self.app.path("var/run/launcher.pid")
        sleeper = subprocess.Popen(["sleep", "30"])
        self.addCleanup(sleeper.kill)
        lock = os.open(path, os.O_RDWR | os.O_CREAT, 0o600)
        fcntl.flock(lock, fcntl.LOCK_EX)
        proc = subprocess.Popen([self.app.exe, "status"], env=self.app.env(),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertTrue(wait_until(lambda: waits_for_a_lock(proc.pid) or proc.poll() is not None),
                        "status neither waited for the lock nor ended")
        self.assertIsNone(proc.poll(), "status did not wait for the lock")
        os.write(lock, f"{sleeper.pid}\n".encode())
        fcntl.flock(lock, fcntl.LOCK_UN)
        os.close(lock)
        out, err = proc.communicate(timeout=30)
        self.assertEqual((proc.returncode, out.decode(), err),
                         (0, f"INFO: Running as {sleeper.pid}\n", b""))


class StopTest(DaemonTestCase):

    def test_stop_waits_until_the_process_has_gone(self):
        pid = self.start(env=self.serving_env("slowterm"))
        self.app.recorded("pid")
        began = time.monotonic()
        status, out, err = self.app.run("stop")
        elapsed = time.monotonic() - began
        self.assertEqual((status, out, err), (0, f"INFO: Stopped {pid}\n", ""))
        self.assertGreaterEqual(elapsed, 0.35)
        self.assertLess(elapsed, 3)
        self.assertFalse(leader_runs(pid))
        self.assertEqual(self.app.pid_file(), "")
        self.assertIn(f"fake java {pid} slow exit\n", self.app.read("var/log/launcher.log"))

    def test_kill_ends_a_process_that_ignores_sigterm(self):
        pid = self.start(env=self.serving_env("ignoreterm"))
        self.app.recorded("pid")
        status, out, err = self.app.run("kill")
        self.assertEqual((status, out, err), (0, f"INFO: Killed {pid}\n", ""))
        self.assertFalse(leader_runs(pid))
        self.assertEqual(self.app.pid_file(), "")

    def test_nothing_running(self):
        os.makedirs(self.app.path("var/run"))
        for content in ("", "999999999\n", "junk\n"):
            with self.subTest(content=content):
                self.app.write("var/run/launcher.pid", content)
                self.assertEqual(self.app.run("stop"), (0, "INFO: Not running\n", ""))
                self.assertEqual(self.app.run("kill"), (1, "", "ERROR: Not running\n"))
                self.assertEqual(self.app.run("status"), (3, "INFO: Not running\n", ""))
                self.assertEqual(self.app.pid_file(), content)

    def test_restart(self):
        status, out, err = self.app.run("restart", env=self.serving_env())
        self.assertEqual(status, 0, err)
        m = re.fullmatch(r"INFO: Not running\nINFO: started as (\d+)\n", out)
        self.assertIsNotNone(m, out)
        first = int(m.group(1))
        self.app.pids.append(first)
        self.app.recorded("pid")
        self.assertNotIn("restart", self.app.recorded_args())

        os.remove(os.path.join(self.app.record, "pid"))
        status, out, err = self.app.run("ReStart", env=self.serving_env())
        self.assertEqual(status, 0, err)
        m = re.fullmatch(rf"INFO: Stopped {first}\nINFO: started as (\d+)\n", out)
        self.assertIsNotNone(m, out)
        second = int(m.group(1))
        self.app.pids.append(second)
        self.assertEqual(int(self.app.recorded("pid")), second)
        self.assertFalse(leader_runs(first))


class ConcurrencyTest(DaemonTestCase):

    def test_simultaneous_starts_start_one_server(self):
        for attempt in range(4):
            with self.subTest(attempt=attempt):
                # Every other round, one of the ten is a foreground run.
                commands = ["start"] * 9 + (["run"] if attempt % 2 else ["start"])
                procs = [subprocess.Popen([self.app.exe, word], env=self.serving_env(),
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                         for word in commands]
                outputs = [b"".join(p.communicate(timeout=60)).decode() for p in procs[:9]]
                last = procs[9]
                if commands[9] == "run":
                    wait_until(lambda: last.poll() is not None or
                               self.app.pid_file() == f"{last.pid}\n", 30)
                else:
                    outputs.append(b"".join(last.communicate(timeout=60)).decode())
                recorded = int(self.app.pid_file())
                self.app.pids.append(recorded)
                self.assertTrue(leader_runs(recorded))
                self.assertEqual(self.app.run("stop")[1], f"INFO: Stopped {recorded}\n")
                if commands[9] == "run":
                    out, err = last.communicate(timeout=30)
                    if last.pid != recorded:
                        outputs.append(err.decode())
                started = [o for o in outputs if o.startswith("INFO: started as")]
                refused = [o for o in outputs if o.startswith("ERROR")]
                if last.pid == recorded:
                    self.assertEqual(started, [])
                else:
                    self.assertEqual(started, [f"INFO: started as {recorded}\n"])
                self.assertEqual(refused, [f"ERROR: already running as {recorded}\n"] * 9,
                                 outputs)

if __name__ == "__main__":
    unittest.main()
