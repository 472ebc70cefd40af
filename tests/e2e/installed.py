# SPDX-License-Identifier: Apache-2.0
"""Installations made by `cmake --install` from the build under test, and
from a packager's build of the same sources, and the system tools that the
tests of the installed files need.

The build directory is the one holding the launcher under test (or
$LAUNCHER_BUILD_DIR); an installation is a harness.Install whose launcher
files are replaced by what `cmake --install` lays out, so that the server's
files and the stand-in java are those of the other end-to-end tests.

The packager's build is configured the way a distribution package of a
product named myserver is: Release, no tests (and neither GoogleTest nor
Google Benchmark looked for), the tree under /opt/myserver and the page, the
completion, the units and the snippets in the system's places. It lives in
the build under test, is built once for all the test files that need it and
is installed under a DESTDIR.
"""

import fcntl
import json
import os
import shutil
import subprocess

from harness import LAUNCHER, PLATFORM, Install, InstallTestCase

BUILD_DIR = os.environ.get("LAUNCHER_BUILD_DIR") or (os.path.dirname(LAUNCHER) if LAUNCHER else "")
SOURCE_DIR = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
SBIN_PATH = "/usr/local/sbin:/usr/sbin:/sbin"
# A configure of the sources builds for the platform under test: with the
# toolchain file of the build under test, when it is a cross build.
TOOLCHAIN = os.environ.get("LAUNCHER_TOOLCHAIN_FILE", "")
TOOLCHAIN_ARGS = [f"-DCMAKE_TOOLCHAIN_FILE={TOOLCHAIN}"] if TOOLCHAIN else []

# Where a default installation puts the files beside the launcher, relative
# to the prefix.
MANUAL_PAGE = "share/man/man8/launcher.8"
COMPLETION = "share/bash-completion/completions/launcher"
EXAMPLES = "share/doc/launcher/examples"
UNITS = ("launcher.service", "launcher-daemon.service")
TMPFILES = f"{EXAMPLES}/launcher.tmpfiles"
LOGROTATE = f"{EXAMPLES}/launcher.logrotate"
INSTALLED_FILES = sorted([
    *(f"share/doc/launcher/{doc}" for doc in ("LICENSE", "AUTHORS", "NEWS.md")),
    "bin/launcher",
    f"bin/{PLATFORM}/launcher",
    MANUAL_PAGE,
    COMPLETION,
    *(f"{EXAMPLES}/{unit}" for unit in UNITS),
    TMPFILES,
    LOGROTATE,
])

# The packager's build: its product, prefix and the system's places.
PRODUCT = "myserver"
PRODUCT_PREFIX = "/opt/myserver"
PRODUCT_PLACES = {
    "CMAKE_INSTALL_MANDIR": "/usr/share/man",
    "LAUNCHER_BASH_COMPLETION_DIR": "/usr/share/bash-completion/completions",
    "LAUNCHER_SYSTEMD_UNIT_DIR": "/usr/lib/systemd/system",
    "LAUNCHER_TMPFILES_DIR": "/usr/lib/tmpfiles.d",
    "LAUNCHER_LOGROTATE_DIR": "/etc/logrotate.d",
}
PRODUCT_CONFIGURE = [
    *TOOLCHAIN_ARGS, "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF",
    "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON", "-DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON",
    "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON", f"-DLAUNCHER_SERVICE_NAME={PRODUCT}",
    f"-DCMAKE_INSTALL_PREFIX={PRODUCT_PREFIX}",
    *(f"-D{key}={value}" for key, value in PRODUCT_PLACES.items()),
]
PRODUCT_FILES = sorted([
    *(f"opt/myserver/share/doc/myserver/{doc}" for doc in ("LICENSE", "AUTHORS", "NEWS.md")),
    "opt/myserver/bin/launcher",
    f"opt/myserver/bin/{PLATFORM}/launcher",
    "usr/share/man/man8/myserver.8",
    "usr/share/bash-completion/completions/myserver",
    "usr/lib/systemd/system/myserver.service",
    "usr/lib/systemd/system/myserver-daemon.service",
    "usr/lib/tmpfiles.d/myserver.conf",
    "etc/logrotate.d/myserver",
])


def cmake_command():
    return os.environ.get("CMAKE_COMMAND") or shutil.which("cmake")


def cmake(*args, timeout=120, env=None):
    """Runs cmake; its output when it fails."""
    proc = subprocess.run([cmake_command(), *args], env=env, capture_output=True, text=True,
                          timeout=timeout)
    if proc.returncode != 0:
        raise AssertionError(f"cmake {' '.join(args)} failed:\n{proc.stdout}{proc.stderr}")
    return proc.stdout


def cmake_install(prefix, destdir=None, build_dir=None):
    """Runs `cmake --install` of the build under test (or of build_dir) into
    prefix."""
    env = dict(os.environ)
    env.pop("DESTDIR", None)
    if destdir:
        env["DESTDIR"] = destdir
    cmake("--install", build_dir or BUILD_DIR, "--prefix", prefix, env=env)


def product_build():
    """The packager's build directory, configured and built once (the lock
    keeps the test files that share it from building it at the same time)."""
    build = os.path.join(BUILD_DIR, "product-build")
    os.makedirs(build, exist_ok=True)
    with open(os.path.join(build, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        cmake("-S", SOURCE_DIR, "-B", build, *PRODUCT_CONFIGURE)
        cmake("--build", build, "-j", "4", timeout=600)
    return build


def product_install(destdir):
    """Installs the packager's build under destdir with the prefix
    /opt/myserver; returns the build directory."""
    build = product_build()
    cmake_install(PRODUCT_PREFIX, destdir=destdir, build_dir=build)
    return build


def compile_commands(build):
    with open(os.path.join(build, "compile_commands.json")) as f:
        return [entry["command"] for entry in json.load(f)]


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
    if not cmake_command():
        testcase.skipTest("cmake is not installed")


class InstalledTestCase(InstallTestCase):
    """Gives each test a server installed by `cmake --install` in self.app."""

    def setUp(self):
        skip_unless_installable(self)
        self.app = installed_server(**self.install_kwargs)
        self.addCleanup(self.app.cleanup)
