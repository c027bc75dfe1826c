# SPDX-License-Identifier: MIT
"""Keeps a test away from the machine's own serial ports.

/dev/ttyS0 may be the machine's console: a test that starts Wine, or a
program that could open a COM port, runs only where every /dev/ttyS* is
covered by /dev/null, as the project's no-ttyS tool does in a private mount
namespace.
"""
import os
import sys

NO_TTYS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "shared", "tools", "no-ttyS")


def covered():
    """Every /dev/ttyS* is /dev/null here."""
    for name in os.listdir("/dev"):
        if name.startswith("ttyS"):
            st = os.stat(os.path.join("/dev", name))
            if (os.major(st.st_rdev), os.minor(st.st_rdev)) != (1, 3):
                return False
    return True


def ensure():
    """Goes on only inside no-ttyS: starts the running script again inside it, or fails."""
    if covered():
        return
    if not os.path.exists(NO_TTYS):
        sys.exit(f"/dev/ttyS* is not covered and {NO_TTYS} is missing; not going on")
    os.execvp("sh", ["sh", NO_TTYS, sys.executable, *sys.argv])
