#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""One truth for each relay: line requests that fail, end to end.

The real program runs offscreen with COM1 and COM2 on pseudo-terminals and a
session bus of this test's own, with linefault preloaded: a USB adapter
under load, whose lines the test reads and which fails the one request the
test chooses (ETIMEDOUT) while the program runs, once or until the test
clears it, and where the test says so after it reached the line. Each row
brings the relays to where it starts with dravelsundctl, chooses a failure,
runs one request, and then the line, the exit status and `dravelsundctl
status` must tell the same: a failed raise leaves the relay off; a failed
lower leaves it on, with the status naming it, until a lower that succeeds;
a pulse's off comes whatever failed meanwhile, its own raise too; a port
change turns every relay off with the new port's lines at 0, and lets the
old port go only with its lines at 0 (a failed lower is asked again; where
it still fails the old port is kept, its relay named, until an off reaches
it); a port that cannot be reached is said at once; a request for the other
COM is refused with no line moved; a hold whose dravelsundctl is SIGKILLed
while its command runs is let go at the line within a second.

usage: truth_test.py DRAVELSUND DRAVELSUNDCTL LIBLINEFAULT
"""
import errno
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
from session import Session, needs, wait_for  # noqa: E402

TIMED_OUT = os.strerror(errno.ETIMEDOUT)
OBJECT = "/invalid/dravelsund/Dravelsund"


class Board:
    """The lines as linefault keeps them, from its log: "<time> COM1 TIOCMBIS DTR = ETIMEDOUT; RTS=0 TXD=0 DTR=0"."""

    def __init__(self, scratch):
        self.log = os.path.join(scratch, "lines.log")
        self.control = os.path.join(scratch, "fail")
        open(self.log, "w").close()

    def entries(self):
        with open(self.log) as f:
            return [re.match(r"^([\d.]+) (COM\d) (.*) = (\S+); RTS=(\d) TXD=(\d) DTR=(\d)$", line).groups()
                    for line in f.read().splitlines()]

    def requests(self, after):
        """Each request since the `after`th, as "COM1 TIOCMBIS DTR = ETIMEDOUT"; opens left out."""
        return [f"{com} {request} = {result}" for _, com, request, result, *_ in self.entries()[after:]
                if request != "open"]

    def lines(self, com):
        """(RTS, TXD, DTR) of COMn as they stand: 0 before its first open."""
        last = [e for e in self.entries() if e[1] == com]
        return tuple(int(level) for level in last[-1][4:]) if last else (0, 0, 0)

    def fail(self, choice):
        """The next request that drives a line so ("DTR 1", "RTS 0") fails; each one until clear() with
        "always" after it ("TXD 0 always"), and it reaches the line all the same with "reached"."""
        with open(self.control + ".new", "w") as f:
            f.write(choice + "\n")
        os.rename(self.control + ".new", self.control)

    def failed(self):
        """Whether the chosen request has failed (linefault removes the choice then)."""
        return not os.path.exists(self.control)

    def clear(self):
        """The adapter answers again: a choice that keeps failing is gone."""
        os.remove(self.control)


class Ctl:
    def __init__(self, program, env):
        self.program, self.env = program, env

    def __call__(self, *args):
        r = subprocess.run([self.program, *args], env=self.env, capture_output=True, text=True, timeout=60)
        return r.returncode, r.stdout, r.stderr.strip()

    def state(self):
        code, out, _ = self("status")
        return dict(line.split("=", 1) for line in out.splitlines()) if code == 0 else {"exit": code}


def on_bus(env, com, relay):
    """Set {relay: on} sent straight to the object for one COM, as dravelsundctl --com does once it has found
    the window (dbus-send exits 1 with the error's name on an error)."""
    r = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=invalid.dravelsund.Dravelsund",
                        f"{OBJECT}/{com}", "invalid.dravelsund.Dravelsund.Set", f"dict:string:boolean:{relay},true"],
                       env=env, capture_output=True, text=True, timeout=60)
    return r.returncode, r.stdout, r.stderr.strip()


class Row:
    """Steps to its start (dravelsundctl's words, each to succeed, or a callable), the failure chosen (or
    None), the request (dravelsundctl's words, or a callable giving exit, stdout and stderr), and what must
    follow: its exit status, what stderr holds (None: the window's status; "": nothing), the relays and COM
    as `status` shows them, its status (every part in it; [] for none; None: not checked), each COM's lines
    (RTS, TXD, DTR), and the line requests made (None: not checked). Where the steps end with a pulse, `pulse`
    is (its raise, its lower, seconds): the lower is waited for, and must come at the pulse's end."""

    def __init__(self, name, steps, fail, request, exit, says, relays, com, status, lines, requests, pulse=None):
        self.name, self.steps, self.fail, self.request, self.exit, self.says = name, steps, fail, request, exit, says
        self.relays, self.com, self.status, self.lines, self.requests = relays, com, status, lines, requests
        self.pulse = pulse


def rows(env, board, com2_link, com2_pty):
    unplug = lambda: os.remove(com2_link)
    plug = lambda: os.symlink(com2_pty, com2_link)
    OFF, LOW = ("off", "off", "off"), (0, 0, 0)
    return [
        Row("on Re3, its DTR raise failing", [["port", "COM1"], ["off"]], "DTR 1", ["on", "Re3"],
            4, None, OFF, "COM1", [TIMED_OUT], {"COM1": LOW}, ["COM1 TIOCMBIS DTR = ETIMEDOUT"]),
        Row("off, its RTS lower failing", [["port", "COM1"], ["off"], ["on", "Re1"]], "RTS 0", ["off"],
            4, None, ("on", "off", "off"), "COM1", ["relej Re1 nije isključen", TIMED_OUT], {"COM1": (1, 0, 0)},
            ["COM1 TIOCCBRK = 0", "COM1 TIOCMBIC DTR = 0", "COM1 TIOCMBIC RTS = ETIMEDOUT"]),
        Row("... then an off that succeeds", [], None, ["off"],
            0, "", OFF, "COM1", [], {"COM1": LOW},
            ["COM1 TIOCCBRK = 0", "COM1 TIOCMBIC DTR = 0", "COM1 TIOCMBIC RTS = 0"]),
        Row("pulse Re1 2s, then on Re3 failing: the pulse's off still comes",
            [["port", "COM1"], ["off"], ["pulse", "Re1", "2s"]], "DTR 1", ["on", "Re3"],
            4, None, OFF, "COM1", None, {"COM1": LOW},
            ["COM1 TIOCMBIS DTR = ETIMEDOUT", "COM1 TIOCMBIC RTS = 0"],
            pulse=("COM1 TIOCMBIS RTS = 0", "COM1 TIOCMBIC RTS = 0", 2)),
        Row("pulse Re1 300ms, its RTS raise failing after it reached the line: its off comes at once",
            [["port", "COM1"], ["off"]], "RTS 1 reached", ["pulse", "Re1", "300ms"],
            4, None, OFF, "COM1", [TIMED_OUT], {"COM1": LOW},
            ["COM1 TIOCMBIS RTS = ETIMEDOUT", "COM1 TIOCMBIC RTS = 0"]),
        Row("Re1 and Re2 on, port COM2 with COM1's break clear failing once: asked again, then changed",
            [["port", "COM1"], ["off"], ["set", "Re1=on", "Re2=on"]], "TXD 0", ["port", "COM2"],
            0, "", OFF, "COM2", [], {"COM1": LOW, "COM2": LOW}, None),
        Row("Re1 and Re2 on, port COM2 with COM1's break clear failing on: COM1 kept, Re2 on and named",
            [["port", "COM1"], ["off"], ["set", "Re1=on", "Re2=on"]], "TXD 0 always", ["port", "COM2"],
            4, None, ("off", "on", "off"), "COM1", ["COM1", "relej Re2 nije isključen", TIMED_OUT, "COM1 ostaje"],
            {"COM1": (0, 1, 0), "COM2": LOW},
            ["COM1 TIOCCBRK = ETIMEDOUT", "COM1 TIOCMBIC DTR = 0", "COM1 TIOCMBIC RTS = 0",
             "COM1 TIOCCBRK = ETIMEDOUT"]),
        Row("... the adapter answers again: off releases Re2", [board.clear], None, ["off"],
            0, "", OFF, "COM1", [], {"COM1": LOW},
            ["COM1 TIOCCBRK = 0", "COM1 TIOCMBIC DTR = 0", "COM1 TIOCMBIC RTS = 0"]),
        Row("... and port COM2 changes", [], None, ["port", "COM2"],
            0, "", OFF, "COM2", [], {"COM1": LOW, "COM2": LOW}, None),
        Row("set Re1=on Re2=on, then port COM2: every relay off, every line 0",
            [["port", "COM1"], ["off"], ["set", "Re1=on", "Re2=on"]], None, ["port", "COM2"],
            0, "", OFF, "COM2", [], {"COM1": LOW, "COM2": LOW}, None),
        Row("port COM2 while COM2 cannot be reached", [["port", "COM1"], ["off"], unplug], None, ["port", "COM2"],
            4, None, OFF, "COM2", ["COM2", "uređaj nije priključen"], {"COM1": LOW}, None),
        Row("a request for COM1 on the bus while the window is on COM2: refused, nothing moves",
            [plug, ["port", "COM2"], ["off"]], None, lambda: on_bus(env, "COM1", "Re1"),
            1, "invalid.dravelsund.Dravelsund.Error.OtherPort", OFF, "COM2", [], {"COM1": LOW, "COM2": LOW}, []),
        Row("... the same for COM2, carried out", [], None, lambda: on_bus(env, "COM2", "Re1"),
            0, "", ("on", "off", "off"), "COM2", [], {"COM2": (1, 0, 0)}, ["COM2 TIOCMBIS RTS = 0"]),
        Row("dravelsundctl --com COM1 on Re1 while the window is on COM2: no window on COM1, nothing moves",
            [], None, ["--com", "COM1", "on", "Re1"],
            3, "COM1", ("on", "off", "off"), "COM2", [], {"COM1": LOW, "COM2": (1, 0, 0)}, []),
    ]


def run(check, ctl, board, row):
    what = row.name
    for step in row.steps:
        if callable(step):
            step()
        else:
            code, _, err = ctl(*step)
            check.equal(f"{what}: {' '.join(step)} first", (code, err), (0, ""))
    if row.fail:
        board.fail(row.fail)
    base = len(board.entries())
    code, out, err = row.request() if callable(row.request) else ctl(*row.request)
    if row.pulse:
        pulse_end(check, board, row, base)
    now = ctl.state()
    status = now.get("status", "")
    check.equal(f"{what}: exit status", code, row.exit)
    says = "dravelsundctl: " + status if row.says is None else row.says
    if says:
        check.equal(f"{what}: on stderr: {says}", says in err, True)
    else:
        check.equal(f"{what}: nothing on stderr", err, "")
    if row.fail:
        # A choice that keeps failing stays until the test clears it: its failures are in the log.
        failed = any(r.endswith(" = ETIMEDOUT") for r in board.requests(base)) if row.fail.endswith(" always") \
            else board.failed()
        check.equal(f"{what}: the chosen request failed", failed, True)
    check.equal(f"{what}: the relays shown", tuple(now.get(r) for r in ("Re1", "Re2", "Re3")), row.relays)
    check.equal(f"{what}: the COM", now.get("com"), row.com)
    if row.status == []:
        check.equal(f"{what}: no status", status, "")
    elif row.status and not check.equal(f"{what}: the status names {row.status}",
                                        [part for part in row.status if part not in status], []):
        print(f"   Status  : {status}")
    for com, lines in row.lines.items():
        check.equal(f"{what}: {com}'s RTS, TXD, DTR", board.lines(com), lines)
    if row.requests is not None:
        check.equal(f"{what}: the line requests", board.requests(base), row.requests)


def pulse_end(check, board, row, base):
    """The pulse's lower comes, at its end: `seconds` after its raise (the last before the request), not before."""
    raised, lowered, seconds = row.pulse
    came = wait_for(lambda: lowered in board.requests(base), seconds + 10)
    check.equal(f"{row.name}: {lowered} comes", bool(came), True)
    if not came:
        return
    times = {}
    for i, (time, com, request, result, *_) in enumerate(board.entries()):
        entry = f"{com} {request} = {result}"
        if (i < base and entry == raised) or (i >= base and entry == lowered and lowered not in times):
            times[entry] = float(time)
    late = times[lowered] - times[raised] - seconds
    print(f"INFO   : {row.name}: the lower came {late * 1000:.1f} ms after {seconds} s")
    check.equal(f"{row.name}: the lower at the pulse's end, not before", late >= -0.002, True)


def killed_hold(check, ctl, board, scratch):
    """dravelsundctl hold SIGKILLed while its command runs: the window switches the relay off at the line within a
    second, as the bus tells it that the holder's connection has gone (the command, which goes on, holds no part of
    that connection)."""
    for step in (["port", "COM1"], ["off"]):
        ctl(*step)
    pidfile = os.path.join(scratch, "held-command")
    holder = subprocess.Popen([ctl.program, "hold", "Re1", "--", "sh", "-c", f"echo $$ > {pidfile}; exec sleep 60"],
                              env=ctl.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    check.equal("hold SIGKILLed: Re1 up at the line while its command runs",
                bool(wait_for(lambda: board.lines("COM1")[0] == 1 and os.path.exists(pidfile)
                              and open(pidfile).read().strip())), True)
    base = len(board.entries())
    killed = time.time()
    holder.kill()
    holder.wait()
    lowered = wait_for(lambda: [float(t) for t, com, request, *_ in board.entries()[base:]
                                if com == "COM1" and request == "TIOCMBIC RTS"], 5)
    if check.equal("hold SIGKILLed: RTS lowered", bool(lowered), True):
        print(f"INFO   : hold SIGKILLed: RTS lowered {(lowered[0] - killed) * 1000:.1f} ms after the kill")
        check.equal("hold SIGKILLed: within a second", lowered[0] - killed < 1, True)
    check.equal("hold SIGKILLed: Re1 shown off, and the line", (ctl.state().get("Re1"), board.lines("COM1")[0]),
                ("off", 0))
    command = int(open(pidfile).read())
    check.equal("hold SIGKILLed: its command goes on", os.path.exists(f"/proc/{command}"), True)
    os.kill(command, signal.SIGTERM)


def main():
    no_ttys.ensure()
    needs("Xvfb", "dbus-daemon", "dbus-send")
    program, ctl_program, linefault = (os.path.abspath(a) for a in sys.argv[1:4])
    if not os.path.isfile(linefault):
        sys.exit(f"{linefault} is missing: without it the program would drive the pseudo-terminals' lines itself")
    check = Check()
    with tempfile.TemporaryDirectory() as scratch:
        s = Session(scratch)
        p = None
        try:
            s.start_buses()
            board = Board(scratch)
            ctl = Ctl(ctl_program, s.env)
            com1, com2 = s.com
            com2_link = os.path.join(scratch, "com2")
            os.symlink(com2, com2_link)
            env = dict(s.env, QT_QPA_PLATFORM="offscreen", LC_ALL="C.UTF-8", LD_PRELOAD=linefault,
                       DRAVELSUND_COM1=com1, DRAVELSUND_COM2=com2_link, LINEFAULT_COM1=com1, LINEFAULT_COM2=com2,
                       LINEFAULT_LOG=board.log, LINEFAULT_CONTROL=board.control)
            with open(os.path.join(scratch, "stderr"), "w") as stderr:
                p = s.spawn([program], env=env, stderr=stderr)
            check.equal("the window found", bool(wait_for(lambda: ctl("status")[0] == 0)), True)
            check.equal("start: COM1 opened (DTR and RTS up) and lowered",
                        [e[2:] for e in board.entries()][:2],
                        [("open", "0", "1", "0", "1"), ("TIOCMBIC RTS|DTR", "0", "0", "0", "0")])

            for row in rows(s.env, board, com2_link, com2):
                run(check, ctl, board, row)
            killed_hold(check, ctl, board, scratch)

            p.terminate()
            check.equal("closed: exit status", p.wait(30), 0)
            check.equal("closed: every line at 0", [board.lines("COM1"), board.lines("COM2")], [(0, 0, 0), (0, 0, 0)])
        finally:
            s.close()
    check.finish()


if __name__ == "__main__":
    main()
