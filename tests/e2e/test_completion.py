"""The installed bash completion, in a real bash: the script is sourced, the
completion function called with COMP_WORDS and COMP_CWORD set as bash sets
them, and COMPREPLY read back."""

import os
import re
import shutil
import subprocess
import unittest

from installed import COMPLETION, InstalledTestCase

# Sources the script, then for each line of standard input (the words of a
# command line, each ended by the byte 0x1f, the last being the word under
# the cursor) prints COMPREPLY sorted, on one line separated by tabs.
DRIVER = r'''
source "$1" || exit 1
complete -p launcher || exit 1
while IFS= read -r line; do
  IFS=$'\x1f' read -r -a COMP_WORDS <<<"$line"
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _launcher
  printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd '\t' -
done
'''


class CompletionTest(InstalledTestCase):

    def setUp(self):
        super().setUp()
        self.bash = shutil.which("bash")
        if not self.bash:
            self.skipTest("bash is not installed")
        self.files = os.path.join(self.app.tmp, "files")
        os.makedirs(os.path.join(self.files, "run-dir"))
        for name in ("run.pid", "other.pid"):
            self.app.write_abs(os.path.join(self.files, name), "")

    def complete(self, *lines):
        """COMPREPLY for each command line, given as a list of words."""
        script = self.app.path(COMPLETION)
        lines = "".join("".join(w + "\x1f" for w in words) + "\n" for words in lines)
        proc = subprocess.run([self.bash, "--norc", "--noprofile", "-c", DRIVER, "bash", script],
                              input=lines, capture_output=True, text=True, timeout=30)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        out = proc.stdout.splitlines()
        self.assertEqual(out[0], "complete -F _launcher launcher")
        return [set(filter(None, line.split("\t"))) for line in out[1:]]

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


if __name__ == "__main__":
    unittest.main()
