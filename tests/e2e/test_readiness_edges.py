# SPDX-License-Identifier: Apache-2.0
"""Readiness where the wait is tried: a data directory whose owner points the
launcher log at something else while root waits, a log that grows without
end, a system-call filter that refuses the wait for a child, a server its
own user cannot inspect, and the signals of a caller run under nohup."""

import os
import re
import shutil
import signal
import socket
import subprocess
import threading
import time
import unittest

import seccomp
from harness import (QEMU_CAUGHT_SIGNALS, SERVICE_USER, free_port, readiness_java, service_account,
                     under_qemu, wait_until)
from test_readiness import NotifySocket, ReadinessCase, waits_for_readiness


class FifoOpened:
    """Tells whether anyone opened the FIFO `path` for reading: a writer's
    open waits for a reader, and a thread sits in that open."""

    def __init__(self, path):
        self.path = path
        self.opened = threading.Event()
        self.thread = threading.Thread(target=self._wait, daemon=True)
        self.thread.start()

    def _wait(self):
        fd = os.open(self.path, os.O_WRONLY)
        self.opened.set()
        os.close(fd)

    def finish(self, now_at=None):
        """True when someone opened it; the waiting thread is let go. The
        FIFO may have been moved to `now_at`."""
        opened = self.opened.is_set()
        fd = os.open(now_at or self.path, os.O_RDONLY | os.O_NONBLOCK)
        self.thread.join(10)
        os.close(fd)
        return opened


class ServiceUserCase(ReadinessCase):
    """A data directory owned by the service user, the launcher run as root
    (or as that user, with `as_user`)."""

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root: the launcher must run as root and as another user")
        self.user = service_account()
        if self.user is None:
            self.skipTest(f"no user {SERVICE_USER}")
        if shutil.which("setpriv") is None:
            self.skipTest("setpriv is not installed")
        super().setUp()
        # The service user's stand-in: its interpreter must be one it may run.
        python = shutil.which("python3", path="/usr/bin:/bin")
        if python is None:
            self.skipTest("no python3 in /usr/bin or /bin for the service user")
        self.app.write_abs(os.path.join(self.app.java_home, "bin", "java"),
                           readiness_java(python), 0o755)
        os.chmod(self.app.tmp, 0o755)
        os.chmod(self.app.record, 0o777)
        self.home = os.path.join(self.app.tmp, "home")
        os.mkdir(self.home)
        os.chown(self.home, self.user.pw_uid, self.user.pw_gid)
        self.data = os.path.join(self.home, "data")
        self.log_path = os.path.join(self.data, "var", "log", "launcher.log")

    def as_service_user(self, script):
        subprocess.run(["setpriv", f"--reuid={self.user.pw_uid}", f"--regid={self.user.pw_gid}",
                        "--clear-groups", "--", "sh", "-ec", script], cwd=self.home,
                       env={"PATH": "/usr/bin:/bin"}, check=True, timeout=30)

    def popen_start(self, steps, as_user=False, **extra):
        cmd = [self.app.exe, "-data-dir", self.data, "start"]
        if as_user:
            cmd = ["setpriv", f"--reuid={self.user.pw_uid}", f"--regid={self.user.pw_gid}",
                   "--clear-groups", "--", *cmd]
        proc = subprocess.Popen(cmd, env=self.env(steps, **extra), cwd=self.app.tmp,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        self.app.pids.append(proc.pid)
        return proc

    def finish(self, proc):
        out, err = proc.communicate(timeout=60)
        for pid in re.findall(r"started as (\d+)", out):
            self.app.pids.append(int(pid))
        return proc.returncode, out, err

    def stop(self, as_user=False):
        cmd = [self.app.exe, "-data-dir", self.data, "stop"]
        if as_user:
            cmd = ["setpriv", f"--reuid={self.user.pw_uid}", f"--regid={self.user.pw_gid}",
                   "--clear-groups", "--", *cmd]
        subprocess.run(cmd, env=self.env([]), cwd=self.app.tmp, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=30)


class RootReadsOnlyTheLogTest(ServiceUserCase):
    """As root on the service user's data directory, the wait for a log line
    opens nothing that the user put at the log's name but a regular file of
    the user's own, before the start or during the wait."""

    def test_a_planted_link_is_never_opened_before_the_start(self):
        self.configure(log_line="Server started", timeout=2)
        self.as_service_user("mkdir -p data/var/log; mkfifo fifo; "
                             "ln -s ../../../fifo data/var/log/launcher.log")
        fifo = FifoOpened(os.path.join(self.home, "fifo"))
        status, out, err = self.finish(self.popen_start(["log Server started"]))
        self.assertFalse(fifo.finish(), "root opened the FIFO that the log's link names")
        # The daemon child refuses the link for its own log too.
        self.assertEqual(status, 1, (out, err))
        self.assertIn("symbolic link", err)

    @under_qemu(QEMU_CAUGHT_SIGNALS)
    def test_what_replaces_the_log_during_the_wait_is_opened_only_when_it_is_a_log(self):
        secret = os.path.join(self.app.tmp, "secret")
        os.mkdir(secret, 0o700)
        target = os.path.join(secret, "target")
        # What the user puts at the log's name while root waits: a FIFO (or
        # a device, whose open may act), by a link or by itself, and a link
        # to a root-only file that root would read as the log.
        # The wait says why it never saw the line.
        cases = {
            "a link to a FIFO": ("ln -sf ../../../fifo data/var/log/launcher.log",
                                 "is a symbolic link"),
            "a FIFO": ("mv fifo data/var/log/launcher.log", "not a regular file"),
            "a link to root's file": (f"ln -sf {target} data/var/log/launcher.log",
                                      "is a symbolic link"),
        }
        self.configure(log_line="Server started", timeout=3)
        for name, (plant, why) in cases.items():
            with self.subTest(name):
                shutil.rmtree(self.data, ignore_errors=True)
                if os.path.lexists(os.path.join(self.home, "fifo")):
                    os.remove(os.path.join(self.home, "fifo"))
                self.as_service_user("mkdir -p data/var/log; mkfifo fifo")
                with open(target, "w") as f:
                    f.write("root only\n")
                proc = self.popen_start(["sleep 600"])
                self.assertTrue(wait_until(lambda: waits_for_readiness(proc.pid)))
                fifo = FifoOpened(os.path.join(self.home, "fifo"))
                self.as_service_user(plant)
                with open(target, "a") as f:
                    f.write("org.x Server started\n")
                status, out, err = self.finish(proc)
                moved = self.log_path if name == "a FIFO" else None
                self.assertFalse(fifo.finish(moved), "root opened the FIFO at the log's name")
                self.assertEqual(
                    (status, err),
                    (1, "ERROR: the server did not become ready within 3 seconds; the launcher "
                     f"log could not be read: open {self.log_path}: {why}\n"), out)
                self.stop()


class UndumpableServerTest(ServiceUserCase):
    """A server that its own user cannot inspect (file capabilities make it
    not dumpable) is found by its own user's listening socket, never by
    another user's."""

    def test_its_own_users_listening_socket_makes_it_ready(self):
        port = free_port()
        self.configure(port=port, timeout=20)
        proc = self.popen_start(["undumpable", "sleep 0.3", f"listen 127.0.0.1 {port}"],
                                as_user=True)
        status, out, err = self.finish(proc)
        self.assertEqual((status, err), (0, ""), out)
        self.assertRegex(out, r"\AINFO: started as \d+\n\Z")
        self.stop(as_user=True)

    def test_under_run_the_watcher_says_ready_once_it_listens(self):
        port = free_port()
        self.configure(port=port, timeout=20)
        notify = NotifySocket(os.path.join(self.app.tmp, "notify"))
        self.addCleanup(notify.close)
        os.chmod(notify.path, 0o777)
        cmd = ["setpriv", f"--reuid={self.user.pw_uid}", f"--regid={self.user.pw_gid}",
               "--clear-groups", "--", self.app.exe, "-data-dir", self.data, "run"]
        proc = subprocess.Popen(cmd, env=self.env(["undumpable", "sleep 0.3",
                                                   f"listen 127.0.0.1 {port}"],
                                                  NOTIFY_SOCKET=notify.path),
                                cwd=self.app.tmp, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.app.pids.append(proc.pid)
        self.addCleanup(proc.wait)
        self.addCleanup(proc.kill)
        messages = []
        deadline = time.time() + 20
        while time.time() < deadline and "READY=1" not in messages:
            got = notify.receive(deadline - time.time())
            if got is None:
                break
            messages.append(got[0])
        self.assertIn("READY=1", messages)

    def test_another_users_listener_on_the_port_is_not_the_server(self):
        port = free_port()
        self.configure(port=port, timeout=2)
        with socket.socket() as other:
            other.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            other.bind(("127.0.0.1", port))
            other.listen()
            status, out, err = self.finish(self.popen_start(["undumpable"], as_user=True))
        self.assertEqual((status, out, err),
                         (1, "", "ERROR: the server did not become ready within 2 seconds\n"))
        self.stop(as_user=True)


class WaitTest(ReadinessCase):

    def test_a_refused_wait_for_the_child_does_not_end_the_servers_record(self):
        port = free_port()
        for err in ("EPERM", "ENOSYS"):
            with self.subTest(err):
                self.configure(port=port, timeout=30)
                prefix = seccomp.deny_prefix(f"wait4_nohang={err}")
                proc = subprocess.run([*prefix, self.app.exe, "start"],
                                      env=self.env(["sleep 0.3", f"listen 127.0.0.1 {port}"]),
                                      cwd=self.app.tmp, stdin=subprocess.DEVNULL,
                                      capture_output=True, text=True, timeout=60)
                m = re.fullmatch(r"INFO: started as (\d+)\n", proc.stdout)
                if m:
                    self.app.pids.append(int(m.group(1)))
                self.assertEqual((proc.returncode, proc.stderr), (0, ""), proc.stdout)
                self.assertIsNotNone(m, proc.stdout)
                self.assertEqual(self.app.run("status"),
                                 (0, f"INFO: Running as {m.group(1)}\n", ""))
                self.assertEqual(self.app.run("stop")[0], 0)
                # One that does end is told by its handle, its status unknown.
                self.configure(port=port, timeout=30)
                proc = subprocess.run([*prefix, self.app.exe, "start"],
                                      env=self.env(["sleep 0.3", "exit 3"]), cwd=self.app.tmp,
                                      stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                      timeout=60)
                self.assertEqual((proc.returncode, proc.stdout, proc.stderr),
                                 (1, "", "ERROR: the server ended before it was ready: "
                                  "its exit status is unknown\n"))
                self.assertEqual(self.app.run("status"), (3, "INFO: Not running\n", ""))

    @under_qemu(QEMU_CAUGHT_SIGNALS)
    def test_a_huge_log_neither_outlasts_the_timeout_nor_holds_a_signal_up(self):
        log_path = self.app.path("var/log/launcher.log")
        huge = 1 << 40

        def plant(ready_at_end):
            with open(log_path + ".new", "wb") as f:
                f.truncate(huge)
                if ready_at_end:
                    f.seek(huge)
                    f.write(b"Server started\n")
            os.rename(log_path + ".new", log_path)

        self.configure(log_line="Server started", timeout=2)
        proc = subprocess.Popen([self.app.exe, "start"], env=self.env(["sleep 600"]),
                                cwd=self.app.tmp, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.app.pids.append(proc.pid)
        self.assertTrue(wait_until(lambda: waits_for_readiness(proc.pid)))
        began = time.monotonic()
        plant(False)
        out, err = proc.communicate(timeout=120)
        self.assertEqual((proc.returncode, err),
                         (1, "ERROR: the server did not become ready within 2 seconds\n"), out)
        self.assertLess(time.monotonic() - began, 5)
        self.assertEqual(self.app.run("stop")[0], 0)

        # A stop signal sent while the log is read ends the wait at once,
        # with the launcher's own line, not at the end of the reading.
        self.configure(log_line="Server started", timeout=60)
        proc = subprocess.Popen([self.app.exe, "start"], env=self.env(["sleep 600"]),
                                cwd=self.app.tmp, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.app.pids.append(proc.pid)
        self.assertTrue(wait_until(lambda: waits_for_readiness(proc.pid)))
        pid = self.recorded_pid()
        plant(True)
        time.sleep(0.5)
        sent = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=120)
        self.assertEqual((proc.returncode, err), (128 + signal.SIGTERM, ""), out)
        self.assertEqual(out, f"INFO: stopped waiting: the server runs as {pid} "
                         "and may not be ready yet\n")
        self.assertLess(time.monotonic() - sent, 2)
        self.assertEqual(self.app.run("stop")[0], 0)

    @under_qemu("/proc/PID/status shows the signals that qemu catches, not the program's, "
                "so the test cannot see when the wait has begun")
    def test_a_hangup_that_the_caller_ignores_stays_ignored(self):
        port = free_port()
        go = os.path.join(self.app.tmp, "go")
        self.configure(port=port, timeout=30)
        proc = subprocess.Popen(
            [self.app.exe, "start"], env=self.env([f"listen 127.0.0.1 {port}"], STANDIN_GO=go),
            cwd=self.app.tmp, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True,
            preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
        self.app.pids.append(proc.pid)
        self.assertTrue(wait_until(lambda: waits_for_readiness(proc.pid)))
        proc.send_signal(signal.SIGHUP)
        time.sleep(0.2)
        open(go, "w").close()
        out, err = proc.communicate(timeout=60)
        self.assertEqual((proc.returncode, err), (0, ""), out)
        self.assertRegex(out, r"\AINFO: started as \d+\n\Z")
        self.app.pids.append(self.recorded_pid())
        self.assertEqual(self.app.run("stop")[0], 0)


if __name__ == "__main__":
    unittest.main()
