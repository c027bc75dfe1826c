#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The program natively on Wayland, and its end when the compositor goes.

weston's headless compositor of this test's own, with its own session and
AT-SPI bus, COM1 and COM2 on pseudo-terminals; the program runs on Qt's
Wayland platform under strace. Headless weston has no input devices, so Re1
and Re2 are switched through their accessible toggle actions, as a screen
reader would. Then the compositor is killed, as at its crash or at a log-out
that ends it first: Qt's Wayland client ends the process with _exit(1), and
TXD, DTR and RTS must go to 0, in that order, before it does. The line guard
then clears the break and lowers DTR and RTS once more, as after any end the
window could not finish itself.

usage: wayland_test.py DRAVELSUND
Exits 77 (skipped) where weston or Qt's Wayland platform is missing.
"""
import os
import signal
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import no_ttys  # noqa: E402
from checks import Check  # noqa: E402
from session import BUS_LAUNCHER, Session, accessible_tree, application, line_requests, needs, toggle, wait_for  # noqa: E402

WAYLAND_PLATFORM = "/usr/lib/x86_64-linux-gnu/qt6/plugins/platforms/libqwayland-generic.so"
EXIT = ["TIOCCBRK", "TIOCMBIC, [TIOCM_DTR]", "TIOCMBIC, [TIOCM_RTS]"]
GUARD = ["TIOCCBRK", "TIOCMBIC, [TIOCM_DTR|TIOCM_RTS]"]  # the line guard's, once the window's main thread is gone


def main():
    no_ttys.ensure()
    for needed, why in (("weston", "weston is missing (Debian's weston)"),
                        (WAYLAND_PLATFORM, "Qt's Wayland platform is missing (Debian's qt6-wayland)")):
        if not (os.path.exists(needed) or any(os.access(os.path.join(d, needed), os.X_OK)
                                              for d in os.environ["PATH"].split(":"))):
            print(f"SKIP   : the Wayland test needs weston and Qt's Wayland platform: {why}")
            sys.exit(77)
    needs("strace", "dbus-daemon", "dbus-send", BUS_LAUNCHER)
    program = sys.argv[1]
    check = Check()
    with tempfile.TemporaryDirectory() as scratch:
        s = Session(scratch, wayland=True)
        try:
            s.start_buses()
            import pyatspi

            log = os.path.join(scratch, "strace.log")
            p = s.start(program, log, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
            pid = wait_for(lambda: os.path.exists(log) and os.path.getsize(log) and int(open(log).readline().split()[0]))
            maps = lambda: open(f"/proc/{pid}/maps").read()
            check.equal("natively on Wayland: Qt's Wayland client is loaded",
                        wait_for(lambda: "libQt6WaylandClient" in maps()), True)

            app = application()
            if not check.equal("the program is on the AT-SPI bus", app is not None, True):
                return
            nodes = {n.name: n for n in accessible_tree(app) if n.getRoleName() == "check box"}
            check.equal("the indicators", sorted(nodes), ["Re1", "Re2", "Re3"])
            # The compositor places the window; inside it the form keeps its layout.
            extents = {n: nodes[n].queryComponent().getExtents(pyatspi.WINDOW_COORDS) for n in ("Re1", "Re2", "Re3")}
            check.equal("the indicators' sizes", [(e.width, e.height) for e in extents.values()], [(89, 113)] * 3)
            check.equal("the indicators' places, right to left, as laid out",
                        (extents["Re1"].x - extents["Re2"].x, extents["Re2"].x - extents["Re3"].x,
                         extents["Re1"].y - extents["Re3"].y), (112, 104, 0))

            check.equal("start: the start sequence", wait_for(lambda: line_requests(log)[-3:] == [
                "TIOCMBIC, [TIOCM_RTS]", "TIOCCBRK", "TIOCMBIC, [TIOCM_DTR]"]), True)
            before = len(line_requests(log))
            for name in ("Re1", "Re2"):
                toggle(nodes[name])
            check.equal("Re1 and Re2 switched on: RTS and a held break",
                        wait_for(lambda: line_requests(log)[before:] == ["TIOCMBIS, [TIOCM_RTS]", "TIOCSBRK"]) and
                        line_requests(log)[before:], ["TIOCMBIS, [TIOCM_RTS]", "TIOCSBRK"])

            before = len(line_requests(log))
            os.killpg(s.weston.pid, signal.SIGKILL)  # the compositor and its helpers
            status = p.wait(30)
            check.equal("compositor gone: the exit sequence, TXD, DTR, RTS, then the line guard's",
                        line_requests(log)[before:], EXIT + GUARD)
            check.equal("compositor gone: exit status 1, as on X11", status, 1)
            check.equal("compositor gone: nothing printed", s.stderr_lines(), [])
        finally:
            s.close()
    check.finish()


if __name__ == "__main__":
    main()
