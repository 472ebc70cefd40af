# SPDX-License-Identifier: Apache-2.0
"""Throw-away installation trees for running the built launcher end to end.

Each Install is a temporary directory laid out as the launcher expects it,
with a copy of the executable in its platform directory bin/PLATFORM/ and,
where a test wants one, a stand-in java that records how it was started.
"""

import fcntl
import os
import pwd
import pty
import re
import select
import shutil
import signal
import stat
import socket
import struct
import subprocess
import tempfile
import termios
import time
import unittest

LAUNCHER = os.environ.get("LAUNCHER_BIN", "")
# The platform directory of the build under test (linux-amd64 on x86-64).
PLATFORM = os.environ.get("LAUNCHER_PLATFORM", "linux-amd64")
# What `uname -sm` prints on a machine of each platform.
MACHINES = {
    "linux-amd64": "Linux x86_64",
    "linux-arm64": "Linux aarch64",
    "linux-ppc64le": "Linux ppc64le",
    "linux-riscv64": "Linux riscv64",
}
# The emulator that runs the launcher, such as qemu-aarch64-static, when the
# build is for another processor; empty on a machine of the platform.
EMULATOR = os.environ.get("LAUNCHER_TEST_EMULATOR", "")


# qemu-user's limits, as the skip lines name them.
QEMU_DELETED_EXECUTABLE = "qemu cannot start a deleted executable from its descriptor"
QEMU_FILTER_FROM_OUTSIDE = ("a seccomp filter from outside applies to qemu's own calls, "
                            "and qemu makes its threads with clone3")
QEMU_ADDRESS_SPACE = "RLIMIT_AS limits what qemu reserves for itself"
QEMU_SIGNALS = ("ignored signals and the signal mask are not passed on across exec "
                "as on a real kernel")
QEMU_CAUGHT_SIGNALS = ("/proc shows the signals that qemu catches, not the launcher's, so "
                       "the moment the wait for readiness begins cannot be seen")


def under_qemu(limit, only=None):
    """Skips a test where the launcher runs under qemu-user, whose `limit`
    keeps it from passing there; `only` names the platforms (such as
    "linux-riscv64") where the limit holds, when it is not all of them."""
    emulated = EMULATOR.startswith("qemu-") and (only is None or PLATFORM in only)
    return unittest.skipIf(emulated, f"under {EMULATOR or 'qemu'}: {limit}")

# The listing of every option that the usage prints on standard error, kept
# in one file for these tests and the unit tests.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "golden",
                       "usage_listing.txt")) as _listing:
    USAGE_LISTING = _listing.read()


# The release that the build under test shows: the project's version.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                       "CMakeLists.txt")) as _cmake:
    RELEASE = re.search(r"^project\(launcher VERSION (\S+) ", _cmake.read(), re.M).group(1)


def usage_stdout(program):
    return (
        f"Korvane launcher version: {RELEASE}\n"
        f"Usage: {program} [options] command\n"
        "Commands available: run, start, stop, restart, status, kill, help\n"
        "Configuration options:\n"
    )


# A stand-in for the java executable. For -version it prints the banner in
# $FAKE_JAVA_BANNER, exiting with $FAKE_JAVA_VERSION_STATUS (or 1 when an
# argument equals $FAKE_JAVA_REJECT). Otherwise it records its arguments,
# environment, working directory, pid, session, terminal and descriptors
# (and its /proc status) under $FAKE_JAVA_RECORD, then behaves as $FAKE_JAVA_MODE says.
FAKE_JAVA = r"""#!/bin/sh
last=
rejected=
for a in "$@"; do
  last=$a
  if [ -n "$FAKE_JAVA_REJECT" ] && [ "$a" = "$FAKE_JAVA_REJECT" ]; then rejected=1; fi
done
if [ "$last" = "-version" ]; then
  if [ -n "$rejected" ]; then
    echo "Unrecognized option: $FAKE_JAVA_REJECT" >&2
    exit 1
  fi
  printf '%b' "${FAKE_JAVA_BANNER:-openjdk version \"17.0.15\" 2025-04-15\nOpenJDK Runtime Environment\n}" >&2
  exit "${FAKE_JAVA_VERSION_STATUS:-0}"
fi
# Handlers go in first, so that a signal sent as soon as the record exists
# finds them in place.
case "${FAKE_JAVA_MODE:-exit}" in
  serve) trap 'echo "fake java $$ got TERM"; exit 0' TERM ;;
  slowterm) trap 'sleep 0.35; echo "fake java $$ slow exit"; exit 0' TERM ;;
  ignoreterm) trap '' TERM ;;
esac
rec=${FAKE_JAVA_RECORD:-/dev/null}
if [ -d "$rec" ]; then
  printf '%s\0' "$@" > "$rec/args.tmp"
  cat /proc/$$/environ > "$rec/env.tmp"
  pwd -P > "$rec/cwd.tmp"
  echo $$ > "$rec/pid.tmp"
  cut -d' ' -f6 /proc/$$/stat > "$rec/sid.tmp"
  cut -d' ' -f7 /proc/$$/stat > "$rec/tty.tmp"
  fds=$(for f in /proc/$$/fd/*; do echo "${f##*/} $(readlink "$f")"; done)
  echo "$fds" > "$rec/fds.tmp"
  cat /proc/$$/status > "$rec/status.tmp"
  for f in args env cwd pid sid tty fds status; do mv "$rec/$f.tmp" "$rec/$f"; done
fi
echo "fake java $$ running"
[ "${FAKE_JAVA_MODE:-exit}" = exit ] && exit "${FAKE_JAVA_STATUS:-0}"
while :; do sleep 0.05; done
"""


# A stand-in java for servers that get ready in one way or another, run by
# `python` (a python that the server's user can reach). For -version it
# answers as Java 17. Otherwise, once the file $STANDIN_GO exists (at once
# when it is not set) it acts on $STANDIN, a list of steps split at ";":
# "listen HOST PORT" (IPv4 or IPv6), "log TEXT" (to its standard output, or
# appended to the file $STANDIN_LOG), "exit N", "kill" (SIGKILL to itself),
# "sleep SECONDS" and "undumpable" (as a program with file capabilities is:
# its own user may no longer read its /proc/PID/fd); then it waits for
# SIGTERM, on which it exits with 143 as a JVM does. It writes the file "started" into the directory
# $FAKE_JAVA_RECORD as it starts, and "listening" before each listen.
def readiness_java(python):
    return f"""#!{python} -S
import os, signal, socket, sys, time
if sys.argv[-1] == "-version":
    sys.stderr.write('openjdk version "17.0.15" 2025-04-15\\n')
    sys.exit(0)
signal.signal(signal.SIGTERM, lambda *_: os._exit(143))
rec = os.environ["FAKE_JAVA_RECORD"]
open(os.path.join(rec, "started"), "w").close()
go = os.environ.get("STANDIN_GO")
while go and not os.path.exists(go):
    time.sleep(0.01)
held = []
for step in filter(None, os.environ.get("STANDIN", "").split(";")):
    word, _, rest = step.partition(" ")
    if word == "listen":
        host, port = rest.split()
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        s = socket.socket(family, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((host, int(port)))
        open(os.path.join(rec, "listening"), "w").close()
        s.listen()
        held.append(s)
    elif word == "log":
        path = os.environ.get("STANDIN_LOG")
        if path:
            with open(path, "a") as f:
                f.write(rest + "\\n")
        else:
            sys.stdout.write(rest + "\\n")
            sys.stdout.flush()
    elif word == "exit":
        sys.exit(int(rest))
    elif word == "kill":
        os.kill(os.getpid(), signal.SIGKILL)
    elif word == "sleep":
        time.sleep(float(rest))
    elif word == "undumpable":
        import ctypes
        if ctypes.CDLL(None).prctl(4, 0, 0, 0, 0) != 0:  # PR_SET_DUMPABLE
            sys.exit(99)
while True:
    time.sleep(1)
"""


class Install:
    """A temporary installation tree."""

    def __init__(self, node_properties="node.environment=test\nnode.id=a1\n",
                 launcher_properties="main-class=ServerMain\n",
                 jvm_config="-server\n-Xmx4G\n", fake_java=True):
        self.tmp = tempfile.mkdtemp(prefix="launcher-e2e-")
        self.root = os.path.join(self.tmp, "app")
        self.bin = os.path.join(self.root, "bin", PLATFORM)
        self.exe = os.path.join(self.bin, "launcher")
        self.etc = os.path.join(self.root, "etc")
        os.makedirs(self.bin)
        os.makedirs(self.etc)
        os.makedirs(os.path.join(self.root, "lib"))
        shutil.copy2(LAUNCHER, self.exe)
        self.write("bin/launcher", "marker\n")
        if launcher_properties is not None:
            self.write("bin/launcher.properties", launcher_properties)
        if node_properties is not None:
            self.write("etc/node.properties", node_properties)
        if jvm_config is not None:
            self.write("etc/jvm.config", jvm_config)
        self.write("etc/config.properties", "")
        self.record = os.path.join(self.tmp, "record")
        os.makedirs(self.record)
        self.java_home = None
        if fake_java:
            self.java_home = os.path.join(self.tmp, "jdk")
            self.write_abs(os.path.join(self.java_home, "bin", "java"), FAKE_JAVA, 0o755)
        self.pids = _OwnPids()
        self.created = _ticks_since_boot()

    def path(self, rel):
        return os.path.join(self.root, rel)

    def write(self, rel, content, mode=0o644):
        return self.write_abs(self.path(rel), content, mode)

    @staticmethod
    def write_abs(path, content, mode=0o644):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content.encode() if isinstance(content, str) else content)
        os.chmod(path, mode)
        return path

    def read(self, rel):
        with open(self.path(rel), "rb") as f:
            return f.read().decode()

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items()
               if k not in ("NO_COLOR", "JAVA_HOME", "LD_PRELOAD")}
        env["TERM"] = "xterm"
        if self.java_home:
            env["JAVA_HOME"] = self.java_home
        env["FAKE_JAVA_RECORD"] = self.record
        env.update({k: v for k, v in extra.items() if v is not None})
        for k, v in extra.items():
            if v is None:
                env.pop(k, None)
        return env

    def run(self, *args, env=None, cwd=None, exe=None, argv0=None, timeout=30, **kw):
        """Runs the launcher and returns (status, stdout, stderr) as text."""
        exe = exe or self.exe
        cmd = [argv0 or exe, *args]
        proc = subprocess.run(cmd, executable=exe, env=env or self.env(), cwd=cwd or self.tmp,
                              capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL, **kw)
        return proc.returncode, proc.stdout.decode(errors="replace"), \
            proc.stderr.decode(errors="replace")

    def run_pid(self, *args, env=None, cwd=None, timeout=30):
        """Like run, also returning the pid the launcher ran as."""
        proc = subprocess.Popen([self.exe, *args], env=env or self.env(), cwd=cwd or self.tmp,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        out, err = proc.communicate(timeout=timeout)
        return proc.pid, proc.returncode, out.decode(errors="replace"), \
            err.decode(errors="replace")

    def recorded(self, name, wait=10.0):
        """A file the stand-in java wrote, waiting until it is there."""
        path = os.path.join(self.record, name)
        deadline = time.time() + wait
        while not os.path.exists(path):
            if time.time() > deadline:
                raise AssertionError(f"the stand-in java never wrote {name}")
            time.sleep(0.02)
        with open(path, "rb") as f:
            return f.read()

    def recorded_args(self):
        return self.recorded("args").decode().split("\0")[:-1]

    def recorded_env(self):
        entries = self.recorded("env").decode().split("\0")[:-1]
        return dict(e.split("=", 1) for e in entries if "=" in e)

    def recorded_fds(self):
        """Descriptor number -> target, as the stand-in java saw them."""
        fds = {}
        for line in self.recorded("fds").decode().splitlines():
            number, _, target = line.partition(" ")
            fds[int(number)] = target
        return fds

    def recorded_signal_masks(self):
        """The SigBlk, SigIgn and SigCgt masks of the stand-in java, as ints."""
        masks = {}
        for line in self.recorded("status").decode().splitlines():
            key, _, value = line.partition(":")
            if key in ("SigBlk", "SigIgn", "SigCgt"):
                masks[key] = int(value.strip(), 16)
        return masks

    def pid_file(self):
        return self.read("var/run/launcher.pid")

    def is_ours(self, pid):
        """True when `pid` names a process this test started: one born after
        the tree was made that runs in it or was given its record folder."""
        started = start_time(pid)
        if started is None or started < self.created:
            return False
        try:
            if os.readlink(f"/proc/{pid}/cwd").startswith(self.tmp + os.sep):
                return True
            with open(f"/proc/{pid}/environ", "rb") as f:
                return f"FAKE_JAVA_RECORD={self.record}".encode() in f.read().split(b"\0")
        except OSError:
            return False

    def cleanup(self):
        for pid in self.pids:
            kill_started(pid, self.pids.start_times.get(pid))
        try:
            with open(self.path("var/run/launcher.pid")) as f:
                pid = int(f.read().strip() or 0)
            if pid > 0:
                kill_process(pid, self.is_ours)
        except (OSError, ValueError):
            pass
        shutil.rmtree(self.tmp, ignore_errors=True)


def _ticks_since_boot():
    with open("/proc/uptime") as f:
        seconds = float(f.read().split()[0])
    # A tick of slack for the rounding of /proc/uptime.
    return int(seconds * os.sysconf("SC_CLK_TCK")) - 1


def start_time(pid):
    """The start time of `pid` in clock ticks since boot, or None."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[19])
    except (OSError, ValueError, IndexError):
        return None


def kill_process(pid, is_ours):
    """The one way the tests end a process they did not just start as a
    child of their own: SIGKILL through a pidfd, sent only when
    `is_ours(pid)` holds once the pidfd is open. The process checked is then
    the one hit, even where its pid is reused at once on a shared machine.
    Nothing happens to a process that has gone or is not ours."""
    try:
        fd = os.pidfd_open(pid)
    except OSError:
        return
    try:
        if is_ours(pid):
            signal.pidfd_send_signal(fd, signal.SIGKILL)
    except OSError:
        pass
    finally:
        os.close(fd)


def kill_started(pid, started):
    """kill_process for the process that started at `started` (clock ticks
    since boot, as start_time gives it when the pid was learnt)."""
    if started is not None:
        kill_process(pid, lambda p: start_time(p) == started)


class _OwnPids(list):
    """The pids a test made, each with its start time when it was added."""

    def __init__(self):
        super().__init__()
        self.start_times = {}

    def append(self, pid):
        super().append(pid)
        self.start_times.setdefault(pid, start_time(pid))


def run_on_pty(argv, env, cwd, executable=None, stderr_to_file=None, timeout=20, columns=None):
    """Runs argv with standard output (and standard error unless redirected)
    on a pseudo-terminal, `columns` wide where given; returns (status,
    terminal bytes, file bytes)."""
    master, slave = pty.openpty()
    if columns:
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    err_file = open(stderr_to_file, "wb") if stderr_to_file else None
    proc = subprocess.Popen(argv, executable=executable, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                            stdout=slave, stderr=err_file or slave)
    os.close(slave)
    out = b""
    deadline = time.time() + timeout
    while time.time() < deadline:
        r, _, _ = select.select([master], [], [], 0.1)
        if r:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                break
            if not chunk:
                break
            out += chunk
        elif proc.poll() is not None:
            # Drain what is left once the process has gone.
            r, _, _ = select.select([master], [], [], 0.1)
            if not r:
                break
    status = proc.wait(timeout=timeout)
    os.close(master)
    if err_file:
        err_file.close()
        with open(stderr_to_file, "rb") as f:
            return status, out.replace(b"\r\n", b"\n"), f.read()
    return status, out.replace(b"\r\n", b"\n"), b""


def free_port():
    """A TCP port on 127.0.0.1 that nothing listened on a moment ago."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def accepts(port, host="127.0.0.1"):
    """True when something accepts connections on host:port."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family) as s:
        s.settimeout(2)
        return s.connect_ex((host, port)) == 0


def wait_until(predicate, timeout=10.0, interval=0.02):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return predicate()


def waits_for_a_lock(pid):
    """True while `pid` is blocked waiting for a file lock (/proc/locks
    lists the waiters of a held lock with "->")."""
    with open("/proc/locks") as f:
        return any(len(fields) > 5 and fields[1] == "->" and fields[5] == str(pid)
                   for fields in (line.split() for line in f))


# read, poll and ppoll: the calls in which a process waits for a pipe.
_PIPE_WAITS = {0, 7, 271}


def waits_on_a_pipe(pid):
    """True while `pid` is asleep in a read or poll (its /proc syscall)."""
    try:
        with open(f"/proc/{pid}/syscall") as f:
            number = f.read().split()[0]
    except (OSError, IndexError):
        return False
    return number.isdigit() and int(number) in _PIPE_WAITS


def leader_runs(pid):
    """Whether process `pid` exists and its leader is not a zombie (a leader
    that has exited while other threads go on counts as ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class InstallTestCase(unittest.TestCase):
    """Gives each test a fresh installation in self.app."""

    install_kwargs = {}

    def setUp(self):
        if not LAUNCHER:
            self.skipTest("LAUNCHER_BIN is not set")
        self.app = Install(**self.install_kwargs)
        self.addCleanup(self.app.cleanup)

    def assert_started(self, *args, env=None, cwd=None):
        """Runs `start` with the arguments before it, checks that it reported
        "started as N" and nothing else, and returns N (killed at clean-up)."""
        status, out, err = self.app.run(*args, "start", env=env, cwd=cwd)
        self.assertEqual((status, err), (0, ""), out)
        m = re.fullmatch(r"INFO: started as (\d+)\n", out)
        self.assertIsNotNone(m, out)
        pid = int(m.group(1))
        self.app.pids.append(pid)
        return pid

    def make_install(self, **kwargs):
        app = Install(**kwargs)
        self.addCleanup(app.cleanup)
        return app


def make_executable(path):
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)


# The unprivileged user that tests run servers and own directories as.
SERVICE_USER = "nobody"


def service_account():
    """The passwd entry of SERVICE_USER, or None where there is none."""
    try:
        return pwd.getpwnam(SERVICE_USER)
    except KeyError:
        return None


PIDS_CGROUPS = "/sys/fs/cgroup/pids"


class PidsCgroup:
    """A pids cgroup (v1) of its own with a small pids.max: whatever runs in
    it cannot fork without end. Needs root and PIDS_CGROUPS."""

    def __init__(self, limit=64):
        self.path = tempfile.mkdtemp(prefix="launcher-e2e-", dir=PIDS_CGROUPS)
        with open(os.path.join(self.path, "pids.max"), "w") as f:
            f.write(f"{limit}\n")

    def enter(self):
        """For preexec_fn: moves the new process into the cgroup."""
        with open(os.path.join(self.path, "cgroup.procs"), "w") as f:
            f.write(f"{os.getpid()}\n")

    def procs(self):
        with open(os.path.join(self.path, "cgroup.procs")) as f:
            return [int(line) for line in f if line.strip()]

    def forks_refused(self):
        """How many forks pids.max has refused so far."""
        with open(os.path.join(self.path, "pids.events")) as f:
            return int(f.read().split()[1])

    def remove(self):
        """Kills what is left in the cgroup and removes it."""
        for _ in range(100):
            procs = self.procs()
            if not procs:
                break
            for pid in procs:
                kill_process(pid, lambda p: p in self.procs())
            time.sleep(0.05)
        os.rmdir(self.path)
