# SPDX-License-Identifier: Apache-2.0
"""Every tracked source, script and build file names its licence in an SPDX
line near its top, and the licence it names is the one in LICENSE."""

import os
import subprocess
import unittest

SOURCE_DIR = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
TAG = b"SPDX-License-Identifier: Apache-2.0"
# Sources, scripts and build files by their extension or name; the recipes'
# configuration files, the fuzzing corpus and the documents are none.
EXTENSIONS = {".cpp", ".h", ".inc", ".c", ".java", ".py", ".sh", ".cmake", ".in", ".8", ".ld",
              ".service", ".bash-completion", ".tmpfiles", ".logrotate"}
NAMES = {"CMakeLists.txt", ".gitignore", ".clang-format"}


def tracked():
    out = subprocess.run(["git", "-C", SOURCE_DIR, "ls-files", "-z"], check=True,
                         capture_output=True).stdout.decode()
    return [f for f in out.split("\0") if f]


def wants_a_licence_line(rel, head):
    if rel.startswith("tests/fuzz/corpus/"):
        return False
    base = os.path.basename(rel)
    return (os.path.splitext(base)[1] in EXTENSIONS or base in NAMES
            or head.startswith(b"#!"))


class SpdxTest(unittest.TestCase):

    def setUp(self):
        if not os.path.exists(os.path.join(SOURCE_DIR, ".git")):
            self.skipTest("the sources are not a git checkout")

    def test_every_source_script_and_build_file_names_the_licence(self):
        missing = []
        for rel in tracked():
            path = os.path.join(SOURCE_DIR, rel)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            with open(path, "rb") as f:
                head = f.read(400)
            if wants_a_licence_line(rel, head) and TAG not in head:
                missing.append(rel)
        self.assertEqual(missing, [])

    def test_the_licence_is_the_apache_license_2_0(self):
        with open(os.path.join(SOURCE_DIR, "LICENSE")) as f:
            text = f.read()
        self.assertIn("Apache License\n                           Version 2.0, January 2004", text)
        self.assertIn("END OF TERMS AND CONDITIONS", text)


if __name__ == "__main__":
    unittest.main()
