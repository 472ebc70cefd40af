# SPDX-License-Identifier: Apache-2.0
"""The installed systemd units: systemd-analyze verify them (with the check of
their manual page), under the product's name as well, and their commands, run
the way systemd would run them, start and stop the server and agree with the
same commands typed by hand."""

import grp
import os
import pwd
import re
import shlex
import shutil
import subprocess
import tempfile
import unittest

from harness import leader_runs, wait_until
from installed import (EXAMPLES, MANUAL_PAGE, PRODUCT, PRODUCT_PREFIX, TMPFILES, UNITS,
                       InstalledTestCase, product_install, require_tool,
                       skip_unless_installable)

SERVICE_USER = "nobody"


def verify(testcase, units, manpath):
    """The messages of systemd-analyze verify that concern the units, with
    Documentation=man:... looked up in manpath."""
    analyze = require_tool(testcase, "systemd-analyze", "systemd")
    require_tool(testcase, "man", "man-db")
    env = dict(os.environ, MANPATH=manpath)
    proc = subprocess.run([analyze, "verify", "--man=yes", *units], env=env,
                          capture_output=True, text=True, timeout=120)
    # In a container the manager also complains about the machine (no
    # running systemd, units of the system); only lines that name one of
    # the units at hand count.
    names = [os.path.basename(u) for u in units]
    return [line for line in (proc.stdout + proc.stderr).splitlines()
            if any(name in line for name in names)]


class VerifyTest(InstalledTestCase):

    def manpath(self):
        return self.app.path(os.path.dirname(os.path.dirname(MANUAL_PAGE)))

    def test_the_installed_units_verify_without_a_message(self):
        units = [self.app.path(f"{EXAMPLES}/{name}") for name in UNITS]
        self.assertEqual(verify(self, units, self.manpath()), [])

    def test_verify_reports_faults_in_a_unit(self):
        # Shows that the filter above lets the messages about a unit through,
        # the manual page's among them.
        broken = os.path.join(self.app.tmp, "broken")
        os.makedirs(broken)
        for name in UNITS:
            with open(self.app.path(f"{EXAMPLES}/{name}")) as f:
                text = f.read()
            text = text.replace("[Service]\n", "[Service]\nNoSuchSetting=1\n")
            text = text.replace(self.app.path("bin/launcher"), "/nonexistent/launcher")
            text = text.replace("man:launcher(8)", "man:nosuchpage(8)")
            with open(os.path.join(broken, name), "w") as f:
                f.write(text)
            messages = "\n".join(verify(self, [os.path.join(broken, name)], self.manpath()))
            self.assertIn("NoSuchSetting", messages)
            self.assertIn("/nonexistent/launcher", messages)
            self.assertIn("nosuchpage(8)", messages)


class ProductUnitsTest(unittest.TestCase):
    """The units of the packager's build for the product myserver."""

    def test_units_take_the_products_name_and_verify(self):
        skip_unless_installable(self)
        root = tempfile.mkdtemp(prefix="launcher-units-")
        self.addCleanup(shutil.rmtree, root, ignore_errors=True)
        product_install(root)
        unit_dir = os.path.join(root, "usr/lib/systemd/system")
        names = sorted(os.listdir(unit_dir))
        self.assertEqual(names, [f"{PRODUCT}-daemon.service", f"{PRODUCT}.service"])
        # Verified where they point: the staged tree and tmpfiles snippet.
        staged = os.path.join(root, "staged")
        os.makedirs(staged)
        for name in names:
            with open(os.path.join(unit_dir, name)) as f:
                text = f.read()
            settings = unit_settings(os.path.join(unit_dir, name), {})
            self.assertEqual(settings["SyslogIdentifier"], [PRODUCT], name)
            self.assertEqual(settings["User"], [PRODUCT], name)
            self.assertIn(f"{PRODUCT_PREFIX}/bin/launcher", text)
            text = text.replace(f"{PRODUCT_PREFIX}/", f"{root}{PRODUCT_PREFIX}/")
            text = text.replace("/usr/lib/tmpfiles.d/", f"{root}/usr/lib/tmpfiles.d/")
            with open(os.path.join(staged, name), "w") as f:
                f.write(text)
        units = [os.path.join(staged, name) for name in names]
        self.assertEqual(verify(self, units, os.path.join(root, "usr/share/man")), [])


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
    """The words of an Exec setting as systemd runs them: the prefix "+"
    dropped, $NAME of Environment= split at white space, "$$" a "$"."""
    env = {}
    for value in settings.get("Environment", []):
        for assignment in shlex.split(value):
            name, _, val = assignment.partition("=")
            env[name] = val
    words = []
    for word in shlex.split(settings[key][0].lstrip("+-")):
        if word.startswith("$") and word[1:] in env:
            words += env[word[1:]].split()
        else:
            words.append(word.replace("$$", "$"))
    return words


def in_private_tmp_and_dev(argv, keep):
    """argv in a mount namespace of its own with an empty /tmp and a /dev that
    holds only null, the directory keep (under /tmp) mounted back at its
    place: systemd-tmpfiles must not see the machine's /tmp or /dev."""
    # Not canonicalized, "." and the descriptor name what they named before
    # the new mounts hid it.
    script = ('keep=$1; shift; cd "$keep" && mount -t tmpfs tmpfs /tmp && mkdir -p "$keep" && '
              'mount --no-canonicalize --bind . "$keep" && exec 3</dev/null && '
              'mount -t tmpfs tmpfs /dev && : >/dev/null && '
              'mount --no-canonicalize --bind /proc/self/fd/3 /dev/null && exec "$@"')
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh", keep,
            *argv]


class UnitCommandsTest(InstalledTestCase):
    """Runs the units' commands as systemd would, and the commands an operator
    types by hand: the script bin/launcher without options, from elsewhere."""

    def settings(self, name):
        # The units use no specifiers today; these stand in for any they add.
        roots = {specifier: os.path.join(self.app.tmp, root)
                 for specifier, root in (("%S", "lib"), ("%t", "run"), ("%L", "log"))}
        return unit_settings(self.app.path(f"{EXAMPLES}/{name}"), roots)

    def call(self, words, user=None, **env):
        if user:
            words = ["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}",
                     "--clear-groups", *words]
        proc = subprocess.run(words, env=self.app.env(FAKE_JAVA_MODE="serve", **env), cwd="/",
                              capture_output=True, text=True, timeout=30,
                              stdin=subprocess.DEVNULL)
        return proc.returncode, proc.stdout, proc.stderr

    def by_hand(self, command, user=None):
        return self.call([self.app.wrapper, command], user)

    def started(self, result):
        status, out, err = result
        self.assertEqual((status, err), (0, ""), out)
        pid = int(re.fullmatch(r"INFO: started as (\d+)\n", out).group(1))
        self.app.pids.append(pid)
        return pid

    def test_foreground_unit_runs_java_as_its_main_process_that_hand_typed_commands_find(self):
        settings = self.settings("launcher.service")
        self.assertEqual(settings["Type"], ["notify"])
        self.assertEqual(settings["NotifyAccess"], ["all"])
        self.assertEqual(settings["ReadWritePaths"], [self.app.path("var")])
        proc = subprocess.Popen(command_line(settings, "ExecStart"),
                                env=self.app.env(FAKE_JAVA_MODE="serve"), cwd="/",
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        self.app.pids.append(proc.pid)
        self.assertEqual(int(self.app.recorded("pid")), proc.pid)
        self.assertEqual(self.app.recorded("cwd").decode().strip(), self.app.root)
        self.assertEqual(self.app.pid_file(), f"{proc.pid}\n")
        self.assertEqual(self.by_hand("status"), (0, f"INFO: Running as {proc.pid}\n", ""))
        self.assertEqual(self.by_hand("stop"), (0, f"INFO: Stopped {proc.pid}\n", ""))
        out, err = proc.communicate(timeout=30)
        self.assertEqual((proc.returncode, err), (0, b""))

    def test_daemon_unit_and_the_commands_typed_by_hand_act_on_one_server(self):
        settings = self.settings("launcher-daemon.service")
        self.assertEqual(settings["Type"], ["forking"])
        # systemd would delete the record, which may name a server started
        # by hand by then.
        self.assertNotIn("PIDFile", settings)
        pid = self.started(self.call(command_line(settings, "ExecStart")))
        self.assertEqual(self.app.pid_file(), f"{pid}\n")
        log = self.app.path("var/log/launcher.log")

        def logged():
            try:
                with open(log) as f:
                    return f"fake java {pid} running" in f.read()
            except FileNotFoundError:
                return False
        self.assertTrue(wait_until(logged))

        self.assertEqual(self.by_hand("status"), (0, f"INFO: Running as {pid}\n", ""))
        self.assertEqual(self.by_hand("start"), (1, "", f"ERROR: already running as {pid}\n"))
        stop = command_line(settings, "ExecStop")
        self.assertEqual(self.call(stop, MAINPID=str(pid)), (0, f"INFO: Stopped {pid}\n", ""))
        self.assertFalse(leader_runs(pid))
        self.assertEqual(self.by_hand("status"), (3, "INFO: Not running\n", ""))

        # A restart typed by hand ends the unit's main process; the stop that
        # systemd then runs, without MAINPID, leaves the new server alone.
        pid = self.started(self.call(command_line(settings, "ExecStart")))
        status, out, err = self.by_hand("restart")
        self.assertEqual((status, err), (0, ""), out)
        new_pid = int(re.fullmatch(rf"INFO: Stopped {pid}\nINFO: started as (\d+)\n",
                                   out).group(1))
        self.app.pids.append(new_pid)
        self.assertEqual(self.call(stop, MAINPID=None), (0, "", ""))
        self.assertTrue(leader_runs(new_pid))
        self.assertEqual(self.by_hand("stop"), (0, f"INFO: Stopped {new_pid}\n", ""))

    def test_roots_first_command_does_not_lock_the_service_user_out(self):
        if os.geteuid() != 0:
            self.skipTest("needs root: root's command and the service user's")
        for tool in ("setpriv", "unshare"):
            if not shutil.which(tool):
                self.skipTest(f"{tool} is not installed")
        tmpfiles = require_tool(self, "systemd-tmpfiles", "systemd")
        try:
            user = pwd.getpwnam(SERVICE_USER)
        except KeyError:
            self.skipTest(f"no user {SERVICE_USER} to run the service")
        group = grp.getgrgid(user.pw_gid).gr_name
        os.chmod(self.app.tmp, 0o755)
        os.chmod(self.app.record, 0o777)
        # The snippet of the build under test names the user "launcher".
        conf = self.app.path(TMPFILES)
        with open(conf) as f:
            text = f.read().replace(" launcher launcher ", f" {SERVICE_USER} {group} ")
        with open(conf, "w") as f:
            f.write(text)

        # Root types a command first: a status creates nothing.
        self.assertEqual(self.by_hand("status"), (3, "INFO: Not running\n", ""))
        self.assertFalse(os.path.exists(self.app.path("var")))
        # What an older release's status left: var/, var/run and the pid
        # file root's, which lock the service user out.
        pid_file = self.app.path("var/run/launcher.pid")
        os.makedirs(os.path.dirname(pid_file), mode=0o700)
        os.close(os.open(pid_file, os.O_CREAT | os.O_WRONLY, 0o600))
        status, out, err = self.by_hand("status", user)
        self.assertEqual(status, 1, out)
        self.assertIn("permission denied (its directory ", err)

        settings = self.settings("launcher-daemon.service")
        pre = command_line(settings, "ExecStartPre")
        self.assertEqual(pre[:3], ["systemd-tmpfiles", "--create", conf])
        proc = subprocess.run(in_private_tmp_and_dev([tmpfiles, *pre[1:]], self.app.tmp),
                              capture_output=True, text=True, timeout=60)
        self.assertEqual((proc.returncode, proc.stderr), (0, ""))
        for rel in ("var", "var/run", "var/log", "var/run/launcher.pid",
                    "var/log/launcher.log"):
            st = os.stat(self.app.path(rel))
            self.assertEqual((st.st_uid, st.st_gid), (user.pw_uid, user.pw_gid), rel)

        pid = self.started(self.call(command_line(settings, "ExecStart"), user))
        self.assertEqual(self.by_hand("status"), (0, f"INFO: Running as {pid}\n", ""))
        self.assertEqual(self.by_hand("status", user), (0, f"INFO: Running as {pid}\n", ""))
        self.assertEqual(self.call(command_line(settings, "ExecStop"), user, MAINPID=str(pid)),
                         (0, f"INFO: Stopped {pid}\n", ""))


if __name__ == "__main__":
    unittest.main()
