# SPDX-License-Identifier: Apache-2.0
"""The daemon child at the edges: under system-call filters, with a record
replaced behind its back, signalled the moment it is recorded, handed a
caller's report variable, and as PID 1 of a container."""

import errno
import fcntl
import os
import re
import shutil
import signal
import subprocess
import sys
import time

import seccomp
from harness import (EMULATOR, PIDS_CGROUPS, QEMU_FILTER_FROM_OUTSIDE, QEMU_SIGNALS,
                     InstallTestCase, PidsCgroup, kill_process, leader_runs, wait_until)

# A java whose version query takes long, noting each such query's pid, so
# that a test can act on a launcher while it waits for the answer.
SLOW_VERSION_JAVA = """#!/bin/sh
for a in "$@"; do last=$a; done
if [ "$last" = "-version" ]; then
  echo $$ >> "$FAKE_JAVA_RECORD/version.pids"
  exec sleep 20
fi
exec "$FAKE_JAVA_REAL" "$@"
"""

# A java whose version query answers a second after it was asked, noting
# that it was.
PAUSING_VERSION_JAVA = """#!/bin/sh
for a in "$@"; do last=$a; done
if [ "$last" = "-version" ]; then
  touch "$FAKE_JAVA_RECORD/version.asked"
  sleep 1
fi
exec "$FAKE_JAVA_REAL" "$@"
"""

# A java that shows the dispositions it was started with.
STATUS_JAVA = """#!/bin/sh
for a in "$@"; do last=$a; done
if [ "$last" = "-version" ]; then
  echo 'openjdk version "17.0.15" 2025-04-15' >&2
  exit 0
fi
exec cat /proc/self/status > "$FAKE_JAVA_RECORD/status"
"""

STOP_SIGNALS = (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM)


def signal_bit(sig):
    return 1 << (sig - 1)


def forget_record(app):
    path = app.path("var/run/launcher.pid")
    if os.path.exists(path):
        open(path, "w").close()


class EdgesTestCase(InstallTestCase):

    def launcher(self, *args, env=None, prefix=(), timeout=20, **kw):
        proc = subprocess.run([*prefix, self.app.exe, *args], env=env or self.app.env(),
                              cwd=self.app.tmp, capture_output=True, timeout=timeout,
                              stdin=subprocess.DEVNULL, **kw)
        return proc.returncode, proc.stdout.decode(), proc.stderr.decode()

    def assert_started_server(self, status, out, err):
        """start said "started as N", N is the stand-in java and recorded."""
        self.assertEqual((status, err), (0, ""), out)
        m = re.fullmatch(r"INFO: started as (\d+)\n", out)
        self.assertIsNotNone(m, out)
        pid = int(m.group(1))
        self.app.pids.append(pid)
        self.assertEqual(int(self.app.recorded("pid", wait=5)), pid)
        self.assertEqual(self.app.pid_file(), f"{pid}\n")
        return pid

    def stop_server(self, pid):
        self.assertEqual(self.launcher("stop"), (0, f"INFO: Stopped {pid}\n", ""))

    def assert_no_server_ran(self):
        self.assertFalse(os.path.exists(os.path.join(self.app.record, "pid")),
                         "a server was started")

    def slow_version_java(self, in_namespace=False):
        """JAVA_HOME of a java whose version query hangs and that otherwise
        is the stand-in; its version queries are killed at clean-up, except
        in a pid namespace of their own, whose end ends them, and whose
        pids name other processes here."""
        jdk = os.path.join(self.app.tmp, "slowjdk")
        self.app.write_abs(os.path.join(jdk, "bin", "java"), SLOW_VERSION_JAVA, 0o755)
        if not in_namespace:
            self.addCleanup(self.kill_version_queries)
        return jdk

    def version_queries(self):
        try:
            with open(os.path.join(self.app.record, "version.pids")) as f:
                return [int(p) for p in f.read().split()]
        except FileNotFoundError:
            return []

    def kill_version_queries(self):
        for pid in self.version_queries():
            kill_process(pid, self.app.is_ours)


class DaemonChildNeverStartsAChildTest(EdgesTestCase):

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root for a pids cgroup")
        if not os.path.isdir(PIDS_CGROUPS):
            self.skipTest("no pids cgroup hierarchy")
        super().setUp()
        self.cgroup = PidsCgroup(24)
        self.addCleanup(self.cgroup.remove)

    def test_a_refused_pidfd_send_signal_starts_one_server_or_fails(self):
        # The child must not rely on signalling itself to know what it is.
        for err in ("EPERM", "EINVAL"):
            with self.subTest(err):
                self.app = self.make_install()
                status, out, stderr = self.launcher(
                    "start", env=self.app.env(FAKE_JAVA_MODE="serve"),
                    prefix=seccomp.deny_prefix(f"pidfd_send_signal={err}"),
                    preexec_fn=self.cgroup.enter)
                self.assertEqual(self.cgroup.forks_refused(), 0,
                                 "the launcher ran into the process limit")
                if status == 0:
                    pid = self.assert_started_server(status, out, stderr)
                    self.stop_server(pid)
                else:
                    self.assertEqual(status, 1)
                    self.assertRegex(stderr, r"^ERROR: [^\n]+\n$")
                    self.assert_no_server_ran()
                self.assertTrue(wait_until(lambda: not self.cgroup.procs(), timeout=5),
                                "a process of the start stayed behind")

    def test_a_record_replaced_before_the_child_reads_it(self):
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed")
        stranger = subprocess.Popen(["sleep", "60"])
        self.addCleanup(stranger.kill)
        gone = subprocess.Popen(["true"])
        gone.wait()
        not_named = "the pid file '{path}' does not name the daemon process {child}"
        cases = [
            ("a stranger's pid", f"{stranger.pid}\n", not_named),
            ("a pid that is gone", f"{gone.pid}\n", not_named),
            ("nothing", "", "the daemon process {child} cannot read its record: "
                            "failed reading from the pid file '{path}': EOF"),
        ]
        for name, replacement, expected in cases:
            with self.subTest(name):
                self.app = self.make_install()
                # The replacement may name a pid that is gone, and may be
                # taken by now: nothing to kill at clean-up.
                self.addCleanup(forget_record, self.app)
                pid_path = self.app.path("var/run/launcher.pid")
                # Every exec is held back before it returns: the child has
                # started, so start records it, but has not read the record.
                tracer = ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=execve",
                          "-e", "inject=execve:delay_exit=1500000"]
                proc = subprocess.Popen([*tracer, self.app.exe, "start"],
                                        env=self.app.env(FAKE_JAVA_MODE="serve"),
                                        cwd=self.app.tmp, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        preexec_fn=self.cgroup.enter)
                self.addCleanup(proc.kill)

                def recorded():
                    try:
                        with open(pid_path) as f:
                            return f.read().strip()
                    except FileNotFoundError:
                        return ""
                self.assertTrue(wait_until(recorded, timeout=10), "start recorded nothing")
                child = int(recorded())
                with open(pid_path, "r+") as f:
                    fcntl.flock(f, fcntl.LOCK_EX)
                    f.truncate(0)
                    f.write(replacement)
                out, err = proc.communicate(timeout=20)
                self.assertEqual((proc.returncode, out.decode(), err.decode()),
                                 (1, "", "ERROR: " + expected.format(path=pid_path, child=child)
                                  + "\n"))
                self.assertEqual(self.app.pid_file(), replacement)
                self.assert_no_server_ran()
                self.assertTrue(wait_until(lambda: not self.cgroup.procs(), timeout=5),
                                "a process of the start stayed behind")
                self.assertEqual(self.cgroup.forks_refused(), 0)

    def test_a_record_replaced_after_the_child_found_itself(self):
        # The child has found itself recorded and asks java its version,
        # which answers only after the record has been replaced: the Java
        # that then starts is out of every command's reach.
        jdk = os.path.join(self.app.tmp, "pausejdk")
        self.app.write_abs(os.path.join(jdk, "bin", "java"), PAUSING_VERSION_JAVA, 0o755)
        stranger = subprocess.Popen(["sleep", "60"])
        self.addCleanup(stranger.kill)
        pid_path = self.app.path("var/run/launcher.pid")
        env = self.app.env(JAVA_HOME=jdk, FAKE_JAVA_MODE="serve",
                           FAKE_JAVA_REAL=os.path.join(self.app.java_home, "bin", "java"))
        proc = subprocess.Popen([self.app.exe, "start"], env=env, cwd=self.app.tmp,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, preexec_fn=self.cgroup.enter)
        self.addCleanup(proc.kill)
        marker = os.path.join(self.app.record, "version.asked")
        self.assertTrue(wait_until(lambda: os.path.exists(marker), timeout=10),
                        "no version query was made")
        child = int(self.app.pid_file())
        with open(pid_path, "r+") as f:
            fcntl.flock(f, fcntl.LOCK_EX)
            f.truncate(0)
            f.write(f"{stranger.pid}\n")
        out, err = proc.communicate(timeout=20)
        self.assertEqual((proc.returncode, out.decode(), err.decode()),
                         (1, "", f"ERROR: the pid file '{pid_path}' does not name the daemon "
                                 f"process {child}\n"))
        self.assertEqual(self.app.pid_file(), f"{stranger.pid}\n")
        self.assertTrue(wait_until(lambda: not leader_runs(child), timeout=5),
                        "the unrecorded server runs on")
        self.assertIsNone(stranger.poll(), "the stranger was signalled")


class NewerCallsFallBackTest(EdgesTestCase):
    """Each newer call the launcher makes, refused as a kernel without it or
    a filter written before it would: start finds java along PATH, asks its
    version, opens its files and drops what it inherited all the same. (The
    pidfd calls have tests of their own with the recorded process.)"""

    def test_start_under_a_filter_refusing_a_newer_call(self):
        # With the C library's own: the restartable sequences it registers
        # at start-up, and the random bytes its allocator asks for.
        calls = {name: seccomp.SYSCALLS[name]
                 for name in ("close_range", "openat2", "clone3", "faccessat2", "rseq",
                              "getrandom")}
        for call, number in calls.items():
            for err in ("ENOSYS", "EPERM", "EINVAL"):
                with self.subTest(call=call, errno=err):
                    if call == "clone3" and err != "ENOSYS" and EMULATOR.startswith("qemu-"):
                        self.skipTest(f"under {EMULATOR}: {QEMU_FILTER_FROM_OUTSIDE}")
                    self.app = self.make_install()
                    jdk_bin = os.path.join(self.app.java_home, "bin")
                    env = self.app.env(FAKE_JAVA_MODE="serve", JAVA_HOME=None,
                                       PATH=f"{jdk_bin}:/usr/bin:/bin")
                    denied = [(number, getattr(errno, err))]
                    pid = self.assert_started_server(*self.launcher(
                        "start", env=env, preexec_fn=lambda d=denied: seccomp.install(d)))
                    self.stop_server(pid)


class StopRightAfterTheRecordTest(EdgesTestCase):

    def test_stop_ends_a_child_whose_caller_ignored_sigterm(self):
        # The child is recorded while it still has far to go before Java;
        # stop's signal must act on it whenever it comes. Each trial lands
        # stop at another moment of the child's way.
        jdk = self.slow_version_java()
        env = self.app.env(JAVA_HOME=jdk, FAKE_JAVA_REAL=os.path.join(self.app.java_home,
                                                                       "bin", "java"))
        script = f"trap '' TERM; exec '{self.app.exe}' start"
        for trial in range(20):
            with self.subTest(trial=trial):
                proc = subprocess.Popen(["sh", "-c", script], env=env, cwd=self.app.tmp,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
                self.addCleanup(proc.kill)
                stopped = None
                deadline = time.time() + 10
                while stopped is None and time.time() < deadline:
                    status, out, err = self.launcher("stop", timeout=5)
                    self.assertEqual((status, err), (0, ""), out)
                    if out != "INFO: Not running\n":
                        stopped = out
                self.assertRegex(stopped or "", r"^INFO: Stopped \d+\n$")
                out, err = proc.communicate(timeout=10)
                self.assertEqual((proc.returncode, out.decode(), err.decode()),
                                 (1, "", "ERROR: the daemon process ended before starting "
                                         "Java: signal: terminated\n"))
                self.assertEqual(self.app.pid_file(), "")
                self.assert_no_server_ran()


class CallersReportVariableTest(EdgesTestCase):
    """LAUNCHER_START_REPORT_FD set by a caller, on a pipe the caller
    handed over on purpose: no launcher takes it for its own channel."""

    def test_a_callers_variable_and_descriptor_are_left_alone(self):
        bound_elsewhere = f"3:{os.getpid()}"
        no_java = {"JAVA_HOME": None, "PATH": "/nonexistent"}
        cases = [
            # value, command, environment changes, status, standard error
            ("3", "kill", {}, 1, "ERROR: Not running\n"),
            ("3", "start", no_java, 1, "ERROR: java is not installed\n"),
            ("3", "run", {}, 0, ""),
            (bound_elsewhere, "kill", {}, 1, "ERROR: Not running\n"),
            (bound_elsewhere, "run", {}, 0, ""),
        ]
        for value, command, env_changes, status, stderr in cases:
            with self.subTest(value=value, command=command):
                self.app = self.make_install()
                read_end, write_end = os.pipe()
                self.addCleanup(os.close, read_end)
                env = self.app.env(LAUNCHER_START_REPORT_FD=value, **env_changes)
                # The caller puts the pipe on descriptor 3 and becomes the
                # launcher.
                caller = [sys.executable, "-c", "import os, sys\n"
                          "os.dup2(int(sys.argv[1]), 3)\n"
                          "os.execv(sys.argv[2], sys.argv[2:])\n", str(write_end)]
                got = self.launcher(command, env=env, prefix=caller, pass_fds=(write_end,))
                os.close(write_end)
                self.assertEqual((got[0], got[2]), (status, stderr), got[1])
                # Every writer has gone by now, Java with run's pid included.
                os.set_blocking(read_end, False)
                try:
                    written = os.read(read_end, 4096)
                except BlockingIOError:
                    written = b"(a process still holds the pipe)"
                self.assertEqual(written, b"", "the launcher wrote into the caller's pipe")
                if command == "run":
                    fds = self.app.recorded_fds()
                    pipe = f"pipe:[{os.fstat(read_end).st_ino}]"
                    self.assertEqual(fds.get(3), pipe, fds)
                    self.assertEqual(self.app.recorded_env().get("LAUNCHER_START_REPORT_FD"),
                                     value)


class ContainerInitTest(EdgesTestCase):
    """`launcher run` as the entry point of a container without an init:
    PID 1 of a new pid namespace."""

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root for a pid namespace")
        if shutil.which("unshare") is None:
            self.skipTest("unshare is not installed")
        super().setUp()

    def container(self, argv, env):
        # The record will name pid 1 of a namespace that is gone: no process
        # of this machine's to kill at clean-up.
        self.addCleanup(forget_record, self.app)
        return subprocess.Popen(["unshare", "--pid", "--fork", "--mount-proc", *argv], env=env,
                                cwd=self.app.tmp, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def test_a_stop_signal_before_java_ends_the_launcher(self):
        jdk = self.slow_version_java(in_namespace=True)
        env = self.app.env(JAVA_HOME=jdk)
        for sig in STOP_SIGNALS:
            with self.subTest(sig.name):
                proc = self.container([self.app.exe, "run"], env)
                self.addCleanup(proc.kill)
                queries = len(self.version_queries())
                # The launcher waits for its version query: Java is still
                # to come.
                asked = wait_until(lambda: len(self.version_queries()) > queries
                                   or proc.poll() is not None, timeout=30)
                if not asked or proc.poll() is not None:
                    where = self.waiting_in(proc.pid)
                    proc.kill()
                    self.fail(f"no version query was made ({where}): {proc.communicate()}")
                with open(f"/proc/{proc.pid}/task/{proc.pid}/children") as f:
                    (init,) = [int(p) for p in f.read().split()]
                os.kill(init, sig)
                out, err = proc.communicate(timeout=10)
                self.assertEqual((proc.returncode, out, err), (128 + sig, b"", b""))
                self.assert_no_server_ran()

    @staticmethod
    def waiting_in(pid):
        """What the processes under `pid` wait in, for a failure message."""
        try:
            with open(f"/proc/{pid}/task/{pid}/children") as f:
                children = f.read().split()
            waits = []
            for child in children:
                with open(f"/proc/{child}/wchan") as f:
                    waits.append(f"{child} in {f.read() or 'nothing'}")
            return ", ".join(waits) or "no child"
        except OSError as e:
            return str(e)

    def test_java_gets_the_dispositions_run_passes_on(self):
        # A shell would catch signals of its own; cat sets none.
        self.app.write_abs(os.path.join(self.app.java_home, "bin", "java"),
                           STATUS_JAVA, 0o755)
        cases = [
            ("all at their default", [self.app.exe, "run"], 0),
            ("SIGTERM ignored", ["sh", "-c", f"trap '' TERM; exec '{self.app.exe}' run"],
             signal_bit(signal.SIGTERM)),
        ]
        stop_bits = sum(signal_bit(s) for s in STOP_SIGNALS)
        for name, argv, ignored in cases:
            with self.subTest(name):
                if ignored and EMULATOR.startswith("qemu-"):
                    self.skipTest(f"under {EMULATOR}: {QEMU_SIGNALS}")
                proc = self.container(argv, self.app.env())
                self.addCleanup(proc.kill)
                out, err = proc.communicate(timeout=20)
                self.assertEqual(proc.returncode, 0, err)
                masks = self.app.recorded_signal_masks()
                self.assertEqual(masks["SigIgn"] & stop_bits, ignored, masks)
                self.assertEqual(masks["SigCgt"] & stop_bits, 0, masks)
                os.unlink(os.path.join(self.app.record, "status"))
