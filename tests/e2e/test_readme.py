# SPDX-License-Identifier: Apache-2.0
"""Every command block of the README runs as written, in order, in a fresh
copy of the sources (the files git tracks), the way a newcomer types them:
one bash per block, from the top of the copy, stopping at the first block
that fails.

The blocks run as root in a mount namespace of their own, in a pids cgroup:
/opt is an empty tmpfs there (the blocks install trees into /opt), and /usr,
/etc and /var are read-only, so that no block reaches the machine's own
files. `nproc` answers 4 there: the machine is shared with other tests.
"""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import PIDS_CGROUPS, PidsCgroup

SOURCE_DIR = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
README = os.path.join(SOURCE_DIR, "README.md")

# Blocks that are not commands to type, by their first line, and why.
NOT_COMMANDS = {
    "launcher [options] command": "the command's syntax",
    "./test.sh": "the test suite, which runs this very test",
    "INSTALL_PATH/": "the layout of a tree",
    "share/man/man8/NAME.8": "the files installed beside a tree",
    "ENTRYPOINT ": "a line of a container's Dockerfile",
    "# Ready once": "lines of bin/launcher.properties",
    "# Seconds that stop waits": "lines of bin/launcher.properties",
    "INFO: ": "what a command prints",
    "ERROR: ": "what a command prints",
    "systemctl disable --now": "a switch of the units on a booted system with a package installed",
    "tools/release_tree.sh /opt/app [CMAKE_OPTION...]":
        "a synopsis with a placeholder; it cross-builds every platform",
}

DRIVER = r'''
set -u
copy=$1 blocks=$2 shims=$3
mount -t tmpfs -o mode=755 tmpfs /opt
for dir in /usr /etc /var; do
  mount --bind "$dir" "$dir" && mount -o remount,bind,ro "$dir"
done
export PATH="$shims:$PATH"
# Servers that a block started are stopped at the end.
trap 'for tree in /opt/*/; do [ -x "$tree/bin/launcher" ] && "$tree/bin/launcher" stop >/dev/null 2>&1; done' EXIT
for block in "$blocks"/*.sh; do
  cd "$copy"
  echo "== $(basename "$block")"
  bash -e -o pipefail "$block" >"$block.log" 2>&1
  status=$?
  echo "== status $status"
  [ $status -eq 0 ] || exit 0
done
'''


def command_blocks(text):
    """The README's indented blocks, each as its lines without the indent."""
    blocks, current = [], None
    previous_blank = True
    for line in text.splitlines():
        if line.startswith("    ") and (current is not None or previous_blank):
            if current is None:
                current = []
                blocks.append(current)
            current.append(line[4:])
        elif line.strip() == "" and current is not None:
            current.append("")
        else:
            current = None
        previous_blank = line.strip() == ""
    return ["\n".join(block).strip("\n") + "\n" for block in blocks]


def is_command(block):
    return not any(block.startswith(first) for first in NOT_COMMANDS)


class ReadmeTest(unittest.TestCase):

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root: the blocks run in a mount namespace of their own")
        for tool in ("git", "unshare", "mount", "cmake", "javac"):
            if not shutil.which(tool):
                self.skipTest(f"{tool} is not installed")
        if not os.path.isdir(os.path.join(SOURCE_DIR, ".git")) and \
                not os.path.isfile(os.path.join(SOURCE_DIR, ".git")):
            self.skipTest("the sources are not a git checkout to copy")
        if not os.path.isdir(PIDS_CGROUPS):
            self.skipTest(f"no pids cgroup at {PIDS_CGROUPS}")
        self.tmp = tempfile.mkdtemp(prefix="launcher-readme-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def fresh_copy(self):
        """The files git tracks, as they are in the working tree."""
        copy = os.path.join(self.tmp, "launcher")
        files = subprocess.run(["git", "-C", SOURCE_DIR, "ls-files", "-z"], check=True,
                               capture_output=True).stdout.decode().split("\0")
        for rel in filter(None, files):
            source = os.path.join(SOURCE_DIR, rel)
            if not os.path.lexists(source):
                continue
            target = os.path.join(copy, rel)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy2(source, target, follow_symlinks=False)
        return copy

    def test_every_command_block_runs_as_written_in_order(self):
        with open(README) as f:
            blocks = [b for b in command_blocks(f.read()) if is_command(b)]
        self.assertTrue(any(b.startswith("cmake ") for b in blocks), blocks)
        copy = self.fresh_copy()
        block_dir = os.path.join(self.tmp, "blocks")
        shims = os.path.join(self.tmp, "shims")
        os.makedirs(block_dir)
        os.makedirs(shims)
        with open(os.path.join(shims, "nproc"), "w") as f:
            f.write("#!/bin/sh\necho 4\n")
        os.chmod(os.path.join(shims, "nproc"), 0o755)
        for i, block in enumerate(blocks):
            with open(os.path.join(block_dir, f"{i:02d}.sh"), "w") as f:
                f.write(block)

        cgroup = PidsCgroup(limit=4096)
        self.addCleanup(cgroup.remove)
        env = {k: v for k, v in os.environ.items()
               if k not in ("DESTDIR", "JAVA_HOME", "LAUNCHER_BIN", "MAKEFLAGS")}
        proc = subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "bash", "-c", DRIVER, "bash",
             copy, block_dir, shims],
            env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=1500,
            preexec_fn=cgroup.enter)
        self.assertEqual((proc.returncode, proc.stderr), (0, ""), proc.stdout)
        statuses = dict(re.findall(r"== (\d+)\.sh\n== status (\d+)\n", proc.stdout))
        for i, block in enumerate(blocks):
            if statuses.get(f"{i:02d}") == "0":
                continue
            with open(os.path.join(block_dir, f"{i:02d}.sh.log"), errors="replace") as f:
                output = f.read()
            self.fail(f"block {i + 1} of {len(blocks)} failed:\n{block}---\n{output[-4000:]}")

if __name__ == "__main__":
    unittest.main()
