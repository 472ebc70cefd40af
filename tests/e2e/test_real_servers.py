# SPDX-License-Identifier: Apache-2.0
"""The recipes of examples/ with the real servers they lay out: Apache Tomcat
and Eclipse Jetty from the distribution's packages, in trees made by
`cmake --install`, run by the installed wrapper bin/launcher with the
machine's JDK, as root and as a service user.

Run alone with `ctest -L real-server`.
"""

import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import unittest
import urllib.error
import urllib.request

from harness import PLATFORM, free_port, kill_process, leader_runs, wait_until
from installed import BUILD_DIR, cmake_install, skip_unless_installable

EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples")
JAVA_LIBRARIES = "/usr/share/java"
SERVICE_USER = "nobody"
# A server starts in about a second; a loaded machine gets ample room.
START_TIMEOUT = 60
STOP_TIMEOUT = 60
# Starts whose return must find the server answering, per server and user.
READY_TRIALS = 20


def port_free(port):
    """True when nothing accepts connections on 127.0.0.1:port."""
    with socket.socket() as s:
        s.settimeout(2)
        return s.connect_ex(("127.0.0.1", port)) != 0


def http_get(port):
    """(status, body) of GET / on 127.0.0.1:port, or None when it is not answered."""
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=5) as response:
            return response.status, response.read().decode(errors="replace")
    except (urllib.error.URLError, OSError):
        return None


def process_uid(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Uid:"):
                return int(line.split()[1])
    return None


class RealServerCase:
    """The life cycle of one server's tree; subclasses name the server and
    who runs it. Not a TestCase itself, so that unittest runs only the
    combinations below."""

    recipe = None       # directory under examples/
    jars = ()           # (jar, Debian package) that the recipe copies
    answer = None       # text of the page the server answers with
    shutdown_lines = ()  # lines of the server's orderly stop in its output
    as_root = True

    def setUp(self):
        skip_unless_installable(self)
        for jar, package in self.jars:
            if not os.path.isfile(os.path.join(JAVA_LIBRARIES, jar)):
                self.skipTest(f"{JAVA_LIBRARIES}/{jar} is missing: install the package {package}")
        if not shutil.which("java"):
            self.skipTest("java is not on PATH: install the package openjdk-17-jdk-headless")
        self.runner = []
        self.uid = os.geteuid()
        recipe_args = []
        if self.as_root and os.geteuid() != 0:
            self.skipTest("needs root to run the server as root")
        if not self.as_root and os.geteuid() == 0:
            try:
                account = pwd.getpwnam(SERVICE_USER)
            except KeyError:
                self.skipTest(f"no user {SERVICE_USER} to run the server")
            if not shutil.which("setpriv"):
                self.skipTest("setpriv is not installed (package util-linux)")
            self.uid = account.pw_uid
            self.runner = ["setpriv", f"--reuid={account.pw_uid}", f"--regid={account.pw_gid}",
                           "--clear-groups", "--"]
            recipe_args = ["-u", SERVICE_USER]
        self.tmp = tempfile.mkdtemp(prefix="launcher-real-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        # The service user must reach the tree through the temporary directory.
        os.chmod(self.tmp, 0o755)
        self.tree = os.path.join(self.tmp, self.recipe)
        self.port = free_port()
        self.started = []
        self.addCleanup(self.kill_leftover)
        proc = subprocess.run([os.path.join(EXAMPLES, self.recipe, "make-tree.sh"),
                               "-p", str(self.port), *recipe_args, BUILD_DIR, self.tree],
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIn(f"http://127.0.0.1:{self.port}/", proc.stdout)
        self.wrapper = os.path.join(self.tree, "bin", "launcher")
        self.log = os.path.join(self.tree, "var", "log", "launcher.log")
        self.pid_file = os.path.join(self.tree, "var", "run", "launcher.pid")

    def kill_leftover(self):
        """Kills what a failed test left running: only the servers it started
        that still run from this tree, never a process that took a pid over."""
        def runs_from_this_tree(pid):
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                return self.tree.encode() in f.read()

        for pid in self.started:
            kill_process(pid, runs_from_this_tree)

    def env(self):
        env = {k: v for k, v in os.environ.items() if k not in ("JAVA_HOME", "LD_PRELOAD")}
        env.setdefault("PATH", "/usr/bin:/bin")
        return env

    def launcher(self, command):
        """Runs the installed wrapper from / and returns (status, stdout, stderr)."""
        proc = subprocess.run([*self.runner, self.wrapper, command], env=self.env(), cwd="/",
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=STOP_TIMEOUT + 30)
        return proc.returncode, proc.stdout, proc.stderr

    def read_log(self):
        with open(self.log, errors="replace") as f:
            return f.read()

    def read_pid_file(self):
        with open(self.pid_file) as f:
            return f.read()

    def assert_serving(self, pid, output):
        """Waits until the server answers on its port, its process alive."""
        answered = wait_until(lambda: http_get(self.port) is not None or not leader_runs(pid),
                              timeout=START_TIMEOUT, interval=0.1)
        self.assertTrue(answered and leader_runs(pid),
                        f"pid {pid} did not answer on port {self.port}:\n{output()}")
        status, body = http_get(self.port)
        self.assertEqual(status, 200)
        self.assertIn(self.answer, body)
        self.assertEqual(process_uid(pid), self.uid)

    def assert_started(self, result):
        """The pid that `start` or `restart` reported, once it serves."""
        status, out, err = result
        self.assertEqual((status, err), (0, ""), out)
        m = re.search(r"INFO: started as (\d+)\n\Z", out)
        self.assertIsNotNone(m, out)
        pid = int(m.group(1))
        self.started.append(pid)
        self.assertEqual(self.read_pid_file(), f"{pid}\n")
        self.assert_serving(pid, self.read_log)
        return pid

    def assert_ended(self, pid, output, orderly):
        """The process is gone, its port free, the pid file cleared, and its
        output since the signal holds the server's orderly stop or not."""
        self.assertFalse(leader_runs(pid))
        self.assertTrue(wait_until(lambda: port_free(self.port), timeout=STOP_TIMEOUT))
        self.assertEqual(self.read_pid_file(), "")
        self.assert_shutdown(output, orderly)

    def assert_shutdown(self, output, orderly=True):
        for line in self.shutdown_lines:
            self.assertEqual(line in output, orderly,
                             f"{line!r} {'missing from' if orderly else 'in'} the output:\n"
                             f"{output[-3000:]}")

    def tree_outside_var(self):
        """Every path of the tree but var/, with its kind, size and times."""
        found = {}
        for dirpath, dirnames, filenames in os.walk(self.tree):
            if dirpath == self.tree:
                dirnames.remove("var")
            for name in dirnames + filenames:
                path = os.path.join(dirpath, name)
                st = os.lstat(path)
                found[path] = (st.st_mode, st.st_size, st.st_mtime_ns)
        return found

    def test_daemon_life_cycle(self):
        untouched = self.tree_outside_var()
        pid = self.assert_started(self.launcher("start"))
        self.assertEqual(self.launcher("status"), (0, f"INFO: Running as {pid}\n", ""))

        result = self.launcher("restart")
        self.assertRegex(result[1], rf"\AINFO: Stopped {pid}\nINFO: started as \d+\n\Z")
        self.assertFalse(leader_runs(pid))
        restarted = self.assert_started(result)
        self.assertNotEqual(restarted, pid)

        mark = len(self.read_log())
        self.assertEqual(self.launcher("stop"), (0, f"INFO: Stopped {restarted}\n", ""))
        self.assert_ended(restarted, self.read_log()[mark:], orderly=True)
        self.assertEqual(self.launcher("status"), (3, "INFO: Not running\n", ""))

        killed = self.assert_started(self.launcher("start"))
        mark = len(self.read_log())
        self.assertEqual(self.launcher("kill"), (0, f"INFO: Killed {killed}\n", ""))
        self.assert_ended(killed, self.read_log()[mark:], orderly=False)

        # The server wrote only under var/, and reported no failure doing so.
        self.assertEqual(self.tree_outside_var(), untouched)
        failures = [line for line in self.read_log().splitlines()
                    if re.search(r"\b(SEVERE|ERROR)\b", line)]
        self.assertEqual(failures, [])

    def test_start_returns_once_the_server_answers(self):
        # The recipe configures ready.port: the first request, sent the
        # moment start returns, is answered, every time.
        with open(os.path.join(self.tree, "bin", "launcher.properties")) as f:
            self.assertIn(f"\nready.port={self.port}\n", f.read())
        for trial in range(READY_TRIALS):
            with self.subTest(trial=trial):
                status, out, err = self.launcher("start")
                answer = http_get(self.port)
                self.assertEqual((status, err), (0, ""), out)
                pid = int(re.fullmatch(r"INFO: started as (\d+)\n", out).group(1))
                self.started.append(pid)
                self.assertIsNotNone(answer, f"trial {trial}: no answer:\n{self.read_log()[-3000:]}")
                self.assertEqual(answer[0], 200)
                self.assertIn(self.answer, answer[1])
                self.assertEqual(self.launcher("stop"), (0, f"INFO: Stopped {pid}\n", ""))
                self.assertTrue(wait_until(lambda: port_free(self.port), timeout=STOP_TIMEOUT))

    def test_the_log_line_of_the_recipe_is_what_the_server_logs(self):
        # The recipe's commented alternative to ready.port, with the port
        # test taken out: the line it names reaches the launcher log, and
        # the server answers once start returns.
        config = os.path.join(self.tree, "bin", "launcher.properties")
        with open(config) as f:
            text = f.read()
        line = re.search(r"^#   (ready\.log-line=.*)$", text, re.M).group(1)
        text = re.sub(r"^ready\.port=.*$", line, text, flags=re.M)
        with open(config, "w") as f:
            f.write(text)
        status, out, err = self.launcher("start")
        answer = http_get(self.port)
        self.assertEqual((status, err), (0, ""), out)
        pid = int(re.fullmatch(r"INFO: started as (\d+)\n", out).group(1))
        self.started.append(pid)
        self.assertEqual(answer and answer[0], 200, self.read_log()[-3000:])
        self.assertIn(line.split("=", 1)[1], self.read_log())
        self.assertEqual(self.launcher("stop"), (0, f"INFO: Stopped {pid}\n", ""))

    def test_foreground_run_ended_by_sigterm(self):
        output_path = os.path.join(self.tmp, "run.out")
        with open(output_path, "wb") as output:
            proc = subprocess.Popen([*self.runner, self.wrapper, "run"], env=self.env(), cwd="/",
                                    stdin=subprocess.DEVNULL, stdout=output,
                                    stderr=subprocess.STDOUT)

        def end():
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.addCleanup(end)

        def read_output():
            with open(output_path, errors="replace") as f:
                return f.read()

        # setpriv and the wrapper replace themselves: the server has the pid
        # that was started, and the pid file names it.
        self.assert_serving(proc.pid, read_output)
        self.assertEqual(self.read_pid_file(), f"{proc.pid}\n")
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=STOP_TIMEOUT), 143, read_output())
        self.assertTrue(wait_until(lambda: port_free(self.port), timeout=STOP_TIMEOUT))
        self.assert_shutdown(read_output())
        self.assertFalse(os.path.exists(self.log), "run writes no launcher log")


class Tomcat(RealServerCase):
    recipe = "tomcat"
    jars = (("tomcat10-catalina.jar", "libtomcat10-java"),)
    answer = "Apache Tomcat is running under the launcher."
    shutdown_lines = ("Stopping service [Catalina]", "Destroying ProtocolHandler")


class Jetty(RealServerCase):
    recipe = "jetty"
    jars = (("jetty9-server.jar", "libjetty9-java"), ("servlet-api.jar", "libservlet-api-java"))
    answer = "Eclipse Jetty is running under the launcher."
    shutdown_lines = ("Stopped ServerConnector@", "Stopped o.e.j.s.ServletContextHandler@")


class RecipeInputTest(unittest.TestCase):
    """Bad input to a recipe: a clear error, and no tree half made or lost."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="launcher-recipe-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def make_tree(self, recipe, *args, env=None):
        proc = subprocess.run([os.path.join(EXAMPLES, recipe, "make-tree.sh"), *args],
                              capture_output=True, text=True, timeout=120,
                              env=dict(os.environ, **(env or {})))
        return proc.returncode, proc.stdout, proc.stderr

    def test_refused_input(self):
        tree = os.path.join(self.tmp, "tree")
        used = os.path.join(self.tmp, "used")
        os.mkdir(used)
        with open(os.path.join(used, "keep"), "w") as f:
            f.write("mine\n")
        not_a_launcher = os.path.join(self.tmp, "empty")
        os.mkdir(not_a_launcher)
        # An empty directory given as the tree is used, and kept on failure.
        kept = os.path.join(self.tmp, "kept")
        os.mkdir(kept)
        cases = [
            (["-p", "0", not_a_launcher, tree], 1, "invalid port: 0"),
            (["-p", "65536", not_a_launcher, tree], 1, "invalid port: 65536"),
            (["-p", "80x", not_a_launcher, tree], 1, "invalid port: 80x"),
            ([not_a_launcher, used], 1, f"{used} exists and is not empty"),
            ([not_a_launcher, tree], 1, "is neither a launcher build"),
            ([not_a_launcher, kept], 1, "is neither a launcher build"),
            ([tree], 2, "usage:"),
        ]
        if os.geteuid() == 0:
            cases.append((["-u", "no-such-user-here", not_a_launcher, tree], 1,
                          "no such user: no-such-user-here"))
        for recipe in ("tomcat", "jetty"):
            for args, expected, message in cases:
                with self.subTest(recipe=recipe, args=args):
                    status, out, err = self.make_tree(recipe, *args)
                    self.assertEqual((status, out), (expected, ""), err)
                    self.assertIn(message, err)
                    self.assertFalse(os.path.exists(tree), "a failed recipe left a tree")
                    self.assertEqual(os.listdir(used), ["keep"])
                    self.assertEqual(os.listdir(kept), [])

    def test_tree_from_an_installed_launcher_on_a_free_port(self):
        skip_unless_installable(self)
        if not os.path.isfile(os.path.join(JAVA_LIBRARIES, "jetty9-server.jar")):
            self.skipTest("the package libjetty9-java is not installed")
        prefix = os.path.join(self.tmp, "prefix")
        cmake_install(prefix)
        tree = os.path.join(self.tmp, "tree")
        status, out, err = self.make_tree("jetty", prefix, tree)
        self.assertEqual(status, 0, err)
        # Without -p, a port that nothing listens on, given as a system property.
        with open(os.path.join(tree, "etc", "node.properties")) as f:
            port = int(re.search(r"^jetty\.http\.port=(\d+)$", f.read(), re.M).group(1))
        self.assertIn(f"http://127.0.0.1:{port}/", out)
        self.assertTrue(port_free(port))
        for name in ("bin/launcher", f"bin/{PLATFORM}/launcher"):
            with open(os.path.join(prefix, name), "rb") as a, \
                    open(os.path.join(tree, name), "rb") as b:
                self.assertEqual(a.read(), b.read(), name)
        proc = subprocess.run([os.path.join(tree, "bin", "launcher"), "status"],
                              capture_output=True, text=True, timeout=30)
        self.assertEqual((proc.returncode, proc.stdout), (3, "INFO: Not running\n"), proc.stderr)

    def test_missing_jars_leave_no_tree(self):
        skip_unless_installable(self)
        tree = os.path.join(self.tmp, "tree")
        empty = os.path.join(self.tmp, "java")
        os.mkdir(empty)
        for recipe, package in (("tomcat", "libtomcat10-java"), ("jetty", "libjetty9-java")):
            with self.subTest(recipe=recipe):
                status, out, err = self.make_tree(recipe, BUILD_DIR, tree,
                                                  env={"JAVA_LIBRARIES": empty})
                self.assertEqual(status, 1, out)
                self.assertIn(f"is missing: install the package {package}", err)
                self.assertFalse(os.path.exists(tree))


class TomcatAsRootTest(Tomcat, unittest.TestCase):
    pass


class TomcatAsServiceUserTest(Tomcat, unittest.TestCase):
    as_root = False


class JettyAsRootTest(Jetty, unittest.TestCase):
    pass


class JettyAsServiceUserTest(Jetty, unittest.TestCase):
    as_root = False


if __name__ == "__main__":
    unittest.main()
