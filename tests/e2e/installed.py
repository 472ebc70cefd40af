"""Installations made by `cmake --install` from the build under test, and the
system tools that the tests of the installed files need.

The build directory is the one holding the launcher under test (or
$LAUNCHER_BUILD_DIR); an installation is a harness.Install whose launcher
files are replaced by what `cmake --install` lays out, so that the server's
files and the stand-in java are those of the other end-to-end tests.
"""

import os
import shutil
import subprocess

from harness import LAUNCHER, Install, InstallTestCase

BUILD_DIR = os.environ.get("LAUNCHER_BUILD_DIR") or (os.path.dirname(LAUNCHER) if LAUNCHER else "")
SBIN_PATH = "/usr/local/sbin:/usr/sbin:/sbin"

# Where a default installation puts the files beside the launcher, relative
# to the prefix.
MANUAL_PAGE = "share/man/man8/launcher.8"
COMPLETION = "share/bash-completion/completions/launcher"
EXAMPLES = "share/doc/launcher/examples"
INSTALLED_FILES = sorted([
    "bin/launcher",
    "bin/linux-amd64/launcher",
    MANUAL_PAGE,
    COMPLETION,
    f"{EXAMPLES}/launcher.service",
    f"{EXAMPLES}/launcher-daemon.service",
    f"{EXAMPLES}/launcher.logrotate",
])


def cmake_install(prefix, destdir=None):
    """Runs `cmake --install` of the build under test into prefix."""
    env = dict(os.environ)
    env.pop("DESTDIR", None)
    if destdir:
        env["DESTDIR"] = destdir
    cmake = os.environ.get("CMAKE_COMMAND") or shutil.which("cmake")
    proc = subprocess.run([cmake, "--install", BUILD_DIR, "--prefix", prefix], env=env,
                          capture_output=True, text=True, timeout=120)
    if proc.returncode != 0:
        raise AssertionError(f"cmake --install failed:\n{proc.stdout}{proc.stderr}")


def installed_server(**install_kwargs):
    """A server's installation tree (harness.Install) whose launcher, marker
    and the files beside them come from `cmake --install`."""
    app = Install(**install_kwargs)
    os.remove(app.exe)
    os.remove(app.path("bin/launcher"))
    cmake_install(app.root)
    app.wrapper = app.path("bin/launcher")
    return app


def find_tool(command):
    return shutil.which(command, path=os.environ.get("PATH", "") + ":" + SBIN_PATH)


def require_tool(testcase, command, package):
    """The path of command; installs Debian's package when it is missing and
    we are root, and skips the test when it cannot be had."""
    path = find_tool(command)
    if path:
        return path
    apt = shutil.which("apt-get", path=os.environ.get("PATH", "") + ":" + SBIN_PATH)
    if os.geteuid() != 0 or not apt:
        testcase.skipTest(f"{command} is missing; install the package {package}")
    # apt-get waits for the package manager's lock, which tests running at
    # the same time may hold.
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    lock = ["-o", "DPkg::Lock::Timeout=600"]
    install = [apt, "install", "-y", "-qq", *lock, package]
    proc = subprocess.run(install, env=env, capture_output=True, text=True, timeout=900)
    if proc.returncode != 0:
        subprocess.run([apt, "update", "-qq", *lock], env=env, capture_output=True, timeout=900)
        proc = subprocess.run(install, env=env, capture_output=True, text=True, timeout=900)
    path = find_tool(command)
    if not path:
        testcase.skipTest(f"{command} is missing and the package {package} could not be "
                          f"installed: {proc.stderr.strip()}")
    return path


def skip_unless_installable(testcase):
    if not LAUNCHER:
        testcase.skipTest("LAUNCHER_BIN is not set")
    if not os.path.isfile(os.path.join(BUILD_DIR, "cmake_install.cmake")):
        testcase.skipTest(f"no installable build in {BUILD_DIR!r}")
    if not (os.environ.get("CMAKE_COMMAND") or shutil.which("cmake")):
        testcase.skipTest("cmake is not installed")


class InstalledTestCase(InstallTestCase):
    """Gives each test a server installed by `cmake --install` in self.app."""

    def setUp(self):
        skip_unless_installable(self)
        self.app = installed_server(**self.install_kwargs)
        self.addCleanup(self.app.cleanup)
