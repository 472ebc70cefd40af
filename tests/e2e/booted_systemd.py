# SPDX-License-Identifier: Apache-2.0
"""A real systemd booted as PID 1 of namespaces of its own, for the tests of
the units and of what the journal makes of a service's output.

What it gets, so that nothing of the machine's is touched:
- pid, mount, cgroup, uts and ipc namespaces of its own;
- a private /run, /tmp, /var/tmp and /dev (and /var/lib/systemd and
  /var/log/journal where they exist), every other file system read-only
  but `keep`, which stays visible and writable at its place even where it
  lies under /tmp;
- only cgroup v2 in its view, rooted in a cgroup of its own below the
  machine's, so that it makes init.scope and system.slice there and in no
  hierarchy of the machine's; a pids cgroup around everything it starts;
- no unit but the test's own (SYSTEMD_UNIT_PATH names only its directory),
  those of them named `enabled` wanted by multi-user.target, which the
  boot then reaches,
  empty stand-ins for the targets a service depends on and, with
  journal=True, journald and its sockets: no systemd-tmpfiles of the
  machine's, no unit of the machine's.

    with BootedSystemd(self, keep=tree, units={"x.service": text}) as manager:
        manager.systemctl("start", "x.service")
        manager.run("launcher", "status")   # inside its namespaces

Skips the test with one line where systemd cannot boot here. Ends with a
SIGKILL to its PID 1 through the pidfd of the process whose start time was
recorded, then removes its cgroups.
"""

import os
import shutil
import subprocess
import tempfile
import time

from harness import PIDS_CGROUPS, PidsCgroup, kill_started, start_time

SYSTEMD = "/lib/systemd/systemd"
UNIFIED = "/sys/fs/cgroup/unified"
PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
BOOT_TARGET = "launcher-test.target"
# journald and its sockets, from the machine's units; nothing else of them.
JOURNALD_UNITS = ("systemd-journald.service", "systemd-journald.socket",
                  "systemd-journald-dev-log.socket")
# The units that systemd itself and the default dependencies of a service
# name, empty: nothing of the machine's comes along.
PLAIN_UNITS = ("sysinit.target", "basic.target", "shutdown.target", "network-online.target",
               "multi-user.target", "sockets.target", "timers.target", "paths.target",
               "slices.target", "local-fs.target", "swap.target", "network.target",
               "umount.target", "final.target", "emergency.target", "rescue.target")
# Directories that the manager's /tmp and a unit's PrivateTmp= replace.
HIDDEN_TMP = ("/tmp", "/var/tmp")

# Run by unshare as PID 1 of the new namespaces: the private file systems,
# then systemd in its place. $1 is keep, $2 the state directory (in keep)
# with the units and the manager's log, $3 journal or nojournal.
BOOT = r"""
set -e
keep=$1 state=$2 journal=$3
mount --make-rprivate /
cd "$keep"
mount -t tmpfs -o mode=755 tmpfs /run
mkdir -p /run/lock
mount -t tmpfs -o mode=1777 tmpfs /tmp
mount -t tmpfs -o mode=1777 tmpfs /var/tmp
for dir in /var/lib/systemd /var/log/journal; do
  if [ -d "$dir" ]; then mount -t tmpfs -o mode=755 tmpfs "$dir"; fi
done
mount -t tmpfs -o mode=755 tmpfs /dev
for node in null:1:3 zero:1:5 full:1:7 random:1:8 urandom:1:9 tty:5:0; do
  IFS=: read -r name major minor <<EOF
$node
EOF
  mknod -m 666 "/dev/$name" c "$major" "$minor"
done
mkdir /dev/pts /dev/shm
mount -t devpts -o newinstance,ptmxmode=0666 devpts /dev/pts
ln -s pts/ptmx /dev/ptmx
mount -t tmpfs -o mode=1777 tmpfs /dev/shm
ln -s /proc/self/fd /dev/fd
ln -s /proc/self/fd/0 /dev/stdin
ln -s /proc/self/fd/1 /dev/stdout
ln -s /proc/self/fd/2 /dev/stderr
# keep at its place again (under the new /tmp where it lay in the old),
# writable once the rest is read-only.
mkdir -p "$keep"
mount --no-canonicalize --bind . "$keep"
cd /
: >/dev/console
mount --bind "$state/systemd.log" /dev/console
mount -t cgroup2 cgroup2 /sys/fs/cgroup
mount -o remount,bind,ro /
output=null
if [ "$journal" = journal ]; then output=journal; fi
exec env -i container=launcher-test SYSTEMD_UNIT_PATH="$state/units" PATH="$PATH" \
  /lib/systemd/systemd --system --unit=launcher-test.target --log-target=console \
  --log-level=notice --show-status=no --default-standard-output="$output" \
  --default-standard-error="$output"
"""


def under_hidden_tmp(path):
    """True when path lies in /tmp or /var/tmp, which the manager and a
    unit's PrivateTmp= replace."""
    path = os.path.realpath(path)
    return any(path == top or path.startswith(top + "/") for top in HIDDEN_TMP)


def trees_dir(testcase, build_dir):
    """A directory for installation trees that units with PrivateTmp= still
    see: in the build, or, where that lies under /tmp or /var/tmp (a clone
    in /tmp), one of its own under /var/lib, removed at clean-up."""
    if under_hidden_tmp(build_dir):
        trees = tempfile.mkdtemp(prefix="launcher-e2e-trees-", dir="/var/lib")
        os.chmod(trees, 0o755)
        testcase.addCleanup(shutil.rmtree, trees, True)
        return trees
    trees = os.path.join(os.path.realpath(build_dir), "systemd-trees")
    os.makedirs(trees, exist_ok=True)
    return trees


def why_not():
    """Why no systemd can be booted here, or None."""
    if os.geteuid() != 0:
        return "needs root"
    if not os.access(SYSTEMD, os.X_OK):
        return f"{SYSTEMD} is missing; install the package systemd"
    for tool in ("unshare", "nsenter", "mount", "mknod"):
        if shutil.which(tool, path=PATH) is None:
            return f"{tool} is not installed"
    if not os.path.isdir(PIDS_CGROUPS):
        return f"no pids cgroup hierarchy at {PIDS_CGROUPS} to bound it"
    if not os.path.exists(os.path.join(UNIFIED, "cgroup.procs")):
        return f"no cgroup v2 hierarchy at {UNIFIED} to give it"
    return None


def _one_line(text, limit=600):
    text = " | ".join(line for line in text.strip().splitlines() if line.strip())
    return text[-limit:]


class BootedSystemd:

    def __init__(self, testcase, keep=None, units=None, journal=False, limit=512,
                 boot_timeout=60, enabled=()):
        self.testcase = testcase
        self.keep = keep
        self.units = dict(units or {})
        # Units enabled before the boot, as `systemctl enable` would for
        # WantedBy=multi-user.target, which the boot then starts.
        self.enabled = tuple(enabled)
        self.journal = journal
        self.limit = limit
        self.boot_timeout = boot_timeout
        self.state = None
        self.proc = None
        self.pids = None
        self.cgroup = None
        self.pid1 = None
        self.pid1_started = None
        self.log = None

    def __enter__(self):
        why = why_not()
        if why:
            self.testcase.skipTest(f"cannot boot systemd in namespaces here: {why}")
        try:
            self._boot()
        except BaseException:
            self._shut_down()
            raise
        return self

    def __exit__(self, *exc):
        self._shut_down()
        return False

    def _boot(self):
        self.state = tempfile.mkdtemp(prefix="launcher-systemd-", dir=self.keep)
        os.chmod(self.state, 0o755)
        if self.keep is None:
            self.keep = self.state
        self.unit_dir = os.path.join(self.state, "units")
        os.makedirs(self.unit_dir)
        units = {name: "[Unit]\nDefaultDependencies=no\n" for name in PLAIN_UNITS}
        target = "[Unit]\nDescription=The units under test and nothing else\n" \
                 "DefaultDependencies=no\n"
        if self.journal:
            for name in JOURNALD_UNITS:
                source = os.path.join("/lib/systemd/system", name)
                if not os.path.exists(source):
                    self.testcase.skipTest(f"cannot boot systemd with journald: {source} "
                                           "is missing")
                with open(source) as f:
                    units[name] = f.read()
            target += f"Wants={' '.join(JOURNALD_UNITS)}\n"
        if self.enabled:
            target += "Wants=multi-user.target\nAfter=multi-user.target\n"
        units[BOOT_TARGET] = target
        units.update(self.units)
        for name, text in units.items():
            self.add_unit(name, text)
        wants = os.path.join(self.unit_dir, "multi-user.target.wants")
        for name in self.enabled:
            os.makedirs(wants, exist_ok=True)
            os.symlink(os.path.join("..", name), os.path.join(wants, name))
        self.log_path = os.path.join(self.state, "systemd.log")
        self.log = open(self.log_path, "w+b")
        self.pids = PidsCgroup(limit=self.limit)
        self.cgroup = tempfile.mkdtemp(prefix="launcher-e2e-", dir=UNIFIED)

        def enter():
            self.pids.enter()
            with open(os.path.join(self.cgroup, "cgroup.procs"), "w") as f:
                f.write(f"{os.getpid()}\n")

        self.proc = subprocess.Popen(
            ["unshare", "--pid", "--fork", "--mount", "--cgroup", "--uts", "--ipc",
             "--mount-proc", "--propagation", "private", "--kill-child",
             "sh", "-c", BOOT, "sh", self.keep, self.state,
             "journal" if self.journal else "nojournal"],
            env={"PATH": PATH}, preexec_fn=enter, stdin=subprocess.DEVNULL,
            stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + self.boot_timeout
        state = ""
        while time.monotonic() < deadline and self.proc.poll() is None:
            if self.pid1 is None:
                self._find_pid1()
            if self.pid1 is not None:
                state = self.systemctl("is-system-running", timeout=30).stdout.strip()
                if state in ("running", "degraded"):
                    return
            time.sleep(0.1)
        self.testcase.skipTest(f"systemd did not boot in namespaces here (state "
                               f"{state or 'none'}): {_one_line(self.output())}")

    def _find_pid1(self):
        """The manager's pid as this machine sees it: unshare's child, with
        its start time for the kill."""
        try:
            with open(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children") as f:
                children = f.read().split()
        except OSError:
            return
        if children:
            pid = int(children[0])
            started = start_time(pid)
            if started is not None:
                self.pid1, self.pid1_started = pid, started

    def output(self):
        """What the manager printed."""
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode(errors="replace")
        except (OSError, AttributeError):
            return ""

    def add_unit(self, name, text):
        """A unit file in the manager's unit directory (systemctl
        daemon-reload takes in a new one once booted)."""
        path = os.path.join(self.unit_dir, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    def run(self, *argv, env=None, check=False, timeout=60):
        """argv inside the manager's namespaces, as a child of nothing it
        knows; check=True fails the test on a status other than 0."""
        proc = subprocess.run(
            ["nsenter", "-t", str(self.pid1), "-m", "-p", "-C", "-u", "-i", "--", *argv],
            env=env or {"PATH": PATH, "SYSTEMD_PAGER": "", "SYSTEMD_COLORS": "0"},
            capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL)
        if check and proc.returncode != 0:
            raise AssertionError(f"{' '.join(argv)}: status {proc.returncode}\n"
                                 f"{proc.stdout}{proc.stderr}")
        return proc

    def systemctl(self, *args, check=False, timeout=120):
        return self.run("systemctl", *args, check=check, timeout=timeout)

    def _shut_down(self):
        if self.proc is not None:
            # SIGKILL to the namespace's PID 1 ends every process in it.
            if self.pid1 is not None:
                kill_started(self.pid1, self.pid1_started)
            if self.proc.poll() is None and self.pid1 is None:
                self.proc.kill()
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=30)
            self.proc = None
        if self.pids is not None:
            # What is left, if anything, is in the pids cgroup, ours alone.
            self.pids.remove()
            self.pids = None
        if self.cgroup is not None:
            _remove_cgroup_tree(self.cgroup)
            self.cgroup = None
        if self.log is not None:
            self.log.close()
            self.log = None
        if self.state is not None:
            shutil.rmtree(self.state, ignore_errors=True)
            self.state = None


def _remove_cgroup_tree(path):
    """Removes a cgroup2 directory and the ones the manager made below it,
    deepest first, once their processes are gone."""
    for _ in range(100):
        try:
            for dirpath, _dirs, _files in os.walk(path, topdown=False):
                os.rmdir(dirpath)
            return
        except FileNotFoundError:
            return
        except OSError:
            time.sleep(0.05)
