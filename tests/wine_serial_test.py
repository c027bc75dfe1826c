#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The Windows program's serial requests, seen where Wine carries them out.

Wine logs every serial request a program sends (WINEDEBUG=+comm) and every
file it opens (+file), so each request can be put down to its port. COM1 and
COM2 are pseudo-terminals of this test's own, mapped by wine-run. The window
runs on an Xvfb of its own and is pressed with xdotool. Wine is started only
inside no-ttyS: the test starts itself again there first (no_ttys.py).

A pseudo-terminal has no modem lines: Wine answers every RTS and DTR request
with ERROR_NOT_SUPPORTED, which the serial-line layer must not take for a
device that has gone (that would close and reopen the port at every press).

usage: wine_serial_test.py WINE_RUN DRAVELSUND_EXE DRIVER_EXE DEVICECHANGE_EXE
"""
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

import no_ttys
from checks import Check

WINE = "/usr/lib/wine/wine64"

# Client-area positions, as laid out in the form.
SHAPE1_OUTLINE = (232, 72)
PRESS = {"Re1": (276, 128), "Re2": (164, 128), "Re3": (60, 128), "COM2": (32, 264)}

OPENED = ["CLR_DTR", "CLR_RTS"]  # at once after each open, before anything else
START = ["CLR_RTS", "SET_BREAK_OFF", "CLR_DTR"]
EXIT = ["SET_BREAK_OFF", "CLR_DTR", "CLR_RTS"]



def on(port, requests):
    return [f"{port} {r}" for r in requests]


def requests(log):
    """Line requests in the order sent, as "COMn REQUEST", and the ports opened."""
    port_of = {}     # handle -> port, as CreateFileW returned it
    opening = {}     # thread -> port being opened
    sent, opened = [], []
    for line in log.splitlines():
        thread = line.split(":", 1)[0]
        m = re.search(r'trace:file:CreateFileW L"[\\.]*(COM\d+)"', line)
        if m:
            opening[thread] = m.group(1)
            continue
        m = re.search(r"trace:file:CreateFileW returning ([0-9A-F]+)", line)
        if m and thread in opening:
            port = opening.pop(thread)
            if int(m.group(1), 16) != 0xFFFFFFFFFFFFFFFF:
                port_of[int(m.group(1), 16)] = port
                opened.append(port)
            continue
        m = re.search(r"trace:comm:io_control (0x[0-9a-f]+) IOCTL_SERIAL_((SET|CLR)_(RTS|DTR)|SET_BREAK_(ON|OFF))\b", line)
        if m:
            sent.append(f"{port_of.get(int(m.group(1), 16), m.group(1))} {m.group(2)}")
    return sent, opened


def holders(device):
    """Processes with `device` open."""
    pids = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            fds = os.listdir(f"/proc/{pid}/fd")
            if any(os.readlink(f"/proc/{pid}/fd/{fd}") == device for fd in fds):
                pids.append(pid)
        except OSError:
            pass
    return pids



class Session:
    """COM1 and COM2 on pseudo-terminals and an X display, for one run."""

    def __init__(self, wine_run):
        self.masters = []
        self.com = {}
        for port in ("COM1", "COM2"):
            master, slave = os.openpty()
            self.masters.append(master)
            self.com[port] = os.ttyname(slave)
            os.close(slave)
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x768x24"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.env = dict(os.environ, DISPLAY=":" + self.xvfb.stdout.readline().decode().strip(),
                        DRAVELSUND_WINE_COM1=self.com["COM1"], DRAVELSUND_WINE_COM2=self.com["COM2"],
                        WINEDEBUG="+comm,+file")
        self.wine_run = wine_run
        self.log = tempfile.TemporaryFile()
        self.process = None

    def start(self, program, *args, env=None):
        self.process = subprocess.Popen([self.wine_run, program, *args], env=dict(self.env, **(env or {})),
                                        stdout=subprocess.PIPE, stderr=self.log, start_new_session=True)

    def wine(self, *args):
        """A Wine command beside the running program, in the same session; its exit status."""
        return subprocess.run([WINE, *args], env=dict(self.env, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml="),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60).returncode

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True, timeout=60).stdout

    def window(self):
        """The window's X id and where its client area starts, found by Re1's red outline."""
        window = self.xdotool("search", "--sync", "--onlyvisible", "--name", "^Dravelsund interfejs$").split()[0]
        for _ in range(50):
            geometry = self.xdotool("getwindowgeometry", "--shell", window)
            width = int(re.search(r"WIDTH=(\d+)", geometry).group(1))
            pixels = subprocess.run(["import", "-window", window, "-depth", "8", "rgb:-"], env=self.env,
                                    capture_output=True, timeout=60).stdout
            red = pixels.find(b"\xff\x00\x00")
            while red >= 0 and red % 3:
                red = pixels.find(b"\xff\x00\x00", red + 1)
            if red >= 0:
                x, y = (red // 3) % width, (red // 3) // width
                return window, (x - SHAPE1_OUTLINE[0], y - SHAPE1_OUTLINE[1])
            time.sleep(0.2)
        raise RuntimeError("the window never showed its indicators")

    def press(self, window, offset, *targets):
        for target in targets:
            x, y = PRESS[target]
            self.xdotool("mousemove", "--window", window, str(x + offset[0]), str(y + offset[1]), "click", "1")
            time.sleep(0.3)

    def finish(self, timeout=60):
        try:
            self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        return self.process.returncode, self.process.stdout.read(), requests(self.log_text())

    def log_text(self):
        """What Wine and the program wrote to stderr so far."""
        self.log.seek(0)
        return self.log.read().decode(errors="replace")

    def close(self):
        if self.process and self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)  # wine-run and the Wine processes it started
            self.process.wait()
        self.xvfb.terminate()
        self.xvfb.wait()
        for master in self.masters:
            os.close(master)


def window_closed(check, session, exe):
    """Start, a press on each indicator, a change to COM2, two presses there, close."""
    session.start(exe)
    window, offset = session.window()
    session.press(window, offset, "Re1", "Re2", "Re3", "COM2")
    time.sleep(0.5)
    check.equal("after the change to COM2, no process holds COM1", holders(session.com["COM1"]), [])
    session.press(window, offset, "Re1", "Re1")
    session.wine("taskkill", "/im", "Dravelsund.exe")  # WM_CLOSE, as the close box sends
    status, _, (sent, opened) = session.finish()
    check.equal("window closed: exit status", status, 0)
    check.equal("window closed: ports opened, once each", opened, ["COM1", "COM2"])
    check.equal("window closed: line requests", sent,
                on("COM1", OPENED + START)
                + on("COM1", ["SET_RTS", "SET_BREAK_ON", "SET_DTR"])
                + on("COM1", START)  # the old port let go with its lines at 0
                + on("COM2", OPENED + START)
                + on("COM2", ["CLR_RTS", "SET_RTS"])  # Re1 still showed on
                + on("COM2", EXIT))
    check.equal("window closed: no process holds COM2", holders(session.com["COM2"]), [])


def session_ended(check, session, exe):
    """Log-off with two channels on: Wine sends WM_ENDSESSION, then ends the process."""
    session.start(exe)
    window, offset = session.window()
    session.press(window, offset, "Re1", "Re3")
    session.wine("wineboot", "--end-session")
    _, _, (sent, opened) = session.finish()
    check.equal("session ended: ports opened", opened, ["COM1"])
    check.equal("session ended: line requests", sent,
                on("COM1", OPENED + START) + on("COM1", ["SET_RTS", "SET_DTR"]) + on("COM1", EXIT))


def driver_crashed(check, session, driver, how):
    """The driver, with the program's crash handling, switches all three lines on and crashes."""
    session.start(driver, "open=COM1:1200,N,8,1", "rts=1", "txd=1", "dtr=1", how,
                  env={"WINEDLLOVERRIDES": "winedbg.exe=d"})
    status, output, (sent, _) = session.finish()
    check.equal(f"{how}: the driver got to it", output.decode().replace("\r", "").split("\n")[-2:], [f"@{how}", ""])
    check.equal(f"{how}: ends in failure", status != 0, True)
    check.equal(f"{how}: line requests", sent,
                on("COM1", OPENED + ["SET_RTS", "SET_BREAK_ON", "SET_DTR"]) + on("COM1", EXIT))


def port_missing(check, session, exe, devicechange):
    """COM1 leads nowhere at start: the window says so, and stderr has one line. (Wine opens such a port and
    then refuses its set-up, "Invalid function", where Windows says the file is not found.) The device then
    appears (the link COM1 is mapped to comes into being), and the window's WM_DEVICECHANGE makes the program
    take it."""
    link = os.path.join(tempfile.mkdtemp(), "com1")
    session.env["DRAVELSUND_WINE_COM1"] = link
    session.start(exe)
    window, offset = session.window()
    status_area = lambda: subprocess.run(
        ["import", "-window", window, "-crop", f"225x65+{112 + offset[0]}+{216 + offset[1]}", "-depth", "8", "rgb:-"],
        env=session.env, capture_output=True, timeout=60).stdout
    face = bytes([239, 239, 239])
    check.equal("COM1 missing: the status shows", wait_for(lambda: status_area().replace(face, b"") != b""), True)
    session.press(window, offset, "Re2", "Re2")  # each press tries the port again
    printed = lambda: [line for line in session.log_text().splitlines() if line.startswith("Dravelsund:")]
    check.equal("COM1 missing: one line on stderr, naming the port and the system's words",
                [re.sub(r"\): .*", "): ...", line) for line in printed()], ["Dravelsund: COM1 (COM1): ..."])
    print(f"INFO   : COM1 missing: {printed()}")
    os.symlink(session.com["COM1"], link)  # plugged in: Windows would tell the window
    time.sleep(1)
    check.equal("COM1 appeared: not taken before the window is told", requests(session.log_text())[0], [])
    check.equal("WM_DEVICECHANGE sent to the window", session.wine(devicechange), 0)
    check.equal("COM1 appeared: taken at the notice, lines at 0, the status gone",
                wait_for(lambda: requests(session.log_text())[0] == on("COM1", OPENED + START)
                         and status_area().replace(face, b"") == b""), True)
    session.wine("taskkill", "/im", "Dravelsund.exe")
    status, _, (sent, _) = session.finish()
    check.equal("COM1 appeared: line requests", sent, on("COM1", OPENED + START + EXIT))
    check.equal("COM1 appeared: still one line on stderr", len(printed()), 1)
    check.equal("COM1 appeared: exit status", status, 0)


def choice_kept(check, session, exe):
    """A device chosen for COM1 in an earlier run, kept in the user's registry, is what COM1 opens."""
    key = r"HKCU\Software\Dravelsund\Dravelsund\devices"
    check.equal("the choice written", session.wine("reg", "add", key, "/v", "COM1", "/d", "COM2", "/f"), 0)
    try:
        session.start(exe)
        session.window()
        time.sleep(1)
        session.wine("taskkill", "/im", "Dravelsund.exe")
        status, _, (sent, opened) = session.finish()
    finally:
        session.wine("reg", "delete", key, "/f")
    check.equal("choice kept: COM1 opened COM2", opened, ["COM2"])
    check.equal("choice kept: line requests", sent, on("COM2", OPENED + START + EXIT))
    check.equal("choice kept: exit status", status, 0)


def wait_for(condition, timeout=15):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if condition():
            return True
        time.sleep(0.2)
    return bool(condition())


def main():
    no_ttys.ensure()
    wine_run, exe, driver, devicechange = sys.argv[1:5]
    check = Check()
    for scenario in (lambda s: port_missing(check, s, exe, devicechange),
                     lambda s: window_closed(check, s, exe),
                     lambda s: choice_kept(check, s, exe),
                     lambda s: session_ended(check, s, exe),
                     lambda s: driver_crashed(check, s, driver, "crash"),
                     lambda s: driver_crashed(check, s, driver, "abort")):
        session = Session(wine_run)
        try:
            scenario(session)
        finally:
            session.close()
    check.finish()


if __name__ == "__main__":
    main()
