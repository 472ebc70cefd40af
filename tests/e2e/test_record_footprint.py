# SPDX-License-Identifier: Apache-2.0
"""What a record costs the disk: on ext4 the identity that `start` keeps beside
the pid stays in the pid file's inode, so that writing and clearing a record
allocate and free no block of extended attributes, as root in its own tree
and as the service user in its own.
"""

import os
import shutil
import tempfile
import unittest

from harness import SERVICE_USER, service_account
from test_record_edges import RecordEdgesTestCase


def file_system_type(path):
    """The type of the file system that holds path, from the mount table."""
    path = os.path.realpath(path)
    best, kind = "", None
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            # The mount point is the fifth field; the type follows the "-".
            point = fields[4].encode().decode("unicode_escape")
            kind_at = fields[fields.index("-") + 1]
            if (path == point or path.startswith(point.rstrip("/") + "/")) and \
                    len(point) >= len(best):
                best, kind = point, kind_at
    return kind


def blocks_of_data_alone(directory, content):
    """st_blocks of a new file in directory that holds content and nothing
    else."""
    fd, path = tempfile.mkstemp(dir=directory)
    try:
        os.write(fd, content)
        os.fsync(fd)
        return os.fstat(fd).st_blocks
    finally:
        os.close(fd)
        os.unlink(path)


class RecordFootprintTest(RecordEdgesTestCase):

    def setUp(self):
        super().setUp()
        kind = file_system_type(self.app.tmp)
        if kind != "ext4":
            self.skipTest(f"the tests' directory {self.app.tmp} is on {kind}, not ext4, "
                          f"whose inodes this is about")
        probe = os.path.join(self.app.tmp, "probe")
        with open(probe, "w") as f:
            f.write("1\n")
        try:
            os.setxattr(probe, "user.launcher.probe", b"1")
        except OSError as e:
            self.skipTest(f"this ext4 keeps no extended attributes: {e.strerror}")
        if os.stat(probe).st_blocks != blocks_of_data_alone(self.app.tmp, b"1\n"):
            self.skipTest("this ext4 keeps no attribute in the inode (128-byte inodes)")
        os.unlink(probe)

    def layouts(self):
        yield "in its own tree", self.app.root, None
        user = service_account()
        if os.geteuid() != 0 or user is None or shutil.which("setpriv") is None:
            return
        os.chmod(self.app.tmp, 0o755)
        home = os.path.join(self.app.tmp, "home")
        os.makedirs(os.path.join(home, "data"))
        for d in (home, os.path.join(home, "data")):
            os.chown(d, user.pw_uid, user.pw_gid)
        yield f"{SERVICE_USER} in its own tree", os.path.join(home, "data"), user

    def test_the_identity_takes_no_block_of_its_own(self):
        env = self.app.env(FAKE_JAVA_MODE="serve", FAKE_JAVA_RECORD=None)
        for name, data, user in self.layouts():
            with self.subTest(name):
                pid_path = os.path.join(data, "var", "run", "launcher.pid")
                pid = self.started(self.launcher("-data-dir", data, "start", user=user, env=env))
                self.assertIn("user.launcher.identity", os.listxattr(pid_path))
                with open(pid_path, "rb") as f:
                    content = f.read()
                self.assertEqual(content, f"{pid}\n".encode())
                self.assertEqual(os.stat(pid_path).st_blocks,
                                 blocks_of_data_alone(os.path.dirname(pid_path), content),
                                 os.getxattr(pid_path, "user.launcher.identity"))
                self.assertEqual(self.launcher("-data-dir", data, "stop", user=user, env=env),
                                 (0, f"INFO: Stopped {pid}\n", ""))
                self.assertEqual(os.stat(pid_path).st_blocks, 0)


if __name__ == "__main__":
    unittest.main()
