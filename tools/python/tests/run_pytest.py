"""Runs one test file of the kfrasu package with pytest, importing the
package from the build tree (KFRASU_SITE). pytest's exit status is passed
on, except that a file where no test ran (status 5, or every test skipped)
fails: a test file that tests nothing is a fault of the set-up."""
import os
import sys

import pytest


class _Outcomes:
    def __init__(self):
        self.ran = 0

    def pytest_runtest_logreport(self, report):
        if report.when == "call" and not report.skipped:
            self.ran += 1


def main():
    sys.path.insert(0, os.environ["KFRASU_SITE"])
    outcomes = _Outcomes()
    status = pytest.main(["-q", "-p", "no:cacheprovider", "-rs", sys.argv[1]], plugins=[outcomes])
    if status == 0 and outcomes.ran == 0:
        print("run_pytest: no test ran in %s" % sys.argv[1])
        return 1
    return int(status)


if __name__ == "__main__":
    sys.exit(main())
