# SPDX-License-Identifier: MIT
"""Checks for the Python tests, reported in Qt Test's manner."""


class Check:
    def __init__(self):
        self.failures = 0

    def equal(self, what, actual, expected):
        """Reports one comparison; true when it held."""
        if actual == expected:
            print(f"PASS   : {what}")
            return True
        self.failures += 1
        print(f"FAIL!  : {what}\n   Actual  : {actual}\n   Expected: {expected}")
        return False

    def finish(self):
        """Prints the total and ends the test: status 1 when a check failed."""
        print(f"Totals: {self.failures} failed")
        raise SystemExit(1 if self.failures else 0)
