#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The program on the kernel's own serial driver, seen at the UART's registers.

A pseudo-terminal has no modem lines; a 16550A has. uart-vm (../shared/tools)
runs a command in a QEMU guest whose /dev/ttyS0 and /dev/ttyS1 are emulated
16550A UARTs driven by Debian's 8250 driver, and traces every write to their
registers; the UARTs' back-ends are null, and uart-vm covers the host's own
/dev/ttyS* before QEMU starts. This test starts one guest and runs this file
in it (--guest), which works the real program on an Xvfb of its own and the
serial-line driver, writing a marker before each step. Back on the host the
trace is split at the markers and each step's register writes are checked:
which line changed, in which order, and with which settings.

Scripts reach the window over a session bus of the guest's own: between
the presses and the port change, dravelsundctl sends SCRIPT's requests as a
script would. Where a request moves RTS and DTR together, or one up and the
other down, both change in one MCR write, OUT2 as it was; "off" writes the
exit order; a pulse's break is cleared by the window not before its time;
`dravelsundctl status` shows the lines as the registers have them. A
pseudo-terminal cannot show any of that.

A port its last user left at speed 0 (B0) keeps that setting for the next
open, so the open raises no line, but setting 1200 baud from B0 makes the
kernel raise DTR and RTS: the driver opening such a ttyS1 lowers them again
with its very next line write, and they are down when the open is over.

The guest's console is ttyS2, where its kernel logs: the program given it as
COM1 leaves it alone. Between the markers around its start and close, no
write reaches ttyS2's LCR, MCR, FCR or divisor latch (the log's own output
writes only data bytes and IER), and stderr says it is the console. The
guest's init holds the console open, so an open by itself would write
nothing there; the settings and lines the program sets after one would.

A third guest sleeps. The program holds ttyS0 with its three relays on and
logind's stand-in (python3-dbusmock, on a bus of the guest's own) says
PrepareForSleep(true): the lines go to 0 in the exit order (break, DTR, RTS)
and the program lets its delay lock go. Then rtcwake -m mem puts the guest
into S3 (QEMU's SUSPEND and WAKEUP events tell the suspend's writes from the
resume's). At the suspend the 8250 driver lowers DTR and RTS and clears the
break; at the resume it rewrites MCR from what the port had, so it raises
DTR and RTS by itself on a port left with them on: the driver shows that,
holding ttyS1 with all lines on beside the program. On ttyS0 no write
raises DTR or RTS from the suspend to the end of the trace. The guest runs
on after the resume but its 9p root and share do not (9pnet_virtio has no
restore): it prints what it saw before the suspend, locks itself in memory,
marks the resume through /dev/port and powers itself off, leaving uart-vm
no status (125).

usage: uart_test.py DRAVELSUND PORTINC_DRIVER DRAVELSUNDCTL
Exits 77 (skipped) where uart-vm, QEMU, its set-up or root is missing.
"""
import ctypes
import errno
import fcntl
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time

from checks import Check

HERE = os.path.dirname(os.path.abspath(__file__))
UART_VM = os.path.join(HERE, "..", "..", "shared", "tools", "uart-vm", "uart-vm")
# The project's own set-up, with the modules for QEMU's USB serial adapter and
# for the emulated adapters of usb_test.py (scripts/test makes it).
UARTVM_HOME = os.environ.get("UARTVM_HOME") or os.path.join(
    os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "uart-vm-dravelsund")
USB_MODULES = "uhci-hcd ftdi_sio vhci-hcd ch341 pl2303 cp210x cdc-acm"

# The FT232's requests: SET_MODEM_CTRL's value is a mask byte over the levels
# (DTR bit 0, RTS bit 1); SET_DATA holds a break in bit 14.
SET_MODEM_CTRL, SET_DATA = 0x4001, 0x4004

# Register offsets and bits of a 16550.
LCR, MCR = 3, 4
DTR, RTS, OUT2 = 0x01, 0x02, 0x08
BREAK, DLAB = 0x40, 0x80
BASES = {0x3F8: "ttyS0", 0x2F8: "ttyS1", 0x3E8: "ttyS2"}
CONSOLE = "ttyS2"  # the guest's console: its writes are kept apart from the other ports' (Step.console)
DIVISOR_1200, DIVISOR_9600 = 96, 12

# Scripts' requests on ttyS0, sent in this order once the presses have put all three relays on: what each shows,
# the request, and its writes as (register, value, line changes). Every MCR value keeps OUT2 (0x08), without which
# the 8250 gets no interrupts; LCR 0x13 is 1200 8N1, 0x53 the same with the break. For one line up and the other
# down to change both, RTS is on and DTR off before "set Re1=off Re3=on".
SCRIPT = [
    ("all off: the exit order, break, DTR, RTS", ["off"],
     [(LCR, 0x13, ["BRK-"]), (MCR, 0x0A, ["DTR-"]), (MCR, 0x08, ["RTS-"])]),
    ("DTR and RTS raised in one MCR write", ["set", "Re1=on", "Re3=on"], [(MCR, 0x0B, ["DTR+", "RTS+"])]),
    ("DTR and RTS lowered in one MCR write", ["set", "Re1=off", "Re3=off"], [(MCR, 0x08, ["DTR-", "RTS-"])]),
    ("RTS up, DTR left down: one MCR write, OUT2 kept", ["set", "Re1=on", "Re3=off"], [(MCR, 0x0A, ["RTS+"])]),
    ("RTS down and DTR up in one MCR write, OUT2 kept", ["set", "Re1=off", "Re3=on"],
     [(MCR, 0x09, ["DTR+", "RTS-"])]),
    ("the break set, then cleared by the window", ["pulse", "Re2", "300ms"],
     [(LCR, 0x53, ["BRK+"]), (LCR, 0x13, ["BRK-"])]),
    ("all on again, as the port change expects: RTS up (DTR is), then the break", ["on", "Re1", "Re2", "Re3"],
     [(MCR, 0x0B, ["RTS+"]), (LCR, 0x53, ["BRK+"])]),
]
PULSE_MS = 300

# Client-area positions, as laid out in the form.
PRESS = {"Re1": (276, 128), "Re2": (164, 128), "Re3": (60, 128), "COM2": (32, 264)}

# The guest has no system bus; the program says so once, with the bus's error.
NOWHERE = "unix:path=/nonexistent/bus"
NO_LOGIND = "Dravelsund: logind nije dostupan"
NO_SESSION = "Dravelsund: skripte (dravelsundctl) ne mogu do ovog prozora: nema sesijske magistrale"
SLEPT = "Dravelsund: releji su isključeni jer računar odlazi na spavanje"
HELD = [["sleep", "Dravelsund", "delay"]]  # logind's locks: what, who, mode

# Asleep this long (the RTC alarm of rtcwake -s): well over the time the guest takes to go to sleep under TCG
# (0.3 to 0.5 s), or the alarm would ring before and the guest would never wake.
ASLEEP = 3
MCL_CURRENT, MCL_FUTURE = 1, 2
RB_POWER_OFF = 0x4321FEDC


# --- In the guest ---------------------------------------------------------

def in_guest():
    """True only inside a uart-vm guest, whose ttyS0 and ttyS1 are emulated."""
    try:
        with open("/proc/cmdline") as f:
            return "console=ttyS2" in f.read() and os.path.exists("/uartvm/cmd.sh")
    except OSError:
        return False


def mark(text):
    subprocess.run(["uartvm-mark", text], check=True)


def lines_of(fd):
    bits = struct.unpack("i", fcntl.ioctl(fd, termios.TIOCMGET, struct.pack("i", 0)))[0]
    return {"DTR": int(bool(bits & termios.TIOCM_DTR)), "RTS": int(bool(bits & termios.TIOCM_RTS))}


def cpu_and_wakeups(pid):
    """The main thread's CPU ticks and voluntary context switches."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    with open(f"/proc/{pid}/status") as f:
        wakeups = int(re.search(r"voluntary_ctxt_switches:\s+(\d+)", f.read()).group(1))
    return int(fields[11]) + int(fields[12]), wakeups


def wait_for(condition, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline and not condition():
        time.sleep(0.05)
    return condition()


def until(get, done, timeout=30):
    """The value of get() once done() holds for it, or at the timeout."""
    deadline = time.time() + timeout
    value = get()
    while not done(value) and time.time() < deadline:
        time.sleep(0.05)
        value = get()
    return value


def settle(pid, before):
    """Waits until the program has woken since `before` and then stays idle for 0.5 s. Only for a wake-up still to
    come (`before` taken before the click that causes it); after an event that may already be over, wait for what
    the step needs and then for quiet()."""
    deadline = time.time() + 60
    while time.time() < deadline:
        if cpu_and_wakeups(pid)[1] > before[1]:
            return quiet(pid, deadline)
        time.sleep(0.05)
    raise RuntimeError("the program never woke")


def quiet(pid, deadline=None):
    """Waits until the program stays idle for 0.5 s (its CPU time and wake-ups unchanged)."""
    deadline = deadline or time.time() + 60
    now = cpu_and_wakeups(pid)
    while time.time() < deadline:
        time.sleep(0.5)
        now, before = cpu_and_wakeups(pid), now
        if now == before:
            return
    raise RuntimeError("the program never settled")


class Driver:
    """portinc_driver, paused at its end until told to go on."""

    def __init__(self, driver, *ops, env=None):
        self.process = subprocess.Popen([driver, *ops, "pause"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        env=env)
        self.output = b""
        while not self.output.endswith(b"@pause\n"):
            chunk = self.process.stdout.read1(4096)
            if not chunk:
                raise RuntimeError(f"the driver ended early: {self.output!r}")
            self.output += chunk

    def finish(self):
        self.process.stdin.close()
        self.output += self.process.stdout.read()
        return self.process.wait(), self.output.decode()


def stderr_lines(text):
    """The program's stderr lines, those about the missing logind and session bus cut to their starts (their ends are
    the bus's error, and what to set)."""
    return [next((said for said in (NO_LOGIND, NO_SESSION) if line.startswith((said + " (", said + " na "))), line)
            for line in text.splitlines()]


def hold(port, how):
    """Another program's hold on a port, with its lines lowered: flock or a lock file."""
    fd = os.open(port, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    fcntl.ioctl(fd, termios.TIOCMBIC, struct.pack("i", termios.TIOCM_DTR | termios.TIOCM_RTS))
    if how == "flock":
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    else:
        with open("/var/lock/LCK.." + os.path.basename(port), "w") as f:
            f.write(f"{os.getpid():10d}\n")
    return fd


def guest(program, driver, ctl_program):
    if not in_guest():
        sys.exit("uart_test.py --guest runs only inside a uart-vm guest; it opens /dev/ttyS0 and /dev/ttyS1")
    seen = {}
    runtime = tempfile.mkdtemp()
    # A session bus of the test's own, where scripts find the window.
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                           env=dict(os.environ, XDG_RUNTIME_DIR=runtime), stdout=subprocess.PIPE)
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x768x24"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    env = dict(os.environ, DISPLAY=":" + xvfb.stdout.readline().decode().strip(), QT_QPA_PLATFORM="xcb",
               XDG_RUNTIME_DIR=runtime, DBUS_SESSION_BUS_ADDRESS=bus.stdout.readline().decode().strip(),
               DBUS_SYSTEM_BUS_ADDRESS=NOWHERE)
    for name in ("DRAVELSUND_COM1", "DRAVELSUND_COM2"):
        env.pop(name, None)  # COM1 and COM2 are the guest's ttyS0 and ttyS1

    def xdotool(*args):
        return subprocess.run(["xdotool", *args], env=env, capture_output=True, text=True, timeout=120).stdout

    # The program: start, a press on each indicator, COM2, each line up
    # there (a press each: a port change turns every indicator white), close.
    mark("start")
    p = subprocess.Popen([program], env=env)
    window = xdotool("search", "--sync", "--onlyvisible", "--name", "^Dravelsund interfejs$").split()[0]
    settle(p.pid, (0, 0))

    def press(target, label=None):
        if label:
            mark(label)
        before = cpu_and_wakeups(p.pid)
        x, y = PRESS[target]
        xdotool("mousemove", "--window", window, str(x), str(y), "click", "1")
        settle(p.pid, before)

    for name in ("Re1", "Re2", "Re3"):
        press(name, "press " + name)
    scripts(ctl_program, env, seen)
    press("COM2", "port change")
    mark("lines up on COM2")
    for name in ("Re1", "Re2", "Re3"):
        press(name)
    mark("close")
    p.send_signal(signal.SIGTERM)  # the close box's path
    seen["close status"] = p.wait(60)

    # Ends that the window never sees, with all three lines up.
    for sig in (signal.SIGKILL, signal.SIGSEGV):
        mark(f"{sig.name} set-up")
        d = Driver(driver, "open=COM1:1200,N,8,1", "rts=1", "txd=1", "dtr=1")
        mark(sig.name)
        d.process.send_signal(sig)
        seen[f"{sig.name} status"] = d.process.wait(60)

    # Ports other programs hold.
    for how in ("flock", "lock file"):
        holder = hold("/dev/ttyS0", how)
        mark("held: " + how)
        d = Driver(driver, "open=COM1:1200,N,8,1", "rts=1", "txd=1", "dtr=1")
        seen[f"held: {how}: driver"] = d.finish()[1]
        mark("held: " + how + ": done")
        seen[f"held: {how}: holder's lines"] = lines_of(holder)
        os.close(holder)
        if how == "lock file":
            os.remove("/var/lock/LCK..ttyS0")

    # A port the kernel lists with no chip behind it: the 8250 driver registers
    # ttyS0 to ttyS3 on any PC; the guest's ttyS3 has none.
    mark("no chip")
    d = Driver(driver, "open=COM4:1200,N,8,1", "problem", "rts=1", env=dict(os.environ, DRAVELSUND_COM4="/dev/ttyS3"))
    seen["no chip: driver"] = d.finish()[1]
    def left_alone(device):
        """The program started with COM1 on `device` and closed: its stderr."""
        q = subprocess.Popen([program], env=dict(env, DRAVELSUND_COM1=device), stderr=subprocess.PIPE, text=True)
        xdotool("search", "--sync", "--onlyvisible", "--name", "^Dravelsund interfejs$")
        settle(q.pid, (0, 0))
        q.send_signal(signal.SIGTERM)
        return stderr_lines(q.communicate(timeout=60)[1])

    seen["no chip: stderr"] = left_alone("/dev/ttyS3")

    # The system's console: the guest's kernel writes its log to ttyS2.
    mark("console")
    seen["console: stderr"] = left_alone("/dev/ttyS2")
    mark("console done")

    seen["listing"] = listing(driver)

    # A port its last user left at speed 0: its next open keeps B0, so the
    # kernel raises no line at the open, but does when 1200 baud is set.
    mark("speed 0: set-up")
    fd = os.open("/dev/ttyS1", os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    attrs = termios.tcgetattr(fd)
    attrs[4] = attrs[5] = termios.B0
    termios.tcsetattr(fd, termios.TCSANOW, attrs)
    os.close(fd)
    mark("speed 0")
    d = Driver(driver, "open=COM2:1200,N,8,1")
    mark("speed 0: close")
    seen["speed 0: driver"] = d.finish()[1]

    mark("end")
    xvfb.terminate()
    xvfb.wait()
    bus.terminate()
    bus.wait()
    print(json.dumps(seen))


def scripts(ctl_program, env, seen):
    """SCRIPT's requests, each sent by dravelsundctl as a script would, and the indicators it then shows."""
    def ctl(*args):
        r = subprocess.run([ctl_program, *args], env=env, capture_output=True, text=True, timeout=60)
        return r.returncode, r.stdout, r.stderr

    def shown():
        code, out, _ = ctl("status")
        return dict(line.split("=", 1) for line in out.splitlines()) if code == 0 else {}

    for _, args, _ in SCRIPT:
        what = "script: " + " ".join(args)
        mark(what)
        seen[what] = {"answer": ctl(*args)}
        if args[0] == "pulse":  # its off comes from the window's timer
            until(shown, lambda now: now.get(args[1]) == "off", 10)
        now = shown()
        seen[what]["shown"] = [now.get(relay) for relay in ("Re1", "Re2", "Re3")]


def listing(driver):
    """The ports the chooser would list, and every device node the listing opened."""
    mark("listing")
    trace = tempfile.mktemp()
    out = subprocess.run(["strace", "-f", "-qq", "-e", "trace=openat", "-o", trace, driver, "list"],
                         capture_output=True, text=True).stdout
    with open(trace) as f:
        opened = re.findall(r'openat\(AT_FDCWD, "(/dev/tty[^"]*)"', f.read())
    mark("listing done")
    return {"ports": [line[1:] for line in out.splitlines() if line.startswith("=")], "opened": opened}


def indicator_colours(env, window):
    """The colours in the middle of Re1, Re2 and Re3, as "#RRGGBB"."""
    out = subprocess.run(["import", "-window", window, "-depth", "8", "rgb:-"], env=env, capture_output=True,
                         timeout=60).stdout
    colours = []
    for name in ("Re1", "Re2", "Re3"):
        x, y = PRESS[name]
        i = (y * 347 + x) * 3
        colours.append("#" + out[i:i + 3].hex().upper())
    return colours


def guest_usb(program, driver):
    """A USB adapter (QEMU's FT232 under ftdi_sio) pulled while relays are on, and plugged back."""
    if not in_guest():
        sys.exit("uart_test.py --guest-usb runs only inside a uart-vm guest")
    seen = {}
    for _ in range(100):
        if os.path.exists("/dev/ttyUSB0"):
            break
        time.sleep(0.1)
    runtime = tempfile.mkdtemp()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x768x24"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    env = dict(os.environ, DISPLAY=":" + xvfb.stdout.readline().decode().strip(), QT_QPA_PLATFORM="xcb",
               XDG_RUNTIME_DIR=runtime, DBUS_SESSION_BUS_ADDRESS=NOWHERE, DBUS_SYSTEM_BUS_ADDRESS=NOWHERE,
               DRAVELSUND_COM1="/dev/ttyUSB0", DRAVELSUND_COM2="/dev/ttyS1")

    def xdotool(*args):
        return subprocess.run(["xdotool", *args], env=env, capture_output=True, text=True, timeout=120).stdout

    def holds_adapter():
        try:
            return any(os.readlink(f"/proc/{p.pid}/fd/{fd}").startswith("/dev/ttyUSB") for fd in os.listdir(f"/proc/{p.pid}/fd"))
        except OSError:
            return False

    seen["listing"] = listing(driver)
    mark("usb start")
    p = subprocess.Popen([program], env=env, stderr=subprocess.PIPE, text=True)
    window = xdotool("search", "--sync", "--onlyvisible", "--name", "^Dravelsund interfejs$").split()[0]
    settle(p.pid, (0, 0))
    mark("usb presses")
    for target in ("Re1", "Re3"):
        before = cpu_and_wakeups(p.pid)
        xdotool("mousemove", "--window", window, *map(str, PRESS[target]), "click", "1")
        settle(p.pid, before)
    seen["on before the unplug"] = indicator_colours(env, window)

    mark("unplug")  # the host takes the adapter away
    pulled = time.time()
    seen["white after the unplug"] = wait_for(lambda: indicator_colours(env, window) == ["#FFFFFF"] * 3)
    seen["let go after the unplug"] = wait_for(lambda: not holds_adapter())
    seen["seconds to white"] = round(time.time() - pulled, 2)
    mark("replug")  # the host plugs it back
    # The adapter held: the same handler lowers its lines; once the program is idle, they are written.
    seen["taken again"] = wait_for(holds_adapter, 20)
    seen["device after the replug"] = sorted(n for n in os.listdir("/dev") if n.startswith("ttyUSB"))
    quiet(p.pid)
    mark("press after the replug")
    before = cpu_and_wakeups(p.pid)
    xdotool("mousemove", "--window", window, *map(str, PRESS["Re1"]), "click", "1")
    settle(p.pid, before)
    mark("usb close")
    p.send_signal(signal.SIGTERM)
    seen["usb stderr"] = stderr_lines(p.communicate(timeout=60)[1])
    seen["usb close status"] = p.returncode
    mark("usb end")
    xvfb.terminate()
    xvfb.wait()
    print(json.dumps(seen))


# Run by Debian's own python3, which has dbus-python (python3-dbusmock depends on it).
LOGIND_CALL = """
import dbus, json, sys
logind = dbus.bus.BusConnection(sys.argv[1]).get_object("org.freedesktop.login1", "/org/freedesktop/login1")
if sys.argv[2:] == ["sleep"]:
    logind.EmitSignal("org.freedesktop.login1.Manager", "PrepareForSleep", "b", [True],
                      dbus_interface="org.freedesktop.DBus.Mock")
print(json.dumps([[str(i[0]), str(i[1]), str(i[3])]
                  for i in logind.ListInhibitors(dbus_interface="org.freedesktop.login1.Manager")]))
"""


def logind(env, *args):
    """The locks logind's stand-in holds, after it said PrepareForSleep(true) if told "sleep"; None if it is not up."""
    r = subprocess.run(["/usr/bin/python3", "-c", LOGIND_CALL, env["DBUS_SYSTEM_BUS_ADDRESS"], *args],
                       capture_output=True, text=True, timeout=60)
    return json.loads(r.stdout) if r.returncode == 0 else None


def guest_sleep(program, driver):
    """The program's relays before a real suspend to RAM (rtcwake -m mem) and after the resume, logind's stand-in
    on a bus of its own; beside it the driver holds ttyS1 with all lines on, with no care for sleep."""
    if not in_guest():
        sys.exit("uart_test.py --guest-sleep runs only inside a uart-vm guest")
    seen = {}
    runtime = tempfile.mkdtemp()
    env = {k: v for k, v in os.environ.items() if not k.startswith("DRAVELSUND_")}
    env.update(XDG_RUNTIME_DIR=runtime, DBUS_SESSION_BUS_ADDRESS=NOWHERE, DBUS_SYSTEM_BUS_ADDRESS=NOWHERE)
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], env=env,
                           stdout=subprocess.PIPE)
    with_logind = dict(env, DBUS_SYSTEM_BUS_ADDRESS=bus.stdout.readline().decode().strip())
    subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind"], env=with_logind,
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x768x24"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    with_logind.update(DISPLAY=":" + xvfb.stdout.readline().decode().strip(), QT_QPA_PLATFORM="xcb")
    if until(lambda: logind(with_logind), lambda locks: locks is not None, 60) is None:
        sys.exit("logind's stand-in never came up")

    def xdotool(*args):
        return subprocess.run(["xdotool", *args], env=with_logind, capture_output=True, text=True,
                              timeout=120).stdout

    mark("sleep: driver")
    # Kept to the end: the end of its stdin would let it go on and close the port.
    holding = Driver(driver, "open=COM2:1200,N,8,1", "rts=1", "txd=1", "dtr=1", env=env)
    mark("sleep: start")
    stderr_path = os.path.join(runtime, "stderr")
    with open(stderr_path, "w") as stderr:
        p = subprocess.Popen([program], env=with_logind, stderr=stderr)
    window = xdotool("search", "--sync", "--onlyvisible", "--name", "^Dravelsund interfejs$").split()[0]
    settle(p.pid, (0, 0))
    for name in ("Re1", "Re2", "Re3"):
        mark("sleep: press " + name)
        before = cpu_and_wakeups(p.pid)
        xdotool("mousemove", "--window", window, *map(str, PRESS[name]), "click", "1")
        settle(p.pid, before)
    seen["locks before"] = until(lambda: logind(with_logind), lambda locks: locks == HELD)

    mark("prepare for sleep")
    logind(with_logind, "sleep")
    seen["locks after"] = until(lambda: logind(with_logind), lambda locks: locks == [])
    wait_for(lambda: SLEPT in open(stderr_path).read())
    seen["stderr"] = stderr_lines(open(stderr_path).read())
    seen["driver"] = holding.output.decode().split("\n")[1]
    print(json.dumps(seen), flush=True)

    # The guest's root and its share are 9p over virtio, which the resume leaves dead (9pnet_virtio has no restore):
    # from here on nothing may read a file. This process locks itself in memory, marks through a port it has open,
    # and powers the guest off itself.
    libc = ctypes.CDLL(None, use_errno=True)
    locked = libc.mlockall(MCL_CURRENT | MCL_FUTURE) == 0
    port = os.open("/dev/port", os.O_WRONLY)

    def note(text):
        for byte in (text + "\n").encode():
            os.pwrite(port, bytes([byte]), 0xE9)

    slept = lambda: time.clock_gettime(time.CLOCK_BOOTTIME) - time.monotonic()  # grows only while suspended
    before = slept()
    note("suspend")
    rtcwake = subprocess.Popen(["rtcwake", "-m", "mem", "-s", str(ASLEEP)], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    while slept() - before < 1 and rtcwake.poll() is None:
        time.sleep(0.05)
    note("resumed")
    time.sleep(2)  # room for any late write
    rtcwake_end = "not back" if rtcwake.poll() is None else f"status {rtcwake.returncode}"
    note(f"guest: asleep {slept() - before:.3f} s, rtcwake {rtcwake_end}{'' if locked else ', mlockall failed'}")
    note("power off")
    libc.reboot(RB_POWER_OFF)


# --- On the host ----------------------------------------------------------

class Uart:
    """A 16550's registers, as far as the writes to them tell."""

    def __init__(self):
        self.lcr = self.mcr = 0
        self.dll = self.dlm = None

    def lines(self):
        return {"DTR": int(bool(self.mcr & DTR)), "RTS": int(bool(self.mcr & RTS)), "BRK": int(bool(self.lcr & BREAK))}

    def divisor(self):
        return None if self.dll is None or self.dlm is None else self.dll | self.dlm << 8


def read_trace(path):
    """Markers, register writes and USB adapter requests in order: ("mark", text, t),
    ("write", t, port, register, value) and ("usb", t, request, value)."""
    events, text = [], ""
    pattern = re.compile(r"^\d+@(\d+\.\d+):memory_region_ops_write .*addr 0x([0-9a-f]+) value 0x([0-9a-f]+) "
                         r"size \d+ name '(serial|isa-debugcon)'")
    usb = re.compile(r"^\d+@(\d+\.\d+):usb_serial_handle_control .* got control 0x([0-9a-f]+), value 0x([0-9a-f]+)")
    with open(path, errors="replace") as f:
        for line in f:
            m = pattern.match(line)
            if not m:
                u = usb.match(line)
                if u and int(u.group(2), 16) in (SET_MODEM_CTRL, SET_DATA):
                    events.append(("usb", float(u.group(1)), int(u.group(2), 16), int(u.group(3), 16)))
                continue
            t, addr, value = float(m.group(1)), int(m.group(2), 16), int(m.group(3), 16)
            if addr == 0xE9:
                if value == 10:
                    events.append(("mark", text, t))
                    text = ""
                else:
                    text += chr(value)
            elif addr & ~7 in BASES:
                events.append(("write", t, BASES[addr & ~7], addr & 7, value))
    return events


class Step:
    """One step's writes, each with the line changes it made ("DTR-", "RTS+", ...)."""

    def __init__(self, at):
        self.at = at       # the marker's time
        self.writes = []   # (t, port, register, value, changes, lines after)
        self.console = []  # the same for the console UART, whose log output may fall in any step
        self.usb = []      # the USB adapter's line changes, as "DTR+", "RTS-", "BRK+"

    def on(self, port):
        return [w for w in self.writes if w[1] == port]

    def changes(self, port):
        return [c for w in self.on(port) for c in w[4]]

    def line_writes(self, port):
        """The writes that changed a line, as their change lists."""
        return [w[4] for w in self.on(port) if w[4]]


def steps_of(events):
    """The writes between each marker and the next, with the UARTs' state carried through."""
    uarts = {name: Uart() for name in BASES.values()}
    steps, current = {}, None
    for event in events:
        if event[0] == "mark":
            current = steps.setdefault(event[1], Step(event[2]))
            continue
        if event[0] == "usb":
            _, t, request, value = event
            if current is None:
                continue
            if request == SET_MODEM_CTRL:
                mask, levels = value >> 8, value & 0xFF
                current.usb += [f"{line}{'+' if levels & bit else '-'}" for line, bit in (("DTR", 1), ("RTS", 2))
                                if mask & bit]
            else:
                current.usb.append("BRK+" if value & 0x4000 else "BRK-")
            continue
        _, t, port, reg, value = event
        u = uarts[port]
        before = u.lines()
        if reg == LCR:
            u.lcr = value
        elif reg == MCR:
            u.mcr = value
        elif reg == 0 and u.lcr & DLAB:
            u.dll = value
        elif reg == 1 and u.lcr & DLAB:
            u.dlm = value
        after = u.lines()
        changes = [f"{k}{'+' if after[k] else '-'}" for k in after if after[k] != before[k]]
        if current is not None:
            (current.console if port == CONSOLE else current.writes).append(
                (t, port, reg, value, changes, dict(after, divisor=u.divisor(), lcr=u.lcr, mcr=u.mcr)))
    return steps



def lowered_at_each_open(check, what, step, port):
    """Every raise of DTR and RTS (an open) is undone by one write that clears both,
    before the port's set-up is over; the guest-time spans are printed."""
    writes = step.on(port)
    raises = [i for i, w in enumerate(writes) if "DTR+" in w[4] and "RTS+" in w[4]]
    spans, verdicts = [], []
    for i in raises:
        j = next((k for k in range(i + 1, len(writes)) if writes[k][4]), None)
        if j is None:
            verdicts.append("never lowered")
            continue
        spans.append(f"{(writes[j][0] - writes[i][0]) * 1e6:.0f} us after {j - i - 1} other writes")
        verdicts.append("both at once" if sorted(writes[j][4]) == ["DTR-", "RTS-"] else f"by {writes[j][4]}")
    print(f"INFO   : {what}: {len(raises)} raise(s) of DTR and RTS, lowered {'; '.join(spans)}")
    check.equal(f"{what}: each open's raise of DTR and RTS is undone by one write", verdicts,
                ["both at once"] * len(raises))
    return raises


def decoded(writes):
    """The writes to LCR, MCR and the divisor latch, as uart-trace-decode shows them, timed from the first."""
    def name(w):
        return {LCR: "LCR", MCR: "MCR"}.get(w[2]) or (w[5]["lcr"] & DLAB and {0: "DLL", 1: "DLM"}.get(w[2]))
    shown = [w for w in writes if name(w)]
    return "; ".join(f"+{(w[0] - shown[0][0]) * 1e3:.2f} ms {w[1]} {name(w)}={w[3]:#04x}"
                     + "".join(" " + c for c in w[4]) for w in shown)


def script_checks(check, seen, steps, lines):
    """SCRIPT's requests at ttyS0's registers, `lines` its lines before them."""
    for shows, args, writes in SCRIPT:
        what = "script: " + " ".join(args)
        step = steps[what]
        print(f"INFO   : {what}: {decoded(step.writes)}")
        check.equal(f"{what}: exit status 0, nothing printed", seen[what]["answer"], [0, "", ""])
        check.equal(f"{what}: {shows}", [(w[1], w[2], w[3], w[4]) for w in step.writes],
                    [("ttyS0", *w) for w in writes])
        for w in step.on("ttyS0"):
            lines = w[5]
        check.equal(f"{what}: the indicators (dravelsundctl status) show the lines",
                    seen[what]["shown"], ["on" if lines[k] else "off" for k in ("RTS", "BRK", "DTR")])
    began, ended = steps["script: " + " ".join(SCRIPT[0][1])].at, steps["port change"].at
    print(f"INFO   : script: {len(SCRIPT)} requests and their statuses in {ended - began:.1f} s of guest time")
    pulse = [w for w in steps[f"script: pulse Re2 {PULSE_MS}ms"].on("ttyS0") if w[4]]
    held = (pulse[1][0] - pulse[0][0]) * 1e3 if len(pulse) == 2 else None
    print(f"INFO   : script: pulse Re2 {PULSE_MS}ms: the break held {held:.1f} ms (guest time)" if held else
          "INFO   : script: pulse: no break set and cleared")
    check.equal(f"script: pulse Re2 {PULSE_MS}ms: the break cleared, and not before {PULSE_MS} ms",
                ([w[4] for w in pulse], held is not None and held >= PULSE_MS), ([["BRK+"], ["BRK-"]], True))


def modules_ready():
    """An image made for an older list of modules (its stamp differs) fails the test: scripts/test makes it anew."""
    try:
        with open(os.path.join(UARTVM_HOME, ".modules")) as f:
            stamp = f.read().strip()
    except OSError:
        stamp = None
    if stamp != USB_MODULES:
        sys.exit(f"the guest in {UARTVM_HOME} was made with the modules {stamp!r}, not {USB_MODULES!r}: make it anew "
                 f"(scripts/test does, or UARTVM_HOME={UARTVM_HOME} UARTVM_EXTRA_MODULES=\"{USB_MODULES}\" "
                 f"uart-vm-setup, then write the list into {UARTVM_HOME}/.modules)")


def in_a_guest(what, args, qemu_args="", beside=None, status=0, timeout=500):
    """Runs this file with `args` in a uart-vm guest, QEMU given `qemu_args` ({run} for the run's folder), and
    `beside`, a thread told the run's folder, on the host meanwhile: what the guest saw and its steps. uart-vm
    ends with `status`: 125 for a guest that powers itself off, leaving no status."""
    run = tempfile.mkdtemp(prefix="uart-test.")
    try:
        env = dict(os.environ, UARTVM_HOME=UARTVM_HOME)
        if qemu_args:
            env["UARTVM_QEMU_ARGS"] = qemu_args.format(run=run)
        if beside:
            beside.run_dir = run
            beside.start()
        result = subprocess.run([UART_VM, "--out", run, "--timeout", str(timeout), "--",
                                 sys.executable, os.path.abspath(__file__), *args],
                                capture_output=True, text=True, env=env)
        if beside:
            beside.join(10)
        if result.returncode != status or not result.stdout.strip():
            print(result.stdout + result.stderr)
            sys.exit(f"the {what} guest run failed with status {result.returncode}")
        return json.loads(result.stdout.strip().splitlines()[-1]), steps_of(read_trace(os.path.join(run, "trace.log")))
    finally:
        shutil.rmtree(run, ignore_errors=True)


def host(program, driver, ctl_program):
    for needed, why in ((os.path.exists(UART_VM), f"uart-vm is not at {UART_VM}"),
                        (shutil.which("qemu-system-x86_64"), "qemu-system-x86_64 is missing (qemu-system-x86)"),
                        (os.path.exists(os.path.join(UARTVM_HOME, "initramfs.gz")),
                         f"uart-vm is not set up in {UARTVM_HOME} "
                         f"(UARTVM_HOME={UARTVM_HOME} UARTVM_EXTRA_MODULES=\"{USB_MODULES}\" uart-vm-setup)"),
                        (os.geteuid() == 0, "uart-vm needs root")):
        if not needed:
            print(f"SKIP   : the UART tests need a uart-vm guest: {why}")
            sys.exit(77)

    modules_ready()
    seen, steps = in_a_guest("UART", ["--guest", program, driver, ctl_program])

    check = Check()
    final = lambda step, port: step.on(port)[-1][5] if step.on(port) else None
    # Word length, stop bits and parity enable; the driver sets the unused
    # even-parity bit by itself.
    settings_1200 = lambda s: s and (s["divisor"], s["lcr"] & 0x0F)

    start = steps["start"]
    check.equal("start: nothing on ttyS1", start.on("ttyS1"), [])
    raises = lowered_at_each_open(check, "start", start, "ttyS0")
    check.equal("start: one open, one raise of the lines", len(raises), 1)
    check.equal("start: the raise is undone by the very next write, and the lines stay down",
                start.line_writes("ttyS0"), [["DTR+", "RTS+"], ["DTR-", "RTS-"]])
    s = final(start, "ttyS0")
    check.equal("start: at the end, 1200 baud (divisor 96), 8N1, all lines 0",
                (settings_1200(s), s["DTR"], s["RTS"], s["BRK"]), ((DIVISOR_1200, 0x03), 0, 0, 0))

    for name, register, change in (("Re1", MCR, "RTS+"), ("Re2", LCR, "BRK+"), ("Re3", MCR, "DTR+")):
        step = steps["press " + name]
        check.equal(f"press {name}: one register write", [(w[1], w[2], w[4]) for w in step.writes],
                    [("ttyS0", register, [change])])

    script_checks(check, seen, steps, final(steps["press Re3"], "ttyS0"))

    change = steps["port change"]
    old, new = change.on("ttyS0"), change.on("ttyS1")
    # Relays on: the old port's lines are lowered in the exit order before it is let go.
    check.equal("port change: the old port's lines to 0 in the exit order: break, DTR, RTS",
                change.line_writes("ttyS0"), [["BRK-"], ["DTR-"], ["RTS-"]])
    check.equal("port change: the old port gets its settings back (9600) and is closed",
                (old[-1][5]["divisor"], old[-1][5]["mcr"]), (DIVISOR_9600, 0))
    check.equal("port change: the old port is let go before the new one is opened",
                bool(old and new and old[-1][0] < new[0][0]), True)
    raises = lowered_at_each_open(check, "port change", change, "ttyS1")
    check.equal("port change: one open, one raise of the new port's lines", len(raises), 1)
    check.equal("port change: the new port's raise is undone by the very next write",
                change.line_writes("ttyS1"), [["DTR+", "RTS+"], ["DTR-", "RTS-"]])
    s = final(change, "ttyS1")
    check.equal("port change: the new port at 1200 8N1 with all lines 0",
                (settings_1200(s), s["DTR"], s["RTS"], s["BRK"]), ((DIVISOR_1200, 0x03), 0, 0, 0))

    up = steps["lines up on COM2"]
    check.equal("COM2: a press on each indicator raises its line, on ttyS1 only",
                (sorted(up.changes("ttyS1")), up.on("ttyS0")), (["BRK+", "DTR+", "RTS+"], []))

    close = steps["close"]
    check.equal("close: exit status", seen["close status"], 0)
    check.equal("close: the exit sequence, TXD, DTR, RTS", close.line_writes("ttyS1"),
                [["BRK-"], ["DTR-"], ["RTS-"]])
    s = final(close, "ttyS1")
    check.equal("close: the port's own settings back (9600) and closed", (s["divisor"], s["mcr"]),
                (DIVISOR_9600, 0))

    kill = steps["SIGKILL"]
    check.equal("SIGKILL: killed", seen["SIGKILL status"], -signal.SIGKILL)
    check.equal("SIGKILL: the kernel's close lowers DTR and RTS (HUPCL), then clears the break",
                kill.line_writes("ttyS0"), [["DTR-", "RTS-"], ["BRK-"]])
    check.equal("SIGKILL: nothing restores the settings", final(kill, "ttyS0")["divisor"], DIVISOR_1200)

    segv = steps["SIGSEGV"]
    check.equal("SIGSEGV: ends by the signal", seen["SIGSEGV status"], -signal.SIGSEGV)
    check.equal("SIGSEGV: the handler's three writes come first: break, DTR, RTS",
                [(w[2], w[4]) for w in segv.on("ttyS0")[:3]], [(LCR, ["BRK-"]), (MCR, ["DTR-"]), (MCR, ["RTS-"])])

    for how in ("flock", "lock file"):
        held = steps["held: " + how]
        check.equal(f"held with {how}: no register write while the program runs", held.writes, [])
        check.equal(f"held with {how}: the port is not opened", seen[f"held: {how}: driver"].split("\n")[1], "=0")
        check.equal(f"held with {how}: the holder's lines as it left them",
                    seen[f"held: {how}: holder's lines"], {"DTR": 0, "RTS": 0})

    check.equal("no chip (ttyS3): not opened, and why", seen["no chip: driver"].split("\n")[1:4],
                ["=0", "@problem", f"=NoUart {errno.EIO}"])
    check.equal("no chip (ttyS3): on stderr, no logind (once), then the port's one line", seen["no chip: stderr"],
                [NO_LOGIND, "Dravelsund: COM1 (/dev/ttyS3): Input/output error"])

    # The kernel's log output writes data bytes and IER; an open, a setting or a line would write LCR, MCR, FCR or
    # the divisor latch.
    console = [(w[2], hex(w[3])) for w in steps["console"].console if w[2] > 1 or w[5]["lcr"] & DLAB]
    check.equal("console (ttyS2): no write to its LCR, MCR, FCR or divisor latch", console, [])
    check.equal("console (ttyS2): on stderr, no logind (once), then the port's one line", seen["console: stderr"],
                [NO_LOGIND, "Dravelsund: COM1 (/dev/ttyS2): Device or resource busy (sistemska konzola)"])

    listed = seen["listing"]
    check.equal("listing: the 16550s listed, the chipless ttyS3 not, nothing opened",
                ([p.split()[0] for p in listed["ports"]], listed["opened"]), (["ttyS0", "ttyS1", "ttyS2"], []))
    check.equal("listing: no register written", steps["listing"].writes, [])

    # The kernel raises DTR and RTS when the speed is set from 0: the program lowers them again.
    print(f"INFO   : speed 0: set-up: {decoded(steps['speed 0: set-up'].on('ttyS1'))}")
    opened = steps["speed 0"]
    print(f"INFO   : speed 0: open at 1200 baud: {decoded(opened.on('ttyS1'))}")
    check.equal("speed 0: the driver opened COM2", seen["speed 0: driver"].split("\n")[1], "=1")
    lowered_at_each_open(check, "speed 0", opened, "ttyS1")
    raised = [w for w in opened.on("ttyS1") if "DTR+" in w[4] or "RTS+" in w[4]]
    check.equal("speed 0: the open itself raises nothing; 1200 baud raises DTR and RTS, and the very next line "
                "write lowers them", (opened.line_writes("ttyS1"), [w[5]["divisor"] for w in raised]),
                ([["DTR+", "RTS+"], ["DTR-", "RTS-"]], [DIVISOR_1200]))
    s = final(opened, "ttyS1")
    check.equal("speed 0: at the open's end, 1200 8N1 with all lines 0",
                (settings_1200(s), s["DTR"], s["RTS"], s["BRK"]), ((DIVISOR_1200, 0x03), 0, 0, 0))

    usb(check, program, driver)
    suspend(check, program, driver)
    check.finish()


class Monitor(threading.Thread):
    """QEMU's monitor (QMP) of a guest run, whose folder in_a_guest gives as run_dir."""

    def __init__(self):
        super().__init__(daemon=True)
        self.run_dir, self.log = None, []

    def connect(self):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.connect(os.path.join(self.run_dir, "qmp.sock"))
        qmp = (sock, sock.makefile("rb"), [])
        self.read(qmp)  # the greeting
        self.command(qmp, "qmp_capabilities")
        return qmp

    @staticmethod
    def read(qmp):
        line = qmp[1].readline()
        if not line:
            raise EOFError("QEMU's monitor closed")
        return json.loads(line)

    def command(self, qmp, name, **arguments):
        qmp[0].sendall(json.dumps({"execute": name, "arguments": arguments}).encode() + b"\n")
        while True:
            reply = self.read(qmp)
            if "event" in reply:
                qmp[2].append(reply)
            else:
                return "return" in reply


class Power(Monitor):
    """The guest's power events as QEMU sends them (SUSPEND, WAKEUP, SHUTDOWN), each with QEMU's time for it."""

    def __init__(self):
        super().__init__()
        self.events = []  # (name, seconds since the epoch)

    def run(self):
        deadline, qmp = time.time() + 120, None
        while qmp is None and time.time() < deadline:
            try:
                qmp = self.connect()
            except OSError:
                time.sleep(0.1)
        if qmp is None:
            self.log.append(("failed", "no monitor"))
            return
        try:
            while True:
                event = qmp[2].pop(0) if qmp[2] else self.read(qmp)
                stamp = event["timestamp"]
                self.events.append((event["event"], stamp["seconds"] + stamp["microseconds"] / 1e6))
        except (OSError, EOFError, ValueError):
            pass  # QEMU has ended


class Hotplug(Monitor):
    """Pulls the guest's USB adapter at its "unplug" marker and plugs it back at "replug", through QEMU's monitor."""

    def run(self):
        try:
            qmp = None
            for marker in self.markers():
                if marker not in ("unplug", "replug"):
                    continue
                qmp = qmp or self.connect()
                if marker == "unplug":
                    self.log.append(("device_del", self.command(qmp, "device_del", id="ftdi0")))
                    self.log.append(("deleted", self.wait_event(qmp, "DEVICE_DELETED")))
                else:
                    self.log.append(("device_add", self.command(qmp, "device_add", driver="usb-serial",
                                                                id="ftdi0", chardev="usb0")))
        except (OSError, EOFError, ValueError) as e:
            self.log.append(("failed", repr(e)))

    def markers(self):
        path = os.path.join(self.run_dir, "marks.log")
        deadline = time.time() + 400
        while not os.path.exists(path) and time.time() < deadline:
            time.sleep(0.05)
        with open(path, "rb") as f:
            line = b""
            while time.time() < deadline:
                chunk = f.readline()
                if not chunk:
                    time.sleep(0.02)
                    continue
                line += chunk
                if line.endswith(b"\n"):
                    yield line.decode(errors="replace").strip()
                    if line.strip() == b"usb end":
                        return
                    line = b""

    def wait_event(self, qmp, name):
        qmp[0].settimeout(10)
        while not any(e["event"] == name for e in qmp[2]):
            qmp[2].append(self.read(qmp))
        return True


def usb(check, program, driver):
    """QEMU's FT232 under the guest's ftdi_sio: pulled with relays on, plugged back."""
    hotplug = Hotplug()
    seen, steps = in_a_guest("USB", ["--guest-usb", program, driver],
                             "-usb -chardev file,id=usb0,path={run}/usb0.out -device usb-serial,id=ftdi0,chardev=usb0 "
                             "-trace usb_serial_handle_control", hotplug)
    check.equal("USB: the monitor pulled and plugged back the adapter", hotplug.log,
                [("device_del", True), ("deleted", True), ("device_add", True)])
    def opened(what, changes):
        """The driver raises DTR and RTS at the open; the program's very next request lowers both, and nothing
        raises a line after that."""
        raised = [i for i, c in enumerate(changes) if c.endswith("+")]
        check.equal(f"{what}: raised only by the open, lowered by the next request",
                    [changes[i] for i in raised] + changes[raised[-1] + 1:raised[-1] + 3] if raised else changes,
                    ["DTR+", "RTS+", "DTR-", "RTS-"])

    check.equal("USB listing: the adapter by its product, maker and serial number; nothing opened",
                (seen["listing"]["ports"], seen["listing"]["opened"]),
                (["ttyS0 /dev/ttyS0 serijski port računara", "ttyS1 /dev/ttyS1 serijski port računara",
                  "ttyS2 /dev/ttyS2 serijski port računara",
                  "ttyUSB0 /dev/ttyUSB0 QEMU USB SERIAL, QEMU, 1-0000:00:01.2-1"], []))
    check.equal("USB listing: no request to the adapter", steps["listing"].usb, [])
    opened("USB start", steps["usb start"].usb)
    check.equal("USB: a press on Re1 and one on Re3", steps["usb presses"].usb, ["RTS+", "DTR+"])
    check.equal("USB: on before the unplug", seen["on before the unplug"], ["#FF0000", "#FFFFFF", "#FFFF00"])
    print(f"INFO   : USB: indicators white {seen['seconds to white']} s after the unplug marker")
    check.equal("USB unplug: the indicators turn white and the port is let go",
                (seen["white after the unplug"], seen["let go after the unplug"]), (True, True))
    check.equal("USB replug: taken again without a press, under its old name",
                (seen["taken again"], seen["device after the replug"]), (True, ["ttyUSB0"]))
    opened("USB replug: no relay comes back on by itself", steps["replug"].usb)
    check.equal("USB replug: a press on Re1 raises RTS only", steps["press after the replug"].usb, ["RTS+"])
    check.equal("USB: on stderr, no logind and no session bus (once each), and the adapter disconnected, once",
                seen["usb stderr"], [NO_LOGIND, NO_SESSION, "Dravelsund: COM1 (/dev/ttyUSB0): Input/output error"])
    check.equal("USB close: exit status", seen["usb close status"], 0)
    check.equal("USB close: the exit sequence, TXD, DTR, RTS, first", steps["usb close"].usb[:3],
                ["BRK-", "DTR-", "RTS-"])


def suspend(check, program, driver):
    """A suspend to RAM and its resume, with the program on ttyS0 and, beside it, the driver on ttyS1 as a program
    with no care for sleep would leave it: all lines on."""
    power = Power()
    seen, steps = in_a_guest("sleep", ["--guest-sleep", program, driver], beside=power, status=125, timeout=300)
    check.equal("sleep: QEMU saw the guest suspend to RAM, wake and power off", [e for e, _ in power.events],
                ["SUSPEND", "WAKEUP", "SHUTDOWN"])
    at = dict(power.events)
    asleep, awake = at.get("SUSPEND", float("inf")), at.get("WAKEUP", float("inf"))
    names = list(steps)
    told = next((n for n in names if n.startswith("guest: ")), "guest: never back")
    if "resumed" in steps and awake < float("inf"):
        print(f"INFO   : sleep: into S3 {asleep - steps['suspend'].at:.2f} s after the marker, asleep "
              f"{awake - asleep:.2f} s, the resumed marker {steps['resumed'].at - awake:.2f} s after the wake-up; "
              f"{told}")

    check.equal("sleep: the presses raise RTS, break, DTR",
                [c for n in ("Re1", "Re2", "Re3") for c in steps["sleep: press " + n].changes("ttyS0")],
                ["RTS+", "BRK+", "DTR+"])
    check.equal("sleep: logind's lock held while the port is open, let go after PrepareForSleep(true)",
                (seen["locks before"], seen["locks after"]), (HELD, []))
    check.equal("sleep: PrepareForSleep(true): the lines to 0 in the exit order (break, DTR, RTS)",
                (steps["prepare for sleep"].line_writes("ttyS0"), steps["prepare for sleep"].on("ttyS1")),
                ([["BRK-"], ["DTR-"], ["RTS-"]], []))
    check.equal("sleep: on stderr, that scripts cannot reach it (no session bus there), then the sleep's one line",
                seen["stderr"], [NO_SESSION, SLEPT])

    down = steps["suspend"]
    going = lambda port: [w for w in down.on(port) if w[0] < asleep]
    back = lambda port: [w for w in down.on(port) if w[0] > awake]
    check.equal("sleep: the driver holds ttyS1", seen["driver"], "=1")
    check.equal("sleep, driver on ttyS1 without care for sleep: at the suspend the kernel lowers DTR and RTS "
                "and clears the break", [w[4] for w in going("ttyS1") if w[4]], [["DTR-", "RTS-"], ["BRK-"]])
    check.equal("sleep, driver on ttyS1: at the resume the kernel raises DTR and RTS by itself (MCR=0x0b)",
                ([w[4] for w in back("ttyS1") if w[4]], back("ttyS1")[-1][5]["mcr"] if back("ttyS1") else None),
                ([["DTR+", "RTS+"]], 0x0B))
    mcr = [w[3] for w in back("ttyS0") if w[2] == MCR]
    check.equal("sleep: ttyS0 at the resume: the kernel rewrites MCR, never with DTR or RTS",
                (len(mcr) > 0, [hex(v) for v in mcr if v & (DTR | RTS)]), (True, []))
    after = names[names.index("suspend"):] if "suspend" in names else []
    check.equal("sleep: from the suspend to the end of the trace, no write raises DTR or RTS on ttyS0",
                [c for n in after for c in steps[n].changes("ttyS0") if c in ("DTR+", "RTS+")], [])
    check.equal("sleep: the guest ran on after the resume", [n for n in after if not n.startswith("guest: ")],
                ["suspend", "resumed", "power off"])


if __name__ == "__main__":
    if sys.argv[1:2] == ["--guest"]:
        guest(*sys.argv[2:5])
    elif sys.argv[1:2] == ["--guest-usb"]:
        guest_usb(*sys.argv[2:4])
    elif sys.argv[1:2] == ["--guest-sleep"]:
        guest_sleep(*sys.argv[2:4])
    else:
        host(*sys.argv[1:4])
