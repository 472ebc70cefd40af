# SPDX-License-Identifier: Apache-2.0
"""Readiness: with ready.port or ready.log-line in bin/launcher.properties,
`start` and `restart` return only once the server's own process listens on
its ports and its line has reached the launcher log, and `run` tells a
service manager READY=1 over NOTIFY_SOCKET. Stand-in servers play each way a
start can go."""

import array
import os
import re
import signal
import socket
import subprocess
import sys
import time
import unittest

from harness import (InstallTestCase, accepts, free_port, leader_runs, readiness_java, run_on_pty,
                     under_qemu, wait_until)


def waits_for_readiness(pid):
    """True once the launcher `pid` waits for its server to get ready: it
    catches SIGINT then, which it otherwise leaves at its default."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("SigCgt:"):
                    return bool(int(line.split()[1], 16) & (1 << (signal.SIGINT - 1)))
    except OSError:
        pass
    return False


def children(pid):
    """The pids of the children of every thread of `pid`."""
    found = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                found += [int(p) for p in f.read().split()]
    except OSError:
        pass
    return found


class ReadinessCase(InstallTestCase):

    def setUp(self):
        super().setUp()
        self.app.write_abs(os.path.join(self.app.java_home, "bin", "java"),
                           readiness_java(sys.executable), 0o755)
        self.config_path = self.app.path("bin/launcher.properties")

    def configure(self, **keys):
        lines = ["main-class=ServerMain"]
        lines += [f"ready.{key.replace('_', '-')}={value}" for key, value in keys.items()]
        self.app.write("bin/launcher.properties", "\n".join(lines) + "\n")

    def env(self, steps, **extra):
        return self.app.env(STANDIN=";".join(steps), **extra)

    def start(self, steps, command="start", **extra):
        """Runs `start` (or `restart`); returns (status, stdout, stderr) and
        keeps any pid it reports for the clean-up."""
        status, out, err = self.app.run(command, env=self.env(steps, **extra), timeout=60)
        for pid in re.findall(r"started as (\d+)", out):
            self.app.pids.append(int(pid))
        return status, out, err

    def recorded_pid(self):
        try:
            text = self.app.pid_file().strip()
        except FileNotFoundError:
            return None
        return int(text) if text else None

    def log(self):
        try:
            return self.app.read("var/log/launcher.log")
        except FileNotFoundError:
            return ""


class StartWaitsTest(ReadinessCase):

    def test_start_returns_once_the_servers_own_sockets_listen(self):
        ports = [free_port(), free_port()]
        cases = [
            ("IPv4 after a delay", str(ports[0]), ["sleep 1", f"listen 127.0.0.1 {ports[0]}"]),
            ("IPv6 any address", str(ports[0]), [f"listen :: {ports[0]}"]),
            ("two ports, the second later", f"{ports[0]}, {ports[1]}",
             [f"listen 127.0.0.1 {ports[0]}", "sleep 0.7", f"listen ::1 {ports[1]}"]),
        ]
        for name, port_value, steps in cases:
            with self.subTest(name):
                self.configure(port=port_value)
                status, out, err = self.start(steps)
                self.assertEqual((status, err), (0, ""), out)
                pid = int(re.fullmatch(r"INFO: started as (\d+)\n", out).group(1))
                for step in steps:
                    if step.startswith("listen"):
                        _, host, port = step.split()
                        self.assertTrue(accepts(int(port), "::1" if ":" in host else host), step)
                self.assertEqual(self.app.run("stop"), (0, f"INFO: Stopped {pid}\n", ""))

    def test_a_port_that_another_process_holds_is_not_the_servers(self):
        port = free_port()
        holder = socket.socket()
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("127.0.0.1", port))
        holder.listen()
        self.addCleanup(holder.close)
        self.configure(port=port, timeout=1)
        status, out, err = self.start([])
        self.assertEqual((status, out),
                         (1, ""), err)
        self.assertEqual(err, "ERROR: the server did not become ready within 1 seconds\n")
        pid = self.recorded_pid()
        self.app.pids.append(pid)
        self.assertEqual(self.app.run("stop"), (0, f"INFO: Stopped {pid}\n", ""))

        # The server's own socket on another local address of the same port.
        self.configure(port=port, timeout=30)
        status, out, err = self.start(["sleep 0.5", f"listen 127.0.0.2 {port}"])
        self.assertEqual((status, err), (0, ""), out)
        self.assertTrue(os.path.exists(os.path.join(self.app.record, "listening")))

    def test_a_server_that_ends_before_it_is_ready_loses_its_record(self):
        self.configure(port=free_port())
        for steps, how in ((["exit 3"], "exit status 3"), (["exit 0"], "exit status 0"),
                           (["sleep 0.3", "kill"], "signal: killed")):
            with self.subTest(how):
                status, out, err = self.start(steps)
                self.assertEqual((status, out, err),
                                 (1, "", f"ERROR: the server ended before it was ready: {how}\n"))
                self.assertEqual(self.app.pid_file(), "")
                self.assertEqual(self.app.run("status"), (3, "INFO: Not running\n", ""))

    def test_a_server_not_ready_in_time_runs_on_recorded(self):
        self.configure(port=free_port(), timeout=1)
        status, out, err = self.start(["sleep 600"])
        self.assertEqual((status, out, err),
                         (1, "", "ERROR: the server did not become ready within 1 seconds\n"))
        pid = self.recorded_pid()
        self.app.pids.append(pid)
        self.assertTrue(leader_runs(pid))
        self.assertEqual(self.app.run("status"), (0, f"INFO: Running as {pid}\n", ""))
        self.assertEqual(self.app.run("stop"), (0, f"INFO: Stopped {pid}\n", ""))

    def test_restart_waits_for_the_new_server(self):
        port = free_port()
        self.configure(port=port)
        status, out, err = self.start([f"listen 127.0.0.1 {port}"])
        self.assertEqual((status, err), (0, ""), out)
        first = self.recorded_pid()
        status, out, err = self.start(["sleep 0.5", f"listen 127.0.0.1 {port}"], "restart")
        self.assertEqual((status, err), (0, ""), out)
        second = int(re.fullmatch(rf"INFO: Stopped {first}\nINFO: started as (\d+)\n",
                                  out).group(1))
        self.assertTrue(accepts(port))
        self.assertEqual(self.recorded_pid(), second)

    @under_qemu("/proc/PID/status shows the signals that qemu catches, not the program's, "
                "so the test cannot see when the wait has begun")
    def test_an_interrupted_wait_leaves_the_server_running_and_recorded(self):
        self.configure(port=free_port(), timeout=60)
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(sig.name):
                proc = subprocess.Popen([self.app.exe, "start"], env=self.env(["sleep 600"]),
                                        cwd=self.app.tmp, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                self.app.pids.append(proc.pid)
                self.assertTrue(wait_until(lambda: waits_for_readiness(proc.pid)))
                pid = self.recorded_pid()
                self.app.pids.append(pid)
                proc.send_signal(sig)
                out, err = proc.communicate(timeout=30)
                self.assertEqual((proc.returncode, err), (128 + sig, b""))
                self.assertEqual(out.decode(), "INFO: stopped waiting: the server runs as "
                                 f"{pid} and may not be ready yet\n")
                self.assertEqual(self.app.run("status"), (0, f"INFO: Running as {pid}\n", ""))
                self.assertEqual(self.app.run("stop"), (0, f"INFO: Stopped {pid}\n", ""))

    def test_progress_line_only_on_a_terminal(self):
        port = free_port()
        self.configure(port=port)
        steps = ["sleep 1.2", f"listen 127.0.0.1 {port}"]
        status, screen, _ = run_on_pty([self.app.exe, "start"], self.env(steps), self.app.tmp,
                                       timeout=60)
        pid = int(re.search(rb"started as (\d+)", screen).group(1))
        self.app.pids.append(pid)
        self.assertEqual(status, 0, screen)
        line = f"waiting for port {port}: ".encode()
        self.assertIn(line + b"0 of 60 s", screen)
        self.assertIn(line + b"1 of 60 s", screen)
        # The line is blanked before the final one, which stands alone.
        self.assertRegex(screen, rb": 1 of 60 s\r +\r[^\r]*INFO[^\r]*started as \d+[^\r]*\n\Z")
        self.assertEqual(self.app.run("stop")[0], 0)
        # On a narrow terminal the line is cut one column short of its width.
        status, screen, _ = run_on_pty([self.app.exe, "start"], self.env(steps), self.app.tmp,
                                       timeout=60, columns=20)
        self.app.pids.append(int(re.search(rb"started as (\d+)", screen).group(1)))
        self.assertEqual(status, 0, screen)
        shown = {part for part in screen.split(b"\r") if part.startswith(b"waiting")}
        self.assertEqual(shown, {f"waiting for port {port}: 0 of 60 s".encode()[:19]})
        self.assertEqual(self.app.run("stop")[0], 0)
        # Elsewhere nothing is added: the output of the test above.
        status, out, err = self.start(steps)
        self.assertEqual((status, err), (0, ""), out)
        self.assertRegex(out, r"\AINFO: started as \d+\n\Z")


class LogLineTest(ReadinessCase):

    def test_only_a_line_written_after_this_start_counts(self):
        os.makedirs(self.app.path("var/log"), exist_ok=True)
        self.app.write("var/log/launcher.log", "old run\nServer startup in 12 ms\n")
        self.configure(log_line="Server startup in", timeout=1)
        status, out, err = self.start(["log nothing yet"])
        log = self.app.path("var/log/launcher.log")
        self.assertEqual((status, out, err),
                         (1, "", "ERROR: the server did not become ready within 1 seconds\n"
                          f"the server's last lines in {log}:\n  nothing yet\n"))
        self.assertEqual(self.app.run("stop")[0], 0)
        self.configure(log_line="Server startup in", timeout=30)
        status, out, err = self.start(["sleep 0.5", "log org.x INFO Server startup in 87 ms"])
        self.assertEqual((status, err), (0, ""), out)
        self.assertTrue(self.log().endswith("INFO Server startup in 87 ms\n"))

    def test_a_log_truncated_or_replaced_meanwhile_is_followed(self):
        log_path = self.app.path("var/log/launcher.log")
        go = os.path.join(self.app.tmp, "go")

        def truncate():
            os.truncate(log_path, 0)

        def replace():
            os.rename(log_path, log_path + ".1")
            self.app.write("var/log/launcher.log", "")
        self.configure(log_line="Started Server", timeout=30)
        for name, rotate, extra in (("truncated", truncate, {}),
                                    ("replaced", replace, {"STANDIN_LOG": log_path})):
            with self.subTest(name):
                os.makedirs(self.app.path("var/log"), exist_ok=True)
                # A long history, so that the new line lands far before the mark.
                self.app.write("var/log/launcher.log", "history line\n" * 5000)
                if os.path.exists(go):
                    os.remove(go)
                proc = subprocess.Popen(
                    [self.app.exe, "start"],
                    env=self.env(["log Started Server in 1 s"], STANDIN_GO=go, **extra),
                    cwd=self.app.tmp, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE)
                self.app.pids.append(proc.pid)
                # The log's end was marked before the server was started.
                started = os.path.join(self.app.record, "started")
                self.assertTrue(wait_until(lambda: os.path.exists(started)))
                os.remove(started)
                rotate()
                open(go, "w").close()
                out, err = proc.communicate(timeout=60)
                self.assertEqual((proc.returncode, err), (0, b""), out)
                self.assertEqual(self.app.run("stop")[0], 0)

    def test_port_and_log_line_both_count(self):
        port = free_port()
        self.configure(port=port, log_line="accepting connections", timeout=2)
        status, out, err = self.start([f"listen 127.0.0.1 {port}"])
        self.assertEqual((status, err),
                         (1, "ERROR: the server did not become ready within 2 seconds\n"), out)
        self.assertEqual(self.app.run("stop")[0], 0)
        self.configure(port=port, log_line="accepting connections", timeout=30)
        status, out, err = self.start([f"listen 127.0.0.1 {port}", "sleep 0.3",
                                       "log now accepting connections"])
        self.assertEqual((status, err), (0, ""), out)


class KeysTest(ReadinessCase):

    def test_malformed_values_are_refused_before_anything_starts(self):
        path = self.config_path
        ports = "a comma-separated list of TCP ports from 1 to 65535"
        cases = [
            ({"port": ""}, f'invalid ready.port in {path}: "" is not {ports}'),
            ({"port": "80x"}, f'invalid ready.port in {path}: "80x" is not {ports}'),
            ({"port": "0"}, f'invalid ready.port in {path}: "0" is not {ports}'),
            ({"port": "65536"}, f'invalid ready.port in {path}: "65536" is not {ports}'),
            ({"port": "8080,"}, f'invalid ready.port in {path}: "8080," is not {ports}'),
            ({"port": "-1"}, f'invalid ready.port in {path}: "-1" is not {ports}'),
            ({"log_line": ""}, f'invalid ready.log-line in {path}: "" is not a text of one '
                               "line that is not empty"),
            ({"log_line": "a\\nb"}, f'invalid ready.log-line in {path}: "a\\nb" is not a text '
                                    "of one line that is not empty"),
            ({"timeout": "0"}, f'invalid ready.timeout in {path}: "0" is not a whole number '
                               "of seconds of at least 1"),
            ({"timeout": "1.5"}, f'invalid ready.timeout in {path}: "1.5" is not a whole '
                                 "number of seconds of at least 1"),
            ({"timeout": "9999999999"}, f'invalid ready.timeout in {path}: "9999999999" is not '
                                        "a whole number of seconds of at least 1"),
        ]
        for keys, message in cases:
            self.configure(**keys)
            for command in ("start", "run", "restart"):
                with self.subTest(keys=keys, command=command):
                    self.assertEqual(self.app.run(command, env=self.env([])),
                                     (1, "", f"ERROR: {message}\n"))
                    # Not even an empty record is made.
                    self.assertFalse(os.path.exists(self.app.path("var/run/launcher.pid")))
            self.assertEqual(self.app.run("status"), (3, "INFO: Not running\n", ""))
            self.assertEqual(self.app.run("stop"), (0, "INFO: Not running\n", ""))

    def test_a_malformed_key_makes_restart_stop_nothing(self):
        port = free_port()
        self.configure(port=port)
        status, out, err = self.start([f"listen 127.0.0.1 {port}"])
        self.assertEqual((status, err), (0, ""), out)
        pid = self.recorded_pid()
        self.configure(port="http")
        status, out, err = self.start([], "restart")
        self.assertEqual((status, out), (1, ""))
        self.assertIn("invalid ready.port", err)
        self.assertEqual(self.app.run("status"), (0, f"INFO: Running as {pid}\n", ""))


class NotifySocket:
    """A datagram socket standing in for a service manager's notify socket;
    it keeps each message with the pid of its sender."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
        self.path = path

    def receive(self, timeout):
        """(message, sender pid), or None after `timeout` seconds; a
        descriptor that comes with it (BARRIER=1) is closed, as a manager
        does once it has handled what came before."""
        self.sock.settimeout(timeout)
        try:
            data, ancdata, _, _ = self.sock.recvmsg(4096, socket.CMSG_SPACE(64))
        except socket.timeout:
            return None
        pid = None
        for level, kind, payload in ancdata:
            if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                fds = array.array("i")
                fds.frombytes(payload[:len(payload) - len(payload) % fds.itemsize])
                for fd in fds:
                    os.close(fd)
            elif level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS:
                pid = int.from_bytes(payload[:4], sys.byteorder)
        return data.decode(), pid

    def close(self):
        self.sock.close()


class RunNotifiesTest(ReadinessCase):

    def setUp(self):
        super().setUp()
        self.notify = NotifySocket(os.path.join(self.app.tmp, "notify"))
        self.addCleanup(self.notify.close)

    def run_server(self, steps, **extra):
        extra.setdefault("NOTIFY_SOCKET", self.notify.path)
        proc = subprocess.Popen([self.app.exe, "run"], env=self.env(steps, **extra),
                                cwd=self.app.tmp, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.app.pids.append(proc.pid)

        def end():
            if proc.poll() is None:
                proc.kill()
            proc.wait()
        self.addCleanup(end)
        return proc

    def messages_until(self, last, timeout=30):
        got = []
        deadline = time.time() + timeout
        while time.time() < deadline:
            message = self.notify.receive(deadline - time.time())
            if message is None:
                break
            got.append(message)
            if message[0].startswith(last):
                break
        return got

    def test_without_readiness_ready_comes_from_the_launcher_before_java(self):
        for keys in ({}, {"log_line": "the launcher log is not written under run"}):
            with self.subTest(keys=keys):
                self.configure(**keys)
                proc = self.run_server(["sleep 600"])
                # The start may take ready.timeout (its default here).
                self.assertEqual([self.notify.receive(30), self.notify.receive(30)],
                                 [("EXTEND_TIMEOUT_USEC=61000000", proc.pid),
                                  ("READY=1", proc.pid)])
                proc.kill()
                proc.wait()

    def test_with_a_port_a_watcher_outside_java_says_ready_once_it_listens(self):
        port = free_port()
        self.configure(port=port)
        proc = self.run_server(["sleep 0.8", f"listen ::1 {port}"])
        messages = self.messages_until("READY=1")
        self.assertTrue(os.path.exists(os.path.join(self.app.record, "listening")))
        watcher = messages[-1][1]
        self.assertEqual(messages, [("EXTEND_TIMEOUT_USEC=61000000", proc.pid),
                                    ("EXTEND_TIMEOUT_USEC=61000000", watcher),
                                    ("READY=1", watcher)])
        self.assertNotEqual(watcher, proc.pid)
        # The barrier: the watcher waits until its READY=1 has been taken in.
        self.assertEqual(self.notify.receive(10), ("BARRIER=1", watcher))
        self.assertTrue(wait_until(lambda: not leader_runs(watcher)))
        self.assertEqual(children(proc.pid), [])
        self.assertTrue(accepts(port, "::1"))

    def test_the_watcher_ends_with_a_server_that_ends_or_is_late(self):
        self.configure(port=free_port(), timeout=1)
        proc = self.run_server(["sleep 600"])
        messages = self.messages_until("STATUS=")
        self.assertEqual(messages[-1][0], "STATUS=the server did not become ready within 1 seconds")
        self.assertNotIn("READY=1", [m for m, _ in messages])
        self.assertEqual(proc.poll(), None, "the server runs on")
        proc.kill()
        proc.wait()

        self.configure(port=free_port(), timeout=30)
        proc = self.run_server(["sleep 0.5", "exit 4"])
        self.assertEqual(proc.wait(timeout=30), 4)
        watcher = None
        for message, pid in self.messages_until("never", timeout=2):
            self.assertNotEqual(message, "READY=1")
            watcher = pid
        if watcher is not None:
            self.assertTrue(wait_until(lambda: not leader_runs(watcher)))

    def test_an_unusable_notify_socket_does_not_stop_the_server(self):
        self.configure()
        proc = self.run_server(["exit 5"], NOTIFY_SOCKET=os.path.join(self.app.tmp, "none"))
        self.assertEqual(proc.wait(timeout=30), 5)
        self.assertEqual(proc.stderr.read(), b"")


if __name__ == "__main__":
    unittest.main()
