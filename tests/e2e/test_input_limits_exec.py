# SPDX-License-Identifier: Apache-2.0
"""Java commands that the exec would refuse, and memory that runs out on the
way to Java.

Linux refuses an exec whose single argument (its terminating zero counted)
is longer than 32 pages, or whose arguments and environment together take
more than a quarter of the stack's limit. Such a command is an ERROR that
names what is too long, before anything is created, started or recorded;
memory that runs out while the command is built is an ERROR too, never an
abort.
"""

import os
import resource
import unittest

from harness import QEMU_ADDRESS_SPACE, InstallTestCase, under_qemu
from test_input_limits import address_space_limit, built_with_address_sanitizer

MAX_ARG_STRLEN = 32 * os.sysconf("SC_PAGESIZE")


def stack_limit(megabytes):
    def apply():
        limit = megabytes << 20
        resource.setrlimit(resource.RLIMIT_STACK, (limit, limit))

    return apply


class JavaCommandTooLongTest(InstallTestCase):

    def assert_nothing_done(self, app):
        pid_file = app.path("var/run/launcher.pid")
        self.assertFalse(os.path.exists(pid_file) and os.path.getsize(pid_file),
                         "a process was recorded")
        self.assertEqual(os.listdir(app.record), [], "java ran")

    def test_an_argument_the_exec_refuses_is_an_error_naming_its_property(self):
        # "-Dbig=" and the value, with its terminating zero, one byte over.
        value = "v" * (MAX_ARG_STRLEN - len("-Dbig=") - 1 + 1)
        taken = len("-Dbig=") + len(value) + 1
        expected = (f"ERROR: system property big is too long for the Java command line: its "
                    f"argument takes {taken} bytes, more than the {MAX_ARG_STRLEN} that one "
                    f"argument may take\n")
        for source in ("node", "option"):
            for command in ("run", "start", "restart"):
                with self.subTest(source=source, command=command):
                    app = self.make_install(
                        node_properties=f"big={value}\n" if source == "node" else "")
                    args = ["-D", f"big={value}"] if source == "option" else []
                    status, out, err = app.run(*args, command)
                    self.assertEqual((status, out, err), (1, "", expected))
                    self.assert_nothing_done(app)

    def test_an_argument_of_the_longest_length_reaches_java(self):
        value = "v" * (MAX_ARG_STRLEN - len("-Dbig=") - 1)
        app = self.make_install(node_properties=f"big={value}\n")
        status, out, err = app.run("run")
        self.assertEqual((status, err), (0, ""), out)
        self.assertIn(f"-Dbig={value}".encode(), app.recorded("args").split(b"\0"))

    def test_a_list_the_exec_refuses_is_an_error_naming_its_largest_property(self):
        # An 8 MiB stack leaves the exec 2 MiB for its strings and pointers.
        entries = "".join(f"key{i:06d}={'v' * 40}\n" for i in range(50_000))
        app = self.make_install(node_properties=entries + f"wide={'w' * 1000}\n")
        for command in ("run", "start"):
            with self.subTest(command):
                status, out, err = app.run(command, preexec_fn=stack_limit(8))
                self.assertEqual((status, out), (1, ""))
                self.assertRegex(
                    err, r"^ERROR: the Java command line is too long: its arguments and "
                         r"environment take \d+ bytes, more than the 2097152 that the system "
                         r"allows \(the largest: system property wide, 1008 bytes\)\n$")
                self.assert_nothing_done(app)


class MemoryOnTheWayToJavaTest(InstallTestCase):

    def setUp(self):
        super().setUp()
        if built_with_address_sanitizer():
            self.skipTest("AddressSanitizer reserves terabytes of address space and ends the "
                          "process on any failed allocation, so no memory limit can be tested")

    @under_qemu(QEMU_ADDRESS_SPACE)
    def test_a_key_of_100_mb_under_256_mb_is_an_error(self):
        # A sparse file reads as one key of zero bytes.
        path = self.app.path("etc/node.properties")
        with open(path, "wb") as f:
            f.truncate(100 << 20)
        status, out, err = self.app.run("run", preexec_fn=address_space_limit(256))
        self.assertEqual((status, out), (1, ""), err)
        self.assertRegex(err, r"^ERROR: [^\n]+\n$")
        self.assertEqual(os.listdir(self.app.record), [], "java ran")

    @under_qemu(QEMU_ADDRESS_SPACE)
    def test_millions_of_keys_under_1_gb_are_an_error(self):
        path = self.app.path("etc/node.properties")
        with open(path, "w") as f:
            f.write("".join(f"k{i:07x}=\n" for i in range(3_000_000)))
        status, out, err = self.app.run("run", preexec_fn=address_space_limit(1024))
        self.assertEqual((status, out), (1, ""), err)
        self.assertRegex(err, r"^ERROR: the Java command line is too long: [^\n]+\n$")
        self.assertEqual(os.listdir(self.app.record), [], "java ran")


if __name__ == "__main__":
    unittest.main()
