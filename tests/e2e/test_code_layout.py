# SPDX-License-Identifier: Apache-2.0
"""The static executable's layout in the release-tuned build: every
instruction that `status` executes on this machine (as root and as another
user) lies in .text.hot, the
read-only data that the C library's start-up reads in .rodata.hot, and what
no short command runs outside them. Where the build orders the code so
(LAUNCHER_HOT_TEXT=1), a layout that the linker quietly ignored, or a list
that missed what this processor's C library picks, would show nowhere but
in a benchmark."""

import bisect
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import hot_text  # noqa: E402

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
    """(address, demangled name) of each function, sorted."""
    out = subprocess.run(["nm", "-C", "--defined-only", path], check=True,
                         capture_output=True, text=True).stdout
    found = []
    for line in out.splitlines():
        address, kind, name = line.split(" ", 2)
        if kind in "tTwWi":
            found.append((int(address, 16), name))
    return sorted(found)


@unittest.skipUnless(os.environ.get("LAUNCHER_HOT_TEXT") == "1",
                     "this build does not order the executable's code")
class CodeLayoutTest(unittest.TestCase):

    def test_what_status_executes_lies_in_the_hot_text(self):
        where = sections(LAUNCHER)
        self.assertIn(".text.hot", where)
        named = functions(LAUNCHER)
        addresses = [address for address, _ in named]
        start, end = where[".text.hot"]
        # The start-up's and the ifunc calls' stubs have sections of their own.
        fixed = [where[name] for name in (".init", ".plt") if name in where]
        executed = set()
        # As this user and, for root, as an unprivileged one too.
        for account in hot_text.accounts():
            with hot_text.Tree(LAUNCHER, account=account) as tree:
                started = tree.run("start", STANDIN_SERVE="1")
                self.assertEqual(started.returncode, 0, started.stdout + started.stderr)
                # Of a running server, then of none.
                for stop, expected in ((False, 0), (True, 3)):
                    if stop:
                        self.assertEqual(tree.run("stop").returncode, 0)
                    seen, status = tree.trace("status")
                    self.assertTrue(os.WIFEXITED(status) and os.WEXITSTATUS(status) == expected,
                                    status)
                    executed.update(seen)
        outside = set()
        for address in executed:
            if start <= address < end or any(a <= address < b for a, b in fixed):
                continue
            at = bisect.bisect_right(addresses, address) - 1
            outside.add(named[at][1] if at >= 0 else hex(address))
        if outside:
            self.fail(f"status executes {len(outside)} functions outside .text.hot: "
                      f"{', '.join(sorted(outside)[:40])}")

    def test_what_no_short_command_runs_lies_apart(self):
        where = sections(LAUNCHER)
        start, end = where[".text.hot"]
        named = functions(LAUNCHER)

        def inside(name):
            # The function itself, any clone of it, whatever its parameters.
            found = [a for a, n in named
                     if n == name or n.startswith(name + "(") or n.startswith(name + " [")]
            self.assertTrue(found, name)
            return any(start <= a < end for a in found)

        for cold in ["launcher::PrintUsage", "__vfprintf_internal", "__gconv_open", "_dl_open"]:
            with self.subTest(cold=cold):
                self.assertFalse(inside(cold))

    def test_the_start_ups_strings_lie_in_the_hot_data(self):
        where = sections(LAUNCHER)
        self.assertIn(".rodata.hot", where)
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
