#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The device behind COM1, chosen in the window and kept over a restart.

The real program runs under strace on an Xvfb of this test's own, with its
own session and AT-SPI bus and its own settings folder. COM1 stands for a
pseudo-terminal (A) through the settings file, as a user's earlier choice
would have it, so no environment names it and the program never falls back
to a real port: a test that sees any /dev/ttyS* opened fails. With Re1 on,
the chooser is opened from the keyboard (the Menu key on the COM1 button),
read through AT-SPI, and driven by keys to "Drugi uređaj…", where the path of
a second pseudo-terminal (B) is typed, which the dialog notes as one, through
which no relay moves, and takes. That is a port change: A's lines to 0
and A let go, B opened and reset, every relay shown off, as its line is.
The choice is in the settings file, and the program started again opens B
at once. Listing the ports for the chooser opens nothing.

usage: chooser_test.py DRAVELSUND
"""
import os
import re
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import no_ttys  # noqa: E402
from checks import Check  # noqa: E402
from session import BUS_LAUNCHER, Session, accessible_tree, application, by_device, needs, strace_calls, toggle, wait_for  # noqa: E402

LOWERED = "TIOCMBIC, [TIOCM_DTR|TIOCM_RTS]"
RESET = ["TIOCMBIC, [TIOCM_RTS]", "TIOCCBRK", "TIOCMBIC, [TIOCM_DTR]"]
EXIT = ["TIOCCBRK", "TIOCMBIC, [TIOCM_DTR]", "TIOCMBIC, [TIOCM_RTS]"]


def re1_fill(s, window):
    """The colour in the middle of Re1, as "#RRGGBB" (from the screen: a listener's cached states lag)."""
    x, y = 276, 128
    width = int(s.xdotool("getwindowgeometry", "--shell", window).split("WIDTH=")[1].split()[0])
    pixel = s.picture(window)[(y * width + x) * 3:][:3]
    return "#" + pixel.hex().upper()


def main():
    no_ttys.ensure()
    needs("Xvfb", "xdotool", "strace", "dbus-daemon", "dbus-send", BUS_LAUNCHER)
    program = sys.argv[1]
    check = Check()
    with tempfile.TemporaryDirectory() as scratch:
        s = Session(scratch)
        try:
            s.start_buses()
            import gi
            gi.require_version("Atspi", "2.0")
            from gi.repository import GLib
            import pyatspi

            a, b = s.com[0], s.pty()
            del s.env["DRAVELSUND_COM1"]
            settings = os.path.join(s.env["XDG_CONFIG_HOME"], "Dravelsund", "Dravelsund.conf")
            os.makedirs(os.path.dirname(settings))
            with open(settings, "w") as f:
                f.write(f"[devices]\nCOM1={a}\n")

            log = os.path.join(scratch, "strace.log")
            p = s.start(program, log, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
            window = s.window()
            first = wait_for(lambda: by_device(log) if by_device(log) and len(by_device(log)[0][1]) >= 4 else None)
            if not check.equal("start: COM1 is the chosen device, opened, lowered and reset",
                               first and first[0], (a, [LOWERED] + RESET)):
                return

            app = application()
            if not check.equal("the program is on the AT-SPI bus", app is not None, True):
                return
            nodes = lambda: accessible_tree(app)
            re1 = next(n for n in nodes() if n.name == "Re1" and n.getRoleName() == "check box")
            toggle(re1)
            check.equal("Re1 on", wait_for(lambda: by_device(log)[-1][1][-1:] == ["TIOCMBIS, [TIOCM_RTS]"]), True)

            # The chooser, from the keyboard: the focus is on the COM1 button at start. A
            # popup is no child of the application: a screen reader meets its entries as
            # they take the focus.
            focused = []
            listener = lambda e: focused.append(e.source) if e.detail1 else None
            pyatspi.Registry.registerEventListener(listener, "object:state-changed:focused")

            def focus_on(name):
                deadline = time.time() + 10
                while time.time() < deadline:
                    while GLib.MainContext.default().iteration(False):
                        pass
                    found = next((n for n in focused if n.name == name and "menu item" in n.getRoleName()), None)
                    if found:
                        return found
                    time.sleep(0.02)
                return None

            before = len(strace_calls(log))
            s.xdotool("windowfocus", "--sync", window)
            s.xdotool("key", "Menu")
            s.xdotool("key", "Down")
            com1 = focus_on("COM1")
            if not check.equal("the Menu key opens the chooser; COM1 takes the focus",
                               com1 is not None and com1.getRoleName(), "menu item"):
                return
            entries = [n for n in accessible_tree(com1)[1:] if n.getRoleName() in ("menu item", "check menu item",
                                                                                   "radio menu item")]
            check.equal("the chooser: COM1's entries end with the kept device, the system's own and any other",
                        [n.name for n in entries][-3:], [a, "Podrazumevano (/dev/ttyS0)", "Drugi uređaj…"])
            check.equal("the kept device is checked",
                        [n.name for n in entries if n.getState().contains(pyatspi.STATE_CHECKED)], [a])
            s.xdotool("key", "Right", "Up")  # COM1's entries; the last one
            check.equal("the keyboard reaches \"Drugi uređaj…\"", focus_on("Drugi uređaj…") is not None, True)
            pyatspi.Registry.deregisterEventListener(listener, "object:state-changed:focused")
            s.xdotool("key", "Return")
            dialog = wait_for(lambda: next((n for n in nodes() if n.getRoleName() == "dialog"
                                            and n.name == "Drugi uređaj za COM1"), None))
            check.equal("\"Drugi uređaj…\" asks for the device", dialog is not None, True)
            listed = [path for path, _ in by_device(log, before)]
            check.equal("listing the ports opened no device", listed, [])
            s.xdotool("key", "ctrl+a")
            s.xdotool("type", "--delay", "20", b)
            # No relay moves through a pseudo-terminal: the dialog says so, and takes it all the same.
            note = wait_for(lambda: next((n for n in accessible_tree(dialog) if n.getRoleName() == "label"
                                          and "Napomena: to je pseudoterminal." in n.name), None) if dialog else None)
            check.equal("the dialog notes that B is a pseudo-terminal", note is not None, True)
            s.xdotool("key", "Return")

            changed = wait_for(lambda: [d for d in by_device(log, before) if d[0] == b and len(d[1]) >= 4])
            opened = by_device(log)
            check.equal("the change: A's lines to 0, then B opened, lowered and reset",
                        [(path, requests) for path, requests in opened[1:]] if changed else opened,
                        [(b, [LOWERED] + RESET)])
            # Re1 was on: A's lines are lowered in the exit order before it is let go.
            check.equal("A let go with its lines at 0 first",
                        opened[0][1][-7:], ["TIOCMBIS, [TIOCM_RTS]"] + EXIT + RESET)
            check.equal("Re1 shown off: B's lines are 0", wait_for(lambda: re1_fill(s, window) == "#FFFFFF", 5) and
                        re1_fill(s, window), "#FFFFFF")
            with open(settings) as f:
                check.equal("the choice is kept", re.findall(r"^COM1=(.*)$", f.read(), re.M), [b])

            with open(log) as f:
                os.kill(int(f.readline().split()[0]), signal.SIGTERM)
            check.equal("closed: exit status", p.wait(30), 0)

            # Started again: COM1 is B.
            log2 = os.path.join(scratch, "strace2.log")
            p = s.start(program, log2)
            s.window()
            again = wait_for(lambda: by_device(log2) if by_device(log2) and len(by_device(log2)[0][1]) >= 4 else None)
            check.equal("started again: COM1 opens the kept device", again and again[0], (b, [LOWERED] + RESET))
            with open(log2) as f:
                os.kill(int(f.readline().split()[0]), signal.SIGTERM)
            check.equal("closed again: exit status", p.wait(30), 0)
            for name in (log, log2):
                check.equal(f"no machine port opened ({os.path.basename(name)})",
                            [line for line in strace_calls(name) if "/dev/ttyS" in line], [])
        finally:
            s.close()
    check.finish()


if __name__ == "__main__":
    main()
