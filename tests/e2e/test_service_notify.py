# SPDX-License-Identifier: Apache-2.0
"""`run` under a service manager that does not keep up: a notify socket whose
queue is full, a watcher that cannot be started, getpid refused. The server
starts all the same, and nothing of the launcher's outlives it."""

import os
import socket
import subprocess
import unittest

import seccomp
from harness import (EMULATOR, PIDS_CGROUPS, PidsCgroup, free_port, leader_runs, service_account,
                     wait_until)
from test_readiness import NotifySocket, ReadinessCase


def fill(path):
    """Sends to the datagram socket at `path` until its queue takes no more:
    from one socket after another, since each sender's own buffer fills
    too; full once a fresh socket is refused at once."""
    sent = 0
    while True:
        sender = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        try:
            fresh = True
            while True:
                sender.sendto(b"FILLER=1", socket.MSG_DONTWAIT, path)
                sent += 1
                fresh = False
        except BlockingIOError:
            if fresh:
                return sent
        finally:
            sender.close()


def launchers_of(exe):
    """The pids of the processes that run `exe`: the program their command
    line names (under qemu-user, /proc/PID/exe is qemu)."""
    found = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open(f"/proc/{name}/cmdline", "rb") as f:
                    args = f.read().split(b"\0")
                if os.fsencode(exe) in args and leader_runs(int(name)):
                    found.append(int(name))
            except OSError:
                pass
    return found


class NotifyCase(ReadinessCase):

    def setUp(self):
        super().setUp()
        self.notify = NotifySocket(os.path.join(self.app.tmp, "notify"))
        self.addCleanup(self.notify.close)

    def run_server(self, steps, prefix=(), preexec_fn=None):
        proc = subprocess.Popen([*prefix, self.app.exe, "run"],
                                env=self.env(steps, NOTIFY_SOCKET=self.notify.path),
                                cwd=self.app.tmp, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                preexec_fn=preexec_fn)
        self.app.pids.append(proc.pid)

        def end():
            if proc.poll() is None:
                proc.kill()
            proc.wait()
            proc.stderr.close()
        self.addCleanup(end)
        return proc

    def java_started(self):
        return wait_until(lambda: os.path.exists(os.path.join(self.app.record, "started")),
                          timeout=15)

    def messages(self, timeout):
        got = []
        while (message := self.notify.receive(timeout)) is not None:
            got.append(message[0])
        return got


class FullQueueTest(NotifyCase):

    def test_a_full_queue_holds_up_neither_java_nor_the_watchers_end(self):
        for i, keys in enumerate(({}, {"port": free_port()})):
            with self.subTest(keys=keys):
                if os.path.exists(started := os.path.join(self.app.record, "started")):
                    os.unlink(started)
                self.notify = NotifySocket(os.path.join(self.app.tmp, f"notify-{i}"))
                self.addCleanup(self.notify.close)
                self.configure(**keys)
                self.assertGreater(fill(self.notify.path), 0)
                proc = self.run_server(["sleep 600"])
                self.assertTrue(self.java_started(), "Java never started")
                self.assertEqual(self.app.pid_file(), f"{proc.pid}\n")
                proc.kill()
                proc.wait()
                # The watcher ends with the server, and no message of the
                # launcher's reached the full queue.
                self.assertTrue(wait_until(lambda: launchers_of(self.app.exe) == []),
                                launchers_of(self.app.exe))
                self.assertEqual(set(self.messages(0.2)), {"FILLER=1"})


class RefusedCallsTest(NotifyCase):

    @unittest.skipIf(EMULATOR.startswith("qemu-"),
                     "qemu-user's own threads count against pids.max")
    def test_a_watcher_that_cannot_be_started_leaves_java_to_start(self):
        if os.geteuid() != 0 or not os.path.isdir(PIDS_CGROUPS):
            self.skipTest(f"needs root and {PIDS_CGROUPS}")
        # The launcher and its version query fit; the watcher does not.
        cgroup = PidsCgroup(limit=2)
        self.addCleanup(cgroup.remove)
        self.configure(port=free_port())
        proc = self.run_server(["sleep 600"], preexec_fn=cgroup.enter)
        self.assertTrue(self.java_started(), "Java never started")
        self.assertGreater(cgroup.forks_refused(), 0)
        self.assertEqual(self.app.pid_file(), f"{proc.pid}\n")
        self.assertEqual(self.messages(1), ["EXTEND_TIMEOUT_USEC=61000000",
                                            "STATUS=failed to start the readiness watcher: "
                                            "resource temporarily unavailable"])
        self.assertEqual(proc.poll(), None)

    @unittest.skipIf(EMULATOR.startswith("qemu-"),
                     "a seccomp filter from outside applies to qemu's own calls")
    def test_the_watcher_tells_ready_where_getpid_is_refused(self):
        port = free_port()
        self.configure(port=port)
        proc = self.run_server(["sleep 0.3", f"listen 127.0.0.1 {port}"],
                               prefix=seccomp.deny_prefix("getpid=EPERM"))
        got = []
        while "READY=1" not in got and (message := self.notify.receive(15)) is not None:
            got.append(message[0])
        self.assertEqual(got, ["EXTEND_TIMEOUT_USEC=61000000"] * 2 + ["READY=1"])
        self.assertEqual(proc.poll(), None)


if __name__ == "__main__":
    unittest.main()
