# SPDX-License-Identifier: Apache-2.0
"""`run` as PID 1 of a pid namespace, as in a container without an init:
the launcher stays as the init of Java, its child, passes the signals on,
reaps whatever ends in the namespace and ends with Java's status. Each case
runs under `unshare --pid --fork --mount-proc` (as root) in a pids cgroup of
its own, with a stand-in java and with the real JDK."""

import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from harness import (PIDS_CGROUPS, InstallTestCase, PidsCgroup, free_port, under_qemu,
                     wait_until)
from installed import installed_server, skip_unless_installable
from test_jdk import jdk_home
from test_readiness import NotifySocket

# A stand-in java. For -version it answers as Java 17. Otherwise it writes
# its pid to $FAKE_JAVA_RECORD/pid, notes each signal it is sent in
# $FAKE_JAVA_RECORD/signals (ending on SIGTERM by SIGTERM itself), and acts on
# $STANDIN: "exit N", "kill" (SIGKILL to itself), "orphans N" (N processes
# whose parent ends at once, so that PID 1 inherits them), "listen PORT" (on
# 127.0.0.1), or nothing.
STANDIN_JAVA = f"""#!{sys.executable} -S
import os, signal, subprocess, sys, time
if sys.argv[-1] == "-version":
    sys.stderr.write('openjdk version "17.0.15" 2025-04-15\\n')
    sys.exit(0)
rec = os.environ["FAKE_JAVA_RECORD"]
def note(sig, _):
    with open(os.path.join(rec, "signals"), "a") as f:
        f.write(signal.Signals(sig).name[3:] + "\\n")
    if sig == signal.SIGTERM:
        signal.signal(sig, signal.SIG_DFL)
        os.kill(os.getpid(), sig)
for sig in (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGUSR1, signal.SIGUSR2,
            signal.SIGWINCH, signal.SIGTERM):
    signal.signal(sig, note)
with open(os.path.join(rec, "pid.tmp"), "w") as f:
    f.write(str(os.getpid()))
os.rename(os.path.join(rec, "pid.tmp"), os.path.join(rec, "pid"))
word, _, rest = os.environ.get("STANDIN", "").partition(" ")
if word == "exit":
    sys.exit(int(rest))
elif word == "kill":
    os.kill(os.getpid(), signal.SIGKILL)
elif word == "orphans":
    for _ in range(int(rest)):
        subprocess.run(["sh", "-c", "sleep 0.2 &"], check=True)
elif word == "listen":
    import socket
    held = socket.socket()
    held.bind(("127.0.0.1", int(rest)))
    held.listen()
while True:
    time.sleep(1)
"""


# A server that does nothing but run until it is stopped: the JVM's own
# SIGTERM handler ends it with 143.
SERVE = """
public final class Serve {
  public static void main(String[] args) throws Exception {
    Thread.sleep(Long.MAX_VALUE);
  }
}
"""


def children_of(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def exe_of(pid):
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return None


def namespace_processes(init):
    """The processes of the pid namespace whose PID 1 is `init`, zombies
    among them, as (pid, state) from here."""
    try:
        ns = os.readlink(f"/proc/{init}/ns/pid")
    except OSError:
        return []
    found = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                if os.readlink(f"/proc/{name}/ns/pid") == ns:
                    found.append((int(name), status_line(int(name), "State")))
            except OSError:
                pass
    return found


def status_line(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return line.split()[1]
    return ""


def catches(pid, sig):
    """Whether process `pid` has a handler for `sig`."""
    try:
        return int(status_line(pid, "SigCgt"), 16) & (1 << (sig - 1)) != 0
    except (OSError, ValueError):
        return False


class Namespace:
    """A command run as PID 1 of a new pid namespace, with a /proc of its
    own, in a pids cgroup; `init` is that PID 1's pid as seen from here."""

    def __init__(self, testcase, argv, env, cwd):
        self.cgroup = PidsCgroup(limit=64)
        testcase.addCleanup(self.cgroup.remove)
        self.proc = subprocess.Popen(
            ["unshare", "--pid", "--fork", "--mount-proc", "--kill-child", *argv], env=env,
            cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE, preexec_fn=self.cgroup.enter)
        testcase.addCleanup(self.end)
        self.init = None
        wait_until(lambda: bool(children_of(self.proc.pid)), timeout=10, interval=0.0002)
        kids = children_of(self.proc.pid)
        testcase.assertTrue(kids, "unshare started no PID 1")
        self.init = kids[0]

    def wait(self, timeout=30):
        """The namespace's exit status, as its PID 1 ended."""
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None
        code = self.proc.returncode
        return 128 - code if code < 0 else code

    def end(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc.stderr.close()

    def enter(self, *argv):
        """Runs argv as another process of the namespace; (status, out, err)."""
        proc = subprocess.run(["nsenter", "-t", str(self.init), "-p", "-m", "--", *argv],
                              capture_output=True, text=True, timeout=60)
        return proc.returncode, proc.stdout, proc.stderr


def needs_namespaces(testcase):
    if os.geteuid() != 0:
        testcase.skipTest("needs root for a pid namespace")
    for tool in ("unshare", "nsenter"):
        if shutil.which(tool) is None:
            testcase.skipTest(f"{tool} is not installed")
    if not os.path.isdir(PIDS_CGROUPS):
        testcase.skipTest(f"no pids cgroup at {PIDS_CGROUPS}")


class StandInInitTest(InstallTestCase):

    def setUp(self):
        super().setUp()
        needs_namespaces(self)
        self.app.write_abs(os.path.join(self.app.java_home, "bin", "java"), STANDIN_JAVA, 0o755)

    def namespace(self, step="", **env):
        return Namespace(self, [self.app.exe, "run"], self.app.env(STANDIN=step, **env),
                         self.app.tmp)

    def java_pid(self):
        self.assertTrue(wait_until(lambda: os.path.exists(os.path.join(self.app.record, "pid"))),
                        "Java never started")
        with open(os.path.join(self.app.record, "pid")) as f:
            return int(f.read())

    def noted(self):
        try:
            with open(os.path.join(self.app.record, "signals")) as f:
                return f.read().split()
        except FileNotFoundError:
            return []

    def test_java_is_the_child_of_an_init_that_ends_with_its_status(self):
        for step, expected in (("exit 0", 0), ("exit 7", 7), ("kill", 128 + 9)):
            with self.subTest(step=step):
                for name in ("pid", "signals"):
                    if os.path.exists(path := os.path.join(self.app.record, name)):
                        os.unlink(path)
                ns = self.namespace(step)
                java = self.java_pid()
                self.assertNotEqual(java, 1)
                self.assertEqual(ns.wait(), expected, ns.proc.stderr.read().decode())
                self.assertEqual(self.app.pid_file(), f"{java}\n")
                self.assertEqual(ns.cgroup.procs(), [])

    def test_every_signal_is_passed_on_and_term_ends_all(self):
        ns = self.namespace()
        java = self.java_pid()
        self.assertEqual(self.app.pid_file(), f"{java}\n")
        names = ["HUP", "INT", "QUIT", "USR1", "USR2", "WINCH"]
        for name in names:
            os.kill(ns.init, getattr(signal, "SIG" + name))
            self.assertTrue(wait_until(lambda: self.noted()[-1:] == [name]), self.noted())
        os.kill(ns.init, signal.SIGTERM)
        self.assertEqual(ns.wait(), 128 + signal.SIGTERM)
        self.assertEqual(self.noted(), names + ["TERM"])
        self.assertEqual(ns.cgroup.procs(), [])

    def test_orphans_that_end_are_reaped(self):
        ns = self.namespace("orphans 5")
        java = self.java_pid()
        # The orphans end 0.2 s after they start; none may stay a zombie:
        # the init and Java are all that is left.
        time.sleep(0.5)
        self.assertTrue(wait_until(lambda: len(namespace_processes(ns.init)) == 2),
                        namespace_processes(ns.init))
        self.assertNotIn("Z", [state for _, state in namespace_processes(ns.init)])
        self.assertNotEqual(java, 1)
        os.kill(ns.init, signal.SIGTERM)
        self.assertEqual(ns.wait(), 128 + signal.SIGTERM)

    def test_the_readiness_watcher_is_reaped(self):
        port = free_port()
        self.app.write("bin/launcher.properties", f"main-class=ServerMain\nready.port={port}\n")
        notify = NotifySocket(os.path.join(self.app.tmp, "notify"))
        self.addCleanup(notify.close)
        ns = self.namespace(f"listen {port}", NOTIFY_SOCKET=notify.path)
        java = self.java_pid()
        got = []
        while "READY=1" not in got and (message := notify.receive(15)) is not None:
            got.append(message[0])
        self.assertEqual(got[-1:], ["READY=1"])
        self.assertEqual(self.app.pid_file(), f"{java}\n")
        # The watcher has ended and left no zombie: the init and Java are
        # all.
        self.assertTrue(wait_until(lambda: len(namespace_processes(ns.init)) == 2),
                        namespace_processes(ns.init))
        self.assertNotIn("Z", [state for _, state in namespace_processes(ns.init)])
        os.kill(ns.init, signal.SIGTERM)
        self.assertEqual(ns.wait(), 128 + signal.SIGTERM)

    def test_stop_from_another_process_of_the_namespace(self):
        ns = self.namespace()
        java = self.java_pid()
        self.assertEqual(ns.enter(self.app.exe, "status"), (0, f"INFO: Running as {java}\n", ""))
        self.assertEqual(ns.enter(self.app.exe, "stop"), (0, f"INFO: Stopped {java}\n", ""))
        self.assertEqual(ns.wait(), 128 + signal.SIGTERM)
        self.assertEqual(self.noted(), ["TERM"])
        self.assertEqual(self.app.pid_file(), "")


@under_qemu("/proc/PID/exe and /proc/PID/status show qemu, which catches every signal "
            "itself, not the launcher")
class JdkTermTest(InstallTestCase):
    """SIGTERM at random moments to a container's PID 1 that is the
    installed bin/launcher script: whether it comes while the script, the
    launcher or Java runs, it ends Java and the namespace."""

    TRIALS = 200

    @classmethod
    def setUpClass(cls):
        cls.jdk = jdk_home()
        if not cls.jdk:
            raise unittest.SkipTest("no JDK installed (javac not found)")
        cls.build = tempfile.mkdtemp(prefix="launcher-jdk-")
        source = os.path.join(cls.build, "Serve.java")
        with open(source, "w") as f:
            f.write(SERVE)
        subprocess.run([os.path.join(cls.jdk, "bin", "javac"), "-d", cls.build, source],
                       check=True, timeout=120)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.build, ignore_errors=True)

    def setUp(self):
        needs_namespaces(self)
        skip_unless_installable(self)
        self.app = installed_server(launcher_properties="main-class=Serve\n",
                                    jvm_config="-Xmx32m\n-XX:+UseSerialGC\n", fake_java=False)
        self.addCleanup(self.app.cleanup)
        # The class path is lib/*, jars only.
        subprocess.run([os.path.join(self.jdk, "bin", "jar"), "--create", "--file",
                        self.app.path("lib/serve.jar"), "-C", self.build, "Serve.class"],
                       check=True, timeout=120)

    def test_term_at_any_moment_ends_java_and_the_namespace(self):
        rng = random.Random(os.environ.get("LAUNCHER_TEST_SEED", time.time_ns()))
        # The script's own moments last longer with a uname that takes 50 ms
        # to answer, so that a TERM sent while the script runs reaches it.
        slow = tempfile.mkdtemp(prefix="launcher-e2e-")
        self.addCleanup(shutil.rmtree, slow, ignore_errors=True)
        uname = shutil.which("uname")
        self.app.write_abs(os.path.join(slow, "uname"),
                           f'#!/bin/sh\nsleep 0.05\nexec {uname} "$@"\n', 0o755)
        lost = []
        for trial in range(self.TRIALS):
            pid_file = self.app.path("var/run/launcher.pid")
            if os.path.exists(pid_file):
                os.unlink(pid_file)
            in_script = trial % 2 == 0
            path = slow + ":" + os.environ["PATH"] if in_script else os.environ["PATH"]
            env = self.app.env(JAVA_HOME=self.jdk, PATH=path)
            ns = Namespace(self, [self.app.wrapper, "run"], env, self.app.tmp)
            if in_script:
                # From the moment the script catches SIGTERM (before, it is
                # the shell's own start) until it asks uname.
                self.assertTrue(wait_until(lambda: catches(ns.init, signal.SIGTERM), timeout=10,
                                           interval=0.0002), "the script never caught SIGTERM")
                delay = rng.uniform(0, 0.045)
            else:
                # From the moment the launcher catches SIGTERM, through the
                # launcher's start, Java's and the server's.
                self.assertTrue(wait_until(lambda: exe_of(ns.init) == self.app.exe
                                           and catches(ns.init, signal.SIGTERM),
                                           timeout=10, interval=0.0002),
                                "the launcher never caught SIGTERM")
                delay = rng.choice((rng.uniform(0, 0.01), rng.uniform(0, 0.6)))
            time.sleep(delay)
            os.kill(ns.init, signal.SIGTERM)
            status = ns.wait(timeout=30)
            err = ns.proc.stderr.read().decode(errors="replace") if status is not None else ""
            # A JVM that the TERM meets at one moment of its own start ends
            # with 1 and says nothing (as it does started by hand): the TERM
            # ended it all the same. The launcher's own failures say ERROR.
            jvms_own = status == 1 and "ERROR:" not in err
            if status != 128 + signal.SIGTERM and not jvms_own:
                lost.append((trial, "script" if in_script else "launcher", round(delay, 4), status,
                             err[-500:]))
                if len(lost) == 3:
                    break
            ns.end()
            self.assertTrue(wait_until(lambda: ns.cgroup.procs() == []), ns.cgroup.procs())
        self.assertEqual(lost, [])


if __name__ == "__main__":
    unittest.main()
