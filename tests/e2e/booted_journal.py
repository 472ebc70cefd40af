"""A real systemd booted as PID 1 of namespaces of its own, with its journal,
for tests that read what the journal makes of a service's output (the tests
of the units use booted_systemd, which starts no journald): a private /tmp,
/run, /dev, /var/tmp, /var/lib/systemd and /var/log/journal (never the machine's own),
a cgroup of its own, in a pids cgroup, and no unit but journald's and the
ones the test writes. The test talks to it through nsenter.

    with BootedSystemd(testcase, keep=tmpdir) as manager:
        manager.add_unit("x.service", text)
        manager.run("systemctl", "start", "x.service")

keep is a directory under /tmp that the manager sees at its place (the
throw-away installation tree); everything else under /tmp is hidden.
Skips the test with the reason where the manager cannot boot here.
"""

import os
import shutil
import subprocess
import tempfile
import time

from harness import PIDS_CGROUPS, PidsCgroup

SYSTEMD = "/lib/systemd/systemd"
UNIFIED_CGROUPS = ("/sys/fs/cgroup/unified", "/sys/fs/cgroup")
# journald and its sockets, from the machine's units; nothing else of them.
JOURNALD_UNITS = ("systemd-journald.service", "systemd-journald.socket",
                  "systemd-journald-dev-log.socket")
BOOT_TARGET = """[Unit]
Description=The test's boot target
Wants=systemd-journald.socket systemd-journald-dev-log.socket systemd-journald.service
"""

# Run by unshare as PID 1 of the new pid namespace, in a new mount namespace:
# the private file systems, then systemd in its place. /dev holds only what
# services need; /tmp is empty but for keep.
BOOT_SCRIPT = r'''
set -e
keep=$1 units=$2
mount --make-rprivate /
mount -t tmpfs -o mode=755 tmpfs /run
mkdir -p /run/lock
cd "$keep"
mount -t tmpfs -o mode=1777 tmpfs /tmp
mkdir -p "$keep" && mount --no-canonicalize --bind . "$keep"
cd /
mkdir -p /tmp/.dev
for dev in null zero full random urandom tty; do
  : >"/tmp/.dev/$dev" && mount --bind "/dev/$dev" "/tmp/.dev/$dev"
done
mount -t tmpfs -o mode=755 tmpfs /dev
for dev in null zero full random urandom tty; do
  : >"/dev/$dev" && mount --bind "/tmp/.dev/$dev" "/dev/$dev"
done
mkdir /dev/shm /dev/pts && mount -t tmpfs -o mode=1777 tmpfs /dev/shm
ln -s /proc/self/fd /dev/fd
ln -s /proc/self/fd/0 /dev/stdin && ln -s /proc/self/fd/1 /dev/stdout
ln -s /proc/self/fd/2 /dev/stderr
for dir in /var/tmp /var/lib/systemd /var/log/journal; do
  if [ -d "$dir" ]; then mount -t tmpfs -o mode=755 tmpfs "$dir"; fi
done
chmod 1777 /var/tmp
mount -t cgroup2 cgroup2 /sys/fs/cgroup
export container=launcher-test SYSTEMD_UNIT_PATH="$units"
exec "$SYSTEMD_BINARY" --system --unit=launcher-test-boot.target --log-target=console \
  --log-level=notice
'''


def _unified_cgroup_root():
    for path in UNIFIED_CGROUPS:
        if os.path.exists(os.path.join(path, "cgroup.procs")) and \
                os.path.exists(os.path.join(path, "cgroup.subtree_control")):
            return path
    return None


class BootedSystemd:

    def __init__(self, testcase, keep, boot_timeout=60):
        self.testcase = testcase
        self.keep = keep
        self.boot_timeout = boot_timeout
        self.proc = None
        self.pids = None
        self.cgroup = None
        self.units = None

    def __enter__(self):
        self._check_machine()
        try:
            self._boot()
        except BaseException:
            self._shut_down()
            raise
        return self

    def __exit__(self, *exc):
        self._shut_down()
        return False

    def _check_machine(self):
        skip = self.testcase.skipTest
        if os.geteuid() != 0:
            skip("booting systemd needs root")
        if not os.access(SYSTEMD, os.X_OK):
            skip(f"{SYSTEMD} is missing; install the package systemd")
        for tool in ("unshare", "nsenter", "mount"):
            if not shutil.which(tool):
                skip(f"{tool} is not installed")
        if not os.path.isdir(PIDS_CGROUPS):
            skip(f"no pids cgroup at {PIDS_CGROUPS} to hold the booted manager")
        if not _unified_cgroup_root():
            skip("no writable cgroup2 hierarchy to give the booted manager")
        if not self.keep.startswith("/tmp/"):
            raise ValueError(f"keep must lie under /tmp: {self.keep}")

    def _boot(self):
        self.units = tempfile.mkdtemp(prefix="launcher-units-", dir=self.keep)
        for name in JOURNALD_UNITS:
            source = os.path.join("/lib/systemd/system", name)
            if not os.path.exists(source):
                self.testcase.skipTest(f"{source} is missing; journald cannot be started")
            shutil.copy(source, self.units)
        self.add_unit("launcher-test-boot.target", BOOT_TARGET)
        self.pids = PidsCgroup(limit=512)
        self.cgroup = tempfile.mkdtemp(prefix="launcher-e2e-", dir=_unified_cgroup_root())
        self.log = open(os.path.join(self.units, "manager.log"), "w+")

        def enter():
            self.pids.enter()
            with open(os.path.join(self.cgroup, "cgroup.procs"), "w") as f:
                f.write(f"{os.getpid()}\n")

        self.proc = subprocess.Popen(
            ["unshare", "--pid", "--fork", "--mount", "--cgroup", "--uts", "--mount-proc",
             "--propagation", "private", "sh", "-c", BOOT_SCRIPT, "sh", self.keep, self.units],
            env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "SYSTEMD_BINARY": SYSTEMD},
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
            preexec_fn=enter)
        deadline = time.monotonic() + self.boot_timeout
        state = ""
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                break
            self.pid1 = self._pid1()
            if self.pid1:
                state = self.run("systemctl", "is-system-running", check=False).stdout.strip()
                if state in ("running", "degraded"):
                    return
            time.sleep(0.2)
        self.log.seek(0)
        tail = self.log.read()[-2000:]
        self.testcase.skipTest(f"systemd did not boot in its namespaces here "
                               f"(state {state or 'none'}): {tail}")

    def _pid1(self):
        """The manager's pid as this machine sees it: the child of unshare
        that runs systemd."""
        try:
            with open(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children") as f:
                children = f.read().split()
        except OSError:
            return None
        for child in children:
            try:
                if os.readlink(f"/proc/{child}/exe") == os.path.realpath(SYSTEMD):
                    return int(child)
            except OSError:
                pass
        return None

    def add_unit(self, name, text):
        with open(os.path.join(self.units, name), "w") as f:
            f.write(text)

    def run(self, *argv, check=True, timeout=60):
        """argv inside the manager's namespaces, with its /run and journal."""
        proc = subprocess.run(["nsenter", "-t", str(self.pid1), "-m", "-p", "-C", "-u", "--",
                               *argv], capture_output=True, text=True, timeout=timeout,
                              env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "SYSTEMD_PAGER": "",
                                   "SYSTEMD_COLORS": "0"})
        if check and proc.returncode != 0:
            raise AssertionError(f"{' '.join(argv)}: status {proc.returncode}\n"
                                 f"{proc.stdout}{proc.stderr}")
        return proc

    def _shut_down(self):
        if self.proc is not None:
            if self.proc.poll() is None:
                # Everything the manager ran is in the pids cgroup, which is
                # ours alone.
                self.pids.remove()
                self.pids = None
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=30)
            self.log.close()
        if self.pids is not None:
            self.pids.remove()
        if self.cgroup is not None:
            _remove_cgroup_tree(self.cgroup)


def _remove_cgroup_tree(path):
    """Removes a cgroup2 directory and the ones the manager made below it,
    deepest first, once their processes are gone."""
    for _ in range(100):
        try:
            for dirpath, dirnames, _ in os.walk(path, topdown=False):
                os.rmdir(dirpath)
            return
        except FileNotFoundError:
            return
        except OSError:
            time.sleep(0.05)
