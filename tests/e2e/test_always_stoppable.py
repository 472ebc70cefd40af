# SPDX-License-Identifier: Apache-2.0
"""A running server can always be stopped: stop, kill and status look past a
file or directory that only the Java launch reads, while start, run and
restart keep failing on it and leave the server running."""

import os
import shutil
import unittest

from harness import InstallTestCase, leader_runs, wait_until


def remove(rel):
    def apply(case):
        os.remove(case.app.path(rel))
    return apply


def read_only(rel):
    def apply(case):
        path = case.app.path(rel)
        if not os.path.exists(path):
            case.app.write(rel, "")
        os.chmod(path, 0o444)
    return apply


def remove_jdk(case):
    shutil.rmtree(case.jdk)


def malformed(rel, content):
    def apply(case):
        case.app.write(rel, content)
    return apply


class AlwaysStoppableTest(InstallTestCase):

    def fresh_install(self):
        """A new installation in self.app, with a JDK of its own in self.jdk
        that a case may remove as an upgrade would."""
        self.app = self.make_install()
        self.jdk = os.path.join(self.app.tmp, "jdk-17.0.15")
        shutil.copytree(self.app.java_home, self.jdk)
        self.app.write("etc/levels.properties", "")

    def env(self):
        return self.app.env(FAKE_JAVA_MODE="serve", JAVA_HOME=self.jdk)

    def test_a_server_that_lost_a_java_only_input(self):
        # What goes missing or unfit, the options that start and stop share,
        # and the error that start, run and restart report ({root} is the
        # installation, {jdk} the JDK that JAVA_HOME names).
        cases = [
            ("config.properties removed", remove("etc/config.properties"), [],
             "config file is missing: could not find file: {root}/etc/config.properties"),
            ("jvm.config removed", remove("etc/jvm.config"), [],
             "JVM config file is missing: could not find file: {root}/etc/jvm.config"),
            ("JAVA_HOME's JDK removed", remove_jdk, [],
             "JVM installation path is invalid: path {jdk} is invalid: "
             "stat {jdk}: no such file or directory"),
            ("launcher.properties removed", remove("bin/launcher.properties"), [],
             "launcher config file is missing: could not find file: "
             "{root}/bin/launcher.properties"),
            ("launcher.properties malformed",
             malformed("bin/launcher.properties", "main-class=\\u00G1\n"), [],
             "could not read launcher config file: malformed \\uxxxx encoding"),
            ("log levels file removed", remove("etc/levels.properties"),
             ["-log-levels-file", "etc/levels.properties"],
             "log levels file is missing: could not find file: etc/levels.properties"),
            ("launcher log read-only", read_only("var/log/launcher.log"), [],
             "launcher log is not writeable: path {root}/var/log/launcher.log is invalid: "
             "permission denied"),
            ("server log read-only", read_only("var/log/server.log"), [],
             "server log is not writeable: path {root}/var/log/server.log is invalid: "
             "permission denied"),
        ]
        for name, breakage, options, message in cases:
            for verb, word in (("stop", "Stopped"), ("kill", "Killed")):
                with self.subTest(name, verb=verb):
                    self.fresh_install()
                    self.check(breakage, options,
                               message.format(root=self.app.root, jdk=self.jdk), verb, word)

    def check(self, breakage, options, message, verb, word):
        app = self.app
        pid = self.assert_started(*options, env=self.env(), cwd=app.root)
        # The stand-in has become the server (and set its handlers) before
        # anything it was started from goes away.
        self.assertTrue(wait_until(lambda: os.path.exists(os.path.join(app.record, "pid"))))
        breakage(self)

        def run(command):
            return app.run(*options, command, env=self.env(), cwd=app.root)

        self.assertEqual(run("status"), (0, f"INFO: Running as {pid}\n", ""))
        for command in ("start", "run", "restart"):
            self.assertEqual(run(command), (1, "", f"ERROR: {message}\n"), command)
        self.assertTrue(leader_runs(pid))
        self.assertEqual(app.pid_file(), f"{pid}\n")

        self.assertEqual(run(verb), (0, f"INFO: {word} {pid}\n", ""))
        self.assertTrue(wait_until(lambda: not leader_runs(pid)))
        self.assertEqual(app.pid_file(), "")
        self.assertEqual(run("status"), (3, "INFO: Not running\n", ""))


if __name__ == "__main__":
    unittest.main()
