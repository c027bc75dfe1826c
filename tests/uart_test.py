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

usage: uart_test.py DRAVELSUND PORTINC_DRIVER
Exits 77 (skipped) where uart-vm, QEMU, its set-up or root is missing.
"""
import fcntl
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time

from checks import Check

HERE = os.path.dirname(os.path.abspath(__file__))
UART_VM = os.path.join(HERE, "..", "..", "shared", "tools", "uart-vm", "uart-vm")
UARTVM_HOME = os.environ.get("UARTVM_HOME") or os.path.join(
    os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "uart-vm")

# Register offsets and bits of a 16550.
LCR, MCR = 3, 4
DTR, RTS, OUT2 = 0x01, 0x02, 0x08
BREAK, DLAB = 0x40, 0x80
BASES = {0x3F8: "ttyS0", 0x2F8: "ttyS1"}
DIVISOR_1200, DIVISOR_9600 = 96, 12

# Client-area positions, as laid out in the form.
PRESS = {"Re1": (276, 128), "Re2": (164, 128), "Re3": (60, 128), "COM2": (32, 264)}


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


def settle(pid, before):
    """Waits until the program has woken since `before` and then stays idle for 0.5 s."""
    deadline = time.time() + 60
    while time.time() < deadline:
        now = cpu_and_wakeups(pid)
        if now[1] > before[1]:
            time.sleep(0.5)
            if cpu_and_wakeups(pid) == now:
                return
        else:
            time.sleep(0.05)
    raise RuntimeError("the program never settled")


class Driver:
    """portinc_driver, paused at its end until told to go on."""

    def __init__(self, driver, *ops):
        self.process = subprocess.Popen([driver, *ops, "pause"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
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


def guest(program, driver):
    if not in_guest():
        sys.exit("uart_test.py --guest runs only inside a uart-vm guest; it opens /dev/ttyS0 and /dev/ttyS1")
    seen = {}
    runtime = tempfile.mkdtemp()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x768x24"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    env = dict(os.environ, DISPLAY=":" + xvfb.stdout.readline().decode().strip(), QT_QPA_PLATFORM="xcb",
               XDG_RUNTIME_DIR=runtime, DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent")
    for name in ("DRAVELSUND_COM1", "DRAVELSUND_COM2"):
        env.pop(name, None)  # COM1 and COM2 are the guest's ttyS0 and ttyS1

    def xdotool(*args):
        return subprocess.run(["xdotool", *args], env=env, capture_output=True, text=True, timeout=120).stdout

    # The program: start, a press on each indicator, COM2, each line up
    # there (two presses each: the indicators still show on), close.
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
    press("COM2", "port change")
    mark("lines up on COM2")
    for name in ("Re1", "Re1", "Re2", "Re2", "Re3", "Re3"):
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

    mark("end")
    xvfb.terminate()
    xvfb.wait()
    print(json.dumps(seen))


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
    """Markers and register writes in order: ("mark", text) and ("write", t, port, register, value)."""
    events, text = [], ""
    pattern = re.compile(r"^\d+@(\d+\.\d+):memory_region_ops_write .*addr 0x([0-9a-f]+) value 0x([0-9a-f]+) "
                         r"size \d+ name '(serial|isa-debugcon)'")
    with open(path, errors="replace") as f:
        for line in f:
            m = pattern.match(line)
            if not m:
                continue
            t, addr, value = float(m.group(1)), int(m.group(2), 16), int(m.group(3), 16)
            if addr == 0xE9:
                if value == 10:
                    events.append(("mark", text))
                    text = ""
                else:
                    text += chr(value)
            elif addr & ~7 in BASES:
                events.append(("write", t, BASES[addr & ~7], addr & 7, value))
    return events


class Step:
    """One step's writes, each with the line changes it made ("DTR-", "RTS+", ...)."""

    def __init__(self):
        self.writes = []  # (t, port, register, value, changes, lines after)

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
            current = steps.setdefault(event[1], Step())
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
            current.writes.append((t, port, reg, value, changes, dict(after, divisor=u.divisor(), lcr=u.lcr,
                                                                        mcr=u.mcr)))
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


def host(program, driver):
    for needed, why in ((os.path.exists(UART_VM), f"uart-vm is not at {UART_VM}"),
                        (shutil.which("qemu-system-x86_64"), "qemu-system-x86_64 is missing (qemu-system-x86)"),
                        (os.path.exists(os.path.join(UARTVM_HOME, "initramfs.gz")),
                         f"uart-vm is not set up in {UARTVM_HOME} (run uart-vm-setup)"),
                        (os.geteuid() == 0, "uart-vm needs root")):
        if not needed:
            print(f"SKIP   : the UART tests need a uart-vm guest: {why}")
            sys.exit(77)

    run = tempfile.mkdtemp(prefix="uart-test.")
    try:
        result = subprocess.run([UART_VM, "--out", run, "--timeout", "500", "--",
                                 sys.executable, os.path.abspath(__file__), "--guest", program, driver],
                                capture_output=True, text=True)
        if result.returncode != 0:
            print(result.stdout + result.stderr)
            sys.exit(f"the guest run failed with status {result.returncode}")
        seen = json.loads(result.stdout.strip().splitlines()[-1])
        steps = steps_of(read_trace(os.path.join(run, "trace.log")))
    finally:
        shutil.rmtree(run, ignore_errors=True)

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

    change = steps["port change"]
    old, new = change.on("ttyS0"), change.on("ttyS1")
    check.equal("port change: the old port's lines to 0 in order RTS, break, DTR",
                change.line_writes("ttyS0"), [["RTS-"], ["BRK-"], ["DTR-"]])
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
    check.equal("COM2: two presses on each indicator raise its line, on ttyS1 only",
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

    check.finish()


if __name__ == "__main__":
    if sys.argv[1:2] == ["--guest"]:
        guest(*sys.argv[2:4])
    else:
        host(*sys.argv[1:3])
