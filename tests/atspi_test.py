#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The window as a screen reader and the keyboard meet it, end to end.

The real program runs under strace on an Xvfb of this test's own, with its
own session bus and AT-SPI bus (dbus-daemon, at-spi-bus-launcher), and COM1
and COM2 on pseudo-terminals. Its accessible tree is read with pyatspi: the
five controls by name and role, the indicators' states and their toggle
actions, each of which must reach the port (the line request in strace's
log) and flip the state, with a state-change event. The keyboard goes the
same way: Tab to an indicator, Space, the line changes. The picture at start
must equal the README's (docs/window.png), and so must the picture under a
dark desktop theme (Qt's gtk3 platform theme with GNOME's dark Adwaita).

usage: atspi_test.py DRAVELSUND REFERENCE_PNG
Runs under Debian's python3, which has python3-pyatspi.
"""
import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import no_ttys  # noqa: E402
from checks import Check  # noqa: E402
from session import BUS_LAUNCHER, Session, accessible_tree, application, line_requests, needs, wait_for  # noqa: E402

GTK3_THEME = "/usr/lib/x86_64-linux-gnu/qt6/plugins/platformthemes/libqgtk3.so"

INDICATORS = [  # name, line request when switched on, when switched off, description
    ("Re1", "TIOCMBIS, [TIOCM_RTS]", "TIOCMBIC, [TIOCM_RTS]", "Relej 1 na liniji RTS"),
    ("Re2", "TIOCSBRK", "TIOCCBRK", "Relej 2 na liniji TXD (break)"),
    ("Re3", "TIOCMBIS, [TIOCM_DTR]", "TIOCMBIC, [TIOCM_DTR]", "Relej 3 na liniji DTR"),
]


def same_picture(check, what, actual, expected):
    """Compares two RGB pictures of the same size, reporting how many pixels differ."""
    differing = sum(actual[i:i + 3] != expected[i:i + 3] for i in range(0, max(len(actual), len(expected)), 3))
    check.equal(what + " (pixels that differ)", differing, 0)


def reference_pixels(path):
    return subprocess.run(["convert", path, "-depth", "8", "rgb:-"], capture_output=True, check=True).stdout


def screen_reader_and_keyboard(check, scratch, program, reference):
    s = Session(scratch)
    try:
        s.start_buses()
        import gi
        gi.require_version("Atspi", "2.0")
        from gi.repository import GLib
        import pyatspi

        log = os.path.join(scratch, "strace.log")
        p = s.start(program, log, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
        window = s.window()
        same_picture(check, "start: the picture is the README's", s.picture(window), reference)
        requests = lambda: line_requests(log)

        app = application()
        if not check.equal("the program is on the AT-SPI bus", app is not None, True):
            return
        # The captions are labels of the same names; the controls are what counts.
        nodes = {node.name: node for node in accessible_tree(app) if node.getRoleName() != "label"}
        roles = {name: nodes[name].getRoleName() if name in nodes else None
                 for name in ("Re1", "Re2", "Re3", "COM1", "COM2", "Izaberi COM")}
        check.equal("the five controls by name and role, and the port group", roles,
                    {"Re1": "check box", "Re2": "check box", "Re3": "check box", "COM1": "radio button",
                     "COM2": "radio button", "Izaberi COM": "panel"})
        if None in roles.values():
            return
        checked = lambda name: nodes[name].getState().contains(pyatspi.STATE_CHECKED)
        focused = lambda name: nodes[name].getState().contains(pyatspi.STATE_FOCUSED)
        check.equal("start: no indicator checked, COM1 chosen",
                    [checked(n) for n in ("Re1", "Re2", "Re3", "COM1", "COM2")], [False, False, False, True, False])
        check.equal("descriptions name the relay and its line",
                    [nodes[n].description for n, *_ in INDICATORS], [d for *_, d in INDICATORS])

        def expect(what, since, name, request, state):
            """After an action: one line request since `since` requests, and `name` checked or not."""
            check.equal(f"{what}: the line request", wait_for(lambda: requests()[since:]), [request])
            check.equal(f"{what}: the state", wait_for(lambda: checked(name) == state), True)

        # The keyboard: from the chosen port, Tab goes left to right through
        # the indicators, Space switches the focused one on.
        s.xdotool("windowfocus", "--sync", window)
        check.equal("start: the focus is on COM1", wait_for(lambda: focused("COM1")), True)
        for name, on, off, _ in reversed(INDICATORS):
            s.xdotool("key", "Tab")
            check.equal(f"Tab: focus on {name}", wait_for(lambda: focused(name)), True)
            if name == "Re3":
                picture = s.picture(window)
                differs = [i // 3 for i in range(0, len(reference), 3) if picture[i:i + 3] != reference[i:i + 3]]
                inside = all(16 + 5 <= i % 347 < 16 + 89 - 5 and 72 + 5 <= i // 347 < 72 + 113 - 5 for i in differs)
                check.equal("Tab: a focus mark inside Re3 and nothing else changed", bool(differs) and inside, True)
            count = len(requests())
            s.xdotool("key", "space")
            expect(f"Space on {name}", count, name, on, True)
        s.xdotool("key", "Tab")
        check.equal("Tab: back to COM1", wait_for(lambda: focused("COM1")), True)

        # The indicators' own action, as a screen reader calls it: switched off again.
        events = []
        listener = lambda event: events.append((event.source.name, event.detail1))
        pyatspi.Registry.registerEventListener(listener, "object:state-changed:checked")
        for name, on, off, _ in INDICATORS:
            action = nodes[name].queryAction()
            names = [action.getName(i) for i in range(action.nActions)]
            if not check.equal(f"{name}: a toggle action, first", names[:1], ["Toggle"]):
                continue
            count = len(requests())
            action.doAction(names.index("Toggle"))
            expect(f"action on {name}", count, name, off, False)
            deadline = time.time() + 10
            while (name, 0) not in events and time.time() < deadline:
                GLib.MainContext.default().iteration(False)
                time.sleep(0.01)
            check.equal(f"action on {name}: a state-change event", (name, 0) in events, True)
        pyatspi.Registry.deregisterEventListener(listener, "object:state-changed:checked")

        with open(log) as f:
            os.kill(int(f.readline().split()[0]), signal.SIGTERM)  # the program, not strace
        check.equal("closed: exit status", p.wait(30), 0)
    finally:
        s.close()


def dark_theme(check, scratch, program, reference):
    s = Session(scratch)
    try:
        env = dict(s.env, QT_QPA_PLATFORMTHEME="gtk3", GTK_THEME="Adwaita:dark")
        p = s.spawn([program], env=env)
        window = s.window()
        with open(f"/proc/{p.pid}/maps") as f:
            check.equal("dark theme: Qt's gtk3 theme is in use", "libqgtk3.so" in f.read(), True)
        same_picture(check, "dark theme: the picture is the README's", s.picture(window), reference)
        p.terminate()
        p.wait(30)
    finally:
        s.close()


def main():
    no_ttys.ensure()
    program, reference_png = sys.argv[1:3]
    needs("Xvfb", "xdotool", "strace", "import", "convert", "dbus-daemon", "dbus-send", BUS_LAUNCHER)
    if not os.path.exists(GTK3_THEME):
        sys.exit(f"{GTK3_THEME} is needed for this test (qt6-gtk-platformtheme)")
    reference = reference_pixels(reference_png)
    check = Check()
    with tempfile.TemporaryDirectory() as scratch:
        os.chmod(scratch, 0o700)
        screen_reader_and_keyboard(check, scratch, program, reference)
        dark_theme(check, scratch, program, reference)
    check.finish()


if __name__ == "__main__":
    main()
