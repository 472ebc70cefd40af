# SPDX-License-Identifier: Apache-2.0
"""The foreground run with a stand-in java that records how it was started."""

import os
import signal
import subprocess
import unittest

from harness import PLATFORM, InstallTestCase


class RunTest(InstallTestCase):

    def run_java(self, *args, env=None, cwd=None):
        status, out, err = self.app.run(*args, "run", env=env, cwd=cwd)
        return status, out, err

    def test_argument_list_in_order(self):
        self.app.write("etc/log.properties", "")
        status, out, err = self.run_java("-J", "-Xss1m", "-D", "a=1", "-D", "k=a b=d")
        self.assertEqual((status, err), (0, ""))
        root = self.app.root
        args = self.app.recorded_args()
        self.assertEqual(args[:5], ["-cp", f"{root}/lib/*", "-server", "-Xmx4G", "-Xss1m"])
        self.assertEqual(args[-1], "ServerMain")
        props = sorted(args[5:-1])
        self.assertEqual(props, sorted([
            "-Da=1", "-Dk=a b=d", "-Dnode.environment=test", "-Dnode.id=a1",
            f"-Dconfig={root}/etc/config.properties",
            f"-Dlog.levels-file={root}/etc/log.properties"]))
        self.assertEqual(out, "fake java %d running\n" % int(self.app.recorded("pid")))

    def test_the_process_becomes_java(self):
        proc = subprocess.Popen([self.app.exe, "run"], env=self.app.env(), cwd=self.app.tmp,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        out, err = proc.communicate(timeout=30)
        self.assertEqual((proc.returncode, err), (0, b""))
        pid = proc.pid
        self.assertEqual(int(self.app.recorded("pid")), pid)
        self.assertEqual(self.app.pid_file(), f"{pid}\n")
        self.assertEqual(self.app.recorded("cwd").decode().strip(), self.app.root)
        fds = self.app.recorded_fds()
        self.assertEqual(fds[0], "/dev/null")
        for number, target in fds.items():
            self.assertNotIn("launcher.pid", target, number)
        env = self.app.recorded_env()
        self.assertEqual(env["FAKE_JAVA_RECORD"], self.app.record)
        self.assertNotIn("LD_PRELOAD", env)

    def test_implicit_options_and_retry_without_jvm_config(self):
        banner = 'openjdk version "21.0.2" 2024-01-16\\nOpenJDK 64-Bit Server VM\\n'
        env = self.app.env(FAKE_JAVA_BANNER=banner, FAKE_JAVA_REJECT="-Xmx4G")
        status, out, err = self.app.run("-v", "run", env=env)
        self.assertEqual(status, 0, err)
        args = self.app.recorded_args()
        self.assertEqual(args[:5], ["-cp", f"{self.app.root}/lib/*", "-server", "-Xmx4G",
                                    "-XX:+EnableDynamicAgentLoading"])
        self.assertIn("Implicit JVM 21 config: [ -XX:+EnableDynamicAgentLoading]\n", out)

    def test_an_inherited_ignored_sigchld_does_not_break_version_detection(self):
        banner = 'openjdk version "21.0.1" 2023-10-17\\n'
        proc = subprocess.run([self.app.exe, "run"], env=self.app.env(FAKE_JAVA_BANNER=banner),
                              capture_output=True, timeout=30,
                              preexec_fn=lambda: signal.signal(signal.SIGCHLD, signal.SIG_IGN))
        self.assertEqual((proc.returncode, proc.stderr), (0, b""))
        self.assertIn("-XX:+EnableDynamicAgentLoading", self.app.recorded_args())

    def test_version_detection_fails_twice(self):
        env = self.app.env(FAKE_JAVA_VERSION_STATUS="1")
        status, out, err = self.run_java(env=env)
        self.assertEqual(status, 1)
        self.assertEqual(err, "ERROR: could not exec java to determine jvm version: "
                              "exit status 1\n")

    def test_java_missing_leaves_the_launcher_pid(self):
        env = self.app.env(JAVA_HOME=None, PATH="/nonexistent")
        pid, status, _, err = self.app.run_pid("run", env=env)
        self.assertEqual((status, err), (1, "ERROR: java is not installed\n"))
        self.assertEqual(self.app.pid_file(), f"{pid}\n")

    def test_agent_and_shim(self):
        self.app.write("bin/launcher.properties",
                       "main-class=ServerMain\nagent-name=libagent.so\nprocess-name=myserver\n")
        status, _, err = self.run_java()
        self.assertEqual(status, 1)
        agent = f"{self.app.bin}/libagent.so"
        self.assertEqual(err, f"ERROR: agent does not exist at location {agent}\n")

        self.app.write(f"bin/{PLATFORM}/libagent.so", "")
        status, out, err = self.run_java()
        self.assertEqual(status, 0, err)
        shim = f"{self.app.bin}/libprocname.so"
        self.assertIn(f"procname shim does not exist at location {shim}\n", out)
        args = self.app.recorded_args()
        self.assertEqual(args[4], f"-agentpath:{agent}")
        self.assertTrue(args[5].startswith("-D"))
        self.assertNotIn("PROCNAME", self.app.recorded_env())

        self.app.write(f"bin/{PLATFORM}/libprocname.so", "")
        os.remove(os.path.join(self.app.record, "args"))
        status, out, err = self.run_java(env=self.app.env(LD_PRELOAD="/lib/a.so"))
        self.assertEqual(status, 0, err)
        env = self.app.recorded_env()
        self.assertEqual(env["LD_PRELOAD"], f"/lib/a.so:{shim}")
        self.assertEqual(env["PROCNAME"], "myserver")

    def test_separate_data_directory_gets_links(self):
        os.makedirs(self.app.path("plugin"))
        data = os.path.join(self.app.tmp, "data")
        status, out, err = self.run_java("-data-dir", data, cwd="/")
        self.assertEqual(status, 0, err)
        self.assertEqual(os.readlink(os.path.join(data, "etc")), self.app.etc)
        self.assertEqual(os.readlink(os.path.join(data, "plugin")), self.app.path("plugin"))
        self.assertFalse(os.path.lexists(os.path.join(data, "secrets-plugin")))
        self.assertEqual(self.app.recorded("cwd").decode().strip(), data)
        self.assertEqual(open(os.path.join(data, "var/run/launcher.pid")).read(),
                         self.app.recorded("pid").decode())

    def test_data_directory_created_before_the_links(self):
        # Pid file and logs elsewhere: nothing else creates the data directory.
        data = os.path.join(self.app.tmp, "fresh", "data")
        t = self.app.tmp
        status, _, err = self.run_java("-data-dir", data, "-pid-file", f"{t}/p.pid",
                                       "-launcher-log-file", f"{t}/l.log",
                                       "-server-log-file", f"{t}/s.log")
        self.assertEqual(status, 0, err)
        self.assertEqual(os.readlink(os.path.join(data, "etc")), self.app.etc)

    def test_already_running(self):
        sleeper = subprocess.Popen(["sleep", "30"])
        self.addCleanup(sleeper.kill)
        os.makedirs(self.app.path("var/run"))
        self.app.write("var/run/launcher.pid", f"{sleeper.pid}\n")
        data = os.path.join(self.app.tmp, "data")
        t = self.app.tmp
        status, out, err = self.run_java("-data-dir", data,
                                         "-pid-file", self.app.path("var/run/launcher.pid"),
                                         "-launcher-log-file", f"{t}/l.log",
                                         "-server-log-file", f"{t}/s.log")
        self.assertEqual((status, err), (1, f"ERROR: already running as {sleeper.pid}\n"))
        self.assertEqual(self.app.pid_file(), f"{sleeper.pid}\n")
        self.assertFalse(os.path.exists(data))

    def test_stale_pid_is_overwritten(self):
        os.makedirs(self.app.path("var/run"))
        for content in ("999999999\n", "garbage", ""):
            with self.subTest(content=content):
                self.app.write("var/run/launcher.pid", content)
                pid, status, _, err = self.app.run_pid("run")
                self.assertEqual(status, 0, err)
                self.assertEqual(self.app.pid_file(), f"{pid}\n")


if __name__ == "__main__":
    unittest.main()
