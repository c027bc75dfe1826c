#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The window as a screen reader and the keyboard meet it, end to end.

The real program runs under strace on an Xvfb of this test's own, with its
own session bus and AT-SPI bus (dbus-daemon, at-spi-bus-launcher), and COM1
and COM2 on pseudo-terminals. Its accessible tree is read with pyatspi: the
five controls by name and role, the indicators' states and their toggle
actions, each of which must reach the port (the line request in strace's
log) and flip the state, with a state-change event. The keyboard goes the
same way: Tab to an indicator, Space, the line changes. With the board's
rules set over the session bus, an indicator's description names its relay;
its rules dialog opens with Shift+F10 or the Menu key, each control named,
Tab going through them in order, a refusal read out and Enter saving, with
no line request. The picture at start must equal the README's
(docs/window.png), and so must the picture under a dark desktop theme (Qt's
gtk3 platform theme with GNOME's dark Adwaita).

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


def window_bus(s):
    """The window's object on the session's bus, through dbus-python."""
    import dbus
    bus = dbus.bus.BusConnection(s.env["DBUS_SESSION_BUS_ADDRESS"])
    return bus.get_object("invalid.dravelsund.Dravelsund", "/invalid/dravelsund/Dravelsund")


def configure(s, rules):
    """The board's rules set as a script sets them."""
    import dbus
    window_bus(s).Configure(dbus.Dictionary(rules, signature="ss"), dbus_interface="invalid.dravelsund.Dravelsund")


def rule(s, name):
    return str(window_bus(s).Get("invalid.dravelsund.Dravelsund", name,
                                 dbus_interface="org.freedesktop.DBus.Properties"))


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

        rules_dialog(check, s, window, app, nodes, requests, pyatspi)

        with open(log) as f:
            os.kill(int(f.readline().split()[0]), signal.SIGTERM)  # the program, not strace
        check.equal("closed: exit status", p.wait(30), 0)
    finally:
        s.close()


def rules_dialog(check, s, main_window, app, nodes, requests, pyatspi):
    """A relay's rules, as a screen reader and the keyboard meet them. The focus is on COM1."""
    from gi.repository import GLib
    configure(s, {"Re1.name": "Garage up", "Re3.name": "Garage down", "interlock": "Re1,Re3",
                  "interlock.wait": "500ms"})
    description = lambda name: nodes[name].description
    check.equal("rules: Re1's description names it, and its interlock",
                wait_for(lambda: description("Re1") == "Garage up. Relej 1 na liniji RTS. "
                                                       "U blokadi (interlock) sa Re3 („Garage down“), čekanje 500ms"),
                True)
    count = len(requests())

    def find(under, wanted):
        """The first node under `under` that `wanted` takes, or None; a node that goes meanwhile is passed over."""
        stack = [under]
        while stack:
            node = stack.pop()
            try:
                if wanted(node):
                    return node
                stack.extend(node[i] for i in reversed(range(node.childCount)))
            except GLib.GError:
                continue
        return None

    def dialog(title):
        return wait_for(lambda: find(app, lambda n: n.getRoleName() == "dialog" and n.name == title))

    def focused():
        """The control that has the focus, as (role, name)."""
        node = wait_for(lambda: find(app, lambda n: n.getRoleName() != "panel"
                                     and n.getState().contains(pyatspi.STATE_FOCUSED)))
        return (node.getRoleName(), node.name) if node else None

    # Notifications as they show: what a screen reader reads out at once.
    shown = []
    listener = lambda e: shown.append(e.source.name) if e.detail1 and e.source.getRoleName() == "notification" else None
    pyatspi.Registry.registerEventListener(listener, "object:state-changed:showing")

    def announced(text):
        def heard():
            while GLib.MainContext.default().iteration(False):
                pass
            return text in shown
        return wait_for(heard)

    s.xdotool("key", "Tab")
    check.equal("rules: Tab to Re3", wait_for(lambda: nodes["Re3"].getState().contains(pyatspi.STATE_FOCUSED)), True)
    s.xdotool("key", "shift+F10")
    window = dialog("Pravila za Re3 na COM1")
    if not check.equal("rules: Shift+F10 on Re3 opens its rules", window is not None, True):
        return
    order = [focused()]
    for _ in range(8):
        s.xdotool("key", "Tab")
        wait_for(lambda: focused() != order[-1], timeout=5)
        order.append(focused())
    check.equal("rules: Tab goes through the controls by name, in order", order[:7],
                [("text", "Ime"), ("text", "Najduže uključen"), ("check box", "Pitaj pre uključenja"),
                 ("check box", "Re1 („Garage up“)"), ("check box", "Re2"), ("check box", "Re3 („Garage down“)"),
                 ("text", "Čekanje")])
    check.equal("rules: then the buttons", sorted(order[7:]), [("push button", "Otkaži"), ("push button", "Sačuvaj")])
    controls = {n.name: n for n in accessible_tree(window) if n.getRoleName() in ("text", "check box")}
    check.equal("rules: what they show", [controls[n].queryText().getText(0, -1) for n in ("Ime", "Čekanje")]
                + [controls[n].getState().contains(pyatspi.STATE_CHECKED)
                   for n in ("Re1 („Garage up“)", "Re2", "Re3 („Garage down“)")], ["Garage down", "500ms", True, False, True])

    # Back to the name (Alt+I), a new one; a longest on-time that is none is refused, and said.
    s.xdotool("key", "alt+i")
    check.equal("rules: Alt+I leads to the name", wait_for(lambda: focused() == ("text", "Ime")), True)
    s.xdotool("type", "Vrata")
    s.xdotool("key", "Tab")
    s.xdotool("type", "2 minuta")
    s.xdotool("key", "Return")
    said = "Nije sačuvano. Najduže uključen: „2 minuta“ nije trajanje od 1ms do 24h (npr. 500ms, 2s, 1m, 1h)"
    check.equal("rules: a refusal, read out as it shows", announced(said), True)
    check.equal("rules: the dialog stays, at the refused control",
                (dialog("Pravila za Re3 na COM1") is not None, focused()), (True, ("text", "Najduže uključen")))
    check.equal("rules: nothing kept", (rule(s, "Re3Name"), rule(s, "Re3Longest")), ("Garage down", ""))

    s.xdotool("type", "2m")
    s.xdotool("key", "Return")
    check.equal("rules: Enter saves", wait_for(lambda: (rule(s, "Re3Name"), rule(s, "Re3Longest"))
                                               == ("Vrata", "2m")), True)
    check.equal("rules: the dialog is gone", wait_for(lambda: find(app, lambda n: n.getRoleName() == "dialog") is None),
                True)
    # Xvfb has no window manager to give the window the focus back.
    s.xdotool("windowfocus", "--sync", main_window)
    check.equal("rules: the focus back on Re3", wait_for(lambda: focused() == ("check box", "Re3")), True)
    check.equal("rules: Re3's description says it",
                wait_for(lambda: description("Re3") == "Vrata. Relej 3 na liniji DTR. Najduže uključen 2m, pa se sam "
                                                       "isključuje. U blokadi (interlock) sa Re1 („Garage up“), "
                                                       "čekanje 500ms"), True)

    # The Menu key on Re1, and Escape: nothing changes.
    s.xdotool("key", "Tab", "Tab")
    check.equal("rules: Tab to Re1", wait_for(lambda: focused() == ("check box", "Re1")), True)
    s.xdotool("key", "Menu")
    check.equal("rules: the Menu key on Re1 opens its rules", dialog("Pravila za Re1 na COM1") is not None, True)
    check.equal("rules: at its name", wait_for(lambda: focused() == ("text", "Ime")), True)
    s.xdotool("type", "x")
    s.xdotool("key", "Escape")
    check.equal("rules: Escape closes it", wait_for(lambda: find(app, lambda n: n.getRoleName() == "dialog") is None),
                True)
    check.equal("rules: and keeps nothing", rule(s, "Re1Name"), "Garage up")
    check.equal("rules: no line request through it all", requests()[count:], [])
    pyatspi.Registry.deregisterEventListener(listener, "object:state-changed:showing")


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
