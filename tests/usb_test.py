#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The program on the kernel's own USB serial drivers, each bound to an emulated adapter chip.

usb-serial-emu (../shared/tools) is a USB/IP device that poses as a USB serial
adapter chip; in a uart-vm guest, vhci-hcd attaches it and Debian's own
ch341, pl2303, cp210x, cdc_acm or ftdi_sio driver binds to it. Every request
the driver sends is logged with the guest's CLOCK_MONOTONIC time and decoded
into DTR, RTS, BREAK, baud and TXD-low spans; this test writes a marker before
each step into the same time base. One guest runs every chip in turn, each
through the same steps (run_chip): the real program on an Xvfb, a press on
each relay, scripts' requests through dravelsundctl on a session bus of the
guest's own (RTS and DTR together, every relay off, a pulse), a port change
and back, a sleep (PrepareForSleep from logind's stand-in: vhci-hcd refuses a
real suspend while a device is attached), the adapter pulled with every relay
that holds on and put back, the close (SIGTERM), then a SIGKILL and a crash
of the program with every relay that holds on. Back on the host each step's
requests are checked (check_chip) as the UART test checks registers: one
raise of DTR and RTS per open, undone by the program's very next request
that moves a line; each press and request one request; the exit order TXD,
DTR, RTS; nothing raised at a close; nothing back on after a replug; after a
kill the line guard releases every line within a second (tens of milliseconds on a quiet host).

The drivers differ in what they do with a held break: BREAK gives it for each
chip, and relay 2's expected outcome follows from it.

usage: usb_test.py DRAVELSUND DRAVELSUNDCTL
Exits 77 (skipped) where uart-vm, the emulator, QEMU, the guest's set-up or root is missing.
"""
import json
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from checks import Check
from uart_test import (NOWHERE, PRESS, UART_VM, UARTVM_HOME, USB_MODULES, cpu_and_wakeups, in_guest, logind,
                       modules_ready, settle, stderr_lines, until, wait_for)

HERE = os.path.dirname(os.path.abspath(__file__))
EMU = os.path.join(HERE, "..", "..", "shared", "tools", "usb-serial-emu")

# What each chip does with a held break (TIOCSBRK), as its driver and the emulator have it:
#   held      the break request, held until cleared
#   pulse     ch341 without a break register: 46 baud and one NUL byte, TXD low 196 ms once; the program tells it
#             apart by the byte queued (TIOCOUTQ) and refuses relay 2, clearing the break at once
#   refused   no request at all: cdc_acm without SEND_BREAK answers EOPNOTSUPP
#   stalled   the chip STALLs the request: EPIPE, asked once more, then refused
# A chip that refuses the break refuses clearing it too: the start sequence's TXD(0) is refused already, and relay 2
# is never asked to go up.
BREAK = {
    "ft232r": "held", "ch341": "held", "ch341-nobreak": "pulse", "pl2303": "held", "pl2303-legacy": "held",
    "pl2303-hxn": "held", "pl2303-hxn-stall": "stalled", "cp2102": "held", "cdc-acm": "held",
    "cdc-acm-nobreak": "refused",
}
CHIPS = list(BREAK)
SLEPT = "Dravelsund: releji su isključeni jer računar odlazi na spavanje"
ASLEEP = "Računar odlazi na spavanje"  # the status from the word that the computer sleeps to the word that it woke
PULSE_MS = 300
EXIT_ORDER = ["BRK", "DTR", "RTS"]
POSITIONS = dict(PRESS, COM1=(32, 240))


# --- In the guest ---------------------------------------------------------

class Marks:
    def __init__(self, path):
        self.file = open(path, "w")

    def __call__(self, text):
        self.file.write("%.6f\tmark\t> %s\n" % (time.monotonic(), text))
        self.file.flush()


def holders(tty, pids):
    """Which of `pids` hold `tty` open."""
    found = []
    for pid in pids:
        try:
            fds = os.listdir(f"/proc/{pid}/fd")
            if any(os.readlink(f"/proc/{pid}/fd/{fd}") in (tty, tty + " (deleted)") for fd in fds):
                found.append(pid)
        except OSError:
            pass
    return found


def everyone(tty):
    """The names of every process that holds `tty` open."""
    pids = holders(tty, filter(str.isdigit, os.listdir("/proc")))
    names = []
    for pid in pids:
        try:
            with open(f"/proc/{pid}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return sorted(names)


def without_core_dumps():
    """A crash's core dump would take the guest seconds."""
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(c) for c in f.read().split()]
    except OSError:
        return []


def poll(get, done, timeout=30):
    """get() once done() holds for it, or at the timeout. Each dravelsundctl costs the guest a process start, and the
    emulator, which answers the driver (pl2303 gives its requests 100 ms), runs on the same one CPU: 0.3 s apart."""
    deadline = time.time() + timeout
    value = get()
    while not done(value) and time.time() < deadline:
        time.sleep(0.3)
        value = get()
    return value


def ttys():
    return sorted(n for n in os.listdir("/dev") if n.startswith(("ttyUSB", "ttyACM")))


class Adapter:
    """The emulated chip on a vhci port: attached, pulled, put back."""

    def __init__(self, chip, log):
        self.emulator = subprocess.Popen([sys.executable, os.path.join(EMU, "usbip_serial_emu.py"), "serve",
                                          "--chip", chip, "--listen", "127.0.0.1:3240", "--log", log])
        self.port = None

    def attach(self):
        """Attaches it (the emulator serves a fresh chip each time) and gives the ttys once the driver made one."""
        r = subprocess.run([sys.executable, os.path.join(EMU, "usbip_attach.py"), "attach", "--wait", "30"],
                           capture_output=True, text=True, timeout=60)
        self.port = r.stdout.strip()
        return until(ttys, lambda names: names, 30)

    def detach(self):
        subprocess.run([sys.executable, os.path.join(EMU, "usbip_attach.py"), "detach", self.port], timeout=60)
        self.port = None
        return wait_for(lambda: not ttys(), 30)

    def close(self):
        if self.port:
            self.detach()
        self.emulator.terminate()
        self.emulator.wait(30)


def guest(program, ctl_program, *chips):
    if not in_guest():
        sys.exit("usb_test.py --guest runs only inside a uart-vm guest; it attaches USB devices")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    runtime = tempfile.mkdtemp()
    base = {k: v for k, v in os.environ.items() if not k.startswith("DRAVELSUND_")}
    base.update(XDG_RUNTIME_DIR=runtime, XDG_CONFIG_HOME=os.path.join(runtime, "config"),
                DBUS_SESSION_BUS_ADDRESS=NOWHERE, DBUS_SYSTEM_BUS_ADDRESS=NOWHERE)
    buses = [subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], env=base,
                              stdout=subprocess.PIPE) for _ in range(2)]
    session, system = (b.stdout.readline().decode().strip() for b in buses)
    env = dict(base, DBUS_SESSION_BUS_ADDRESS=session, DBUS_SYSTEM_BUS_ADDRESS=system)
    subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind"], env=env,
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x768x24"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    env.update(DISPLAY=":" + xvfb.stdout.readline().decode().strip(), QT_QPA_PLATFORM="xcb",
               DRAVELSUND_COM2="/dev/ttyS1")
    if until(lambda: logind(env), lambda locks: locks is not None, 60) is None:
        sys.exit("logind's stand-in never came up")
    for chip in chips:
        began = time.monotonic()
        out = os.path.join("/uartvm", "usb", chip)
        os.makedirs(out, exist_ok=True)
        adapter = Adapter(chip, os.path.join(out, "emu.log"))
        try:
            seen = run_chip(chip, adapter, Marks(os.path.join(out, "marks.log")), program, ctl_program, env)
        finally:
            adapter.close()
        seen["seconds"] = round(time.monotonic() - began, 1)
        print(json.dumps({chip: seen}), flush=True)
    xvfb.terminate()
    for b in buses:
        b.terminate()


# logind's stand-in says PrepareForSleep(true), waits until the window has let its delay lock go (the locks left
# are printed), then says PrepareForSleep(false), as after a resume. Debian's own python3, which has dbus-python.
SLEEP = """
import dbus, json, sys, time
logind = dbus.bus.BusConnection(sys.argv[1]).get_object("org.freedesktop.login1", "/org/freedesktop/login1")
say = lambda sleeping: logind.EmitSignal("org.freedesktop.login1.Manager", "PrepareForSleep", "b", [sleeping],
                                         dbus_interface="org.freedesktop.DBus.Mock")
locks = lambda: [[str(i[0]), str(i[1]), str(i[3])]
                 for i in logind.ListInhibitors(dbus_interface="org.freedesktop.login1.Manager")]
held = locks()
say(True)
deadline = time.time() + 30
while locks() and time.time() < deadline:
    time.sleep(0.05)
print(json.dumps([held, locks()]))
say(False)
"""


def run_chip(chip, adapter, mark, program, ctl_program, env):
    """The steps, each after a marker; the window's own answers (dravelsundctl status) tell when a step is done."""
    seen = {}
    seen["tty"] = adapter.attach()
    tty = "/dev/" + seen["tty"][0]
    env = dict(env, DRAVELSUND_COM1=tty)
    all_on = ["Re1", "Re3"] + (["Re2"] if BREAK[chip] == "held" else [])

    def ctl(*args):
        r = subprocess.run([ctl_program, *args], env=env, capture_output=True, text=True, timeout=60)
        return [r.returncode, r.stdout, r.stderr.strip()]

    def status():
        code, out, _ = ctl("status")
        return dict(line.split("=", 1) for line in out.splitlines()) if code == 0 else {}

    def start(what):
        """The window, once its start sequence has run: its scripts' way in comes last."""
        mark(what)
        stderr = open(os.path.join(tempfile.mkdtemp(), "stderr"), "w+")
        p = subprocess.Popen([program], env=env, stderr=stderr, preexec_fn=without_core_dumps)
        p.stderr_file = stderr
        p.window = xdotool("search", "--sync", "--onlyvisible", "--name", "^Dravelsund interfejs$").split()[0]
        seen[what] = poll(status, lambda now: now.get("com") == "COM1", 60)
        p.guard = children(p.pid)
        seen[what + ": holders"] = everyone(tty)
        return p

    def xdotool(*args):
        return subprocess.run(["xdotool", *args], env=env, capture_output=True, text=True, timeout=120).stdout

    def press(p, target, label):
        """A click, once the window has taken it and gone idle."""
        mark(label)
        before = cpu_and_wakeups(p.pid)
        xdotool("mousemove", "--window", p.window, *map(str, POSITIONS[target]), "click", "1")
        settle(p.pid, before)

    def request(label, *args):
        mark(label)
        seen[label] = {"answer": ctl(*args)}
        if args[0] == "pulse":  # its off comes from the window's timer
            poll(status, lambda now: now.get(args[1]) == "off", 10)

    def end(p, label, sig):
        mark(label)
        p.send_signal(sig)
        seen[label] = {"status": p.wait(60)}
        # Once the guard has gone, its requests are in the emulator's log.
        seen[label]["let go"] = wait_for(lambda: not any(os.path.exists(f"/proc/{g}") for g in p.guard), 10)
        seen[label]["holders"] = everyone(tty)
        p.stderr_file.seek(0)
        seen[label]["stderr"] = stderr_lines(p.stderr_file.read())

    # The window: start, presses, scripts, port changes, a sleep, the adapter pulled and put back, the close.
    p = start("start")
    for relay in ("Re1", "Re2", "Re3"):
        press(p, relay, "press " + relay)
    seen["press Re3"] = status()
    request("script: set Re1=off Re3=off", "set", "Re1=off", "Re3=off")
    request("script: set Re1=on Re3=on", "set", "Re1=on", "Re3=on")
    request("script: off", "off")
    request("script: pulse Re1", "pulse", "Re1", f"{PULSE_MS}ms")
    request("script: on Re2", "on", "Re2")
    request("script: on Re1 Re3", "on", "Re1", "Re3")
    press(p, "COM2", "port change")
    seen["port change: holders"] = everyone(tty)
    press(p, "COM1", "port change back")
    request("on before the sleep", "on", *all_on)
    mark("sleep")
    r = subprocess.run(["/usr/bin/python3", "-c", SLEEP, env["DBUS_SYSTEM_BUS_ADDRESS"]], capture_output=True,
                       text=True, timeout=120)
    seen["sleep: locks"] = json.loads(r.stdout) if r.returncode == 0 else r.stderr
    # Until the window has heard that the computer woke, it switches nothing on (its status says so).
    poll(status, lambda now: not now.get("status", "").startswith(ASLEEP))
    request("on before the unplug", "on", *all_on)
    mark("unplug")
    before = status().get("status")
    seen["unplug: gone"] = adapter.detach()
    seen["unplug: shown"] = poll(status, lambda now: now.get("status") not in (None, before))
    seen["unplug: let go"] = everyone(tty)
    mark("replug")
    seen["replug: tty"] = adapter.attach()
    gone = seen["unplug: shown"].get("status")
    seen["replug: shown"] = poll(status, lambda now: now.get("status") not in (None, gone))
    seen["replug: holders"] = everyone(tty)
    request("on before the close", "on", *all_on)
    end(p, "close", signal.SIGTERM)

    # Ends the window never sees, with every relay that holds on: its line guard releases them.
    for sig in (signal.SIGKILL, signal.SIGSEGV):
        q = start(f"{sig.name}: start")
        mark(f"{sig.name}: on")
        seen[f"{sig.name}: on"] = ctl("on", *all_on)
        end(q, sig.name, sig)
    return seen


# --- On the host ----------------------------------------------------------

def records(*paths):
    """The logs' records "<t>\\t<kind>\\t<text>", merged by time."""
    found = []
    for n, path in enumerate(paths):
        with open(path, errors="replace") as f:
            for i, line in enumerate(f):
                parts = line.rstrip("\n").split("\t", 2)
                if len(parts) == 3:
                    found.append((float(parts[0]), n, i, parts[1], parts[2]))
    return [(t, kind, text) for t, _, _, kind, text in sorted(found)]


class Step:
    """One step's requests: (t, what, line changes), changes as "DTR+", "BRK-", "baud 1201.92->45.96"."""

    def __init__(self, at):
        self.at = at
        self.requests = []
        self.before = {}  # the decoded lines at the marker
        self.lines = {}   # and at the step's end

    def changes(self):
        """The requests that moved DTR, RTS or BREAK, as their change lists."""
        return [[c for c in r[2] if c[:3] in ("DTR", "RTS", "BRK")] for r in self.requests
                if any(c[:3] in ("DTR", "RTS", "BRK") for c in r[2])]

    def first(self, change):
        return next((r[0] for r in self.requests if change in r[2]), None)


def steps_of(recs):
    """The requests between each marker and the next, with the decoded lines carried through."""
    steps, current, lines = {}, Step(0), {"DTR": 0, "RTS": 0, "BRK": 0}
    steps[""] = current
    for t, kind, text in recs:
        if kind == "info" and text.startswith("imported"):
            lines = {"DTR": 0, "RTS": 0, "BRK": 0}  # a fresh chip: every line inactive
        if kind == "mark":
            current = steps.setdefault(text[2:], Step(t))
            current.before, current.lines = dict(lines), dict(lines)
        elif kind == "ctrl":
            current.requests.append((t, text.split("| ", 1)[-1], []))
        elif kind == "txd":
            low = re.search(r"TXD low ([\d.]+) ms", text)
            current.requests.append((t, "TX " + text, [f"TXD low {low.group(1)} ms"] if low else []))
        elif kind == "line":
            changed = []
            for change in text.split("; "):
                name, _, values = change.partition(" ")
                if name in ("DTR", "RTS", "BREAK"):
                    key = "BRK" if name == "BREAK" else name
                    lines[key] = int(values.split("->")[1])
                    changed.append(f"{key}{'+' if lines[key] else '-'}")
                elif name == "baud":
                    changed.append(change)
            if current.requests and current.requests[-1][0] == t:
                current.requests[-1][2].extend(changed)
            else:
                current.requests.append((t, "", changed))
            current.lines = dict(lines)
    return steps


def lowering(lines, order):
    """The lowering writes of the lines that are on, one each, in `order`."""
    return [[f"{name}-"] for name in order if lines.get(name)]


def check_chip(check, chip, seen, steps):
    """The chip's steps against what the program must do on every driver; where the drivers differ, BREAK says."""
    how = BREAK[chip]
    holds = how == "held"
    pre = f"{chip}: "
    refused = lambda text: "relej 2" in (text or "")
    window = ["Dravelsund", "dravelsund-line"]  # the window and its line guard, by their names in /proc
    figures = {}

    def one(label, expected, what=""):
        check.equal(pre + f"{label}: {what or (expected or 'nothing')} at the adapter", steps[label].changes(),
                    expected)

    def opened(label):
        """The driver raises DTR and RTS at the open; the program's very next request that moves a line lowers
        both, and nothing is raised after it. The open pulse (request to request, emulator time) is printed."""
        step = steps[label]
        changes = step.changes()
        check.equal(pre + f"{label}: one raise of DTR and RTS (the open's), undone by the very next request that "
                    "moves a line, nothing raised after it", changes[:2] + [c for c in changes[2:] if "+" in c[0]],
                    [["DTR+", "RTS+"], ["DTR-", "RTS-"]])
        up, down = step.first("DTR+"), step.first("DTR-")
        pulse = (down - up) * 1e3 if up is not None and down is not None else None
        check.equal(pre + f"{label}: every line down once it is open", step.lines, {"DTR": 0, "RTS": 0, "BRK": 0})
        figures.setdefault("open pulse", []).append(pulse)

    # TXD(0) of the start sequence is a break request too: a chip that refuses one refuses both.
    for label in ("start", "SIGKILL: start", "SIGSEGV: start"):
        opened(label)
        check.equal(pre + f"{label}: held by the window and its line guard; " +
                    ("no status" if how in ("held", "pulse") else "relay 2 refused from the start"),
                    (seen[label + ": holders"], refused(seen[label].get("status")), "relej 1" in
                     seen[label].get("status", "")), (window, how not in ("held", "pulse"), False))

    # Presses; relay 2 as the chip can take it.
    one("press Re1", [["RTS+"]])
    re2 = steps["press Re2"]
    one("press Re2", [["BRK+"]] if holds else [])
    if how == "pulse":
        pulses = [c for r in re2.requests for c in r[2] if c.startswith("TXD low")]
        bauds = [c.split("->")[1] for r in re2.requests for c in r[2] if c.startswith("baud")]
        print(f"INFO   : {pre}press Re2: " + "; ".join(f"{(r[0] - re2.at) * 1e3:+.1f} ms {r[1]} {r[2]}"
                                                        for r in re2.requests))
        check.equal(pre + "press Re2: the faked break's one TXD-low pulse, then the speed is 1200 baud again",
                    (len(pulses), bauds[-1:]), (1, ["1201.92"]))
    if how == "stalled":
        check.equal(pre + "start: the start sequence's TXD(0) stalls twice (a stall is asked again once)",
                    len([r for r in steps["start"].requests if "STALL" in r[1]]), 2)
    if how in ("stalled", "refused"):
        # Refused from the start: relay 2 is not asked to go up again.
        check.equal(pre + "press Re2: no request reaches the adapter", re2.requests, [])
    one("press Re3", [["DTR+"]])
    shown = seen["press Re3"]
    check.equal(pre + "press Re3: the status names relay 2 only where it cannot hold (LineRefused), and the "
                "indicators show the lines (Re2 off where it cannot hold)",
                (refused(shown.get("status")), "relej 1" in shown.get("status", ""),
                 "relej 3" in shown.get("status", ""), [shown.get(r) for r in ("Re1", "Re2", "Re3")]),
                (not holds, False, False, ["on", "on" if holds else "off", "on"]))
    if how == "pulse":
        check.equal(pre + "press Re3: the status says the adapter only pulses TXD, naming it",
                    ("samo ga jednom kratko spusti" in shown.get("status", ""),
                     "adapter " in shown.get("status", "")), (True, True))

    # Scripts: every relay off in the exit order; RTS and DTR in one request; a pulse; relay 2 by request.
    one("script: set Re1=off Re3=off", [["DTR-", "RTS-"]], "DTR and RTS down in one request")
    one("script: set Re1=on Re3=on", [["DTR+", "RTS+"]], "DTR and RTS up in one request")
    one("script: off", lowering(steps["script: off"].before, EXIT_ORDER), "the exit order, TXD, DTR, RTS,")
    pulse = steps["script: pulse Re1"]
    one("script: pulse Re1", [["RTS+"], ["RTS-"]])
    up, down = pulse.first("RTS+"), pulse.first("RTS-")
    check.equal(pre + f"script: pulse Re1 {PULSE_MS}ms: RTS lowered by the window, not before {PULSE_MS} ms",
                up is not None and down is not None and (down - up) * 1e3 >= PULSE_MS, True)
    one("script: on Re1 Re3", [["DTR+", "RTS+"]], "DTR and RTS up in one request")
    for label in ("script: set Re1=off Re3=off", "script: set Re1=on Re3=on", "script: off", "script: pulse Re1",
                  "script: on Re1 Re3"):
        check.equal(pre + f"{label}: exit status 0, nothing printed", seen[label]["answer"], [0, "", ""])
    answer = seen["script: on Re2"]["answer"]
    one("script: on Re2", [["BRK+"]] if holds else [])
    check.equal(pre + "script: on Re2: " + ("done" if holds else "refused (exit 4) with relay 2's status"),
                (answer[0], refused(answer[2])), (0, False) if holds else (4, True))

    # Port changes: the old port's lines to 0 in the exit order (relays are on), let go by the window and its
    # guard; back: one open.
    check.equal(pre + "port change: every relay that holds on before it", steps["port change"].before,
                {"DTR": 1, "RTS": 1, "BRK": int(holds)})
    one("port change", lowering(steps["port change"].before, EXIT_ORDER), "the old port's lines to 0, in the "
        "exit order, the only requests that move one")
    check.equal(pre + "port change: nothing holds the adapter (the guard let go before the window's close)",
                seen["port change: holders"], [])
    opened("port change back")

    # A sleep: the exit order, logind's lock let go.
    one("on before the sleep", [["DTR+", "RTS+"]] + ([["BRK+"]] if holds else []))
    one("sleep", lowering(steps["sleep"].before, EXIT_ORDER), "the exit order, TXD, DTR, RTS,")
    check.equal(pre + "sleep: logind's delay lock held, then let go", seen["sleep: locks"],
                [[["sleep", "Dravelsund", "delay"]], []])

    # Pulled with relays on, put back.
    check.equal(pre + "unplug: every relay that holds was on", steps["unplug"].before,
                {"DTR": 1, "RTS": 1, "BRK": int(holds)})
    check.equal(pre + "unplug: the tty goes, the indicators turn white, nothing holds the adapter",
                (seen["unplug: gone"], [seen["unplug: shown"].get(r) for r in ("Re1", "Re2", "Re3")],
                 seen["unplug: let go"]), (True, ["off"] * 3, []))
    one("unplug", [])
    check.equal(pre + "replug: taken again under its old name, by the window and a guard, every relay off",
                (seen["replug: tty"], seen["replug: holders"],
                 [seen["replug: shown"].get(r) for r in ("Re1", "Re2", "Re3")]), (seen["tty"], window, ["off"] * 3))
    opened("replug")

    # The close: the exit order, nothing raised; the adapter let go.
    close = seen["close"]
    one("close", lowering(steps["close"].before, EXIT_ORDER), "the exit order, TXD, DTR, RTS, and nothing raised,")
    check.equal(pre + "close (SIGTERM): exit 0, its guard gone, nothing holds the adapter",
                (close["status"], close["let go"], close["holders"]), (0, True, []))
    words = {"pulse": "Operation not supported", "refused": "Operation not supported",
             "stalled": "Broken pipe"}.get(how)
    check.equal(pre + "close: on stderr the sleep, the unplug" + (f", relay 2's refusal ({words})" if words else ""),
                sorted(set(close["stderr"])), sorted([SLEPT, f"Dravelsund: COM1 (/dev/{seen['tty'][0]}): Input/output "
                                                     "error"] + ([f"Dravelsund: COM1 (/dev/{seen['tty'][0]}): {words}"]
                                                                 if words else [])))

    # Kill and crash: the line guard releases what the window cannot: the break, then DTR and RTS in one request, as
    # the 8250's own close. After a crash the window's handler has written the exit order already.
    for sig in ("SIGKILL", "SIGSEGV"):
        step = steps[sig]
        check.equal(pre + f"{sig}: every relay that holds on before", (seen[f"{sig}: on"][0], step.before),
                    (0, {"DTR": 1, "RTS": 1, "BRK": int(holds)}))
        check.equal(pre + f"{sig}: ended by it; the guard gone, nothing holds the adapter",
                    (seen[sig]["status"], seen[sig]["let go"], seen[sig]["holders"]), (-getattr(signal, sig), True, []))
        if sig == "SIGKILL":
            one(sig, [["BRK-"]] * holds + [["DTR-", "RTS-"]], "the guard's: the break, then DTR and RTS together,")
        else:
            one(sig, lowering(step.before, EXIT_ORDER), "the handler's exit order, TXD, DTR, RTS,")
        moved = [r[0] for r in step.requests if r[2]]
        figures[sig] = (moved[-1] - step.at) * 1e3 if moved else None
    figures["seconds"] = seen["seconds"]
    print(f"INFO   : {pre}" + "; ".join(
        f"{k}: " + (", ".join(f"{x:.1f}" for x in v if x is not None) + " ms" if isinstance(v, list) else
                    f"{v:.1f} ms" if k != "seconds" and v is not None else f"{v}")
        for k, v in figures.items()) + " (emulator time; seconds: in the guest)")
    # Measured: 6 to 56 ms on a quiet host; a busy host slows the emulator's one CPU, so the bound is a second.
    check.equal(pre + "SIGKILL: the break and both lines at 0 within a second of the kill (emulator time)",
                figures["SIGKILL"] is not None and figures["SIGKILL"] <= 1000, True)
    return figures


def host(program, ctl_program):
    for needed, why in ((os.path.exists(UART_VM), f"uart-vm is not at {UART_VM}"),
                        (os.path.exists(os.path.join(EMU, "usbip_serial_emu.py")), f"usb-serial-emu is not at {EMU}"),
                        (shutil.which("qemu-system-x86_64"), "qemu-system-x86_64 is missing (qemu-system-x86)"),
                        (os.path.exists(os.path.join(UARTVM_HOME, "initramfs.gz")),
                         f"uart-vm is not set up in {UARTVM_HOME} "
                         f"(UARTVM_HOME={UARTVM_HOME} UARTVM_EXTRA_MODULES=\"{USB_MODULES}\" uart-vm-setup)"),
                        (os.geteuid() == 0, "uart-vm needs root")):
        if not needed:
            print(f"SKIP   : the USB adapter tests need a uart-vm guest: {why}")
            sys.exit(77)
    modules_ready()
    chips = sys.argv[3:] or CHIPS
    run = tempfile.mkdtemp(prefix="usb-test.")
    try:
        started = time.time()
        result = subprocess.run([UART_VM, "--out", run, "--timeout", str(60 + 60 * len(chips)), "--",
                                 sys.executable, os.path.abspath(__file__), "--guest", program, ctl_program, *chips],
                                capture_output=True, text=True, env=dict(os.environ, UARTVM_HOME=UARTVM_HOME))
        print(f"INFO   : the guest ran {time.time() - started:.0f} s for {len(chips)} chips")
        seen = {}
        for line in result.stdout.splitlines():
            if line.startswith("{"):
                seen.update(json.loads(line))
        check, figures = Check(), {}
        if result.returncode != 0 or sorted(seen) != sorted(chips):
            print(result.stdout + result.stderr)
            check.equal("the guest ran every chip", (result.returncode, sorted(seen)), (0, sorted(chips)))
        for chip in chips:
            if chip not in seen:
                continue
            logs = os.path.join(run, "share", "usb", chip)
            steps = steps_of(records(os.path.join(logs, "emu.log"), os.path.join(logs, "marks.log")))
            figures[chip] = check_chip(check, chip, seen[chip], steps)
        print("INFO   : chip: open pulse, median (min to max) | kill to every line at 0 | crash to every line at 0 | "
              "seconds in the guest")
        for chip, f in figures.items():
            pulses = sorted(x for x in f["open pulse"] if x is not None)
            print(f"INFO   : {chip}: {pulses[len(pulses) // 2]:.1f} ({pulses[0]:.1f} to {pulses[-1]:.1f}) ms | "
                  f"{f['SIGKILL'] or 0:.1f} ms | {f['SIGSEGV'] or 0:.1f} ms | {f['seconds']} s" if pulses else
                  f"INFO   : {chip}: no open pulse")
        check.finish()
    finally:
        if not os.environ.get("USB_TEST_KEEP"):
            shutil.rmtree(run, ignore_errors=True)
        else:
            print(f"INFO   : the run is kept in {run}")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--guest"]:
        guest(*sys.argv[2:])
    else:
        host(*sys.argv[1:3])
