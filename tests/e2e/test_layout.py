# SPDX-License-Identifier: Apache-2.0
"""A build configured for a distribution's layout: the tree in
/usr/lib/NAME and, as the launcher's own defaults, the configuration in
/etc/NAME, the data in /var/lib/NAME, the pid file in /run/NAME and the logs
in /var/log/NAME. Here those places lie under a directory of the build (the
defaults are compiled in, so they must stay where they were configured).
With no option on any command line the launcher, its usage, the units, the
tmpfiles.d and logrotate snippets and the manual page all name them.
"""

import fcntl
import os
import re
import shutil
import unittest

from harness import PLATFORM, Install
from installed import (BUILD_DIR, SOURCE_DIR, TOOLCHAIN_ARGS, cmake, cmake_install,
                       skip_unless_installable)

NAME = "myserver"


def layout(root):
    return {
        "CMAKE_INSTALL_PREFIX": f"{root}/usr/lib/{NAME}",
        "LAUNCHER_ETC_DIR": f"{root}/etc/{NAME}",
        "LAUNCHER_DATA_DIR": f"{root}/var/lib/{NAME}",
        "LAUNCHER_RUN_DIR": f"{root}/run/{NAME}",
        "LAUNCHER_LOG_DIR": f"{root}/var/log/{NAME}",
        "CMAKE_INSTALL_MANDIR": f"{root}/usr/share/man",
        "CMAKE_INSTALL_DOCDIR": f"{root}/usr/share/doc/{NAME}",
        "LAUNCHER_SYSTEMD_UNIT_DIR": f"{root}/usr/lib/systemd/system",
        "LAUNCHER_TMPFILES_DIR": f"{root}/usr/lib/tmpfiles.d",
        "LAUNCHER_LOGROTATE_DIR": f"{root}/etc/logrotate.d",
    }


class DistributionLayoutTest(unittest.TestCase):

    def setUp(self):
        skip_unless_installable(self)
        build = os.path.join(BUILD_DIR, "layout-build")
        self.root = os.path.join(BUILD_DIR, "layout-root")
        os.makedirs(build, exist_ok=True)
        lock = open(os.path.join(build, ".lock"), "w")
        self.addCleanup(lock.close)
        fcntl.flock(lock, fcntl.LOCK_EX)
        places = layout(self.root)
        cmake("-S", SOURCE_DIR, "-B", build, *TOOLCHAIN_ARGS, "-DCMAKE_BUILD_TYPE=Debug",
              "-DBUILD_TESTING=OFF", f"-DLAUNCHER_SERVICE_NAME={NAME}",
              *(f"-D{key}={value}" for key, value in places.items()))
        cmake("--build", build, "-j", "4", "--target", "launcher", timeout=600)
        shutil.rmtree(self.root, ignore_errors=True)
        self.addCleanup(shutil.rmtree, self.root, True)
        cmake_install(places["CMAKE_INSTALL_PREFIX"], build_dir=build)
        self.places = places
        self.tree = places["CMAKE_INSTALL_PREFIX"]
        # The product's files: its server in the tree, its configuration in
        # /etc/NAME; the package's tmpfiles.d snippet makes the rest.
        self.app = Install()
        self.addCleanup(self.app.cleanup)
        Install.write_abs(f"{self.tree}/bin/launcher.properties", "main-class=ServerMain\n")
        os.makedirs(f"{self.tree}/lib")
        etc = places["LAUNCHER_ETC_DIR"]
        Install.write_abs(f"{etc}/jvm.config", "-Xmx64m\n")
        Install.write_abs(f"{etc}/config.properties", "")
        Install.write_abs(f"{etc}/node.properties", "node.id=a1\n")
        for key in ("LAUNCHER_DATA_DIR", "LAUNCHER_RUN_DIR", "LAUNCHER_LOG_DIR"):
            os.makedirs(places[key])
        self.wrapper = f"{self.tree}/bin/launcher"

    def read(self, path):
        with open(path) as f:
            return f.read()

    def test_every_command_and_installed_file_takes_the_configured_places(self):
        p = self.places
        # A server that stays until it is stopped, as a real one does.
        env = self.app.env(FAKE_JAVA_MODE="serve")
        run = lambda *args: self.app.run(*args, exe=self.wrapper, cwd="/", env=env)
        status, out, err = run("-v", "status")
        self.assertEqual((status, out), (3, "INFO: Not running\n"), err)
        dump = dict(re.findall(r"^(\w+) *= (.*)$", err, re.M))
        self.assertEqual(
            {k: dump[k] for k in ("InstallPath", "EtcDir", "DataDir", "PidFile", "NodeConfigPath",
                                  "LauncherLog", "ServerLog")},
            {"InstallPath": self.tree, "EtcDir": p["LAUNCHER_ETC_DIR"],
             "DataDir": p["LAUNCHER_DATA_DIR"],
             "PidFile": f"{p['LAUNCHER_RUN_DIR']}/launcher.pid",
             "NodeConfigPath": f"{p['LAUNCHER_ETC_DIR']}/node.properties",
             "LauncherLog": f"{p['LAUNCHER_LOG_DIR']}/launcher.log",
             "ServerLog": f"{p['LAUNCHER_LOG_DIR']}/server.log"})

        status, out, err = run("start")
        self.assertEqual(status, 0, err)
        pid = int(out.split()[-1])
        self.app.pids.append(pid)
        self.assertEqual(self.read(f"{p['LAUNCHER_RUN_DIR']}/launcher.pid"), f"{pid}\n")
        self.assertTrue(os.path.exists(f"{p['LAUNCHER_LOG_DIR']}/launcher.log"))
        # The server works in the data directory, which shows it the
        # configuration as etc/.
        self.assertEqual(os.readlink(f"/proc/{pid}/cwd"), p["LAUNCHER_DATA_DIR"])
        self.assertEqual(os.readlink(f"{p['LAUNCHER_DATA_DIR']}/etc"), p["LAUNCHER_ETC_DIR"])
        self.assertEqual(run("status")[:2], (0, f"INFO: Running as {pid}\n"))
        self.assertEqual(run("stop")[:2], (0, f"INFO: Stopped {pid}\n"))
        # An option still wins over the configured place.
        other = os.path.join(self.app.tmp, "other.pid")
        self.assertEqual(run("-pid-file", other, "-v", "status")[0], 3)
        self.assertIn(f"PidFile         = {other}\n", run("-pid-file", other, "-v", "status")[2])

        # The usage, and the page that repeats it, name the places.
        usage = run("-h")[2]
        page = self.read(f"{p['CMAKE_INSTALL_MANDIR']}/man8/{NAME}.8")
        for text in (f"Defaults to {p['LAUNCHER_ETC_DIR']}",
                     f"Defaults to {p['LAUNCHER_DATA_DIR']}",
                     f"Defaults to {p['LAUNCHER_RUN_DIR']}/launcher.pid",
                     f"Defaults to {p['LAUNCHER_LOG_DIR']}/launcher.log (only in daemon mode)",
                     f"Defaults to {p['LAUNCHER_LOG_DIR']}/server.log (only in daemon mode)"):
            self.assertIn(text, usage)
            self.assertIn(f"\n{text}\n", page)
        for path in (f"{p['LAUNCHER_RUN_DIR']}/launcher.pid",
                     f"{p['LAUNCHER_LOG_DIR']}/launcher.log"):
            self.assertIn(f"\n.It Pa {path}\n", page)

        # The units pass no option and may write the three places alone.
        units = p["LAUNCHER_SYSTEMD_UNIT_DIR"]
        for unit in (f"{NAME}.service", f"{NAME}-daemon.service"):
            text = self.read(f"{units}/{unit}")
            self.assertRegex(text, rf"\nExecStart={re.escape(self.wrapper)} (run|start)\n")
            self.assertIn(f"\nReadWritePaths={p['LAUNCHER_DATA_DIR']} {p['LAUNCHER_RUN_DIR']} "
                          f"{p['LAUNCHER_LOG_DIR']}\n", text)
        tmpfiles = [line for line in self.read(f"{p['LAUNCHER_TMPFILES_DIR']}/{NAME}.conf")
                    .splitlines() if line and not line.startswith("#")]
        owner = f"{NAME} {NAME} -"
        self.assertEqual(tmpfiles, [
            f"d {p['LAUNCHER_DATA_DIR']} 0750 {owner}",
            f"d {p['LAUNCHER_RUN_DIR']} 0750 {owner}",
            f"d {p['LAUNCHER_LOG_DIR']} 0750 {owner}",
            f"f {p['LAUNCHER_RUN_DIR']}/launcher.pid 0640 {owner}",
            f"f {p['LAUNCHER_LOG_DIR']}/launcher.log 0640 {owner}",
            f"f {p['LAUNCHER_LOG_DIR']}/server.log 0640 {owner}",
        ])
        self.assertIn(f"\n{p['LAUNCHER_LOG_DIR']}/launcher.log\n",
                      self.read(f"{p['LAUNCHER_LOGROTATE_DIR']}/{NAME}"))
        self.assertTrue(os.path.isfile(f"{self.tree}/bin/{PLATFORM}/launcher"))

    def test_a_place_that_is_no_plain_absolute_path_is_refused(self):
        build = os.path.join(self.app.tmp, "build")
        for value in ("var/lib/x", "/var/lib/my server", '/var/lib/"x'):
            with self.subTest(value):
                with self.assertRaisesRegex(AssertionError, "LAUNCHER_DATA_DIR must be an "
                                            "absolute path"):
                    cmake("-S", SOURCE_DIR, "-B", build, "-DBUILD_TESTING=OFF",
                          f"-DLAUNCHER_DATA_DIR={value}")


if __name__ == "__main__":
    unittest.main()
