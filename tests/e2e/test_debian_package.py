# SPDX-License-Identifier: Apache-2.0
"""The packaging example dist/debian: from the tracked sources alone, as a
clean clone has them, debhelper builds a binary package that lintian
accepts, with no error and no warning but those that the README's packaging
section names with their reasons. The package is this release, lays the
launcher out for a distribution (the tree in /usr/lib/launcher, the places
/etc/launcher, /var/lib/launcher, /run/launcher and /var/log/launcher as its
defaults) and enables only the foreground unit.
"""

import gzip
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import PLATFORM, RELEASE
from installed import SOURCE_DIR, find_tool

README = os.path.join(SOURCE_DIR, "README.md")
# The tools a build of the example needs, by Debian package.
TOOLS = {"dpkg-buildpackage": "dpkg-dev", "dh": "debhelper", "lintian": "lintian",
         "cmake": "cmake", "g++": "g++"}


def tracked_sources(destination):
    """Copies what git tracks of the sources, as a clean clone holds it."""
    listed = subprocess.run(["git", "-C", SOURCE_DIR, "ls-files", "-z"], capture_output=True)
    if listed.returncode != 0:
        return False
    for rel in filter(None, listed.stdout.decode().split("\0")):
        source = os.path.join(SOURCE_DIR, rel)
        if not os.path.lexists(source):
            continue
        target = os.path.join(destination, rel)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(source, target, follow_symlinks=False)
    return True


def accepted_lintian_tags():
    """The lintian tags that the README's packaging section names with their
    level and reason, each in a line "- `TAG` (LEVEL, file): reason"."""
    with open(README) as f:
        text = f.read()
    section = re.search(r"^### Lintian\n(.*?)(?=^#)", text, re.M | re.S)
    return set(re.findall(r"^- `([a-z0-9-]+)` \(([EWI]),", section.group(1), re.M)) \
        if section else set()


class DebianPackageTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.skip = None
        missing = [package for tool, package in TOOLS.items() if find_tool(tool) is None]
        if missing:
            cls.skip = f"missing {', '.join(missing)} (tools/ensure_packages.sh installs them)"
            return
        cls.tmp = tempfile.mkdtemp(prefix="launcher-deb-")
        cls.source = os.path.join(cls.tmp, "launcher")
        if not tracked_sources(cls.source):
            shutil.rmtree(cls.tmp)
            cls.skip = "the sources are not a git checkout"
            return
        shutil.copytree(os.path.join(cls.source, "dist", "debian"),
                        os.path.join(cls.source, "debian"))
        env = dict(os.environ, DEB_BUILD_OPTIONS="parallel=4")
        env.pop("DESTDIR", None)
        cls.build = subprocess.run(["dpkg-buildpackage", "-b", "-us", "-uc"], cwd=cls.source,
                                   env=env, capture_output=True, text=True, timeout=1500)
        debs = [name for name in os.listdir(cls.tmp)
                if name.startswith("launcher_") and name.endswith(".deb")]
        cls.deb = os.path.join(cls.tmp, debs[0]) if len(debs) == 1 else None
        if cls.deb:
            cls.root = os.path.join(cls.tmp, "root")
            subprocess.run(["dpkg-deb", "-x", cls.deb, cls.root], check=True, timeout=60)

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "tmp", None):
            shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        if self.skip:
            self.skipTest(self.skip)
        self.assertEqual(self.build.returncode, 0,
                         (self.build.stdout + self.build.stderr)[-4000:])
        self.assertIsNotNone(self.deb, os.listdir(self.tmp))

    def field(self, name):
        return subprocess.run(["dpkg-deb", "-f", self.deb, name], capture_output=True, text=True,
                              check=True).stdout.strip()

    def read(self, rel):
        with open(os.path.join(self.root, rel), "rb") as f:
            data = f.read()
        return (gzip.decompress(data) if rel.endswith(".gz") else data).decode()

    def test_lintian_finds_no_error_and_no_warning_but_those_the_readme_names(self):
        # With the tags of information too, which the README lists as well.
        proc = subprocess.run(["lintian", "--display-info", "--tag-display-limit", "0",
                               self.deb], capture_output=True, text=True, timeout=600)
        found = {(tag, kind) for kind, tag in
                 re.findall(r"^([EWI]): \S+: ([a-z0-9-]+)", proc.stdout, re.M)}
        accepted = accepted_lintian_tags()
        self.assertEqual({(tag, kind) for tag, kind in found - accepted if kind in "EW"}, set(),
                         proc.stdout + proc.stderr)
        # Each error or warning the README keeps is one lintian still gives.
        self.assertEqual({(tag, kind) for tag, kind in accepted - found if kind in "EW"}, set(),
                         proc.stdout)

    def test_the_package_is_this_release_in_the_distributions_layout(self):
        self.assertEqual(self.field("Package"), "launcher")
        self.assertEqual(self.field("Version"), RELEASE)
        # Dynamically linked: the C and C++ libraries are dependencies.
        self.assertRegex(self.field("Depends"), r"\blibc6\b")
        self.assertRegex(self.field("Depends"), r"\blibstdc\+\+6\b")
        tree = "usr/lib/launcher"
        exe = os.path.join(self.root, tree, "bin", PLATFORM, "launcher")
        usage = subprocess.run([exe, "-h"], capture_output=True, text=True, timeout=30)
        self.assertEqual(usage.returncode, 0, usage.stderr)
        self.assertEqual(usage.stdout.splitlines()[0], f"Korvane launcher version: {RELEASE}")
        for text in ("Defaults to /etc/launcher\n", "Defaults to /var/lib/launcher\n",
                     "Defaults to /run/launcher/launcher.pid\n",
                     "Defaults to /var/log/launcher/launcher.log (only in daemon mode)\n"):
            self.assertIn(text, usage.stderr)
        self.assertEqual(os.path.realpath(os.path.join(self.root, "usr/sbin/launcher")),
                         os.path.realpath(os.path.join(self.root, tree, "bin/launcher")))
        for name in ("LICENSE.gz", "AUTHORS", "NEWS.md.gz"):
            self.assertTrue(os.path.isfile(os.path.join(self.root, "usr/share/doc/launcher", name)),
                            name)
        unit = self.read("lib/systemd/system/launcher.service")
        self.assertIn(f"\nExecStart=/{tree}/bin/launcher run\n", unit)
        self.assertIn("\nReadWritePaths=/var/lib/launcher /run/launcher /var/log/launcher\n", unit)
        self.assertIn("\nd /run/launcher 0750 launcher launcher -\n",
                      self.read("usr/lib/tmpfiles.d/launcher.conf"))
        self.assertIn("\n/var/log/launcher/launcher.log\n", self.read("etc/logrotate.d/launcher"))
        # The page is dated as the changelog, which sets SOURCE_DATE_EPOCH.
        page = self.read("usr/share/man/man8/launcher.8.gz")
        with open(os.path.join(self.source, "debian", "changelog")) as f:
            stamp = re.search(r"^ -- .*>  \w+, (\d+) (\w+) (\d+) ", f.read(), re.M)
        months = {m[:3]: m for m in ("January", "February", "March", "April", "May", "June", "July",
                                     "August", "September", "October", "November", "December")}
        day, month, year = stamp.groups()
        self.assertIn(f"\n.Dd {months[month]} {int(day)}, {year}\n", page)
        self.assertIn(f"\nThis page describes release {RELEASE} of the launcher.\n", page)
        self.assertIn("\n.It Pa /run/launcher/launcher.pid\n", page)

    def test_the_maintainer_scripts_enable_and_start_the_foreground_unit_alone(self):
        control = os.path.join(self.tmp, "control")
        subprocess.run(["dpkg-deb", "-e", self.deb, control], check=True, timeout=60)
        with open(os.path.join(control, "postinst")) as f:
            postinst = f.read()
        enabled = re.findall(r"deb-systemd-helper enable '?([\w.@-]+?)'? ", postinst)
        self.assertEqual(enabled, ["launcher.service"], postinst)
        # The user exists before the tmpfiles snippet makes its directories.
        self.assertLess(postinst.index("systemd-sysusers"),
                        postinst.index("systemd-tmpfiles"), postinst)


if __name__ == "__main__":
    unittest.main()
