# SPDX-License-Identifier: Apache-2.0
"""The recorded process: a server whose main thread has ended, pids that
name some other process, and commands that run at the same moment."""

import errno
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid

from harness import InstallTestCase, kill_process, kill_started, start_time, wait_until

IDENTITY = "user.launcher.identity"

# A stand-in java whose main thread ends once a second thread serves, as a
# JVM's does. It answers -version like the shell stand-in, records its pid
# in $FAKE_JAVA_RECORD/pid, and on SIGTERM touches $FAKE_JAVA_RECORD/term
# and exits, unless $FAKE_JAVA_HOLD_TERM is set.
LEADERLESS_JAVA = r"""
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static char marker[4096];
static volatile sig_atomic_t hold;

static void on_term(int sig) {
  (void)sig;
  if (marker[0] != '\0') {
    int fd = open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
  }
  if (!hold) _exit(0);
}

static void *serve(void *arg) {
  (void)arg;
  for (;;) pause();
  return NULL;
}

static void record_pid(const char *dir) {
  char tmp[4096], path[4096], text[32];
  snprintf(tmp, sizeof tmp, "%s/pid.%d", dir, (int)getpid());
  snprintf(path, sizeof path, "%s/pid", dir);
  int n = snprintf(text, sizeof text, "%d\n", (int)getpid());
  int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (write(fd, text, (size_t)n) == n) rename(tmp, path);
  close(fd);
}

int main(int argc, char **argv) {
  /* Should a test fail to stop it, it goes of its own accord. */
  alarm(600);
  if (argc > 1 && strcmp(argv[argc - 1], "-version") == 0) {
    fputs("openjdk version \"17.0.15\" 2025-04-15\nOpenJDK Runtime Environment\n", stderr);
    return 0;
  }
  const char *dir = getenv("FAKE_JAVA_RECORD");
  hold = getenv("FAKE_JAVA_HOLD_TERM") != NULL;
  if (dir != NULL) snprintf(marker, sizeof marker, "%s/term", dir);
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = on_term;
  sigaction(SIGTERM, &action, NULL);
  pthread_t thread;
  if (pthread_create(&thread, NULL, serve, NULL) != 0) return 1;
  if (dir != NULL) record_pid(dir);
  printf("fake java %d running\n", (int)getpid());
  fflush(stdout);
  pthread_exit(NULL);
}
"""

# Sets the pid file at argv[1] to the pid argv[2] with an identity that a
# launcher would have kept for an earlier process of that pid: one started
# before it ("earlier"), or one of another boot ("another-boot").
STALE_RECORD = r"""
import os, sys
path, pid, how = sys.argv[1], int(sys.argv[2]), sys.argv[3]
with open(f"/proc/{pid}/stat") as f:
    start = int(f.read().rsplit(")", 1)[1].split()[19])
with open("/proc/sys/kernel/random/boot_id") as f:
    boot = f.read().strip()
if how == "earlier":
    start -= 1
else:
    boot = "00000000-0000-4000-8000-000000000000"
with open(path, "w") as f:
    f.write(f"{pid}\n")
os.setxattr(path, "user.launcher.identity", f"{pid} {start} {boot}".encode())
"""


def read_text(path):
    with open(path) as f:
        return f.read()


def stat_fields(path):
    """The fields of a /proc stat file from the state letter on."""
    return read_text(path).rsplit(")", 1)[1].split()


def boot_id():
    return read_text("/proc/sys/kernel/random/boot_id").strip()


def another_boot():
    while True:
        other = str(uuid.uuid4())
        if other != boot_id():
            return other


def leader_state(pid):
    try:
        return stat_fields(f"/proc/{pid}/stat")[0]
    except OSError:
        return ""


def live_threads(pid):
    """The threads of process pid that have not ended."""
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return []
    live = []
    for tid in tids:
        try:
            if stat_fields(f"/proc/{pid}/task/{tid}/stat")[0] not in ("Z", "X"):
                live.append(tid)
        except OSError:
            pass
    return live


def any_thread_runs(pid):
    """Whether any thread of process pid runs, the leader's or another's; a
    zombie's threads do not."""
    return bool(live_threads(pid))


def stand_in_server(pid, java):
    """The start time of pid when it is a live server run by the stand-in
    java at path java (not its -version), else None."""
    try:
        stat = read_text(f"/proc/{pid}/stat")
    except OSError:
        return None
    if stat[stat.find("(") + 1:stat.rfind(")")] != "java":
        return None
    for tid in live_threads(pid):
        task = f"/proc/{pid}/task/{tid}"
        try:
            if os.readlink(f"{task}/exe") != java:
                return None
            with open(f"{task}/cmdline", "rb") as f:
                args = f.read().split(b"\0")[:-1]
            return None if args[-1:] == [b"-version"] else int(stat.rsplit(")", 1)[1].split()[19])
        except OSError:
            continue
    return None


def kill_group(pgid, started):
    """Kills what is left of the process group of the leader `pgid` that
    started at `started`: its members started no earlier than it, and a
    group is only reused once all of them have gone."""
    if started is None:
        return
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            kill_process(int(entry), lambda p: os.getpgid(p) == pgid
                         and (start_time(p) or 0) >= started)


def stand_in_servers(java):
    """{pid: start time} of the live stand-in servers; every one was alive
    at the moment the last one was seen, as two scans show."""
    def scan():
        found = {}
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                start = stand_in_server(int(entry), java)
                if start is not None:
                    found[int(entry)] = start
        return found
    first = scan()
    return {pid: start for pid, start in first.items()
            if stand_in_server(pid, java) == start}


class RecordedProcessTestCase(InstallTestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.build = None
        gcc = shutil.which("gcc")
        if gcc is None:
            return
        cls.build = tempfile.mkdtemp(prefix="launcher-e2e-java-")
        source = os.path.join(cls.build, "java.c")
        with open(source, "w") as f:
            f.write(LEADERLESS_JAVA)
        subprocess.run([gcc, "-O2", "-Wall", "-Werror", "-pthread", "-o",
                        os.path.join(cls.build, "java"), source], check=True)

    @classmethod
    def tearDownClass(cls):
        if cls.build:
            shutil.rmtree(cls.build, ignore_errors=True)
        super().tearDownClass()

    def setUp(self):
        if self.build is None:
            self.skipTest("gcc is not installed: no stand-in java without a main thread")
        super().setUp()
        self.java = os.path.join(self.app.java_home, "bin", "java")
        shutil.copy2(os.path.join(self.build, "java"), self.java)
        self.pid_path = self.app.path("var/run/launcher.pid")
        os.makedirs(os.path.dirname(self.pid_path))
        self.addCleanup(self.kill_stand_ins)

    def kill_stand_ins(self):
        for pid, started in stand_in_servers(self.java).items():
            kill_started(pid, started)

    def launcher(self, *args, env=None):
        return self.app.run(*args, env=env)

    def start(self, *args, env=None):
        return self.assert_started(*args, env=env)

    def serving(self, pid):
        """Waits until pid is the stand-in serving without its main thread."""
        self.assertTrue(wait_until(lambda: os.path.exists(os.path.join(self.app.record, "pid"))
                                   and int(self.app.recorded("pid")) == pid))
        self.assertTrue(wait_until(lambda: leader_state(pid) == "Z"),
                        "the stand-in's main thread did not end")
        self.assertTrue(any_thread_runs(pid))

    def sleeper(self):
        proc = subprocess.Popen(["sleep", "120"])
        self.addCleanup(proc.wait)
        self.addCleanup(proc.kill)
        return proc

    def write_record(self, pid, attribute=None):
        """Records pid as a script would, with attribute as its identity."""
        with open(self.pid_path, "w") as f:
            f.write(f"{pid}\n")
        try:
            os.removexattr(self.pid_path, IDENTITY)
        except OSError:
            pass
        if attribute is not None:
            os.setxattr(self.pid_path, IDENTITY, attribute.encode())

    def identity_attribute(self):
        try:
            return os.getxattr(self.pid_path, IDENTITY).decode()
        except OSError:
            return None


class LeaderlessServerTest(RecordedProcessTestCase):

    def test_a_server_whose_main_thread_has_ended_is_running(self):
        for verb, past in (("stop", "Stopped"), ("kill", "Killed")):
            with self.subTest(verb=verb):
                pid = self.start()
                self.serving(pid)
                self.assertEqual(self.launcher("status"), (0, f"INFO: Running as {pid}\n", ""))
                self.assertEqual(self.launcher("start"),
                                 (1, "", f"ERROR: already running as {pid}\n"))
                self.assertEqual(self.launcher(verb), (0, f"INFO: {past} {pid}\n", ""))
                self.assertFalse(any_thread_runs(pid))
                self.assertEqual(self.app.pid_file(), "")
                self.assertEqual(stand_in_servers(self.java), {})

    def test_restart_starts_the_new_server_once_the_old_one_has_ended(self):
        old = self.start()
        self.serving(old)
        status, out, err = self.launcher("restart")
        self.assertEqual(status, 0, err)
        m = re.fullmatch(rf"INFO: Stopped {old}\nINFO: started as (\d+)\n", out)
        self.assertIsNotNone(m, out)
        new = int(m.group(1))
        self.app.pids.append(new)
        self.serving(new)
        self.assertFalse(any_thread_runs(old))
        self.assertEqual(list(stand_in_servers(self.java)), [new])


class ReusedPidTest(RecordedProcessTestCase):

    def test_a_live_process_with_another_identity_is_not_the_server(self):
        mismatches = {
            "another boot": lambda pid: f"{pid} {start_time(pid)} {another_boot()}",
            "a later start": lambda pid: f"{pid} {start_time(pid) - 1} {boot_id()}",
        }
        for name, identity in mismatches.items():
            with self.subTest(name):
                stranger = self.sleeper()
                attribute = identity(stranger.pid)
                self.write_record(stranger.pid, attribute)
                self.assertEqual(self.launcher("status"), (3, "INFO: Not running\n", ""))
                self.assertEqual(self.launcher("stop"), (0, "INFO: Not running\n", ""))
                self.assertEqual(self.launcher("kill"), (1, "", "ERROR: Not running\n"))
                self.assertEqual((self.app.pid_file(), self.identity_attribute()),
                                 (f"{stranger.pid}\n", attribute))

                pid = self.start()
                self.assertNotEqual(pid, stranger.pid)
                self.serving(pid)
                self.assertEqual(self.app.pid_file(), f"{pid}\n")
                self.assertEqual(self.launcher("status"), (0, f"INFO: Running as {pid}\n", ""))
                self.assertEqual(self.launcher("stop"), (0, f"INFO: Stopped {pid}\n", ""))
                self.assertIsNone(stranger.poll(), "the unrelated process was signalled")
                self.assertTrue(any_thread_runs(stranger.pid))

    def test_an_invoking_start_with_the_stale_pid_starts_its_child(self):
        # The shell records its own pid as a launcher of an earlier life
        # would have, then becomes the launcher: the same pid, another
        # process.
        helper = self.app.write_abs(os.path.join(self.app.tmp, "stale_record.py"), STALE_RECORD)
        script = '"$0" "$1" "$2" $$ "$3" && exec "$4" start'
        for how in ("earlier", "another-boot"):
            with self.subTest(how):
                proc = subprocess.Popen(
                    ["sh", "-c", script, sys.executable, helper, self.pid_path, how,
                     self.app.exe],
                    env=self.app.env(), cwd=self.app.tmp, stdin=subprocess.DEVNULL,
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                try:
                    out, err = proc.communicate(timeout=30)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.communicate()
                    self.fail("the invoking start took itself for the daemon child")
                self.assertEqual((proc.returncode, err.decode()), (0, ""))
                m = re.fullmatch(r"INFO: started as (\d+)\n", out.decode())
                self.assertIsNotNone(m, out)
                pid = int(m.group(1))
                self.app.pids.append(pid)
                self.assertNotEqual(pid, proc.pid)
                self.serving(pid)
                self.assertEqual(self.app.pid_file(), f"{pid}\n")
                self.assertEqual(self.launcher("stop"), (0, f"INFO: Stopped {pid}\n", ""))

    def test_a_pid_without_a_matching_identity_keeps_todays_behaviour(self):
        records = {
            "no identity": lambda pid: None,
            "an identity kept for another pid": lambda pid: f"{pid + 1} 1 {boot_id()}",
            "its own identity": lambda pid: f"{pid} {start_time(pid)} {boot_id()}",
        }
        for name, identity in records.items():
            with self.subTest(name):
                server = self.sleeper()
                self.write_record(server.pid, identity(server.pid))
                self.assertEqual(self.launcher("status"),
                                 (0, f"INFO: Running as {server.pid}\n", ""))
                self.assertEqual(self.launcher("start"),
                                 (1, "", f"ERROR: already running as {server.pid}\n"))
                self.assertEqual(self.launcher("stop"), (0, f"INFO: Stopped {server.pid}\n", ""))
                self.assertEqual(server.wait(timeout=10), -signal.SIGTERM)
                self.assertEqual((self.app.pid_file(), self.identity_attribute()), ("", None))

    def test_a_file_system_without_extended_attributes(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a file system without extended attributes needs root")
        mount = tempfile.mkdtemp(prefix="launcher-e2e-ramfs-")
        self.addCleanup(os.rmdir, mount)
        result = subprocess.run(["mount", "-t", "ramfs", "ramfs", mount], capture_output=True)
        if result.returncode != 0:
            self.skipTest(f"cannot mount a ramfs: {result.stderr.decode().strip()}")
        self.addCleanup(subprocess.run, ["umount", mount], check=True)
        probe = os.path.join(mount, "probe")
        open(probe, "w").close()
        try:
            os.setxattr(probe, IDENTITY, b"1")
            self.skipTest("this ramfs keeps extended attributes")
        except OSError as e:
            self.assertEqual(e.errno, errno.EOPNOTSUPP)

        path = os.path.join(mount, "run", "launcher.pid")
        pid = self.start("-pid-file", path)
        self.serving(pid)
        self.assertEqual(read_text(path), f"{pid}\n")
        self.assertEqual(self.launcher("-pid-file", path, "status"),
                         (0, f"INFO: Running as {pid}\n", ""))
        self.assertEqual(self.launcher("-pid-file", path, "start"),
                         (1, "", f"ERROR: already running as {pid}\n"))
        self.assertEqual(self.launcher("-pid-file", path, "stop"),
                         (0, f"INFO: Stopped {pid}\n", ""))
        self.assertFalse(any_thread_runs(pid))
        self.assertEqual(read_text(path), "")


class ConcurrentCommandsTest(RecordedProcessTestCase):

    def test_stop_waits_for_the_process_it_signalled_and_keeps_a_newer_record(self):
        # Stop is held after its signal, and the old server's end is the
        # test's to choose; meanwhile a new server is recorded.
        cases = [
            ("recorded by hand while the old server runs", "before", "by hand"),
            ("recorded by hand once the old server has ended", "after", "by hand"),
            ("started once the old server has ended", "after", "start"),
        ]
        term = os.path.join(self.app.record, "term")
        for name, when, how in cases:
            with self.subTest(name):
                if os.path.exists(term):
                    os.remove(term)
                old = self.start(env=self.app.env(FAKE_JAVA_HOLD_TERM="1"))
                self.serving(old)
                stopper = subprocess.Popen([self.app.exe, "stop"], env=self.app.env(),
                                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE)
                self.addCleanup(stopper.wait)
                self.addCleanup(lambda p=stopper: p.poll() is None and p.kill())
                self.assertTrue(wait_until(lambda: os.path.exists(term)),
                                "stop never signalled the server")
                os.kill(stopper.pid, signal.SIGSTOP)

                def record_new():
                    if how == "start":
                        return self.start()
                    new = self.sleeper().pid
                    self.write_record(new, f"{new} {start_time(new)} {boot_id()}")
                    return new

                new = record_new() if when == "before" else None
                os.kill(old, signal.SIGKILL)
                self.assertTrue(wait_until(lambda: not any_thread_runs(old)))
                if when == "after":
                    new = record_new()
                os.kill(stopper.pid, signal.SIGCONT)
                try:
                    out, err = stopper.communicate(timeout=30)
                except subprocess.TimeoutExpired:
                    stopper.kill()
                    stopper.communicate()
                    self.fail("stop went on waiting for the new server")
                self.assertEqual((stopper.returncode, out.decode(), err.decode()),
                                 (0, f"INFO: Stopped {old}\n", ""))
                self.assertEqual(self.app.pid_file(), f"{new}\n")
                self.assertEqual(self.launcher("status"), (0, f"INFO: Running as {new}\n", ""))
                self.assertEqual(self.launcher("stop"), (0, f"INFO: Stopped {new}\n", ""))

    def test_mixed_commands_at_the_same_moment(self):
        workers, per_worker = 8, 50
        # The seed picks every worker's commands; LAUNCHER_STRESS_SEED gives
        # them again to replay a run (its timing is the machine's).
        given = os.environ.get("LAUNCHER_STRESS_SEED", "")
        if given and not (given.isascii() and given.isdigit()):
            self.fail(f"LAUNCHER_STRESS_SEED must be a decimal number, not {given!r}")
        seed = int(given) if given else random.randrange(1 << 32)
        seed_note = f"seed {seed}: LAUNCHER_STRESS_SEED={seed} replays these commands"
        words = ["start", "start", "stop", "restart", "kill", "status", "run"]
        expected_line = re.compile(
            r"INFO: (started as \d+|Stopped \d+|Killed \d+|Not running|Running as \d+)"
            r"|ERROR: (already running as \d+|Not running"
            # A stop or kill may end a daemon child before it becomes Java.
            r"|the daemon process ended before starting Java: signal: (terminated|killed))")
        # Each worker is a shell, so that the sampling below has this
        # process to itself. A run that starts the server lasts as long as
        # the server does, so it goes to the background.
        script = (
            'for w in "$@"; do\n'
            '  if [ "$w" = run ]; then\n'
            '    "$0" run </dev/null >/dev/null 2>&1 &\n'
            '    echo "= run $!"\n'
            '  else\n'
            '    timeout --foreground 30 "$0" "$w" </dev/null 2>&1\n'
            '    echo "= $w $?"\n'
            '  fi\n'
            'done\n')
        rnd = random.Random(seed)
        procs = [subprocess.Popen(["sh", "-c", script, self.app.exe,
                                   *(rnd.choice(words) for _ in range(per_worker))],
                                  env=self.app.env(), cwd=self.app.tmp, start_new_session=True,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
                 for _ in range(workers)]
        for proc in procs:
            # The group holds the worker, its commands and its runs.
            self.addCleanup(proc.wait)
            self.addCleanup(kill_group, proc.pid, start_time(proc.pid))
        outputs = [b"" for _ in procs]
        readers = [threading.Thread(target=lambda i=i: outputs.__setitem__(
            i, procs[i].stdout.read())) for i in range(workers)]
        for reader in readers:
            reader.start()

        violations = []
        deadline = time.monotonic() + 300
        while any(p.poll() is None for p in procs) and time.monotonic() < deadline:
            servers = stand_in_servers(self.java)
            if len(servers) > 1:
                violations.append(f"servers at once: {sorted(servers)}")
            elif len(servers) == 1:
                try:
                    recorded = read_text(self.pid_path)
                except OSError:
                    recorded = "(none)"
                # Only a server alive before and after the read was alive
                # when the file was read.
                (pid,) = servers
                if recorded != f"{pid}\n" and stand_in_servers(self.java) == servers:
                    violations.append(f"server {pid} running, pid file {recorded!r}")
        for reader in readers:
            reader.join(timeout=60)
        self.assertTrue(all(p.poll() is not None for p in procs),
                        f"workers did not finish, {seed_note}")

        hung, unexpected, runs = [], [], []
        for output in outputs:
            for line in output.decode().splitlines():
                if line.startswith("= run "):
                    runs.append(int(line.split()[2]))
                elif line.startswith("= "):
                    _, word, status = line.split()
                    if status == "124":
                        hung.append(word)
                elif not expected_line.fullmatch(line):
                    unexpected.append(line)
        self.assertEqual(hung, [], f"commands that did not return, {seed_note}")
        self.assertEqual(unexpected, [], seed_note)
        self.assertEqual(violations, [], seed_note)

        def launcher_or_java(pid):
            # Not a later process that has the pid of a run that has ended.
            for tid in live_threads(pid):
                try:
                    return os.readlink(f"/proc/{pid}/task/{tid}/exe") in (self.app.exe, self.java)
                except OSError:
                    pass
            return False

        # A run launched last may still be on its way to becoming the server.
        self.assertTrue(wait_until(lambda: all(not launcher_or_java(pid) or
                                               stand_in_server(pid, self.java) is not None
                                               for pid in runs), 30), seed_note)
        servers = stand_in_servers(self.java)
        self.assertLessEqual(len(servers), 1, f"{servers}, {seed_note}")
        status, out, _ = self.launcher("status")
        if servers:
            (pid,) = servers
            self.assertEqual(self.app.pid_file(), f"{pid}\n", seed_note)
            self.assertEqual((status, out), (0, f"INFO: Running as {pid}\n"), seed_note)
        status, out, err = self.launcher("stop")
        self.assertEqual(status, 0, f"{err}, {seed_note}")
        self.assertTrue(wait_until(lambda: not any(launcher_or_java(pid) for pid in runs), 30),
                        f"a run outlived the final stop, {seed_note}")
        self.assertTrue(wait_until(lambda: stand_in_servers(self.java) == {}),
                        f"{stand_in_servers(self.java)}, {seed_note}")


if __name__ == "__main__":
    unittest.main()
