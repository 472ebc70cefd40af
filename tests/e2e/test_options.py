# SPDX-License-Identifier: Apache-2.0
"""Option resolution on real installation trees: the verbose dump, the
directories the checks create, the help command and configuration errors."""

import os
import stat
import unittest

from harness import InstallTestCase, USAGE_LISTING, usage_stdout


def mode_of(path):
    return stat.S_IMODE(os.stat(path).st_mode)


class DumpTest(InstallTestCase):

    def test_verbose_dump_byte_for_byte(self):
        root = self.app.root
        status, out, err = self.app.run("-v", "stop", env=self.app.env(JAVA_HOME=None))
        self.assertEqual((status, out), (0, "INFO: Not running\n"))
        self.assertEqual(err, (
            "Verbose         = true\n"
            f"InstallPath     = {root}\n"
            f"EtcDir          = {root}/etc\n"
            f"ConfigPath      = {root}/etc/config.properties\n"
            f"DataDir         = {root}\n"
            "SecretsConfigPath = \n"
            f"PidFile         = {root}/var/run/launcher.pid\n"
            f"LauncherConfigPath = {root}/bin/launcher.properties\n"
            f"NodeConfigPath  = {root}/etc/node.properties\n"
            f"LauncherLog     = {root}/var/log/launcher.log\n"
            f"ServerLog       = {root}/var/log/server.log\n"
            "LogLevelFile    = \n"
            "JvmDir          = \n"
            "LauncherConfig  = map[main-class:ServerMain]\n"
            "NodeConfig      = map[node.environment:test node.id:a1]\n"
            "JvmConfig       = [-server -Xmx4G]\n"
            "JvmOptions      = []\n"
            "SystemProperties = map[node.environment:test node.id:a1]\n"
            "\n"))

    def test_values_from_options_and_node_configuration(self):
        data = os.path.join(self.app.tmp, "srv", "data")
        self.app.write("etc/node.properties", f"node.id=a\nnode.data-dir={data}\nother=x\n")
        self.app.write("etc/log.properties", "")
        self.app.write("etc/secrets.toml", "")
        status, _, err = self.app.run("-v", "-D", "node.id=b", "-J", " -Xmx1g ", "-J-Dx=y",
                                      "-Dnode.data-dir=/ignored", "stop")
        self.assertEqual(status, 0, err)
        root = self.app.root
        for line in (f"DataDir         = {data}\n",
                     f"PidFile         = {data}/var/run/launcher.pid\n",
                     f"LauncherLog     = {data}/var/log/launcher.log\n",
                     f"ServerLog       = {data}/var/log/server.log\n",
                     f"SecretsConfigPath = {root}/etc/secrets.toml\n",
                     f"LogLevelFile    = {root}/etc/log.properties\n",
                     f"JvmDir          = {self.app.java_home}\n",
                     "JvmOptions      = [-Xmx1g -Dx=y]\n",
                     f"SystemProperties = map[node.data-dir:/ignored node.id:b other:x]\n"):
            self.assertIn(line, err)
        # stop creates nothing, not even the data directory's parent.
        self.assertFalse(os.path.exists(os.path.dirname(data)))

    def test_relative_values_are_made_absolute_against_the_working_directory(self):
        work = os.path.join(self.app.tmp, "work")
        os.makedirs(os.path.join(work, "conf"))
        self.app.write_abs(os.path.join(work, "conf", "c.properties"), "")
        status, _, err = self.app.run("-v", "-pid-file", "run/x.pid", "-config",
                                      "conf/./c.properties", "stop", cwd=work)
        self.assertEqual(status, 0, err)
        self.assertIn(f"PidFile         = {work}/run/x.pid\n", err)
        self.assertIn(f"ConfigPath      = {work}/conf/c.properties\n", err)
        self.assertFalse(os.path.exists(os.path.join(work, "run")))


class CreatedFilesTest(InstallTestCase):

    def test_fresh_installation_gets_its_directories_and_pid_file_from_a_start(self):
        os.umask(0o022)
        # The commands that start nothing create nothing.
        for word, expected in [("help", 0), ("status", 3), ("stop", 0), ("kill", 1)]:
            with self.subTest(word):
                status, out, err = self.app.run(word)
                self.assertEqual(status, expected, err)
                if word == "help":
                    self.assertEqual(out, usage_stdout(self.app.exe))
                    self.assertEqual(err, USAGE_LISTING)
                self.assertFalse(os.path.exists(self.app.path("var")))
        status, _, err = self.app.run("run")
        self.assertEqual(status, 0, err)
        for rel in ("var", "var/run", "var/log"):
            self.assertEqual(mode_of(self.app.path(rel)), 0o700, rel)
        self.assertEqual(mode_of(self.app.path("var/run/launcher.pid")), 0o600)
        self.assertFalse(os.path.exists(self.app.path("var/log/launcher.log")))

    def test_help_fails_when_the_pid_file_cannot_be_created(self):
        pid_dir = os.path.join(self.app.tmp, "pid-is-a-directory")
        os.makedirs(pid_dir)
        status, out, err = self.app.run("-pid-file", pid_dir, "help")
        self.assertEqual((status, out), (1, ""))
        self.assertEqual(err, f"ERROR: failed to open the pid file '{pid_dir}': "
                              f"open {pid_dir}: is a directory\n")

    def test_data_dir_is_never_created_by_resolution(self):
        data = os.path.join(self.app.tmp, "new", "data")
        status, _, err = self.app.run("-data-dir", data, "-pid-file",
                                      os.path.join(self.app.tmp, "p.pid"), "-launcher-log-file",
                                      os.path.join(self.app.tmp, "l.log"), "-server-log-file",
                                      os.path.join(self.app.tmp, "s.log"), "status")
        self.assertEqual((status, err), (3, ""))
        self.assertFalse(os.path.exists(os.path.dirname(data)))


class ResolutionErrorTest(InstallTestCase):

    def test_errors(self):
        app = self.app
        root = app.root
        bad_jdk = os.path.join(app.tmp, "nojdk")
        os.makedirs(bad_jdk)
        readonly = os.path.join(app.tmp, "ro")
        os.makedirs(readonly)
        os.chmod(readonly, 0o555)
        cases = [
            (["-etc-dir", "missing/etc"], {},
             "etc directory is missing: could not find directory: missing/etc"),
            (["-launcher-config", "nope.properties"], {},
             "launcher config file is missing: could not find file: nope.properties"),
            (["-node-config", "n.properties"], {},
             "node config file is missing: could not find file: n.properties"),
            (["-jvm-config", root + "/etc"], {},
             f"JVM config file is missing: could not find file: {root}/etc"),
            (["-config", "c"], {}, "config file is missing: could not find file: c"),
            (["-log-levels-file", "l"], {}, "log levels file is missing: could not find file: l"),
            ([], {"JAVA_HOME": bad_jdk},
             f"JVM installation path is invalid: path {bad_jdk} is invalid: "
             f"stat {bad_jdk}/bin/java: no such file or directory"),
            (["-data-dir", readonly], {},
             f"data dir is invalid: path {readonly} is invalid: permission denied"),
            (["-pid-file", readonly + "/x.pid"], {},
             f"pid file is not writeable: path {readonly}/x.pid is invalid: permission denied"),
            (["-D", "flag"], {}, "provided system properties are invalid: property is malformed: flag"),
            (["-D", " config = x"], {}, "provided system properties are invalid: "
                                        "cannot specify config using -D option (use --config)"),
        ]
        for args, env, message in cases:
            with self.subTest(args=args, env=env):
                status, out, err = app.run(*args, "help", env=app.env(**env), cwd=app.tmp)
                self.assertEqual((status, out, err), (1, "", f"ERROR: {message}\n"))

    def test_valid_jvm_dir_option_ignores_java_home(self):
        status, _, err = self.app.run("-v", "-jvm-dir", self.app.java_home, "stop",
                                      env=self.app.env(JAVA_HOME="/nonexistent"))
        self.assertEqual(status, 0, err)
        self.assertIn(f"JvmDir          = {self.app.java_home}\n", err)

    def test_missing_optional_files(self):
        os.remove(self.app.path("etc/node.properties"))
        status, _, err = self.app.run("-v", "-secrets-config", "nope.toml", "stop")
        self.assertEqual(status, 0, err)
        self.assertIn("NodeConfigPath  = \n", err)
        self.assertIn("NodeConfig      = map[]\n", err)
        self.assertIn("SecretsConfigPath = \n", err)
        self.assertIn(f"DataDir         = {self.app.root}\n", err)

    def test_unreadable_configuration(self):
        self.app.write("bin/launcher.properties", "bad=\\u00G1\n")
        status, _, err = self.app.run("help")
        self.assertEqual((status, err), (1, "ERROR: could not read launcher config file: "
                                            "malformed \\uxxxx encoding\n"))


if __name__ == "__main__":
    unittest.main()
