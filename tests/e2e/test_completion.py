# SPDX-License-Identifier: Apache-2.0
"""The installed bash completion, in a real bash: the script is sourced, the
completion function called with COMP_WORDS and COMP_CWORD set as bash sets
them, and COMPREPLY read back; and the completion of a product that ships
the launcher under its own command name."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from installed import (COMPLETION, PRODUCT, InstalledTestCase, product_install,
                       skip_unless_installable)

# Sources the script and prints the completions registered for the command
# names after it, then for each line of standard input (the words of a
# command line, each ended by the byte 0x1f, the last being the word under
# the cursor) prints COMPREPLY sorted, on one line separated by tabs.
DRIVER = r'''
source "$1" || exit 1
shift
complete -p "$@" || exit 1
while IFS= read -r line; do
  IFS=$'\x1f' read -r -a COMP_WORDS <<<"$line"
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _launcher
  printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd '\t' -
done
'''


def complete(testcase, script, names, *lines):
    """COMPREPLY for each command line, given as a list of words, after the
    script was sourced and registered a completion for each of names."""
    bash = shutil.which("bash")
    if not bash:
        testcase.skipTest("bash is not installed")
    lines = "".join("".join(w + "\x1f" for w in words) + "\n" for words in lines)
    proc = subprocess.run([bash, "--norc", "--noprofile", "-c", DRIVER, "bash", script, *names],
                          input=lines, capture_output=True, text=True, timeout=30)
    testcase.assertEqual(proc.returncode, 0, proc.stderr)
    out = proc.stdout.splitlines()
    testcase.assertEqual(out[:len(names)], [f"complete -F _launcher {name}" for name in names])
    return [set(filter(None, line.split("\t"))) for line in out[len(names):]]


class CompletionTest(InstalledTestCase):

    def setUp(self):
        super().setUp()
        self.files = os.path.join(self.app.tmp, "files")
        os.makedirs(os.path.join(self.files, "run-dir"))
        for name in ("run.pid", "other.pid"):
            self.app.write_abs(os.path.join(self.files, name), "")

    def complete(self, *lines):
        """COMPREPLY for each command line, given as a list of words."""
        return complete(self, self.app.path(COMPLETION), ["launcher"], *lines)

    def test_cases(self):
        f = self.files
        cases = [
            (["launcher", "st"], {"start", "status", "stop"}),
            (["launcher", "RE"], {"restart"}),
            (["launcher", "-v", "k"], {"kill"}),
            (["launcher", "-pid"], {"-pid-file"}),
            (["launcher", "--ver"], {"--verbose"}),
            (["launcher", "-launcher-"], {"-launcher-config", "-launcher-log-file"}),
            (["launcher", "-pid-file", f"{f}/r"], {f"{f}/run.pid", f"{f}/run-dir"}),
            (["launcher", "start", "--pid-file", f"{f}/"],
             {f"{f}/run.pid", f"{f}/other.pid", f"{f}/run-dir"}),
            (["launcher", "-data-dir", f"{f}/r"], {f"{f}/run-dir"}),
            # bash splits at "=" by default: -pid-file, "=" and the value.
            (["launcher", "-pid-file", "=", f"{f}/o"], {f"{f}/other.pid"}),
            (["launcher", "-etc-dir", "=", f"{f}/"], {f"{f}/run-dir"}),
            (["launcher", f"-pid-file={f}/o"], {f"-pid-file={f}/other.pid"}),
            (["launcher", "-verbose", "=", "f"], {"false"}),
            # Values are consumed, and the command comes after the options...
            (["launcher", "-pid-file", "s", "s"], {"start", "status", "stop"}),
            (["launcher", "-pid-file", "=", "x", "-J", "-s", "-s"],
             {"-secrets-config", "-server-log-file"}),
            (["launcher", "--", "ru"], {"run"}),
            # ... or first, followed by options only.
            (["launcher", "run", "-v"], {"-v", "-verbose"}),
            (["launcher", "run", "s"], set()),
            (["launcher", "-v", "status", "-"], set()),
            (["launcher", "-J", ""], set()),
        ]
        got = self.complete(*(words for words, _ in cases))
        for (words, want), replies in zip(cases, got):
            with self.subTest(words=words):
                self.assertEqual(replies, want)

    def test_every_command_and_option_of_the_usage_in_both_spellings(self):
        status, out, err = self.app.run("-h", exe=self.app.wrapper)
        self.assertEqual(status, 0, err)
        commands = set(re.search(r"^Commands available: (.*)$", out, re.M).group(1).split(", "))
        options = set(re.findall(r"^  -(\S+)", err, re.M))
        self.assertGreater(len(options), 10, err)
        all_commands, one_dash, two_dashes = self.complete(
            ["launcher", ""], ["launcher", "-"], ["launcher", "--"])
        self.assertEqual(all_commands, commands)
        self.assertEqual(one_dash, {"-" + o for o in options})
        self.assertEqual(two_dashes, {"--" + o for o in options})


class ProductCompletionTest(unittest.TestCase):

    def test_the_products_command_and_launcher_complete_alike(self):
        skip_unless_installable(self)
        if not shutil.which("bash"):
            self.skipTest("bash is not installed")
        tmp = tempfile.mkdtemp(prefix="launcher-completion-")
        self.addCleanup(shutil.rmtree, tmp, ignore_errors=True)
        product_install(tmp)
        # bash-completion loads a command's completion from the file named
        # after the command.
        script = os.path.join(tmp, "usr/share/bash-completion/completions", PRODUCT)
        lines = [[name, *words] for name in (PRODUCT, "launcher")
                 for words in (["st"], ["-pid"], ["-v", "k"])]
        self.assertEqual(complete(self, script, [PRODUCT, "launcher"], *lines),
                         [{"start", "status", "stop"}, {"-pid-file"}, {"kill"}] * 2)


if __name__ == "__main__":
    unittest.main()
