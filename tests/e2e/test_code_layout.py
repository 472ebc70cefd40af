# SPDX-License-Identifier: Apache-2.0
"""The static executable's layout: the code and read-only data that every
command runs lie in .text.hot and .rodata.hot, the commands that start,
stop or signal a server and the rest of the C library outside them. Where
the build orders the code so (LAUNCHER_HOT_TEXT=1), a layout that the
linker quietly ignored would show nowhere but in a benchmark."""

import os
import subprocess
import unittest

LAUNCHER = os.environ.get("LAUNCHER_BIN", "")


def sections(path):
    """Section name -> (start, end) of its addresses."""
    out = subprocess.run(["readelf", "-SW", path], check=True, capture_output=True,
                         text=True).stdout
    found = {}
    for line in out.splitlines():
        fields = line.replace("[ ", "[").split()
        if len(fields) > 5 and fields[0].startswith("[") and fields[1].startswith("."):
            found[fields[1]] = (int(fields[3], 16), int(fields[3], 16) + int(fields[5], 16))
    return found


def functions(path):
    """(demangled name, address) of each function."""
    out = subprocess.run(["nm", "-C", "--defined-only", path], check=True,
                         capture_output=True, text=True).stdout
    found = []
    for line in out.splitlines():
        address, kind, name = line.split(" ", 2)
        if kind in "tTwWi":
            found.append((name, int(address, 16)))
    return found


@unittest.skipUnless(os.environ.get("LAUNCHER_HOT_TEXT") == "1",
                     "this build does not order the executable's code")
class CodeLayoutTest(unittest.TestCase):

    def test_what_every_command_runs_lies_apart_from_the_rest(self):
        where = sections(LAUNCHER)
        self.assertIn(".text.hot", where)
        self.assertIn(".rodata.hot", where)
        named = functions(LAUNCHER)

        def inside(name, section):
            # The function itself, any clone of it, whatever its parameters.
            start, end = where[section]
            addresses = [a for n, a in named
                         if n == name or n.startswith(name + "(") or n.startswith(name + " [")]
            self.assertTrue(addresses, name)
            return any(start <= a < end for a in addresses)

        for hot in ["main", "_fini", "__libc_start_main", "_dl_non_dynamic_init", "malloc",
                    "free", "launcher::path::Clean[abi:cxx11]", "launcher::Error::New"]:
            with self.subTest(hot=hot):
                self.assertTrue(inside(hot, ".text.hot"))
        for cold in ["launcher::start", "launcher::stop", "launcher::PrintUsage",
                     "__vfprintf_internal", "__gconv_open", "_dl_open"]:
            with self.subTest(cold=cold):
                self.assertFalse(inside(cold, ".text.hot"))
        # The strings the C library's start-up opens and compares.
        with open(LAUNCHER, "rb") as f:
            image = f.read()
        start, end = where[".rodata.hot"]
        offset = self.fileOffset(LAUNCHER, start)
        self.assertIn(b"/proc/self/exe\0", image[offset:offset + end - start])

    def fileOffset(self, path, address):
        out = subprocess.run(["readelf", "-lW", path], check=True, capture_output=True,
                             text=True).stdout
        for line in out.splitlines():
            fields = line.split()
            if fields and fields[0] == "LOAD":
                offset, vaddr, size = int(fields[1], 16), int(fields[2], 16), int(fields[4], 16)
                if vaddr <= address < vaddr + size:
                    return offset + address - vaddr
        self.fail("no segment holds %x" % address)


if __name__ == "__main__":
    unittest.main()
