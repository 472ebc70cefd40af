# SPDX-License-Identifier: Apache-2.0
"""Configuration files bigger than the memory the launcher may use.

The reader asks for a whole file at once; a file larger than the process
may hold (a sparse file of many gigabytes, or one under an address-space
limit) must end in an ERROR line that names it and status 1, never in an
abort. The limit is set on the launcher alone, in the child before exec.
"""

import os
import resource
import unittest

from harness import LAUNCHER, QEMU_ADDRESS_SPACE, InstallTestCase, under_qemu


def built_with_address_sanitizer():
    with open(LAUNCHER, "rb") as f:
        return b"__asan_init" in f.read()


def address_space_limit(megabytes):
    limit = megabytes << 20

    def apply():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    return apply


class TooLargeForMemoryTest(InstallTestCase):

    def setUp(self):
        super().setUp()
        if built_with_address_sanitizer():
            self.skipTest("AddressSanitizer reserves terabytes of address space and ends the "
                          "process on any failed allocation, so no memory limit can be tested")

    @staticmethod
    def run_limited(app, megabytes, command="status"):
        return app.run(command, preexec_fn=address_space_limit(megabytes))

    @staticmethod
    def sparse(app, rel, size):
        path = app.path(rel)
        with open(path, "wb") as f:
            f.truncate(size)
        return path

    def test_a_sparse_file_far_beyond_the_limit_is_an_error_naming_it(self):
        cases = [
            ("etc/node.properties", "could not read node config file"),
            ("bin/launcher.properties", "could not read launcher config file"),
            ("etc/jvm.config", "JVM config file is missing"),
        ]
        for rel, context in cases:
            with self.subTest(rel):
                app = self.make_install()
                path = self.sparse(app, rel, 64 << 30)
                # help reads every file, where status passes over those
                # that only the Java launch needs.
                status, out, err = self.run_limited(app, 256, "help")
                self.assertEqual(
                    (status, out, err),
                    (1, "", f"ERROR: {context}: read {path}: cannot allocate memory\n"))

    @under_qemu(QEMU_ADDRESS_SPACE)
    def test_a_file_whose_keys_outgrow_the_limit_is_an_error_naming_it(self):
        # 100 MB of text fits; an index of ten million distinct keys beside
        # it does not. help keeps every entry, as the Java commands do;
        # status, stop and kill keep only the key of the data directory.
        path = self.app.path("etc/node.properties")
        with open(path, "w") as f:
            for start in range(0, 10_000_000, 1_000_000):
                f.write("".join(f"k{i:07x}=\n" for i in range(start, start + 1_000_000)))
        status, out, err = self.run_limited(self.app, 160, "help")
        self.assertEqual(
            (status, out, err),
            (1, "", f"ERROR: could not read node config file: read {path}: "
                    "cannot allocate memory\n"))
        self.assertEqual(self.run_limited(self.app, 160), (3, "INFO: Not running\n", ""))

    @under_qemu(QEMU_ADDRESS_SPACE)
    def test_a_large_file_within_the_limit_still_reads(self):
        # One line of 200 MB (a sparse file reads as zero bytes), held once.
        self.sparse(self.app, "etc/node.properties", 200 << 20)
        status, out, err = self.run_limited(self.app, 640)
        self.assertEqual((status, out, err), (3, "INFO: Not running\n", ""))

    @under_qemu(QEMU_ADDRESS_SPACE)
    def test_a_line_of_half_the_limit_is_held_once(self):
        # A keys-only load keeps no entry of this line, but its reader holds
        # the line whole while it grows: a buffer that is copied at each
        # growth, holding the old block and the new, cannot hold it.
        self.sparse(self.app, "bin/launcher.properties", 500 << 20)
        status, out, err = self.run_limited(self.app, 1024, "help")
        self.assertEqual(status, 0, err)
        self.assertNotIn("ERROR", err)


if __name__ == "__main__":
    unittest.main()
