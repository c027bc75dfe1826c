#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""dravelsundctl and the running window, as a script uses them.

The real window runs under strace on an Xvfb of this test's own, with a
session bus of its own, COM1 and COM2 on pseudo-terminals; dravelsundctl runs
as a script would. Each request must reach exactly the lines it asks for, in
one request where RTS and DTR move together; a pulse's off comes on time, and
a press on its relay cancels it; `watch` prints a press made in the window;
where the relays cannot be reached (the device gone), a request fails with its
exit status and the window's status, and no line or indicator changes; a
status naming a process whose name holds line breaks stays one line. With
no window running, and with two, addressed by --com. Every bad command line is
a usage error that names the bad word, with nothing sent (no connection is
even made: strace).

usage: ctl_test.py DRAVELSUND DRAVELSUNDCTL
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
from session import Session, by_device, needs, strace_calls, wait_for  # noqa: E402

PRESS = {"Re1": (276, 128), "Re2": (164, 128), "Re3": (60, 128), "COM2": (32, 264)}
LOWERED = "TIOCMBIC, [TIOCM_DTR|TIOCM_RTS]"
RESET = ["TIOCMBIC, [TIOCM_RTS]", "TIOCCBRK", "TIOCMBIC, [TIOCM_DTR]"]
EXIT = ["TIOCCBRK", "TIOCMBIC, [TIOCM_DTR]", "TIOCMBIC, [TIOCM_RTS]"]


class Ctl:
    def __init__(self, program, env):
        self.program, self.env = program, env

    def __call__(self, *args, **extra):
        r = subprocess.run([self.program, *args], env=dict(self.env, **extra), capture_output=True, text=True,
                           timeout=60)
        return r.returncode, r.stdout, r.stderr.strip()


def requests_on(log, device):
    """The line requests on the last descriptor `device` was opened with."""
    opened = [requests for path, requests in by_device(log, devices=[device]) if path == device]
    return opened[-1] if opened else None


def timed_requests(log):
    """(time, request) of every line request in an strace -ttt log."""
    found = []
    for line in strace_calls(log):
        m = re.match(r"^\d+\s+([\d.]+)\s+ioctl\(\d+, (TIOC[MS]BI[SC]|TIOC[SC]BRK)(.*)\)\s+=", line)
        if m:
            found.append((float(m.group(1)), m.group(2) + m.group(3)))
    return found


def state(ctl):
    code, out, _ = ctl("status")
    return dict(line.split("=", 1) for line in out.splitlines()) if code == 0 else {"exit": code}


def requests(check, s, ctl, log, com1):
    """Each request reaches exactly its lines; RTS and DTR together in one request."""
    base = len(requests_on(log, com1))
    rows = [
        (["set", "Re1=on", "Re3=on"], ["TIOCMBIS, [TIOCM_DTR|TIOCM_RTS]"], ("on", "off", "on")),
        (["on", "2"], ["TIOCSBRK"], ("on", "on", "on")),
        (["toggle", "re2"], ["TIOCCBRK"], ("on", "off", "on")),
        (["set", "RE1=0", "3=off"], ["TIOCMBIC, [TIOCM_DTR|TIOCM_RTS]"], ("off", "off", "off")),
        (["off", "Re3"], ["TIOCMBIC, [TIOCM_DTR]"], ("off", "off", "off")),
        (["set", "Re2=on", "Re3=1"], ["TIOCSBRK", "TIOCMBIS, [TIOCM_DTR]"], ("off", "on", "on")),
        (["off"], EXIT, ("off", "off", "off")),
    ]
    for args, expected, shown in rows:
        code, out, err = ctl(*args)
        what = " ".join(args)
        check.equal(f"{what}: exit status, nothing printed", (code, out, err), (0, "", ""))
        check.equal(f"{what}: the lines", requests_on(log, com1)[base:], expected)
        base += len(expected)
        now = state(ctl)
        check.equal(f"{what}: the indicators", tuple(now.get(r) for r in ("Re1", "Re2", "Re3")), shown)


def pulse(check, s, ctl, log, window):
    """On at once, off on time; a press on the relay cancels the off, and nothing ends."""
    base = len(timed_requests(log))
    code, _, _ = ctl("pulse", "Re1", "300ms")
    check.equal("pulse Re1 300ms: exit status", code, 0)
    done = wait_for(lambda: len(timed_requests(log)) >= base + 2, 5)
    pulse = timed_requests(log)[base:base + 2]
    check.equal("pulse: RTS up, then down", [r for _, r in pulse], ["TIOCMBIS, [TIOCM_RTS]", "TIOCMBIC, [TIOCM_RTS]"])
    if done and len(pulse) == 2:
        late = (pulse[1][0] - pulse[0][0]) * 1000 - 300
        print(f"INFO   : pulse: the off came {late:.1f} ms after 300 ms (under strace)")
        check.equal("pulse: the off on time (within 50 ms under strace)", 0 <= late < 50, True)
    check.equal("pulse over: Re1 shown off", state(ctl).get("Re1"), "off")

    base = len(timed_requests(log))
    ctl("pulse", "Re3", "1s")
    s.xdotool("mousemove", "--window", window, *map(str, PRESS["Re3"]), "click", "1")  # off, by hand
    time.sleep(1.5)
    check.equal("a press during a pulse: its off does not come",
                [r for _, r in timed_requests(log)[base:]], ["TIOCMBIS, [TIOCM_DTR]", "TIOCMBIC, [TIOCM_DTR]"])
    ctl("toggle", "Re3")
    check.equal("... and the window goes on", state(ctl).get("Re3"), "on")
    ctl("off")


def watch(check, s, ctl, window):
    watcher = subprocess.Popen([ctl.program, "watch"], env=ctl.env, stdout=subprocess.PIPE, text=True)
    time.sleep(0.5)
    s.xdotool("mousemove", "--window", window, *map(str, PRESS["Re2"]), "click", "1")
    line = watcher.stdout.readline().strip()
    check.equal("watch: a press in the window", line, "Re2=on")
    ctl("off")
    check.equal("watch: a script's request", watcher.stdout.readline().strip(), "Re2=off")
    watcher.terminate()
    watcher.wait(10)


def unreachable(check, s, ctl, log, link, pty):
    """The device gone: a request fails with the window's status; nothing changes."""
    os.remove(link)
    s.hang_up(pty)
    status = wait_for(lambda: state(ctl).get("status"), 5)
    check.equal("device gone: the status", bool(status) and "uređaj je isključen" in status, True)
    before = len(strace_calls(log))
    code, out, err = ctl("set", "Re1=on")
    check.equal("unreachable: exit status 4, nothing on stdout", (code, out), (4, ""))
    check.equal("unreachable: the window's status on stderr", err, "dravelsundctl: " + state(ctl).get("status"))
    calls = strace_calls(log)[before:]
    check.equal("unreachable: no line request", [c for c in calls if re.search(r"TIOC[MS]BI[SC]|TIOC[SC]BRK", c)], [])
    check.equal("unreachable: no indicator changed", state(ctl).get("Re1"), "off")


# Makes the pseudo-terminal argv[1] its controlling terminal, under a name (anyone's to set) with line breaks in it.
FORGER = r"""
import ctypes, os, sys, time
ctypes.CDLL(None).prctl(15, "x\rRe1=on\u2028Re3".encode(), 0, 0, 0)  # PR_SET_NAME, 15 bytes at most
os.setsid()
os.close(os.open(sys.argv[1], os.O_RDWR))
time.sleep(60)
"""


def forged_lines(check, s, ctl, link):
    """A login on the port by a process whose name holds line breaks: `status` stays one line per key."""
    pty = s.pty()
    forger = s.spawn([sys.executable, "-c", FORGER, pty])
    wait_for(lambda: open(f"/proc/{forger.pid}/stat").read().split(") ")[-1].split()[4] != "0", 5)
    os.symlink(pty, link)
    code, _, err = ctl("set", "Re1=on")
    check.equal("a forged name: the login refuses the request", (code, "na portu radi prijava" in err), (4, True))
    code, out, _ = ctl("status")
    check.equal("a forged name: one line per key, for every line reader",
                [line.split("=", 1)[0] for line in out.splitlines()], ["Re1", "Re2", "Re3", "com", "device", "status"])
    check.equal("a forged name: the relays as they are", out.splitlines()[:3], ["Re1=off", "Re2=off", "Re3=off"])
    forger.kill()
    forger.wait()


def usage_errors(check, ctl, scratch):
    """Each bad command line: exit 2, the bad word named, nothing sent (no connection at all)."""
    rows = [
        (["frob"], "frob"), (["status", "extra"], "extra"), (["--frob"], "--frob"),
        (["set"], "set"), (["set", "Re4=on"], "Re4"), (["set", "Re1=maybe"], "Re1=maybe"), (["set", "Re1"], "Re1"),
        (["set", "Re1=on", "re1=off"], "re1"), (["on"], "on"), (["on", "Re1", "1"], "1"),
        (["off", "Re0"], "Re0"), (["toggle"], "toggle"), (["toggle", "Re1", "Re2"], "Re2"),
        (["pulse", "Re1"], "pulse"), (["pulse", "Re5", "1s"], "Re5"), (["pulse", "Re1", "0ms"], "0ms"),
        (["pulse", "Re1", "25h"], "25h"), (["pulse", "Re1", "500"], "500"), (["pulse", "Re1", "-1s"], "-1s"),
        (["pulse", "Re1", "1.5s"], "1.5s"), (["pulse", "Re1", "86400001ms"], "86400001ms"),
        (["port", "COM3"], "COM3"), (["port"], "port"), (["--com", "COM9", "status"], "COM9"), (["--com"], "--com"),
    ]
    for args, word in rows:
        trace = os.path.join(scratch, "usage.trace")
        r = subprocess.run(["strace", "-f", "-qq", "-e", "trace=connect", "-o", trace, ctl.program, *args],
                           env=ctl.env, capture_output=True, text=True, timeout=60)
        with open(trace) as f:
            connects = [line for line in f if "connect(" in line]
        what = " ".join(args)
        check.equal(f"usage error: {what}", (r.returncode, f"„{word}“" in r.stderr or f"\"{word}\"" in r.stderr,
                                             connects), (2, True, []))
    code, out, _ = ctl("--version")
    check.equal("--version", (code, out.split(" ")[0]), (0, "dravelsundctl"))
    code, out, _ = ctl("--help")
    check.equal("--help: exit 0, every command", (code, all(c in out for c in
                                                         ("status", "set", "on", "off", "toggle", "pulse", "port",
                                                          "watch"))), (0, True))


def two_windows(check, s, ctl, program, scratch):
    """A second window for a second board, moved to COM2 by its own button; each addressed by --com."""
    log2 = os.path.join(scratch, "strace2.log")
    second = s.start(program, log2, DRAVELSUND_COM1=s.pty(), DRAVELSUND_COM2=s.pty())
    windows = lambda: s.xdotool("search", "--onlyvisible", "--name", "^Dravelsund interfejs$").split()
    wait_for(lambda: len(windows()) == 2 and ctl("status")[0] == 2)
    code, _, err = ctl("status")
    check.equal("two windows on COM1, no --com: a usage error", (code, "--com" in err), (2, True))
    s.xdotool("mousemove", "--window", windows()[-1], *map(str, PRESS["COM2"]), "click", "1")
    on = lambda com: dict(line.split("=", 1) for line in ctl("--com", com, "status")[1].splitlines())
    wait_for(lambda: on("COM2"), 5)
    check.equal("--com COM2 set Re3=on: exit status", ctl("--com", "COM2", "set", "Re3=on")[0], 0)
    check.equal("--com COM2: the second window's Re3 on", on("COM2").get("Re3"), "on")
    check.equal("--com COM1: the first window's, untouched", on("COM1").get("Re3"), "off")
    with open(log2) as f:
        os.kill(int(f.readline().split()[0]), signal.SIGTERM)
    check.equal("the second window closed: exit status", second.wait(30), 0)


def main():
    no_ttys.ensure()
    needs("Xvfb", "xdotool", "strace", "dbus-daemon", "dbus-send")
    program, ctl_program = (os.path.abspath(a) for a in sys.argv[1:3])
    check = Check()
    with tempfile.TemporaryDirectory() as scratch:
        s = Session(scratch)
        try:
            s.start_buses()
            ctl = Ctl(ctl_program, s.env)
            code, out, err = ctl("set", "Re1=on")
            check.equal("no window running: exit 3, says how to start it",
                        (code, out, "systemctl --user start dravelsund" in err), (3, "", True))
            usage_errors(check, ctl, scratch)

            link = os.path.join(scratch, "board")
            pty = s.pty()
            os.symlink(pty, link)
            log = os.path.join(scratch, "strace.log")
            p = s.start(program, log, timestamps=True, DRAVELSUND_COM1=link)
            window = s.window()
            check.equal("start: opened, lowered and reset",
                        wait_for(lambda: requests_on(log, link) == [LOWERED] + RESET) and requests_on(log, link),
                        [LOWERED] + RESET)
            check.equal("the window found", wait_for(lambda: ctl("status")[0] == 0), True)
            requests(check, s, ctl, log, link)
            pulse(check, s, ctl, log, window)
            watch(check, s, ctl, window)
            two_windows(check, s, ctl, program, scratch)
            unreachable(check, s, ctl, log, link, pty)
            forged_lines(check, s, ctl, link)

            with open(log) as f:
                os.kill(int(f.readline().split()[0]), signal.SIGTERM)
            check.equal("closed: exit status", p.wait(30), 0)
            code, _, _ = ctl("status")
            check.equal("closed: not running", code, 3)
        finally:
            s.close()
    check.finish()


if __name__ == "__main__":
    main()
