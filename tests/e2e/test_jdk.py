# SPDX-License-Identifier: Apache-2.0
"""The launcher with the machine's real JDK: a foreground run and the whole
daemon life cycle of a small Java server compiled into the installation."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import InstallTestCase, free_port, leader_runs, wait_until

PROBE = r"""
import java.lang.management.ManagementFactory;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.nio.file.StandardOpenOption;

public final class Probe {
  public static void main(String[] args) throws Exception {
    System.out.println("pid=" + ProcessHandle.current().pid());
    System.out.println("cwd=" + Paths.get("").toAbsolutePath());
    for (String key : new String[] {"node.environment", "config", "log.output-file",
                                    "log.enable-console"}) {
      System.out.println("property " + key + "=" + System.getProperty(key));
    }
    System.out.println("input=" + ManagementFactory.getRuntimeMXBean().getInputArguments());
    if (System.getProperty("serve") == null) return;
    if (System.getProperty("hang") != null) {
      // A shutdown hook that never returns: the JVM never ends on SIGTERM.
      Runtime.getRuntime().addShutdownHook(new Thread(() -> {
        try {
          Thread.sleep(Long.MAX_VALUE);
        } catch (InterruptedException e) {
          Thread.currentThread().interrupt();
        }
      }, "stuck-shutdown-hook"));
    }
    String log = System.getProperty("log.output-file");
    Runtime.getRuntime().addShutdownHook(new Thread(() -> {
      try {
        Files.writeString(Paths.get(log), "shutdown hook ran\n",
                          StandardOpenOption.CREATE, StandardOpenOption.APPEND);
      } catch (Exception e) {
        throw new RuntimeException(e);
      }
    }));
    System.out.println("serving");
    Thread.sleep(Long.MAX_VALUE);
  }
}
"""


def jdk_home():
    javac = shutil.which("javac")
    if not javac:
        return None
    return os.path.dirname(os.path.dirname(os.path.realpath(javac)))


class JdkTest(InstallTestCase):
    install_kwargs = {"launcher_properties": "main-class=Probe\n",
                      "jvm_config": "-Xmx64m\n-XX:+UseSerialGC\n", "fake_java": False}

    @classmethod
    def setUpClass(cls):
        cls.jdk = jdk_home()
        if not cls.jdk:
            raise unittest.SkipTest("no JDK installed (javac not found)")
        cls.build = tempfile.mkdtemp(prefix="launcher-jdk-")
        source = os.path.join(cls.build, "Probe.java")
        with open(source, "w") as f:
            f.write(PROBE)
        classes = os.path.join(cls.build, "classes")
        subprocess.run([os.path.join(cls.jdk, "bin", "javac"), "-d", classes, source],
                       check=True, timeout=120)
        cls.jar = os.path.join(cls.build, "probe.jar")
        subprocess.run([os.path.join(cls.jdk, "bin", "jar"), "--create", "--file", cls.jar,
                        "-C", classes, "."], check=True, timeout=120)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.build, ignore_errors=True)

    def setUp(self):
        super().setUp()
        shutil.copy(self.jar, self.app.path("lib/probe.jar"))

    def jdk_env(self, via_path=False):
        if via_path:
            return self.app.env(JAVA_HOME=None,
                                PATH=f"{self.jdk}/bin:{os.environ.get('PATH', '/usr/bin')}")
        return self.app.env(JAVA_HOME=self.jdk)

    def test_foreground_run(self):
        pid, status, out, err = self.app.run_pid("-J-Dextra=1", "run",
                                                 env=self.jdk_env(via_path=True), cwd="/",
                                                 timeout=120)
        self.assertEqual(status, 0, err)
        self.assertIn(f"pid={pid}\n", out)
        self.assertIn(f"cwd={self.app.root}\n", out)
        self.assertIn("property node.environment=test\n", out)
        self.assertIn(f"property config={self.app.etc}/config.properties\n", out)
        self.assertIn("property log.output-file=null\n", out)
        inputs = re.search(r"input=\[(.*)\]", out).group(1).split(", ")
        self.assertEqual(inputs[:3], ["-Xmx64m", "-XX:+UseSerialGC", "-Dextra=1"])
        self.assertIn("-Dnode.id=a1", inputs)

    def test_daemon_life_cycle(self):
        env = self.jdk_env()
        status, out, err = self.app.run("-D", "serve=1", "start", env=env)
        self.assertEqual((status, err), (0, ""))
        pid = int(re.fullmatch(r"INFO: started as (\d+)\n", out).group(1))
        self.app.pids.append(pid)
        log = self.app.path("var/log/launcher.log")
        self.assertTrue(wait_until(lambda: os.path.exists(log) and "serving" in open(log).read(),
                                   timeout=60), open(log).read() if os.path.exists(log) else "")
        content = open(log).read()
        self.assertIn(f"pid={pid}\n", content)
        self.assertIn(f"property log.output-file={self.app.path('var/log/server.log')}\n",
                      content)
        self.assertIn("property log.enable-console=false\n", content)
        self.assertEqual(self.app.run("status", env=env), (0, f"INFO: Running as {pid}\n", ""))
        self.assertEqual(self.app.run("stop", env=env), (0, f"INFO: Stopped {pid}\n", ""))
        self.assertFalse(leader_runs(pid))
        self.assertEqual(self.app.read("var/log/server.log"), "shutdown hook ran\n")
        self.assertEqual(self.app.run("status", env=env), (3, "INFO: Not running\n", ""))

    def test_stop_dumps_the_threads_of_a_hung_shutdown_then_kills(self):
        self.app.write("bin/launcher.properties",
                       "main-class=Probe\nstop.timeout=2\nstop.thread-dump=true\n")
        env = self.jdk_env()
        status, out, err = self.app.run("-D", "serve=1", "-D", "hang=1", "start", env=env)
        self.assertEqual((status, err), (0, ""))
        pid = int(re.fullmatch(r"INFO: started as (\d+)\n", out).group(1))
        self.app.pids.append(pid)
        log = self.app.path("var/log/launcher.log")
        self.assertTrue(wait_until(lambda: os.path.exists(log) and "serving" in open(log).read(),
                                   timeout=60), open(log).read() if os.path.exists(log) else "")
        status, out, err = self.app.run("stop", env=env, timeout=60)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out, "INFO: the server did not stop within 2 seconds: its threads are "
                         f"dumped in {log}\n"
                         "INFO: the server did not stop within 2 seconds: sending SIGKILL\n"
                         f"INFO: Stopped {pid}\n")
        self.assertFalse(leader_runs(pid))
        content = self.app.read("var/log/launcher.log")
        dump = content[content.index("Full thread dump"):]
        self.assertRegex(dump, r'\n"stuck-shutdown-hook" #\d+')
        self.assertIn("java.lang.Thread.State: TIMED_WAITING (sleeping)", dump)
        self.assertEqual(self.app.pid_file(), "")

    def test_a_jvm_that_refuses_an_option_says_why_after_the_error(self):
        port = free_port()
        self.app.write("bin/launcher.properties", f"main-class=Probe\nready.port={port}\n")
        self.app.write("etc/jvm.config", "-Xmx64m\n-XX:+NoSuchLauncherTestOption\n")
        status, out, err = self.app.run("start", env=self.jdk_env(), timeout=120)
        self.assertEqual((status, out), (1, ""))
        log = self.app.path("var/log/launcher.log")
        self.assertRegex(err, r"\AERROR: the server ended before it was ready: exit status 1\n"
                         + re.escape(f"the server's last lines in {log}:\n")
                         + r"(  .*\n)*"
                         r"  Unrecognized VM option 'NoSuchLauncherTestOption'\n"
                         r"  Error: Could not create the Java Virtual Machine\.\n"
                         r"(  .*\n)*\Z")
        self.assertEqual(self.app.pid_file(), "")


if __name__ == "__main__":
    unittest.main()
