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

Settings written to a port (SetCommState) carry DTR and RTS control: where it
says ENABLE, Windows's serial driver raises the line, and so does Wine. Wine
dumps each DCB written (dump_dcb, +file) and then sends it in pieces, DTR and
RTS control in IOCTL_SERIAL_SET_HANDFLOW; each handflow written is listed
among the line requests. So the set-up at an open and the earlier settings
put back at a close must say DISABLE for both, and nothing but that close
may follow the exit sequence.

Scripts reach the window through dravelsundctl.exe, which talks to the
window's named pipe; the requests it makes must reach the port as presses do,
and a watch must tell each change, presses in the window included. A request
the window reads only after its caller has given up (the window stopped)
moves nothing. A hold over the pipe lasts as long as its client's
connection; the rules are set over it, and dravelsundctl config and hold
work as on Linux.
rawpipe.exe plays a careless client of that pipe, squatpipe.exe another
program in its way: it takes the names windows used to take first come,
first served, and keeps a pipe of a window's form busy, which dravelsundctl
must pass over at once rather than wait for or count as a window.

usage: wine_serial_test.py WINE_RUN DRAVELSUND_EXE DRIVER_EXE WINDOWMESSAGE_EXE DRAVELSUNDCTL_EXE RAWPIPE_EXE
                           SQUATPIPE_EXE
"""
import json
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
WHITE, ON = (255, 255, 255), {"Re1": (255, 0, 0), "Re2": (0, 255, 0), "Re3": (255, 255, 0)}

OFF = "HANDFLOW DTR=DISABLE RTS=DISABLE"  # settings written that leave both lines to the program
LOWERED = ["CLR_DTR", "CLR_RTS"]  # at once after each open, before anything else
OPENED = LOWERED + [OFF]  # then the port's set-up
CLOSED = [OFF]  # the earlier settings put back: nothing raised at a close
START = ["CLR_RTS", "SET_BREAK_OFF", "CLR_DTR"]
EXIT = ["SET_BREAK_OFF", "CLR_DTR", "CLR_RTS"]
CONTROL = {"0": "DISABLE", "1": "ENABLE", "2": "HANDSHAKE", "3": "TOGGLE"}  # fDtrControl, fRtsControl

# Settings texts, and the DCB Wine is given for each at the open: the framing
# as written (Wine dumps 1.5 stop bits as 0), no flow control of any kind, DTR
# and RTS control disabled.
SETTINGS = [
    ("COM1:1200,N,8,1", "size=8 rate=1200 fParity=0 Parity=0 stopbits=1"),
    ("COM1:9600,E,7,2", "size=7 rate=9600 fParity=1 Parity=2 stopbits=2"),
    ("COM2:115200,O,6,1", "size=6 rate=115200 fParity=1 Parity=1 stopbits=1"),
    ("COM1:300,M,5,1.5", "size=5 rate=300 fParity=1 Parity=3 stopbits=0"),
    ("COM2:19200,S,8,2", "size=8 rate=19200 fParity=1 Parity=4 stopbits=2"),
]
NO_FLOW = "~IXON ~IXOFF CTS=0 RTS=0 DSR=0 DTR=0 ~CRTSCTS"



def on(port, requests):
    return [f"{port} {r}" for r in requests]


def requests(log):
    """Line requests and handflows written in the order sent, as "COMn REQUEST", the ports opened, and the
    first DCB written after each open, as Wine dumps it."""
    port_of = {}     # handle -> port, as CreateFileW returned it
    opening = {}     # thread -> port being opened
    dcb = {}         # thread -> the DCB last dumped, until SetCommState has sent it
    fresh = set()    # handles opened whose set-up is still to come
    sent, opened, set_up = [], [], []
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
                fresh.add(int(m.group(1), 16))
                opened.append(port)
            continue
        m = re.search(r"trace:file:dump_dcb (.*)", line)
        if m:
            dcb[thread] = m.group(1)
            continue
        m = re.search(r"trace:comm:io_control (0x[0-9a-f]+) IOCTL_SERIAL_(\w+)", line)
        if not m:
            continue
        handle, request = int(m.group(1), 16), m.group(2)
        port = port_of.get(handle, m.group(1))
        if re.fullmatch(r"(SET|CLR)_(RTS|DTR)|SET_BREAK_(ON|OFF)", request):
            sent.append(f"{port} {request}")
        elif request == "SET_HANDFLOW":
            fields = dict(f.split("=", 1) for f in dcb.get(thread, "").split() if "=" in f)
            sent.append(f"{port} HANDFLOW DTR={CONTROL.get(fields.get('DTR'), '?')} "
                        f"RTS={CONTROL.get(fields.get('RTS'), '?')}")
            if handle in fresh:
                set_up.append(dcb.get(thread))
                fresh.discard(handle)
        if request not in ("SET_BAUD_RATE", "SET_LINE_CONTROL"):
            dcb.pop(thread, None)  # SetCommState sends these two before the handflow
    return sent, opened, set_up


def wine_pid(program):
    """The process that runs the Windows program `program` (Wine names it so), or 0."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/comm") as f:
                if f.read().strip() == program:
                    return int(pid)
        except OSError:
            pass
    return 0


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
        self.others = []

    def start(self, program, *args, env=None):
        self.process = subprocess.Popen([self.wine_run, program, *args], env=dict(self.env, **(env or {})),
                                        stdout=subprocess.PIPE, stderr=self.log, start_new_session=True)

    def beside(self, program, *args, log=None):
        """A Windows program started beside the running one, in the same Wine session (wine-run lets one run on
        a prefix at a time, and has mapped the ports); Wine's log to `log` where given."""
        process = subprocess.Popen([WINE, program, *args], env=dict(self.env, WINEDLLOVERRIDES="mscoree,mshtml=",
                                                                     WINEDEBUG="+comm,+file" if log else "-all"),
                                   stdout=subprocess.PIPE, stderr=log or subprocess.PIPE, start_new_session=True)
        self.others.append(process)
        return process

    def ctl(self, ctl, *args, alone=False):
        """dravelsundctl beside the running window, or `alone` through wine-run: its exit status, standard output
        and the first line of its standard error (Windows's line ends taken off)."""
        command = [self.wine_run, ctl, *args] if alone else [WINE, ctl, *args]
        r = subprocess.run(command, env=dict(self.env, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml="),
                           capture_output=True, timeout=300)
        text = lambda data: data.decode(errors="replace").replace("\r\n", "\n")
        return r.returncode, text(r.stdout), (text(r.stderr).splitlines() or [""])[0]

    def wine(self, *args):
        """A Wine command beside the running program, in the same session; its exit status."""
        return subprocess.run([WINE, *args], env=dict(self.env, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml="),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60).returncode

    def wine_output(self, *args):
        """What a Wine command beside the running program prints."""
        return subprocess.run([WINE, *args], env=dict(self.env, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml="),
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=60).stdout

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True, timeout=60).stdout

    def window(self):
        """The window's X id and where its client area starts, found by Re1's red outline. xdotool's search
        ends at an X error, as when a window it is looking at goes meanwhile (Wine's helper windows come and go
        as a program starts and ends): it is asked again."""
        deadline, found = time.time() + 60, []
        while not found and time.time() < deadline:
            found = self.xdotool("search", "--sync", "--onlyvisible", "--name", "^Dravelsund interfejs$").split()
        if not found:
            sys.exit("the window never showed")
        window = found[0]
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

    def colours(self, window, offset):
        """The fill of Re1, Re2 and Re3, where they are pressed."""
        image = subprocess.run(["import", "-window", window, "-depth", "8", "rgb:-"], env=self.env,
                               capture_output=True, timeout=60).stdout
        width = int(re.search(r"WIDTH=(\d+)", self.xdotool("getwindowgeometry", "--shell", window)).group(1))
        at = lambda x, y: 3 * ((y + offset[1]) * width + x + offset[0])
        return [tuple(image[at(*PRESS[r]):at(*PRESS[r]) + 3]) for r in ("Re1", "Re2", "Re3")]

    def close(self):
        for process in [self.process, *self.others]:
            if process and process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)  # wine-run and the Wine processes it started
                process.wait()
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
    status, _, (sent, opened, _) = session.finish()
    check.equal("window closed: exit status", status, 0)
    check.equal("window closed: ports opened, once each", opened, ["COM1", "COM2"])
    check.equal("window closed: line requests", sent,
                on("COM1", OPENED + START)
                + on("COM1", ["SET_RTS", "SET_BREAK_ON", "SET_DTR"])
                # Relays on: the old port's lines lowered in the exit order, then let go with them at 0.
                + on("COM1", EXIT + START + CLOSED)
                + on("COM2", OPENED + START)
                + on("COM2", ["SET_RTS", "CLR_RTS"])  # the change turned every indicator white
                + on("COM2", EXIT + CLOSED))
    check.equal("window closed: no process holds COM2", holders(session.com["COM2"]), [])


def session_ended(check, session, exe):
    """Log-off with two channels on: Wine sends WM_ENDSESSION, then ends the process."""
    session.start(exe)
    window, offset = session.window()
    session.press(window, offset, "Re1", "Re3")
    session.wine("wineboot", "--end-session")
    _, _, (sent, opened, _) = session.finish()
    check.equal("session ended: ports opened", opened, ["COM1"])
    check.equal("session ended: line requests", sent,
                on("COM1", OPENED + START) + on("COM1", ["SET_RTS", "SET_DTR"]) + on("COM1", EXIT + CLOSED))


# How the driver ends once it has switched all three lines on: the operation, whether the process fails, and
# what follows the exit sequence. Returning from main leaves the exit sequence to the statics' destructors,
# and the port must still be open then; after a crash nothing closes the port but the system.
DRIVER_ENDS = {
    "end": ([], False, CLOSED),
    "crash": (["crash"], True, []),
    "abort": (["abort"], True, []),
}


def driver_ended(check, session, driver, how):
    """The driver, with the program's crash handling, switches all three lines on and ends as `how` says."""
    ops, fails, closed = DRIVER_ENDS[how]
    session.start(driver, "open=COM1:1200,N,8,1", "rts=1", "txd=1", "dtr=1", *ops,
                  env={"WINEDLLOVERRIDES": "winedbg.exe=d"})
    status, output, (sent, _, _) = session.finish()
    check.equal(f"{how}: the driver got to it", output.decode().replace("\r", "").split("\n")[-2:], [f"@{how}", ""])
    check.equal(f"{how}: ends in failure", status != 0, fails)
    check.equal(f"{how}: line requests", sent,
                on("COM1", OPENED + ["SET_RTS", "SET_BREAK_ON", "SET_DTR"]) + on("COM1", EXIT + closed))


def driver_opened(check, session, driver):
    """Each settings text reaches its port as the DCB of the port's set-up; a COM that Wine maps to nothing is
    missing (where COM1 leads to a path that does not exist, Wine opens it and refuses its set-up)."""
    session.start(driver, *(f"open={text}" for text, _ in SETTINGS), "open=COM200:1200,N,8,1", "problem")
    _, output, (_, opened, set_up) = session.finish()
    check.equal("settings: what each open returned, and why the last failed",
                [line for line in output.decode().splitlines() if line.startswith("=")],
                ["=1"] * len(SETTINGS) + ["=0", "=Missing 2"])
    check.equal("settings: ports opened", opened, [text[:4] for text, _ in SETTINGS])
    check.equal("settings: the set-up at each open", set_up, [f"{framing} {NO_FLOW}" for _, framing in SETTINGS])


def port_missing(check, session, exe, windowmessage, ctl):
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
    check.equal("COM1 missing: a script's request is refused with the status (exit status 4)",
                session.ctl(ctl, "on", "Re1")[0], 4)  # and tries the port as a press does
    # Wine opens it, so each try, at start, at each press and at the request, lowers the lines before the
    # set-up fails.
    tries = on("COM1", LOWERED) * 4
    wait_for(lambda: requests(session.log_text())[0] == tries, timeout=5)
    check.equal("COM1 missing: each try lowered the lines and set nothing up", requests(session.log_text())[0], tries)
    printed = lambda: [line for line in session.log_text().splitlines() if line.startswith("Dravelsund:")]
    check.equal("COM1 missing: one line on stderr, naming the port and the system's words",
                [re.sub(r"\): .*", "): ...", line) for line in printed()], ["Dravelsund: COM1 (COM1): ..."])
    print(f"INFO   : COM1 missing: {printed()}")
    os.symlink(session.com["COM1"], link)  # plugged in: Windows would tell the window
    time.sleep(1)
    check.equal("COM1 appeared: not taken before the window is told", requests(session.log_text())[0], tries)
    check.equal("WM_DEVICECHANGE sent to the window",
                session.wine(windowmessage, "WM_DEVICECHANGE", "DBT_DEVNODES_CHANGED"), 0)
    check.equal("COM1 appeared: taken at the notice, lines at 0, the status gone",
                wait_for(lambda: requests(session.log_text())[0] == tries + on("COM1", OPENED + START)
                         and status_area().replace(face, b"") == b""), True)
    session.wine("taskkill", "/im", "Dravelsund.exe")
    status, _, (sent, _, _) = session.finish()
    check.equal("COM1 appeared: line requests", sent, tries + on("COM1", OPENED + START + EXIT + CLOSED))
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
        status, _, (sent, opened, _) = session.finish()
    finally:
        session.wine("reg", "delete", key, "/f")
    check.equal("choice kept: COM1 opened COM2", opened, ["COM2"])
    check.equal("choice kept: line requests", sent, on("COM2", OPENED + START + EXIT + CLOSED))
    check.equal("choice kept: exit status", status, 0)


def asleep(check, session, exe, windowmessage):
    """The computer goes to sleep with all three relays on: Windows sends the window PBT_APMSUSPEND, and the exit
    sequence reaches the port once, the indicators turn white; the resume changes nothing."""
    session.start(exe)
    window, offset = session.window()
    session.press(window, offset, "Re1", "Re2", "Re3")
    relays_on = on("COM1", OPENED + START + ["SET_RTS", "SET_BREAK_ON", "SET_DTR"])
    check.equal("before the sleep: the relays on", wait_for(lambda: requests(session.log_text())[0] == relays_on), True)
    check.equal("before the sleep: the indicators", session.colours(window, offset), [ON[r] for r in ("Re1", "Re2", "Re3")])
    check.equal("PBT_APMSUSPEND sent to the window", session.wine(windowmessage, "WM_POWERBROADCAST", "PBT_APMSUSPEND"), 0)
    check.equal("asleep: the exit sequence, once",
                wait_for(lambda: requests(session.log_text())[0] == relays_on + on("COM1", EXIT)), True)
    check.equal("asleep: the indicators white", wait_for(lambda: session.colours(window, offset) == [WHITE] * 3), True)
    check.equal("PBT_APMRESUMEAUTOMATIC sent to the window",
                session.wine(windowmessage, "WM_POWERBROADCAST", "PBT_APMRESUMEAUTOMATIC"), 0)
    time.sleep(1)
    check.equal("resumed: no line request", requests(session.log_text())[0], relays_on + on("COM1", EXIT))
    check.equal("resumed: the indicators still white", session.colours(window, offset), [WHITE] * 3)
    session.wine("taskkill", "/im", "Dravelsund.exe")
    status, _, (sent, _, _) = session.finish()
    check.equal("slept: exit status", status, 0)
    check.equal("slept: line requests", sent, relays_on + on("COM1", EXIT + EXIT + CLOSED))
    check.equal("slept: one line on stderr",
                len([line for line in session.log_text().splitlines() if line.startswith("Dravelsund:")]), 1)


# dravelsundctl's requests, in turn: the words, the exit status, the line requests that follow on COM1 and the
# changes of each state a watch prints for them.
SCRIPTED = [
    (["set", "Re1=on", "Re3=on"], 0, ["SET_RTS", "SET_DTR"], [{"Re1": "on", "Re3": "on"}]),
    (["toggle", "2"], 0, ["SET_BREAK_ON"], [{"Re2": "on"}]),
    (["off", "re1"], 0, ["CLR_RTS"], [{"Re1": "off"}]),
    (["set", "Re7=on"], 2, [], []),  # nothing sent
    (["pulse", "Re1", "300ms"], 0, ["SET_RTS", "CLR_RTS"], [{"Re1": "on"}, {"Re1": "off"}]),
    (["press", "Re3"], None, ["CLR_DTR"], [{"Re3": "off"}]),  # in the window
    (["off"], 0, EXIT, [{"Re2": "off"}]),
]
# The rules follow the state in a watch's line, as `config` prints them: none set.
RULES = {"Re1.name": "", "Re1.longest": "", "Re1.confirm": "no", "Re2.name": "", "Re2.longest": "", "Re2.confirm": "no",
         "Re3.name": "", "Re3.longest": "", "Re3.confirm": "no", "interlock": "", "interlock.wait": "0ms"}
FIRST = {"Re1": "off", "Re2": "off", "Re3": "off", "com": "COM1", "device": "COM1", "status": "", **RULES}


def state_line(state):
    """A whole state as watch and list print it: key=value pairs parted by tabs."""
    return "\t".join(f"{key}={state[key]}" for key in FIRST)


# What a careless client sends the window's pipe, and what it gets: each error as NAME: message (the window's
# own checks, the same as over D-Bus), then whether the window closed the connection.
ERROR = "invalid.dravelsund.Dravelsund.Error."
PROPERTIES = "properties: " + " ".join(sorted(
    ["Com", "Device", "PortOpen", "Re1", "Re2", "Re3", "Status", "Interlock", "InterlockWait",
     *(f"Re{n}{rule}" for n in (1, 2, 3) for rule in ("Name", "Longest", "Confirm"))]))
RAW = [
    (['{"method":"Set","args":[{"Re7":true}]}', '{"method":"Set","args":[{"Re1":true,"1":false}]}',
      '{"method":"Pulse","args":["Re1",0]}', '{"method":"Pulse","args":["Re2",86400001]}',
      '{"method":"ChoosePort","args":["COM3"]}', '{"method":"GetAll"}'],
     ["UnknownRelay: nema releja „Re7“: releji su Re1, Re2 i Re3 (ili 1, 2 i 3)",
      "RepeatedRelay: relej Re1 je naveden dvaput",
      "BadDuration: trajanje „0 ms“ nije od 1 ms do 24 h (npr. 500ms, 2s, 1m, 1h)",
      "BadDuration: trajanje „86400001 ms“ nije od 1 ms do 24 h (npr. 500ms, 2s, 1m, 1h)",
      "UnknownPort: nema porta „COM3“: izaberite COM1 ili COM2",
      PROPERTIES, "open"]),
    # A deadline read after it comes moves nothing; one far away is in time.
    (['{"method":"GetAll","deadline":1e17}', '{"method":"Set","args":[{"Re1":true}],"deadline":0}'],
     [PROPERTIES,
      "TooLate: zahtev je stigao kada ga pozivalac više nije čekao: ništa nije promenjeno", "open"]),
    (['{"method":"AllOff","deadline":"soon"}'], ["BadRequest", "closed"]),
    (["set Re1=on", '{"method":"AllOff"}'], ["BadRequest", "closed"]),  # nothing after it is taken
    (['{"method":"Toggle","args":[1]}'], ["BadRequest", "closed"]),
    (["x*5000"], ["BadRequest", "closed"]),  # a line too long, never ended
]


def replies(output):
    """rawpipe's output, each reply as the table above has it."""
    said = []
    for line in output.decode().splitlines():
        if not line.startswith("{"):
            said.append(line)
            continue
        reply = json.loads(line)
        if not reply:
            said.append("done")
        elif "properties" in reply:
            said.append("properties: " + " ".join(sorted(reply["properties"])))
        elif reply.get("error") == ERROR + "BadRequest":
            said.append("BadRequest")
        else:
            said.append(reply.get("error", "").removeprefix(ERROR) + ": " + reply.get("message", ""))
    return said


def stopped(check, session, ctl, rawpipe):
    """The window stopped (SIGSTOP) past its callers' wait, then let go on (SIGCONT), twice: what they asked
    meanwhile moves nothing (the line requests and the watch at the end hold every change). A client that got in
    first, as a script's own might, gives up on a request with its deadline, which the window then reads from a
    pipe whose client has gone; dravelsundctl finds the window's pipe busy, and says that it did not answer."""
    window = wine_pid("Dravelsund.exe")
    if not check.equal("a stopped window: its process found", window > 0, True):
        return
    for who in ("client", "dravelsundctl"):
        os.kill(window, signal.SIGSTOP)
        try:
            if who == "client":
                given_up = session.beside(rawpipe, "3", '{"method":"Set","args":[{"Re1":true}],"deadline":$SOON}')
                check.equal("a stopped window: a client's request with a deadline unanswered, given up",
                            given_up.communicate(timeout=60)[0].decode().split(), ["open"])
            else:
                code, _, err = session.ctl(ctl, "on", "Re1")
                check.equal("a stopped window: dravelsundctl on Re1 fails, exit 1, saying it will not begin it later",
                            (code, "not begin" in err), (1, True))
        finally:
            os.kill(window, signal.SIGCONT)
        check.equal(f"a stopped window let go on after the {who}: it answers again",
                    wait_for(lambda: session.ctl(ctl, "status")[0] == 0), True)


def scripted(check, session, exe, ctl, rawpipe):
    """dravelsundctl without a window, then each request of the table, a watch beside them, careless clients of
    the pipe, and the window's end."""
    code, out, err = session.ctl(ctl, "status", alone=True)
    check.equal("no window: dravelsundctl's exit status", (code, out), (3, "")) or print(f"INFO   : it said {err}")
    session.start(exe)
    window, offset = session.window()
    watch = session.beside(ctl, "watch")
    time.sleep(2)  # the watch has begun
    sent, watched = on("COM1", OPENED + START), [state_line(FIRST)]
    state = dict(FIRST)
    for words, status, requested, changes in SCRIPTED:
        if words[0] == "press":
            session.press(window, offset, words[1])
        else:
            check.equal(f"dravelsundctl {' '.join(words)}: exit status", session.ctl(ctl, *words)[0], status)
        sent += on("COM1", requested)
        for change in changes:
            state.update(change)
            watched.append(state_line(state))
        check.equal(f"{' '.join(words)}: line requests", wait_for(lambda: requests(session.log_text())[0] == sent),
                    True)
        if words == ["set", "Re1=on", "Re3=on"]:
            check.equal("dravelsundctl status: the state read back", session.ctl(ctl, "status"),
                        (0, "Re1=on\nRe2=off\nRe3=on\ncom=COM1\ndevice=COM1\nstatus=\n", ""))
    stopped(check, session, ctl, rawpipe)
    for parts, expected in RAW:
        output = session.wine_output(rawpipe, "3", *parts)
        check.equal(f"careless client {parts[0][:24]}…: replies", replies(output), expected)
    silent = session.beside(rawpipe, "20")
    time.sleep(1)
    check.equal("a client that sends nothing: others are answered meanwhile", session.ctl(ctl, "status")[0], 0)
    check.equal("a client that sends nothing: closed by the window in time",
                silent.communicate(timeout=60)[0].decode().split(), ["closed"])
    session.wine("taskkill", "/im", "Dravelsund.exe")
    status, _, (requested, _, _) = session.finish()
    check.equal("scripted: exit status", status, 0)
    check.equal("scripted: line requests", requested, sent + on("COM1", EXIT + CLOSED))
    output, error = watch.communicate(timeout=60)
    check.equal("watch: the whole state first, then at each change as the window showed it, and its end when the "
                "window went", (output.decode().replace("\r\n", "\n").splitlines(), bool(error), watch.returncode),
                (watched + ["window=closed"], True, 3))
    check.equal("window gone: dravelsundctl's exit status", session.ctl(ctl, "on", "Re1", alone=True)[:2], (3, ""))


# Where the window keeps each board's rules.
BOARDS = r"HKCU\Software\Dravelsund\Dravelsund\boards"


def held(check, session, exe, ctl, rawpipe):
    """A hold over the pipe lasts as long as its client's connection: the window does not close it for idling, and
    its end releases it, however the client ends. Configure over the pipe sets the rules all in one step or none,
    and dravelsundctl config prints and sets them; dravelsundctl hold runs its command (its standard streams
    handed on) while the relay is on, and passes its exit status on. The rules are kept in the prefix's registry,
    with the board: none are left for a later scenario or run."""
    try:
        held_rules(check, session, exe, ctl, rawpipe)
    finally:
        session.wine("reg", "delete", BOARDS, "/f")


def held_rules(check, session, exe, ctl, rawpipe):
    session.start(exe)
    session.window()
    sent = on("COM1", OPENED + START)
    relay_on = lambda relay: session.ctl(ctl, "status")[1].splitlines()[int(relay[2]) - 1:int(relay[2])] == [f"{relay}=on"]
    for how, relay, wait, lines in [("past the idle limit, then closed", "Re3", "12", ["SET_DTR", "CLR_DTR"]),
                                    ("killed", "Re1", "60", ["SET_RTS", "CLR_RTS"])]:
        client = session.beside(rawpipe, wait, f'{{"method":"Hold","args":[["{relay}"]],"deadline":$SOON}}')
        check.equal(f"pipe hold, its client {how}: {relay} on while it stays", wait_for(lambda: relay_on(relay), 30),
                    True)
        if how == "killed":
            os.killpg(client.pid, signal.SIGKILL)
            client.wait()
        else:
            check.equal(f"pipe hold, its client {how}: held, the connection left open",
                        replies(client.communicate(timeout=60)[0]), ["done", "open"])
        sent += on("COM1", lines)
        check.equal(f"pipe hold, its client {how}: released at its end",
                    wait_for(lambda: requests(session.log_text())[0] == sent, 30), True)

    output = session.wine_output(rawpipe, "3",
                                 '{"method":"Configure","args":[{"Re1.name":"Garage up","re1.LONGEST":"30s",'
                                 '"interlock":"Re1,Re3"}],"deadline":$SOON}',
                                 '{"method":"Configure","args":[{"Re2.name":"Pump","Re2.longest":"25h"}]}')
    check.equal("Configure over the pipe: done; one with a bad value refused whole", replies(output),
                ["done", "BadRule: Re2.longest: „25h“ nije trajanje od 1ms do 24h (npr. 500ms, 2s, 1m, 1h)", "open"])
    check.equal("Configure: a value that is no text closes the connection",
                replies(session.wine_output(rawpipe, "3", '{"method":"Configure","args":[{"Re2.confirm":true}]}')),
                ["BadRequest", "closed"])
    code, out, _ = session.ctl(ctl, "config")
    check.equal("dravelsundctl config: the rules Configure set, nothing of the refused one", (code, out.splitlines()),
                (0, [f"{k}={v}" for k, v in dict(RULES, **{"Re1.name": "Garage up", "Re1.longest": "30s",
                                                           "interlock": "Re1,Re3"}).items()]))
    code, _, err = session.ctl(ctl, "set", "Re1=on", "Re3=on")
    check.equal("two of the interlock asked on at once: exit 2, in dravelsundctl's words",
                (code, err), (2, 'dravelsundctl: Re1 ("Garage up") and Re3 are interlocked and never on together: '
                                 'nothing changed'))
    check.equal("dravelsundctl config: set", session.ctl(ctl, "config", "Re2.name=Pump", "interlock="), (0, "", ""))
    check.equal("... and printed", session.ctl(ctl, "--json", "config")[1].strip(),
                json.dumps(dict({k: v == "yes" if k.endswith(".confirm") else v for k, v in RULES.items()},
                                **{"Re1.name": "Garage up", "Re1.longest": "30s", "Re2.name": "Pump"}),
                           separators=(",", ":"), ensure_ascii=False))

    itself = "Z:" + os.path.abspath(ctl).replace("/", "\\")
    for words, answer in [(["--", itself, "status"], (0, True)), (["--", "cmd", "/c", "exit", "3"], (3, False))]:
        code, out, _ = session.ctl(ctl, "hold", "Re2", *words)
        check.equal(f"dravelsundctl hold Re2 {' '.join(words[1:])}: its status, and what it printed, Re2 on",
                    (code, "Re2=on" in out), answer)
        sent += on("COM1", ["SET_BREAK_ON", "SET_BREAK_OFF"])
    session.wine("taskkill", "/im", "Dravelsund.exe")
    status, _, (requested, _, _) = session.finish()
    check.equal("held: exit status", status, 0)
    check.equal("held: line requests", requested, sent + on("COM1", EXIT + CLOSED))


def two_windows(check, session, exe, ctl):
    """Two windows, the first moved to COM2 by a script and the second on COM1: a request must name its COM."""
    session.start(exe)
    session.window()
    check.equal("one window: moved to COM2", session.ctl(ctl, "port", "COM2")[0], 0)
    second_log = tempfile.TemporaryFile()
    second = session.beside(exe, log=second_log)
    second_sent = lambda: second_log.seek(0) or requests(second_log.read().decode(errors="replace"))[0]
    check.equal("second window: on COM1", wait_for(lambda: second_sent() == on("COM1", OPENED + START)), True)
    check.equal("two windows: a request without --com is a usage error", session.ctl(ctl, "on", "Re1")[:2], (2, ""))
    code, out, _ = session.ctl(ctl, "list")
    listed = [dict(pair.split("=", 1) for pair in line.split("\t")) for line in out.splitlines()]
    check.equal("list: two windows, each with a PID of its own, on COM2 and COM1",
                (code, sorted(w["com"] for w in listed), len({w["pid"] for w in listed if int(w["pid"]) > 0})),
                (0, ["COM1", "COM2"], 2))
    first = next((w["pid"] for w in listed if w["com"] == "COM2"), "0")
    check.equal("--pid: the first window's status", session.ctl(ctl, "--pid", first, "status")[1].splitlines()[3:4],
                ["com=COM2"])
    check.equal("--com COM1: exit status", session.ctl(ctl, "--com", "COM1", "set", "Re1=on")[0], 0)
    check.equal("--com COM2: exit status", session.ctl(ctl, "--com", "COM2", "set", "Re3=on")[0], 0)
    check.equal("--com COM1 status", session.ctl(ctl, "--com", "COM1", "status"),
                (0, "Re1=on\nRe2=off\nRe3=off\ncom=COM1\ndevice=COM1\nstatus=\n", ""))
    session.wine("taskkill", "/im", "Dravelsund.exe")  # both
    status, _, (sent, _, _) = session.finish()
    check.equal("two windows: the second's exit status", second.wait(60), 0)
    check.equal("two windows: the first's exit status", status, 0)
    check.equal("two windows: the first's line requests", sent,
                on("COM1", OPENED + START + START + CLOSED) + on("COM2", OPENED + START + ["SET_DTR"] + EXIT + CLOSED))
    check.equal("two windows: the second's line requests", second_sent(),
                on("COM1", OPENED + START + ["SET_RTS"] + EXIT + CLOSED))


def squatted(check, session, exe, ctl, squatpipe):
    """A window started after another program got in the way of its pipe: it takes requests all the same, and
    dravelsundctl finds both windows, without waiting on the busy pipe or counting it."""
    session.start(exe)
    session.window()
    squatter = session.beside(squatpipe, "300")
    check.equal("squatter: in the way", squatter.stdout.readline().decode().strip(), "ready")
    second = session.beside(exe, log=tempfile.TemporaryFile())
    listed = lambda: session.ctl(ctl, "list")[1].splitlines()
    check.equal("squatted: the window started after it is found", wait_for(lambda: len(listed()) == 2, 60), True)
    started = time.monotonic()
    code, out, _ = session.ctl(ctl, "list")
    took = time.monotonic() - started
    print(f"INFO   : list beside a busy pipe took {took:.1f} s")
    check.equal("squatted: list shows the two windows only, and soon (no wait on the busy pipe)",
                (code, len(out.splitlines()), took < 8), (0, 2, True))
    pids = [dict(pair.split("=", 1) for pair in line.split("\t"))["pid"] for line in out.splitlines()]
    check.equal("squatted: each window takes requests",
                [session.ctl(ctl, "--pid", pid, "set", "Re1=on")[:2] for pid in pids], [(0, "")] * 2)
    squatter.kill()  # before the windows: Wine's session ends with its last program
    squatter.wait()
    session.wine("taskkill", "/im", "Dravelsund.exe")  # both
    check.equal("squatted: the windows' exit status", (session.finish()[0], second.wait(60)), (0, 0))


def wait_for(condition, timeout=15):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if condition():
            return True
        time.sleep(0.2)
    return bool(condition())


def main():
    no_ttys.ensure()
    wine_run, exe, driver, windowmessage, ctl, rawpipe, squatpipe = sys.argv[1:8]
    check = Check()
    # Rules that a run ended before its end left in the prefix.
    cleaner = Session(wine_run)
    try:
        cleaner.wine("reg", "delete", BOARDS, "/f")
    finally:
        cleaner.close()
    for scenario in (lambda s: scripted(check, s, exe, ctl, rawpipe),
                     lambda s: held(check, s, exe, ctl, rawpipe),
                     lambda s: two_windows(check, s, exe, ctl),
                     lambda s: squatted(check, s, exe, ctl, squatpipe),
                     lambda s: asleep(check, s, exe, windowmessage),
                     lambda s: port_missing(check, s, exe, windowmessage, ctl),
                     lambda s: window_closed(check, s, exe),
                     lambda s: choice_kept(check, s, exe),
                     lambda s: session_ended(check, s, exe),
                     lambda s: driver_opened(check, s, driver),
                     *(lambda s, how=how: driver_ended(check, s, driver, how) for how in DRIVER_ENDS)):
        session = Session(wine_run)
        try:
            scenario(session)
        finally:
            session.close()
    check.finish()


if __name__ == "__main__":
    main()
