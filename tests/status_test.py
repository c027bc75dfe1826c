#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Why the relays cannot be reached, as a user meets it.

The real program runs as an unprivileged user (nobody), as a new account
that is not in the group owning serial devices would, on an Xvfb of this
test's own with its own session and AT-SPI bus. COM1 is a link in a scratch
folder. For each case in the table, the window's status is read through
AT-SPI: a notification, announced as it shows, naming the COM, the device as
configured, the reason and the remedy; the program writes exactly one line on
stderr however often it is pressed. Then the case is cured: where the device
comes or becomes usable, the port is taken without a press within 3 s (a few
hundred ms on a quiet machine), with its lines driven to 0; where nothing tells (a lock file removed), the
next press takes it. The program runs under strace, which shows the opens
and the line requests. Last, a screen reader whose bus comes only after the
status showed (the program started first at login) still has it announced.

usage: status_test.py DRAVELSUND
Needs root: to run the program as another user and to give its ports owners.
"""
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import no_ttys  # noqa: E402
from checks import Check  # noqa: E402
from session import BUS_LAUNCHER, Session, accessible_tree, application, needs, strace_calls, toggle, wait_for  # noqa: E402

USER = "nobody"
START = ["TIOCMBIC, [TIOCM_DTR|TIOCM_RTS]", "TIOCMBIC, [TIOCM_RTS]", "TIOCCBRK", "TIOCMBIC, [TIOCM_DTR]"]
DIALOUT = 20


def requests_since_open(log, path, after):
    """The line requests on the descriptor of the first open of `path` after `after` lines of the log, or None."""
    lines = strace_calls(log)[after:]
    fd, requests = None, []
    for line in lines:
        m = re.search(r'openat\(AT_FDCWD, "([^"]+)", [^)]*\)\s+= (\d+)', line)
        if m and m.group(1) == path and fd is None:
            fd = m.group(2)
            continue
        m = re.search(r"ioctl\((\d+), (TIOC[MS]BI[SC]|TIOC[SC]BRK)(.*)\)\s+=", line)
        if fd is not None and m and m.group(1) == fd:
            requests.append(m.group(2) + m.group(3))
    return None if fd is None else requests


def log_length(log):
    return len(strace_calls(log))


def opened_at(log, path, after):
    """When `path` was first opened after `after` lines of a log with times (strace -ttt), or None."""
    for line in strace_calls(log)[after:]:
        m = re.match(r'^\d+\s+([\d.]+)\s+openat\(AT_FDCWD, "([^"]+)", [^)]*\)\s+= \d+', line)
        if m and m.group(2) == path:
            return float(m.group(1))
    return None


def pump():
    """Delivers the AT-SPI events that have come."""
    from gi.repository import GLib
    while GLib.MainContext.default().iteration(False):
        pass


def listen_for_notifications():
    """Starts a list of the names of notifications as they show, filled as events are pumped; gives the
    list and how to stop."""
    import pyatspi
    shown = []
    listener = lambda e: shown.append(e.source.name) if e.detail1 and e.source.getRoleName() == "notification" else None
    pyatspi.Registry.registerEventListener(listener, "object:state-changed:showing")
    return shown, lambda: pyatspi.Registry.deregisterEventListener(listener, "object:state-changed:showing")


def announced(shown, text, timeout=10):
    """Whether a notification with `text` shows, waited for as its event comes."""
    def heard():
        pump()
        return text in shown
    return wait_for(heard, timeout)


class Case:
    """One reason the relays cannot be reached: how it is made, what the window says, and how it ends."""

    def __init__(self, name, says, stderr, by_itself):
        self.name, self.says, self.stderr, self.by_itself = name, says, stderr, by_itself

    def set_up(self, s, link):
        pass

    def cure(self, s, link):
        pass


class NoPermission(Case):
    def set_up(self, s, link):
        self.pty = s.pty()
        os.chown(self.pty, 0, DIALOUT)
        os.chmod(self.pty, 0o660)
        os.symlink(self.pty, link)

    def cure(self, s, link):
        os.chown(self.pty, s.user.pw_uid, DIALOUT)  # as udev gives a new node its owner a moment late


class Missing(Case):
    def cure(self, s, link):
        os.symlink(s.pty(), link)  # plugged in


class Held(Case):
    def set_up(self, s, link):
        pty = s.pty()
        os.symlink(pty, link)
        self.holder = s.spawn(["sleep", "60"])
        self.lock = "/var/lock/LCK.." + os.path.basename(pty)
        with open(self.lock, "w") as f:
            f.write(f"{self.holder.pid:10d}\n")
        self.says = [f"port drži sleep (PID {self.holder.pid}). Zatvorite ga, pa pritisnite bilo koji relej."]
        self.stderr = f"Device or resource busy (drži ga sleep (PID {self.holder.pid}))"

    def cure(self, s, link):
        # The terminal program ends: nothing tells the program, the next press finds the port free.
        self.holder.kill()
        self.holder.wait()
        os.remove(self.lock)


class NotASerialPort(Case):
    def set_up(self, s, link):
        os.symlink("/dev/null", link)

    def cure(self, s, link):
        os.remove(link)
        os.symlink(s.pty(), link)


class Disconnected(Case):
    """Reachable at start; relays switched on, then the adapter pulled and plugged back."""

    def set_up(self, s, link):
        self.pty = s.pty()
        os.symlink(self.pty, link)

    def cure(self, s, link):
        os.remove(link)
        os.symlink(s.pty(), link)


CASES = [
    NoPermission("no permission", ["nema dozvole za pristup. Uključite korisnika u grupu dialout: sudo usermod -aG "
                                   "dialout nobody, pa se odjavite i ponovo prijavite."], "Permission denied", True),
    Missing("not connected", ["uređaj nije priključen. Priključite ga; program će ga preuzeti čim se pojavi."],
            "No such file or directory", True),
    Held("held by a lock file", [], "", False),
    NotASerialPort("not a serial port", ["ovaj računar nema serijski port pod tim imenom. Izaberite drugi uređaj "
                                         "desnim klikom na „Izaberi COM“."], "Inappropriate ioctl for device", True),
    Disconnected("disconnected", ["uređaj je isključen, releji su otpušteni. Priključite ga ponovo; program će ga "
                                  "preuzeti čim se pojavi."], "Input/output error", True),
]


def run_case(check, s, program, case):
    import pyatspi

    what = case.name
    link = os.path.join(s.scratch, what.replace(" ", "-"), "relay-board")
    os.makedirs(os.path.dirname(link))
    os.chmod(os.path.dirname(link), 0o755)
    p = None
    try:
        case.set_up(s, link)
        s.env["DRAVELSUND_COM1"] = link
        shown, stop_listening = listen_for_notifications()
        log = os.path.join(os.path.dirname(link), "strace.log")
        p = s.start(program, log, timestamps=True, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")

        app = application()
        if not check.equal(f"{what}: the program is on the AT-SPI bus", app is not None, True):
            return
        nodes = lambda: accessible_tree(app)
        indicators = {n.name: n for n in nodes() if n.getRoleName() == "check box"}
        checked = lambda: [indicators[n].getState().contains(pyatspi.STATE_CHECKED) for n in ("Re1", "Re2", "Re3")]

        press = lambda name: toggle(indicators[name])

        def status():
            notes = [n for n in nodes() if n.getRoleName() == "notification"]
            return notes[0].name if notes and notes[0].getState().contains(pyatspi.STATE_SHOWING) else ""

        expected = f"COM1 ({link}): " + " ".join(case.says)
        if isinstance(case, Disconnected):
            wait_for(lambda: requests_since_open(log, link, 0) == START)
            press("Re1")
            press("Re3")
            check.equal(f"{what}: Re1 and Re3 on", wait_for(lambda: checked() == [True, False, True], 5), True)
            s.hang_up(case.pty)
            check.equal(f"{what}: every indicator white at once",
                        wait_for(lambda: checked() == [False, False, False], 1), True)

        check.equal(f"{what}: the status, through AT-SPI", wait_for(lambda: status() == expected, 10) and status(),
                    expected)
        check.equal(f"{what}: announced as it showed", announced(shown, expected), True)
        if isinstance(case, (NoPermission, Missing, Held)):
            check.equal(f"{what}: the port is not even opened", requests_since_open(log, link, 0), None)
        # Presses while the status shows: each tries the port, none prints again.
        press("Re2")
        press("Re2")
        time.sleep(0.3)
        check.equal(f"{what}: one line on stderr", s.stderr_lines(),
                    [f"Dravelsund: COM1 ({link}): {case.stderr}"])

        since = log_length(log)
        case.cure(s, link)
        cured = time.time()
        if not case.by_itself:
            time.sleep(0.5)
            check.equal(f"{what}: nothing tells when the holder lets go", requests_since_open(log, link, since), None)
            since = log_length(log)
            press("Re1")
        taken = wait_for(lambda: requests_since_open(log, link, since) is not None and status() == "", 5)
        # Timed by the program's open, not by when this test, busy itself, saw it.
        delay = opened_at(log, link, since) - cured if taken else None
        if taken:
            print(f"INFO   : {what}: the port taken {delay:.2f} s after it could be had (seen after "
                  f"{time.time() - cured:.2f} s)")
        if case.by_itself:
            # A few hundred ms on a quiet machine (the settle time, 200 ms, then the open); a busy one took 1.3 s.
            check.equal(f"{what}: taken without a press within 3 s", bool(taken) and delay < 3.0, True)
        after = START + ([] if case.by_itself else ["TIOCMBIS, [TIOCM_RTS]"])
        check.equal(f"{what}: opened, lowered at once, then the start sequence",
                    wait_for(lambda: requests_since_open(log, link, since) == after, 3) and
                    requests_since_open(log, link, since), after)
        check.equal(f"{what}: the indicators: white, but for a relay pressed since", checked(),
                    [not case.by_itself, False, False])
        check.equal(f"{what}: still one line on stderr", len(s.stderr_lines()), 1)

        stop_listening()
        with open(log) as f:
            os.kill(int(f.readline().split()[0]), signal.SIGTERM)  # the program, not strace
        check.equal(f"{what}: closed: exit status", p.wait(30), 0)
    finally:
        if p and p.poll() is None:
            p.kill()
            p.wait()


# The AT-SPI bus launcher's side on a session bus: where the bus is (argv[1]), and that a screen reader runs.
LAUNCHER = r"""
import sys, dbus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
class Launcher(dbus.service.Object):
    @dbus.service.method("org.a11y.Bus", out_signature="s")
    def GetAddress(self):
        return sys.argv[1]
    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return dbus.Boolean(True)
bus = dbus.SessionBus()
Launcher(bus, "/org/a11y/bus")
name = dbus.service.BusName("org.a11y.Bus", bus)
GLib.MainLoop().run()
"""


def reader_comes_later(check, s, program):
    """The status shows while no AT-SPI bus is there (a login that starts the program before the screen
    reader's bus); once the bus comes, the status is announced. The program gets a session bus of its own,
    where the test announces the AT-SPI bus it already listens on."""
    import pyatspi
    what = "a screen reader that comes later"
    folder = os.path.join(s.scratch, "reader-later")
    os.makedirs(folder)
    os.chmod(folder, 0o755)
    link = os.path.join(folder, "relay-board")
    os.symlink("/dev/null", link)
    daemon = s.spawn(s.as_user(["dbus-daemon", "--session", "--nofork", "--print-address=1"]), env=s.env,
                     stdout=subprocess.PIPE)
    env = dict(s.env, DBUS_SESSION_BUS_ADDRESS=daemon.stdout.readline().decode().strip())
    status = lambda: subprocess.run(s.as_user(
        ["dbus-send", "--session", "--print-reply=literal", "--dest=invalid.dravelsund.Dravelsund",
         "/invalid/dravelsund/Dravelsund", "org.freedesktop.DBus.Properties.Get",
         "string:invalid.dravelsund.Dravelsund", "string:Status"]), env=env, capture_output=True, text=True).stdout
    says = " ".join(next(case for case in CASES if isinstance(case, NotASerialPort)).says)
    shown, stop_listening = listen_for_notifications()
    log = os.path.join(folder, "strace.log")
    p = s.start(program, log, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
                DBUS_SESSION_BUS_ADDRESS=env["DBUS_SESSION_BUS_ADDRESS"], DRAVELSUND_COM1=link)
    try:
        check.equal(f"{what}: the status shows, as scripts read it", bool(wait_for(lambda: says in status())), True)
        pump()
        on_bus = [a.name for a in pyatspi.Registry.getDesktop(0) if a is not None]
        check.equal(f"{what}: before it, the program is not on the AT-SPI bus", "Dravelsund" in on_bus, False)
        s.spawn(s.as_user(["/usr/bin/python3", "-c", LAUNCHER, os.environ["AT_SPI_BUS_ADDRESS"]]), env=env)
        check.equal(f"{what}: announced once it is there", announced(shown, f"COM1 ({link}): {says}"), True)
        check.equal(f"{what}: the program is on the AT-SPI bus now", application() is not None, True)
    finally:
        stop_listening()
        with open(log) as f:
            os.kill(int(f.readline().split()[0]), signal.SIGTERM)  # the program, not strace
        p.wait(30)


def main():
    no_ttys.ensure()
    if os.geteuid() != 0:
        print("SKIP   : status_test.py needs root: it runs the program as another user and gives its ports owners")
        sys.exit(77)
    needs("Xvfb", "strace", "setpriv", "dbus-daemon", "dbus-send", BUS_LAUNCHER)
    program = os.path.abspath(sys.argv[1])
    check = Check()
    with tempfile.TemporaryDirectory() as scratch:
        os.chmod(scratch, 0o755)  # the program's user reaches its links in it
        s = Session(scratch, user=USER)
        try:
            program = s.runnable(program)
            s.start_buses()
            for case in CASES:
                run_case(check, s, program, case)
            reader_comes_later(check, s, program)
        finally:
            s.close()
    check.finish()


if __name__ == "__main__":
    main()
