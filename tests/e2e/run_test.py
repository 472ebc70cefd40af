# SPDX-License-Identifier: Apache-2.0
"""Runs one end-to-end module as `python3 -m unittest -v MODULE` does, and
exits with 77 when nothing in it ran but skips, which ctest then counts as a
skipped test rather than a passed one. Each skip's reason is in the output,
in unittest's own line for it."""

import sys
import unittest

SKIPPED = 77


def main(module):
    suite = unittest.defaultTestLoader.loadTestsFromName(module)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    # A class whose setUpClass skipped adds a skip for the class, not its
    # tests, and runs none of them.
    skipped_cases = sum(1 for case, _ in result.skipped if isinstance(case, unittest.TestCase))
    ran = result.testsRun - skipped_cases - len(result.expectedFailures)
    if ran == 0 and result.skipped:
        return SKIPPED
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(f"usage: {sys.argv[0]} MODULE")
    sys.exit(main(sys.argv[1]))
