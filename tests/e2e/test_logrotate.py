# SPDX-License-Identifier: Apache-2.0
"""The installed logrotate snippet, run for real by logrotate on the launcher
log of a daemon that keeps writing to it."""

import gzip
import os
import re
import subprocess
import unittest

from harness import leader_runs, wait_until
from installed import EXAMPLES, InstalledTestCase, require_tool

# A java that answers the version query and otherwise writes numbered lines
# to its standard output, one write each, until it is stopped.
CHATTY_JAVA = r"""#!/bin/sh
for a in "$@"; do last=$a; done
if [ "$last" = "-version" ]; then
  echo 'openjdk version "17.0.15" 2025-04-15' >&2
  exit 0
fi
trap 'exit 0' TERM
n=0
while :; do
  n=$((n + 1))
  echo "line $n"
  sleep 0.005
done
"""


def numbers(data):
    """The numbers of the complete lines "line N" in data, checking that
    nothing else is there."""
    lines = data.split(b"\n")[:-1]
    for line in lines:
        if not re.fullmatch(rb"line \d+", line):
            raise AssertionError(f"unexpected line {line!r}")
    return [int(line.split()[1]) for line in lines]


class LogrotateTest(InstalledTestCase):

    def test_the_installed_snippet_names_the_log_of_the_commands_and_the_daemon_unit(self):
        logrotate = require_tool(self, "logrotate", "logrotate")
        state = os.path.join(self.app.tmp, "logrotate.state")
        proc = subprocess.run([logrotate, "-d", "-s", state,
                               self.app.path(f"{EXAMPLES}/launcher.logrotate")],
                              capture_output=True, text=True, timeout=60)
        messages = proc.stdout + proc.stderr
        self.assertEqual(proc.returncode, 0, messages)
        self.assertNotIn("error", messages)
        # The daemon unit runs the commands without options: its log is the
        # one of the tree's data directory, in the var/ it may write.
        with open(self.app.path(f"{EXAMPLES}/launcher-daemon.service")) as f:
            writable = re.search(r"^ReadWritePaths=(.*)$", f.read(), re.M).group(1)
        log = self.app.path("var/log/launcher.log")
        self.assertEqual(writable, self.app.path("var"))
        considered = re.findall(r"^considering log (.*)$", messages, re.M)
        self.assertEqual(considered, [log])

    def test_copytruncate_keeps_the_old_lines_and_the_daemon_writing_from_offset_0(self):
        logrotate = require_tool(self, "logrotate", "logrotate")
        self.app.write_abs(os.path.join(self.app.java_home, "bin", "java"), CHATTY_JAVA, 0o755)
        status, out, err = self.app.run("start", exe=self.app.wrapper)
        self.assertEqual((status, err), (0, ""), out)
        pid = int(re.fullmatch(r"INFO: started as (\d+)\n", out).group(1))
        self.app.pids.append(pid)
        log = self.app.path("var/log/launcher.log")

        def lines_in_log(count):
            return lambda: os.path.exists(log) and os.path.getsize(log) > count * 8
        self.assertTrue(wait_until(lines_in_log(100), timeout=30))

        # The installed snippet's directives, for this test's log.
        with open(self.app.path(f"{EXAMPLES}/launcher.logrotate")) as f:
            snippet = f.read()
        config = os.path.join(self.app.tmp, "logrotate.conf")
        self.app.write_abs(config, log + "\n{" + snippet.split("{", 1)[1])
        state = os.path.join(self.app.tmp, "logrotate.state")
        proc = subprocess.run([logrotate, "-f", "-s", state, config], capture_output=True,
                              text=True, timeout=60)
        self.assertEqual((proc.returncode, proc.stderr), (0, ""), proc.stdout)

        rotated = [n for n in os.listdir(os.path.dirname(log)) if n != "launcher.log"]
        self.assertEqual(len(rotated), 1, rotated)
        path = os.path.join(os.path.dirname(log), rotated[0])
        with (gzip.open if path.endswith(".gz") else open)(path, "rb") as f:
            old = numbers(f.read())
        self.assertGreaterEqual(len(old), 100)
        self.assertEqual(old, list(range(1, len(old) + 1)))

        # The daemon goes on writing, into the truncated log from its start.
        self.assertTrue(wait_until(lines_in_log(50), timeout=30))
        with open(log, "rb") as f:
            live = f.read()
        self.assertNotIn(b"\0", live)
        new = numbers(live)
        self.assertGreater(new[0], old[-1])
        self.assertEqual(new, list(range(new[0], new[0] + len(new))))

        self.assertTrue(leader_runs(pid))
        self.assertEqual(self.app.run("status", exe=self.app.wrapper),
                         (0, f"INFO: Running as {pid}\n", ""))
        self.assertEqual(self.app.run("stop", exe=self.app.wrapper),
                         (0, f"INFO: Stopped {pid}\n", ""))


if __name__ == "__main__":
    unittest.main()
