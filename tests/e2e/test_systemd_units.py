"""The installed systemd units: systemd-analyze verifies them, and their
commands, run the way systemd would run them, start and stop the server."""

import os
import re
import shlex
import signal
import subprocess
import unittest

from harness import process_exists, wait_until
from installed import EXAMPLES, MANUAL_PAGE, InstalledTestCase, find_tool, require_tool

UNITS = ("launcher.service", "launcher-daemon.service")


class VerifyTest(InstalledTestCase):

    def verify(self, *units):
        """The messages of systemd-analyze verify that concern the units."""
        analyze = require_tool(self, "systemd-analyze", "systemd")
        env = dict(os.environ)
        man = ["--man=no"]
        if find_tool("man"):
            # Documentation=man:launcher(8) is checked against the installed page.
            env["MANPATH"] = self.app.path(os.path.dirname(os.path.dirname(MANUAL_PAGE)))
            man = []
        proc = subprocess.run([analyze, "verify", *man, *units], env=env, capture_output=True,
                              text=True, timeout=120)
        # In a container the manager also complains about the machine (no
        # running systemd, units of the system); only lines that name one of
        # the units at hand count.
        names = [os.path.basename(u) for u in units]
        return [line for line in (proc.stdout + proc.stderr).splitlines()
                if any(name in line for name in names)]

    def test_the_installed_units_verify_without_a_message(self):
        units = [self.app.path(f"{EXAMPLES}/{name}") for name in UNITS]
        self.assertEqual(self.verify(*units), [])

    def test_verify_reports_faults_in_a_unit(self):
        # Shows that the filter above lets the messages about a unit through.
        broken = os.path.join(self.app.tmp, "broken")
        os.makedirs(broken)
        for name in UNITS:
            with open(self.app.path(f"{EXAMPLES}/{name}")) as f:
                text = f.read()
            text = text.replace("[Service]\n", "[Service]\nNoSuchSetting=1\n")
            text = text.replace(self.app.path("bin/launcher"), "/nonexistent/launcher")
            with open(os.path.join(broken, name), "w") as f:
                f.write(text)
            messages = "\n".join(self.verify(os.path.join(broken, name)))
            self.assertIn("NoSuchSetting", messages)
            self.assertIn("/nonexistent/launcher", messages)


def unit_settings(path, specifiers):
    """Key -> list of values of a unit file, with continuation lines joined
    and the given specifiers replaced."""
    with open(path) as f:
        text = f.read().replace("\\\n", " ")
    settings = {}
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith(("#", ";", "[")):
            continue
        key, _, value = line.partition("=")
        for specifier, replacement in specifiers.items():
            value = value.replace(specifier, replacement)
        settings.setdefault(key, []).append(value)
    return settings


def command_line(settings, key):
    """The words of an Exec setting, with $NAME of Environment= split at
    white space as systemd does."""
    env = {}
    for value in settings.get("Environment", []):
        for assignment in shlex.split(value):
            name, _, val = assignment.partition("=")
            env[name] = val
    words = []
    for word in shlex.split(settings[key][0]):
        if word.startswith("$") and word[1:] in env:
            words += env[word[1:]].split()
        else:
            words.append(word)
    return words


class UnitCommandsTest(InstalledTestCase):
    """Runs ExecStart and ExecStop as this user, with the directories that
    systemd would create under temporary stand-ins for /var/lib, /run and
    /var/log."""

    def settings(self, name):
        roots = {specifier: os.path.join(self.app.tmp, root)
                 for specifier, root in (("%S", "lib"), ("%t", "run"), ("%L", "log"))}
        settings = unit_settings(self.app.path(f"{EXAMPLES}/{name}"), roots)
        for key, specifier in (("StateDirectory", "%S"), ("RuntimeDirectory", "%t"),
                               ("LogsDirectory", "%L")):
            for value in settings.get(key, []):
                os.makedirs(os.path.join(roots[specifier], value))
        return settings

    def call(self, words):
        proc = subprocess.run(words, env=self.app.env(FAKE_JAVA_MODE="serve"), cwd="/",
                              capture_output=True, text=True, timeout=30,
                              stdin=subprocess.DEVNULL)
        return proc.returncode, proc.stdout, proc.stderr

    def test_foreground_unit_runs_java_as_its_main_process(self):
        settings = self.settings("launcher.service")
        self.assertEqual(settings["Type"], ["exec"])
        proc = subprocess.Popen(command_line(settings, "ExecStart"),
                                env=self.app.env(FAKE_JAVA_MODE="serve"), cwd="/",
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        self.app.pids.append(proc.pid)
        self.assertEqual(int(self.app.recorded("pid")), proc.pid)
        data_dir = os.path.join(self.app.tmp, "lib", settings["StateDirectory"][0])
        self.assertEqual(self.app.recorded("cwd").decode().strip(), data_dir)
        pid_file = os.path.join(self.app.tmp, "run", settings["RuntimeDirectory"][0],
                                "launcher.pid")
        with open(pid_file) as f:
            self.assertEqual(f.read(), f"{proc.pid}\n")
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=30)
        self.assertEqual((proc.returncode, err), (0, b""))

    def test_daemon_unit_starts_and_stops_through_the_pid_file(self):
        settings = self.settings("launcher-daemon.service")
        self.assertEqual(settings["Type"], ["forking"])
        status, out, err = self.call(command_line(settings, "ExecStart"))
        self.assertEqual((status, err), (0, ""), out)
        pid = int(re.fullmatch(r"INFO: started as (\d+)\n", out).group(1))
        self.app.pids.append(pid)
        with open(settings["PIDFile"][0]) as f:
            self.assertEqual(f.read(), f"{pid}\n")
        self.assertEqual(int(self.app.recorded("pid")), pid)
        log = os.path.join(self.app.tmp, "log", settings["LogsDirectory"][0], "launcher.log")

        def logged():
            try:
                with open(log) as f:
                    return f"fake java {pid} running" in f.read()
            except FileNotFoundError:
                return False
        self.assertTrue(wait_until(logged))

        self.assertEqual(self.call(command_line(settings, "ExecStop")),
                         (0, f"INFO: Stopped {pid}\n", ""))
        self.assertFalse(process_exists(pid))


if __name__ == "__main__":
    unittest.main()
