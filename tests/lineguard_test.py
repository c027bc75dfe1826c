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
the guard has let the port go, not exclusive, and removed the window's UUCP
lock file, unless another program wrote that file anew while the window was
stopped. A guard the user cannot run is said once on stderr, and the window
goes on without it. What the guard writes at the wire is checked in the ends
rows of tst_portinc_syscalls and, per USB adapter, in usb_test.py.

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
NOT_STARTED = ("Dravelsund: čuvar linija ne može da se pokrene ({}: Permission denied): ako program bude ubijen "
               "(SIGKILL), relej 2 može da ostane uključen")
REWRITTEN = "SIGKILL, its lock file rewritten by another program meanwhile"
PUT_ANEW = "SIGKILL, its lock file put anew in the same words meanwhile"
NO_GUARD = "the guard not executable by the user"
ROWS = ("close", "close, the guard stopped", "port change and back", "SIGKILL", REWRITTEN, PUT_ANEW, NO_GUARD)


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


def state(pid):
    """The state of process `pid` (R, S, T stopped, Z ended...), None where there is none."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


def running(pid):
    """Whether `pid` runs (a zombie has ended)."""
    return state(pid) not in (None, "Z")


def lock_file(path):
    return "/var/lock/LCK.." + os.path.basename(path)


def lock_content(pid):
    """A UUCP lock file's content: the PID in ten characters and a newline."""
    return f"{pid:10d}\n".encode()


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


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
    for how in ROWS:
        with tempfile.TemporaryDirectory() as scratch:
            session = Session(scratch, user="nobody")
            try:
                row(check, session, how, session.runnable(program), ctl_program)
            finally:
                # What a row left for its pseudo-terminals' names, while they are still its own.
                for com in session.com:
                    if os.path.lexists(lock_file(com)):
                        os.remove(lock_file(com))
                session.close()
    check.finish()


def row(check, session, how, program, ctl_program):
    bus = session.spawn(session.as_user(["dbus-daemon", "--session", "--nofork", "--print-address=1"]),
                        env=session.env, stdout=subprocess.PIPE)
    session.env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().decode().strip()
    com1, com2 = session.com
    guard = os.path.join(os.path.dirname(program), "dravelsund-lineguard")
    if how == NO_GUARD:
        os.chmod(guard, 0o744)
    held_by = ["Dravelsund"] if how == NO_GUARD else ["Dravelsund", GUARD]
    stderr_path = os.path.join(session.scratch, "window.stderr")
    with open(stderr_path, "w") as stderr:
        window = session.spawn(session.as_user([program]), env=session.env, stderr=stderr)

    def ctl(*args):
        return subprocess.run(session.as_user([ctl_program, *args]), env=session.env, capture_output=True, text=True,
                              timeout=60)

    opened = wait_for(lambda: ctl("status").returncode == 0 and holders(com1) == held_by, 30)
    check.equal(f"{how}: the window and {'no' if how == NO_GUARD else 'one'} guard hold COM1",
                (bool(opened), holders(com1)), (True, held_by))
    ours = guards(window.pid)
    if how in ("port change and back", NO_GUARD):
        changed = ctl("port", "COM2")
        check.equal(f"{how}: on COM2, COM1 is held by no one and COM2 by the window and its guard",
                    (changed.returncode, holders(com1), holders(com2), len(guards(window.pid))),
                    (0, [], held_by, len(held_by) - 1))
        back = ctl("port", "COM1")
        status = dict(line.split("=", 1) for line in ctl("status").stdout.splitlines())
        check.equal(f"{how}: back on COM1, taken again by the same user (no guard kept it), COM2 let go",
                    (back.returncode, status.get("com"), status.get("status"), holders(com1), holders(com2)),
                    (0, "COM1", "", held_by, []))
        ours = guards(window.pid)
    killed = how.startswith("SIGKILL")
    lock = lock_file(com1)
    if killed:
        check.equal(f"{how}: the window's lock file names it", read(lock), lock_content(window.pid))
    if how in (REWRITTEN, PUT_ANEW):
        # Another program writes the file anew while the window is stopped, as the window's user could:
        # in place with its own PID, or a new file in the window's words (a new inode).
        window.send_signal(signal.SIGSTOP)
        wait_for(lambda: state(window.pid) == "T")
        if how == REWRITTEN:
            with open(lock, "r+b") as f:
                f.truncate()
                f.write(lock_content(os.getpid()))
        else:
            os.rename(lock, lock + ".old")
            with open(lock, "xb") as f:
                f.write(lock_content(window.pid))
            os.chown(lock, session.user.pw_uid, session.user.pw_gid)
            os.remove(lock + ".old")
    if how == "close, the guard stopped":
        for pid in ours:
            os.kill(pid, signal.SIGSTOP)
    began = time.time()
    window.send_signal(signal.SIGKILL if killed else signal.SIGTERM)
    status = window.wait(30)
    took = time.time() - began
    gone = wait_for(lambda: not any(running(pid) for pid in ours), 10)
    check.equal(f"{how}: the window ended, its guard after it, nothing holds COM1 or COM2",
                (status, bool(gone), holders(com1), holders(com2)),
                (-signal.SIGKILL if killed else 0, True, [], []))
    check.equal(f"{how}: COM1 is not left exclusive", exclusive(com1), False)
    if killed:
        left = {REWRITTEN: lock_content(os.getpid()), PUT_ANEW: lock_content(window.pid)}.get(how)
        check.equal(f"{how}: the guard removed the lock file only where it was still the window's",
                    read(lock), left)
    if how == "close, the guard stopped":
        print(f"INFO   : {how}: the window ended {took:.2f} s after SIGTERM")
        check.equal(f"{how}: the window waited a second at most for it", took < 3, True)
    with open(stderr_path) as f:
        said = [line for line in f.read().splitlines() if "čuvar linija" in line]
    check.equal(f"{how}: " + ("said once on stderr: the guard cannot start" if how == NO_GUARD
                              else "nothing said of the guard on stderr"), said,
                [NOT_STARTED.format(os.path.realpath(guard))] if how == NO_GUARD else [])


if __name__ == "__main__":
    main(*sys.argv[1:3])
