"""A real systemd booted as PID 1 of namespaces of its own, for the tests of
the units: its own pid, mount and cgroup namespaces, a private /run, /tmp and
/dev, a cgroup2 hierarchy of its own below the machine's, and a pids cgroup
around everything it starts. It starts nothing but the test's target (no
unit of the machine's, no systemd-tmpfiles of the machine's).

    with BootedSystemd(units={"x.service": "..."}) as manager:
        manager.systemctl("start", "x.service")
        manager.run(["launcher", "status"])   # inside its namespaces
"""

import os
import shutil
import subprocess
import tempfile
import time

from harness import PIDS_CGROUPS, PidsCgroup, kill_started, start_time

UNIFIED = "/sys/fs/cgroup/unified"
SYSTEMD = "/lib/systemd/systemd"

# PID 1's first steps: the file systems of its own, then systemd.
_BOOT = r"""
set -e
exec 3>>"$3"
mount -t tmpfs -o mode=755 tmpfs /etc/systemd/system
cp -r "$1"/. /etc/systemd/system/
mount -t proc proc /proc
mount -t tmpfs -o mode=755 tmpfs /run
mount -t tmpfs -o mode=1777 tmpfs /tmp
mount -t tmpfs -o mode=755 tmpfs /dev
mknod -m 666 /dev/null c 1 3
mknod -m 666 /dev/zero c 1 5
mknod -m 666 /dev/full c 1 7
mknod -m 666 /dev/random c 1 8
mknod -m 666 /dev/urandom c 1 9
mknod -m 666 /dev/tty c 5 0
mkdir /dev/pts /dev/shm
mount -t devpts -o newinstance,ptmxmode=666 devpts /dev/pts
ln -s pts/ptmx /dev/ptmx
mount -t tmpfs -o mode=1777 tmpfs /dev/shm
mount -t cgroup2 cgroup2 /sys/fs/cgroup
exec "$2" --unit=launcher-test.target --log-target=console --log-level=warning \
  --default-standard-output=null --default-standard-error=null </dev/null >&3 2>&3 3>&-
"""

_TARGET = """[Unit]
Description=The units under test and nothing else
DefaultDependencies=no
"""


def why_not():
    """Why no systemd can be booted here, or None."""
    if os.geteuid() != 0:
        return "needs root"
    if not os.path.exists(SYSTEMD):
        return f"{SYSTEMD} is not installed"
    for tool in ("unshare", "nsenter", "mount"):
        if shutil.which(tool) is None:
            return f"{tool} is not installed"
    if not os.path.isdir(PIDS_CGROUPS):
        return f"no pids cgroup hierarchy at {PIDS_CGROUPS}"
    if not os.path.exists(os.path.join(UNIFIED, "cgroup.procs")):
        return f"no cgroup2 hierarchy at {UNIFIED}"
    return None


class BootedSystemd:

    def __init__(self, units, limit=512):
        self.units = units
        self.limit = limit

    def __enter__(self):
        self.tmp = tempfile.mkdtemp(prefix="launcher-systemd-")
        unit_dir = os.path.join(self.tmp, "units")
        os.makedirs(unit_dir)
        for name, text in {"launcher-test.target": _TARGET, **self.units}.items():
            path = os.path.join(unit_dir, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        self.log = os.path.join(self.tmp, "systemd.log")
        self.cgroup = PidsCgroup(self.limit)
        self.unified = os.path.join(UNIFIED, os.path.basename(self.tmp))
        os.mkdir(self.unified)

        def enter():
            self.cgroup.enter()
            with open(os.path.join(self.unified, "cgroup.procs"), "w") as f:
                f.write("0")

        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "container": "launcher-test"}
        self.proc = subprocess.Popen(
            ["unshare", "--pid", "--fork", "--mount", "--cgroup", "--uts",
             "--propagation", "private", "--kill-child",
             "sh", "-c", _BOOT, "sh", unit_dir, SYSTEMD, self.log],
            env=env, preexec_fn=enter, stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            self.pid1 = self._find_pid1()
            self._wait_running()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def _find_pid1(self):
        """The host's pid of the namespace's PID 1: unshare's child."""
        deadline = time.time() + 10
        while time.time() < deadline:
            try:
                with open(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children") as f:
                    children = f.read().split()
            except OSError:
                children = []
            if children:
                pid = int(children[0])
                self.pid1_started = start_time(pid)
                return pid
            if self.proc.poll() is not None:
                break
            time.sleep(0.02)
        raise RuntimeError(f"systemd did not boot: {self.boot_output()}")

    def _wait_running(self):
        deadline = time.time() + 60
        state = ""
        while time.time() < deadline:
            proc = self.run(["systemctl", "is-system-running"], timeout=30)
            state = proc.stdout.strip()
            if state in ("running", "degraded"):
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.1)
        raise RuntimeError(f"systemd did not come up ({state!r}): {self.boot_output()}")

    def boot_output(self):
        try:
            with open(self.log) as f:
                log = f.read()
        except OSError:
            log = ""
        return log[-3000:]

    def run(self, argv, env=None, timeout=60):
        """argv inside the namespaces, as a child of nothing systemd knows."""
        cmd = ["nsenter", "-t", str(self.pid1), "-m", "-p", "-C", "--", *argv]
        return subprocess.run(cmd, env=env or {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"},
                              capture_output=True, text=True, timeout=timeout,
                              stdin=subprocess.DEVNULL)

    def systemctl(self, *args, timeout=120):
        return self.run(["systemctl", *args], timeout=timeout)

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            # SIGKILL to the namespace's PID 1 ends every process in it.
            if getattr(self, "pid1", None) is not None:
                kill_started(self.pid1, self.pid1_started)
            else:
                self.proc.kill()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=30)
        self.cgroup.remove()
        self._remove_unified(self.unified)
        shutil.rmtree(self.tmp, ignore_errors=True)
        return False

    def _remove_unified(self, path):
        """The cgroup2 subtree systemd made, deepest first."""
        for _ in range(50):
            try:
                for root, dirs, _files in os.walk(path, topdown=False):
                    for d in dirs:
                        os.rmdir(os.path.join(root, d))
                os.rmdir(path)
                return
            except FileNotFoundError:
                return
            except OSError:
                time.sleep(0.1)
