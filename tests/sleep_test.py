#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The relays before the computer sleeps, with a stand-in for logind.

At resume the kernel's serial driver restores DTR and RTS by itself, so a
relay left on would come back on with no press. The real program runs under
strace on an Xvfb of this test's own, COM1 on a pseudo-terminal, logind's
stand-in (python3-dbusmock) on a system bus of the test's own. While the port
is open the program holds a delay lock for sleep. With all three relays on,
the stand-in says PrepareForSleep(true), twice as elogind does: the lines go
to 0 at each, in the exit order (TXD, DTR, RTS), every indicator turns
white, one line goes to stderr, and the lock is let go so that the sleep can
begin. Until PrepareForSleep(false) a press switches nothing; after it the
lock is taken again and no line moves until a press. A logind that restarts
during a sleep never says it is over: its new start counts as the resume,
and the next sleep is held back as the first. Where there is no logind at
all, the program says so once and works as before.

usage: sleep_test.py DRAVELSUND
"""
import os
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import no_ttys  # noqa: E402
from checks import Check  # noqa: E402
from session import NOWHERE, Session, line_requests, needs, wait_for  # noqa: E402

# Client-area positions, as laid out in the form.
PRESS = {"Re1": (276, 128), "Re2": (164, 128), "Re3": (60, 128)}
START = ["TIOCMBIC, [TIOCM_DTR|TIOCM_RTS]", "TIOCMBIC, [TIOCM_RTS]", "TIOCCBRK", "TIOCMBIC, [TIOCM_DTR]"]
ON = ["TIOCMBIS, [TIOCM_RTS]", "TIOCSBRK", "TIOCMBIS, [TIOCM_DTR]"]
EXIT = ["TIOCCBRK", "TIOCMBIC, [TIOCM_DTR]", "TIOCMBIC, [TIOCM_RTS]"]
MANAGER = "org.freedesktop.login1.Manager"
SLEPT = "Dravelsund: releji su isključeni jer računar odlazi na spavanje"
NO_SCRIPTS = "Dravelsund: skripte (dravelsundctl) ne mogu do ovog prozora"  # this test has no session bus


def colours(s, window):
    """The colours in the middle of Re1, Re2 and Re3, as "#RRGGBB"."""
    pixels = s.picture(window)
    width = int(s.xdotool("getwindowgeometry", "--shell", window).split("WIDTH=")[1].split()[0])
    return ["#" + pixels[(y * width + x) * 3:(y * width + x) * 3 + 3].hex().upper() for x, y in PRESS.values()]


def locks(logind):
    return [(what, who, mode) for what, who, _, mode, _, _ in logind.ListInhibitors(dbus_interface=MANAGER)]


def prepare_for_sleep(logind, start):
    logind.EmitSignal(MANAGER, "PrepareForSleep", "b", [start], dbus_interface="org.freedesktop.DBus.Mock")


def stderr_lines(s):
    return [line for line in s.stderr_lines() if not line.startswith(NO_SCRIPTS)]


def stop(check, what, p, log):
    with open(log) as f:
        os.kill(int(f.readline().split()[0]), signal.SIGTERM)  # the program, not strace
    check.equal(f"{what}: closed: exit status", p.wait(30), 0)


def with_logind(check, s, program):
    log = os.path.join(s.scratch, "strace.log")
    p = s.start(program, log)
    logind = s.logind()
    window = s.window()
    check.equal("start: the lines lowered", wait_for(lambda: line_requests(log) == START) and line_requests(log),
                START)
    held = [("sleep", "Dravelsund", "delay")]
    check.equal("a delay lock for sleep while the port is open", wait_for(lambda: locks(logind) == held) and
                locks(logind), held)
    for name in PRESS:
        s.xdotool("mousemove", "--window", window, *map(str, PRESS[name]), "click", "1")
    check.equal("all three relays on", wait_for(lambda: line_requests(log) == START + ON) and line_requests(log),
                START + ON)

    for _ in range(2):
        prepare_for_sleep(logind, True)
    check.equal("before the sleep: the lines to 0 in the exit order, at each word of it",
                wait_for(lambda: line_requests(log)[len(START + ON):] == EXIT + EXIT, 5) and
                (time.sleep(0.5), line_requests(log))[1][len(START + ON):], EXIT + EXIT)
    check.equal("the lock let go", wait_for(lambda: locks(logind) == [], 5) and locks(logind), [])
    check.equal("every indicator white", wait_for(lambda: colours(s, window) == ["#FFFFFF"] * 3, 5) and
                colours(s, window), ["#FFFFFF"] * 3)
    check.equal("one line on stderr", stderr_lines(s), [SLEPT])
    slept = len(START + ON + EXIT + EXIT)
    s.xdotool("mousemove", "--window", window, *map(str, PRESS["Re1"]), "click", "1")
    time.sleep(0.5)  # what is checked is that nothing comes
    check.equal("asleep: a press switches nothing", line_requests(log)[slept:], [])

    for _ in range(2):
        prepare_for_sleep(logind, False)
    check.equal("after the sleep: the lock taken again, once", wait_for(lambda: locks(logind) == held, 5) and
                (time.sleep(0.5), locks(logind))[1], held)
    check.equal("after the sleep: no line moved by itself", line_requests(log)[slept:], [])
    s.xdotool("mousemove", "--window", window, *map(str, PRESS["Re1"]), "click", "1")
    check.equal("a press switches its relay again",
                wait_for(lambda: line_requests(log)[slept:] == ON[:1], 5) and line_requests(log)[slept:], ON[:1])

    # A sleep whose end logind never tells: it restarts meanwhile.
    prepare_for_sleep(logind, True)
    check.equal("a second sleep: the lines to 0", wait_for(lambda: line_requests(log)[slept + 1:] == EXIT, 5) and
                line_requests(log)[slept + 1:], EXIT)
    check.equal("a second sleep: the lock let go", wait_for(lambda: locks(logind) == [], 5) and locks(logind), [])
    s.restart_logind()
    logind = s.logind()
    check.equal("logind started anew: the lock taken again", wait_for(lambda: locks(logind) == held, 5) and
                locks(logind), held)
    s.xdotool("mousemove", "--window", window, *map(str, PRESS["Re3"]), "click", "1")
    check.equal("logind started anew: a press switches its relay",
                wait_for(lambda: line_requests(log)[slept + 1 + len(EXIT):] == ON[2:], 5) and
                line_requests(log)[slept + 1 + len(EXIT):], ON[2:])
    prepare_for_sleep(logind, True)
    check.equal("the next sleep is held back as the first: the lines to 0, said again",
                wait_for(lambda: line_requests(log)[slept + 2 + len(EXIT):] == EXIT, 5) and
                (line_requests(log)[slept + 2 + len(EXIT):], stderr_lines(s)), (EXIT, [SLEPT] * 3))
    stop(check, "with logind", p, log)
    check.equal("at exit, the lock let go", wait_for(lambda: locks(logind) == [], 5) and locks(logind), [])


def without_logind(check, s, program):
    s.env["DBUS_SYSTEM_BUS_ADDRESS"] = NOWHERE
    log = os.path.join(s.scratch, "strace-no-logind.log")
    p = s.start(program, log)
    s.window()
    check.equal("no logind: the lines lowered all the same", wait_for(lambda: line_requests(log) == START) and
                line_requests(log), START)
    lines = stderr_lines(s)
    check.equal("no logind: said once", [line.split(" (")[0] for line in lines], ["Dravelsund: logind nije dostupan"])
    stop(check, "no logind", p, log)


def main():
    no_ttys.ensure()
    needs("Xvfb", "xdotool", "strace", "import", "dbus-daemon", "dbus-send")
    program = os.path.abspath(sys.argv[1])
    check = Check()
    with tempfile.TemporaryDirectory() as scratch:
        s = Session(scratch)
        try:
            with_logind(check, s, program)
            without_logind(check, s, program)
        finally:
            s.close()
    check.finish()


if __name__ == "__main__":
    main()
