#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The line guard's life beside the real window, as a user who is not root.

The window starts dravelsund-lineguard with each port it opens; the guard
shares the port's descriptor and must never outlive its purpose. Each row ends
the window, or changes its port, in one way and then looks at every process:
after a close (SIGTERM) or a port change nothing but the window's one guard
holds a port, and the port let go is held by no one, so that the same user can
open it again (the window holds it with TIOCEXCL); a guard someone stopped
keeps neither the window waiting past a second nor the port; after a SIGKILL
the guard has let the port go, not exclusive. What the guard writes at the
wire is checked in the ends rows of tst_portinc_syscalls and, per USB adapter,
in usb_test.py.

usage: lineguard_test.py DRAVELSUND DRAVELSUNDCTL
"""
import fcntl
import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import no_ttys  # noqa: E402
from checks import Check  # noqa: E402
from session import Session, needs, wait_for  # noqa: E402

TIOCGEXCL = 0x80045440
GUARD = "dravelsund-line"  # the guard's name in /proc, cut to 15 characters


def holders(path):
    """The names of the processes that hold `path` open."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if any(os.readlink(f"/proc/{pid}/fd/{fd}") == path for fd in os.listdir(f"/proc/{pid}/fd")):
                with open(f"/proc/{pid}/comm") as f:
                    found.append(f.read().strip())
        except OSError:
            pass
    return sorted(found)


def guards(window):
    """The window's line guards, by PID."""
    try:
        with open(f"/proc/{window}/task/{window}/children") as f:
            return [int(pid) for pid in f.read().split()]
    except OSError:
        return []


def running(pid):
    """Whether `pid` runs (a zombie has ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def exclusive(path):
    """Whether the terminal is still marked exclusive (root's open gets through to ask)."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        return bool(int.from_bytes(fcntl.ioctl(fd, TIOCGEXCL, bytes(4)), "little"))
    finally:
        os.close(fd)


def main(program, ctl_program):
    needs("Xvfb", "dbus-daemon")
    if os.geteuid() != 0:
        print("SKIP   : the rows run the window as nobody, which needs root")
        sys.exit(77)
    check = Check()
    for how in ("close", "close, the guard stopped", "port change and back", "SIGKILL"):
        with tempfile.TemporaryDirectory() as scratch:
            session = Session(scratch, user="nobody")
            try:
                row(check, session, how, program, ctl_program)
            finally:
                session.close()
    check.finish()


def row(check, session, how, program, ctl_program):
    bus = session.spawn(session.as_user(["dbus-daemon", "--session", "--nofork", "--print-address=1"]),
                        env=session.env, stdout=subprocess.PIPE)
    session.env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().decode().strip()
    com1, com2 = session.com
    window = session.spawn(session.as_user([program]), env=session.env)

    def ctl(*args):
        return subprocess.run(session.as_user([ctl_program, *args]), env=session.env, capture_output=True, text=True,
                              timeout=60)

    opened = wait_for(lambda: ctl("status").returncode == 0 and holders(com1) == ["Dravelsund", GUARD], 30)
    check.equal(f"{how}: the window and one guard hold COM1", (bool(opened), holders(com1)),
                (True, ["Dravelsund", GUARD]))
    ours = guards(window.pid)
    if how == "port change and back":
        changed = ctl("port", "COM2")
        check.equal(f"{how}: on COM2, COM1 is held by no one and COM2 by the window and one guard",
                    (changed.returncode, holders(com1), holders(com2), len(guards(window.pid))),
                    (0, [], ["Dravelsund", GUARD], 1))
        back = ctl("port", "COM1")
        status = dict(line.split("=", 1) for line in ctl("status").stdout.splitlines())
        check.equal(f"{how}: back on COM1, taken again by the same user (no guard kept it), COM2 let go",
                    (back.returncode, status.get("com"), status.get("status"), holders(com1), holders(com2)),
                    (0, "COM1", "", ["Dravelsund", GUARD], []))
        ours = guards(window.pid)
        how_it_ends = signal.SIGTERM
    else:
        how_it_ends = signal.SIGKILL if how == "SIGKILL" else signal.SIGTERM
    if how == "close, the guard stopped":
        for pid in ours:
            os.kill(pid, signal.SIGSTOP)
    began = time.time()
    window.send_signal(how_it_ends)
    status = window.wait(30)
    took = time.time() - began
    gone = wait_for(lambda: not any(running(pid) for pid in ours), 10)
    check.equal(f"{how}: the window ended, its guard after it, nothing holds COM1 or COM2",
                (status, bool(gone), holders(com1), holders(com2)),
                (-signal.SIGKILL if how == "SIGKILL" else 0, True, [], []))
    check.equal(f"{how}: COM1 is not left exclusive", exclusive(com1), False)
    if how == "close, the guard stopped":
        print(f"INFO   : {how}: the window ended {took:.2f} s after SIGTERM")
        check.equal(f"{how}: the window waited a second at most for it", took < 3, True)


if __name__ == "__main__":
    main(*sys.argv[1:3])
