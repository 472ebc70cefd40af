"""The installed units under a real systemd, booted for the test in namespaces
of its own: a pid namespace, a mount namespace with a private /tmp, /run and
/dev and the rest of the file system read-only but the installation, a
cgroup namespace in a cgroup of its own, within a pids cgroup. It runs no
unit but the test's own (SYSTEMD_UNIT_PATH names only theirs). For each
unit, with ready.port configured, `systemctl start` returns only once the
server listens, and a server that dies at its start makes it fail."""

import os
import pwd
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from harness import PIDS_CGROUPS, PidsCgroup, kill_process, wait_until
from installed import BUILD_DIR, EXAMPLES, TMPFILES, InstalledTestCase, require_tool

SYSTEMD = "/lib/systemd/systemd"
SYSTEMD_CGROUPS = "/sys/fs/cgroup/systemd"
UNIFIED_CGROUPS = "/sys/fs/cgroup/unified"
SERVICE_USER, SERVICE_GROUP = "nobody", "nogroup"
# A python of the system: the units hide /root, where another may live.
PYTHON = "/usr/bin/python3"

# A java for the units: the launcher's version query, then $STANDIN: "sleep
# S", "listen PORT" (on 127.0.0.1, after writing the file "listening" into
# the tree's var/) or "exit N"; then it waits for SIGTERM.
STANDIN_JAVA = f"""#!{PYTHON} -S
import os, signal, socket, sys, time
if sys.argv[-1] == "-version":
    sys.stderr.write('openjdk version "17.0.15" 2025-04-15\\n')
    sys.exit(0)
signal.signal(signal.SIGTERM, lambda *_: os._exit(143))
held = []
for step in filter(None, os.environ.get("STANDIN", "").split(";")):
    word, _, rest = step.partition(" ")
    if word == "sleep":
        time.sleep(float(rest))
    elif word == "listen":
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", int(rest)))
        open(os.environ["STANDIN_MARK"], "w").close()
        s.listen()
        held.append(s)
    elif word == "exit":
        sys.exit(int(rest))
while True:
    time.sleep(1)
"""

# Runs in the new namespaces as their PID 1, then becomes systemd: $1 is the
# directory to keep writable, $2 the unit directory.
BOOT = r"""
set -e
keep=$1; units=$2; controllers=$3
mount --make-rprivate /
mount -t tmpfs -o mode=755 tmpfs /run
mount -t tmpfs -o mode=1777 tmpfs /tmp
mount -t tmpfs -o mode=1777 tmpfs /var/tmp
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
: >/dev/console
mount --bind "$keep/systemd.log" /dev/console
mount -t tmpfs -o mode=1777 tmpfs /dev/shm
# The cgroup namespace's view of each hierarchy: its own name=systemd, pids
# and unified (cgroup v2, which tells systemd when a cgroup has emptied)
# cgroups writable, every other controller read-only, so that systemd
# creates no cgroup outside its own.
mount -t tmpfs -o mode=755 tmpfs /sys/fs/cgroup
for controller in $controllers; do
  mkdir "/sys/fs/cgroup/$controller"
  case $controller in
    systemd) mount -t cgroup -o none,name=systemd cgroup /sys/fs/cgroup/systemd ;;
    pids) mount -t cgroup -o pids cgroup /sys/fs/cgroup/pids ;;
    unified) mount -t cgroup2 cgroup2 /sys/fs/cgroup/unified ;;
    *) mount -t cgroup -o "ro,$controller" cgroup "/sys/fs/cgroup/$controller" ;;
  esac
done
mount -o remount,ro /sys/fs/cgroup
mount --bind "$keep" "$keep"
mount -o remount,bind,ro /
exec env -i container=launcher-e2e SYSTEMD_UNIT_PATH="$units" \
  SYSTEMD_PROC_CMDLINE="systemd.unified_cgroup_hierarchy=0" PATH=/usr/sbin:/usr/bin:/sbin:/bin \
  /lib/systemd/systemd --system --unit=launcher-e2e.target --log-target=console \
  --log-level=info --show-status=no --default-standard-output=null \
  --default-standard-error=null
"""

# The units that systemd itself and the default dependencies of a service
# name, empty: nothing of the machine's comes along.
PLAIN_UNITS = ("sysinit.target", "basic.target", "shutdown.target", "network-online.target",
               "multi-user.target", "sockets.target", "timers.target", "paths.target",
               "slices.target", "local-fs.target", "swap.target", "network.target",
               "umount.target", "final.target", "emergency.target", "rescue.target")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def accepts(port):
    with socket.socket() as s:
        s.settimeout(2)
        return s.connect_ex(("127.0.0.1", port)) == 0


def hierarchies():
    """The names under /sys/fs/cgroup of the cgroup hierarchies mounted
    there: the v1 controllers, name=systemd as "systemd", and cgroup v2 as
    "unified"."""
    names = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            mount_point = fields[4]
            kind = fields[fields.index("-") + 1]
            if kind in ("cgroup", "cgroup2") and mount_point.startswith("/sys/fs/cgroup/"):
                name = mount_point[len("/sys/fs/cgroup/"):]
                if (kind == "cgroup2") == (name == "unified"):
                    names.append(name)
    return names


def children_of(pid):
    found = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                found += [int(p) for p in f.read().split()]
    except OSError:
        pass
    return found


def remove_cgroup(path):
    """Removes a cgroup directory with the ones below it, deepest first."""
    for root, dirs, _ in os.walk(path, topdown=False):
        for name in dirs:
            try:
                os.rmdir(os.path.join(root, name))
            except OSError:
                pass
    try:
        os.rmdir(path)
    except OSError:
        pass


class BootedSystemd:
    """A systemd booted in namespaces of its own; `systemctl` runs inside."""

    def __init__(self, keep, units):
        # A cgroup of its own in each hierarchy that it may write: the roots
        # of its cgroup namespace.
        self.cgroups = [tempfile.mkdtemp(prefix="launcher-e2e-", dir=root)
                        for root in (SYSTEMD_CGROUPS, UNIFIED_CGROUPS)]
        self.pids = PidsCgroup(limit=512)

        def enter():
            self.pids.enter()
            for cgroup in self.cgroups:
                with open(os.path.join(cgroup, "cgroup.procs"), "w") as f:
                    f.write(f"{os.getpid()}\n")
        self.log_path = os.path.join(keep, "systemd.log")
        self.log = open(self.log_path, "ab")
        self.proc = subprocess.Popen(
            ["unshare", "--cgroup", "--pid", "--fork", "--mount", "--uts", "--ipc",
             "--propagation", "private", "--mount-proc", "sh", "-c", BOOT, "sh", keep, units,
             " ".join(hierarchies())],
            preexec_fn=enter, stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        self.init = None

    def boot(self, timeout=60):
        """True once the manager runs; False when it did not come up."""
        deadline = time.time() + timeout
        while time.time() < deadline and self.proc.poll() is None:
            if self.init is None:
                children = children_of(self.proc.pid)
                if children:
                    self.init = children[0]
            if self.init is not None:
                state = self.systemctl("is-system-running", timeout=10)
                if state[1].strip() in ("running", "degraded"):
                    return True
            time.sleep(0.2)
        return False

    def output(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def systemctl(self, *args, timeout=60):
        proc = subprocess.run(["nsenter", f"--target={self.init}", "--mount", "--pid", "--cgroup",
                               "systemctl", *args], capture_output=True, text=True,
                              timeout=timeout, stdin=subprocess.DEVNULL)
        return proc.returncode, proc.stdout, proc.stderr

    def procs(self):
        """The pids in the cgroups of this boot, below them included."""
        pids = set()
        for cgroup in (self.pids.path, *self.cgroups):
            for root, _, _ in os.walk(cgroup):
                try:
                    with open(os.path.join(root, "cgroup.procs")) as f:
                        pids.update(int(pid) for pid in f.read().split())
                except OSError:
                    pass
        return pids

    def owns(self, pid):
        return pid in self.procs()

    def shut_down(self):
        # The namespace's PID 1 takes every process of the namespace with it.
        if self.init is not None:
            kill_process(self.init, self.owns)
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=30)
        # What is left below the cgroups goes with them.
        for pid in self.procs():
            kill_process(pid, self.owns)
        time.sleep(0.2)
        for cgroup in (self.pids.path, *self.cgroups):
            remove_cgroup(cgroup)
        self.log.close()


class SystemdReadinessTest(InstalledTestCase):

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to boot systemd in namespaces of its own")
        for path, why in ((SYSTEMD, "systemd is not installed"),
                          (PIDS_CGROUPS, "no pids cgroup hierarchy (v1) to bound it"),
                          (SYSTEMD_CGROUPS, "no name=systemd cgroup hierarchy (v1) to give it"),
                          (os.path.join(UNIFIED_CGROUPS, "cgroup.procs"),
                           "no cgroup v2 hierarchy beside v1 to tell it of emptied cgroups")):
            if not os.path.exists(path):
                self.skipTest(f"cannot boot systemd: {why} ({path})")
        for tool in ("unshare", "nsenter", "mknod"):
            if not shutil.which(tool):
                self.skipTest(f"cannot boot systemd: {tool} is not installed")
        if not os.path.exists(PYTHON):
            self.skipTest(f"{PYTHON} is missing")
        require_tool(self, "systemd-tmpfiles", "systemd")
        # The boot and the units' PrivateTmp= replace /tmp and /var/tmp: the
        # tree lives in the build, or, where that lies under one of them (a
        # clone in /tmp), in a directory of its own under /var/lib.
        build = os.path.realpath(BUILD_DIR)
        if any(build == top or build.startswith(top + "/") for top in ("/tmp", "/var/tmp")):
            trees = tempfile.mkdtemp(prefix="launcher-e2e-trees-", dir="/var/lib")
            os.chmod(trees, 0o755)
            self.addCleanup(os.rmdir, trees)
        else:
            trees = os.path.join(build, "systemd-trees")
            os.makedirs(trees, exist_ok=True)
        saved, tempfile.tempdir = tempfile.tempdir, trees
        try:
            super().setUp()
        finally:
            tempfile.tempdir = saved
        self.app.write_abs(os.path.join(self.app.java_home, "bin", "java"), STANDIN_JAVA, 0o755)
        os.chmod(self.app.tmp, 0o755)
        self.port = free_port()
        self.mark = self.app.path("var/listening")
        # What the package's tmpfiles.d snippet makes when it is installed:
        # ReadWritePaths= names var/, which must exist.
        account = pwd.getpwnam(SERVICE_USER)
        for rel in ("var", "var/run", "var/log"):
            os.makedirs(self.app.path(rel), exist_ok=True)
            os.chown(self.app.path(rel), account.pw_uid, account.pw_gid)
        self.units = os.path.join(self.app.tmp, "units")
        os.makedirs(self.units)
        conf = self.app.path(TMPFILES)
        with open(conf) as f:
            text = f.read().replace(" launcher launcher ", f" {SERVICE_USER} {SERVICE_GROUP} ")
        with open(conf, "w") as f:
            f.write(text)
        for name in PLAIN_UNITS:
            with open(os.path.join(self.units, name), "w") as f:
                f.write("[Unit]\nDefaultDependencies=no\n")
        with open(os.path.join(self.units, "launcher-e2e.target"), "w") as f:
            f.write("[Unit]\nDefaultDependencies=no\n")
        self.systemd = BootedSystemd(self.app.tmp, self.units)
        self.addCleanup(self.systemd.shut_down)
        if not self.systemd.boot():
            self.skipTest("systemd did not boot in namespaces of its own here: "
                          + self.systemd.output()[-2000:].strip().replace("\n", " | "))

    def install_unit(self, name, standin):
        """The kit's unit as installed, run by the service user with the
        stand-in java doing `standin`."""
        with open(self.app.path(f"{EXAMPLES}/{name}")) as f:
            text = f.read()
        text = text.replace("User=launcher\n", f"User={SERVICE_USER}\n")
        text = text.replace("Group=launcher\n", f"Group={SERVICE_GROUP}\n")
        # A launcher built with the sanitizers ends in LeakSanitizer's check,
        # which stops the process with ptrace: the unit's system-call filter
        # refuses that, and the check would fail the command.
        text = text.replace("[Service]\n", "[Service]\n"
                            f"Environment=JAVA_HOME={self.app.java_home} STANDIN_MARK={self.mark}\n"
                            f"Environment=\"STANDIN={';'.join(standin)}\"\n"
                            "Environment=ASAN_OPTIONS=detect_leaks=0\n", 1)
        with open(os.path.join(self.units, name), "w") as f:
            f.write(text)
        self.assertEqual(self.systemd.systemctl("daemon-reload")[0], 0)

    def configure(self, **keys):
        lines = ["main-class=ServerMain"] + [f"ready.{k}={v}" for k, v in keys.items()]
        self.app.write("bin/launcher.properties", "\n".join(lines) + "\n")

    def test_start_returns_once_the_server_listens_and_fails_when_it_dies(self):
        self.configure(port=self.port, timeout=30)
        for name in ("launcher.service", "launcher-daemon.service"):
            with self.subTest(unit=name):
                if os.path.exists(self.mark):
                    os.remove(self.mark)
                self.install_unit(name, ["sleep 1.5", f"listen {self.port}"])
                status, out, err = self.systemd.systemctl("start", name)
                self.assertEqual(status, 0, err + self.systemd.systemctl("status", name)[1])
                self.assertTrue(os.path.exists(self.mark), "started before the server listened")
                self.assertTrue(accepts(self.port))
                self.assertEqual(self.systemd.systemctl("is-active", name)[1].strip(), "active")
                self.assertEqual(self.systemd.systemctl("stop", name)[0], 0)
                self.assertTrue(wait_until(lambda: not accepts(self.port), timeout=30))

                self.install_unit(name, ["sleep 0.5", "exit 3"])
                status, out, err = self.systemd.systemctl("start", name)
                self.assertNotEqual(status, 0, out)
                self.assertIn(f"Job for {name} failed", err)
                # Restart=on-failure would try again.
                self.assertEqual(self.systemd.systemctl("stop", name)[0], 0)
                self.systemd.systemctl("reset-failed", name)

    def test_without_readiness_keys_the_foreground_unit_is_ready_at_javas_exec(self):
        self.configure()
        self.install_unit("launcher.service", [])
        self.assertEqual(self.systemd.systemctl("start", "launcher.service")[0], 0)
        self.assertEqual(self.systemd.systemctl("is-active", "launcher.service")[1].strip(),
                         "active")


if __name__ == "__main__":
    unittest.main()
