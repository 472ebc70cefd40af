# SPDX-License-Identifier: Apache-2.0
"""The release tree of tools/release_tree.sh, given as $LAUNCHER_RELEASE_TREE
(its prefix): one script, one executable for each platform, and the life
cycle of a server the same by each executable that this machine can run,
natively or under the emulator named by $LAUNCHER_TEST_EMULATOR."""

import os
import re
import shutil
import unittest

from harness import EMULATOR, MACHINES, Install

TREE = os.environ.get("LAUNCHER_RELEASE_TREE", "")
PLATFORMS = sorted(MACHINES)
NATIVE = {machine.split()[1]: platform for platform, machine in MACHINES.items()}.get(
    os.uname().machine)
# qemu-aarch64-static runs the programs of linux-arm64.
EMULATED = {machine.split()[1]: platform for platform, machine in MACHINES.items()}.get(
    re.sub(r"^qemu-(\w+?)(-static)?$", r"\1", EMULATOR)) if EMULATOR else None


class ReleaseTreeTest(unittest.TestCase):

    def setUp(self):
        if not TREE:
            self.skipTest("LAUNCHER_RELEASE_TREE is not set")
        if not NATIVE:
            self.skipTest(f"no platform of the tree for this machine, {os.uname().machine}")

    def install(self):
        """A server's installation with the tree's script and executables."""
        app = Install()
        self.addCleanup(app.cleanup)
        shutil.rmtree(os.path.join(app.root, "bin"))
        shutil.copytree(os.path.join(TREE, "bin"), os.path.join(app.root, "bin"))
        app.write("bin/launcher.properties", "main-class=ServerMain\n")
        return app

    def test_holds_one_script_and_every_platform(self):
        found = sorted(os.path.relpath(os.path.join(d, f), TREE)
                       for d, _, files in os.walk(os.path.join(TREE, "bin")) for f in files)
        self.assertEqual(found, ["bin/launcher", *(f"bin/{p}/launcher" for p in PLATFORMS)])
        with open(os.path.join(TREE, "share/man/man8/launcher.8")) as f:
            self.assertIn("this installation holds\nlinux-amd64, linux-arm64, linux-ppc64le "
                          "and linux-riscv64),\n", f.read())

    def life_cycle(self, platform):
        """Each command's status and output, pids as N, by the executable of
        the platform on a fresh installation."""
        app = self.install()
        exe = os.path.join(app.root, "bin", platform, "launcher")
        serving = app.env(FAKE_JAVA_MODE="serve")
        seen = []
        for command, env in [("status", serving), ("start", serving), ("status", serving),
                             ("restart", serving), ("kill", serving), ("start", serving),
                             ("stop", serving), ("run", app.env())]:
            status, out, err = app.run(command, exe=exe, env=env)
            for pid in re.findall(r"started as (\d+)", out):
                app.pids.append(int(pid))
            seen.append((command, status, re.sub(r"\d+", "N", out), re.sub(r"\d+", "N", err)))
        return seen

    def test_each_runnable_executable_runs_the_life_cycle_alike(self):
        native = self.life_cycle(NATIVE)
        self.assertEqual([(c, s) for c, s, _, _ in native],
                         [("status", 3), ("start", 0), ("status", 0), ("restart", 0),
                          ("kill", 0), ("start", 0), ("stop", 0), ("run", 0)], native)
        if not EMULATED or EMULATED == NATIVE:
            self.skipTest("no emulator to run another platform's executable")
        self.assertEqual(self.life_cycle(EMULATED), native)

    def test_the_script_runs_the_machines_executable(self):
        # Where uname names the emulated processor (tools/qemu_binfmt.sh),
        # the script picks that processor's directory: the only one left.
        app = self.install()
        for platform in PLATFORMS:
            if platform != (EMULATED or NATIVE):
                shutil.rmtree(app.path(f"bin/{platform}"))
        status, out, err = app.run("status", exe=app.path("bin/launcher"))
        self.assertEqual((status, out, err), (3, "INFO: Not running\n", ""))


if __name__ == "__main__":
    unittest.main()
