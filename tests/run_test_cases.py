"""Runs unittest test cases as CTest runs them: as `python3 -m unittest -v NAME...` does, from the
current folder, and then one line for each case that was skipped, with why. The status is
SKIPPED when nothing ran, every case skipped, so that CTest, told it as SKIP_RETURN_CODE, shows
the test as skipped rather than passed.

    run_test_cases.py SKIPPED NAME..."""

import os
import sys
import unittest


def main():
    skipped_status, names = int(sys.argv[1]), sys.argv[2:]
    sys.path.insert(0, os.getcwd())
    suite = unittest.defaultTestLoader.loadTestsFromNames(names)
    # As unittest's own main: Python's warnings shown, once each, unless told otherwise.
    result = unittest.TextTestRunner(verbosity=2, warnings=None if sys.warnoptions else "default")\
        .run(suite)
    # A class or module whose set-up skipped counts as one skip, and none of its cases as run.
    ran = result.testsRun - sum(isinstance(test, unittest.TestCase) for test, _ in result.skipped)
    for test, why in result.skipped:
        print("rangemeter-skipped: %s: %s" % (test.id(), why))
    if not result.wasSuccessful():
        sys.exit(1)
    if result.skipped and ran == 0:
        sys.exit(skipped_status)


if __name__ == "__main__":
    main()
