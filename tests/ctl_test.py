#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""dravelsundctl and the running window, as a script uses them.

The real window runs under strace on an Xvfb of this test's own, with a
session bus of its own, COM1 and COM2 on pseudo-terminals; dravelsundctl runs
as a script would. Each request must reach exactly the lines it asks for, in
one request where RTS and DTR move together; a pulse's off comes on time, and
a press on its relay cancels it; `watch` starts with the whole state, prints
it again at a press made in the window and at a script's request, and ends
with a last line when the window ends; where the relays cannot be reached
(the device gone), a request fails with its exit status and the window's
status, and no line or indicator changes; a status naming a process whose
name holds an escape sequence, line breaks and a C1 control reaches no output
with any of them. A window stopped (SIGSTOP) past dravelsundctl's wait, then
let go on: what it reads then moves nothing; callers that send no deadline
(busctl, dbus-send) are served as ever, and a window older than deadlines
(python-dbusmock's object) gets the plain method. With no window running,
and with two: on one COM (--com picks the one holding the port, --pid
either, `list` shows both), then on two. The session bus is found as from cron or a service, with neither
variable set, through /run/user/<uid>/bus (a mount namespace of the test's
own), and where there is none, dravelsundctl says what to set; the window
finds its bus the same way, or says once what to set. Every bad
command line is a usage error that names the bad word, with nothing sent (no
connection is even made: strace); --help and --version of both programs
open nothing. With no display the window says so in one line and opens no
port; a device chosen before it is plugged in is kept, said, and taken when
it appears. `config` sets several rules in one step on a window whose board
is behind a link, prints them (key=value and JSON), and they are kept across
a restart; the window's refusals by them are said in the user's language,
nothing moved; `watch` follows them. `hold RELAY -- COMMAND` has the relays
on while COMMAND runs with hold's standard streams (in a terminal, in its
foreground, Ctrl+C reaching it once), and passes its status on; without a
command it holds until SIGTERM; a window that closes meanwhile is said, and
the command goes on. A caller that holds and ends before the window follows
it is let go all the same.

usage: ctl_test.py DRAVELSUND DRAVELSUNDCTL
"""
import fcntl
import json
import os
import re
import select
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import time
import unicodedata

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import no_ttys  # noqa: E402
from checks import Check  # noqa: E402
from session import NOWHERE, Session, by_device, needs, requests_on, strace_calls, timed_requests, wait_for  # noqa: E402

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


def state(ctl, *options):
    code, out, _ = ctl(*options, "status")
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
    """On at once, off on time (a duration in whole units or with decimals); a press on the relay cancels the off,
    and nothing ends."""
    for duration, milliseconds in (("300ms", 300), ("0.25s", 250)):
        base = len(timed_requests(log))
        code, _, _ = ctl("pulse", "Re1", duration)
        check.equal(f"pulse Re1 {duration}: exit status", code, 0)
        done = wait_for(lambda: len(timed_requests(log)) >= base + 2, 5)
        pulse = timed_requests(log)[base:base + 2]
        check.equal(f"pulse {duration}: RTS up, then down", [r for _, r in pulse],
                    ["TIOCMBIS, [TIOCM_RTS]", "TIOCMBIC, [TIOCM_RTS]"])
        if done and len(pulse) == 2:
            late = (pulse[1][0] - pulse[0][0]) * 1000 - milliseconds
            print(f"INFO   : pulse: the off came {late:.1f} ms after {milliseconds} ms (under strace)")
            check.equal(f"pulse {duration}: the off on time (within 50 ms under strace)", 0 <= late < 50, True)
        check.equal(f"pulse {duration} over: Re1 shown off", state(ctl).get("Re1"), "off")

    base = len(timed_requests(log))
    ctl("pulse", "Re3", "1s")
    s.xdotool("mousemove", "--window", window, *map(str, PRESS["Re3"]), "click", "1")  # off, by hand
    time.sleep(1.5)
    check.equal("a press during a pulse: its off does not come",
                [r for _, r in timed_requests(log)[base:]], ["TIOCMBIS, [TIOCM_DTR]", "TIOCMBIC, [TIOCM_DTR]"])
    ctl("toggle", "Re3")
    check.equal("... and the window goes on", state(ctl).get("Re3"), "on")
    ctl("off")


BUS_ARGS = ["invalid.dravelsund.Dravelsund", "/invalid/dravelsund/Dravelsund", "invalid.dravelsund.Dravelsund"]


def bus_call(s, method, *args, deadline=None):
    """A raw caller on the documented interface, as a script of the user's own is (dbus-send): (exit status,
    what it printed). With a deadline, the method that carries it."""
    if deadline is not None:
        method, args = method + "Before", (*args, f"uint64:{deadline}")
    r = subprocess.run(["dbus-send", "--session", "--print-reply", "--reply-timeout=60000",
                        "--dest=" + BUS_ARGS[0], BUS_ARGS[1], f"{BUS_ARGS[2]}.{method}", *args],
                       env=s.env, capture_output=True, text=True, timeout=90)
    return r.returncode, r.stdout + r.stderr


def now_us(seconds=0):
    """CLOCK_MONOTONIC in microseconds, `seconds` from now."""
    return time.monotonic_ns() // 1000 + int(seconds * 1_000_000)


def deadlines(check, s, ctl, log, com1):
    """A caller that sends no deadline (busctl, dbus-send) is served as ever; one that does, only in time."""
    base = len(requests_on(log, com1))
    rows = [
        ("busctl Set, no deadline", ["busctl", "--user", "call", *BUS_ARGS, "Set", "a{sb}", "1", "Re1", "true"],
         ["TIOCMBIS, [TIOCM_RTS]"], 0, ""),
        ("SetBefore, in time", ("Set", "dict:string:boolean:Re3,true", 5), ["TIOCMBIS, [TIOCM_DTR]"], 0, ""),
        ("SetBefore, past its deadline", ("Set", "dict:string:boolean:Re2,true", -0.001), [], 1, "Error.TooLate"),
        ("ToggleBefore, past its deadline", ("Toggle", "string:Re1", -1), [], 1, "Error.TooLate"),
        ("dbus-send Set, no deadline", ("Set", "dict:string:boolean:Re1,false,Re3,false", None),
         ["TIOCMBIC, [TIOCM_DTR|TIOCM_RTS]"], 0, ""),
    ]
    for what, call, lines, status, said in rows:
        if call[0] == "busctl":
            r = subprocess.run(call, env=s.env, capture_output=True, text=True, timeout=60)
            code, out = r.returncode, r.stdout + r.stderr
        else:
            method, argument, seconds = call
            code, out = bus_call(s, method, argument, deadline=None if seconds is None else now_us(seconds))
        check.equal(f"{what}: exit status, what is said", (code, said in out), (status, True))
        check.equal(f"{what}: the lines", requests_on(log, com1)[base:], lines)
        base += len(lines)
    check.equal("deadlines: the indicators", [state(ctl).get(r) for r in ("Re1", "Re2", "Re3")], ["off"] * 3)


def older_window(check, s, ctl, scratch):
    """A window older than deadlines (one still running after an upgrade, here python-dbusmock's object) knows the
    plain methods only: it refuses the one with a deadline as unknown, having done nothing, and dravelsundctl sends
    the plain one once."""
    log = os.path.join(scratch, "older-window.log")
    s.spawn(["/usr/bin/python3", "-m", "dbusmock", "--session", "-l", log, *BUS_ARGS], env=s.env,
            stdout=subprocess.DEVNULL)
    mock = ["dbus-send", "--session", "--print-reply", "--dest=" + BUS_ARGS[0], BUS_ARGS[1]]
    wait_for(lambda: subprocess.run([*mock, "org.freedesktop.DBus.Introspectable.Introspect"], env=s.env,
                                    capture_output=True).returncode == 0)
    subprocess.run([*mock, "org.freedesktop.DBus.Mock.AddMethod", "string:", "string:Set", "string:a{sb}", "string:",
                    "string:"], env=s.env, capture_output=True, check=True, timeout=60)
    code, out, err = ctl("on", "Re1")
    with open(log) as f:
        calls = [line.split(" ", 1)[1].strip() for line in f]
    check.equal("an older window: dravelsundctl on Re1 done, by one plain Set",
                (code, err, calls), (0, "", ['Set {"Re1": True}']))
    ended = s.children[-1][0]
    ended.terminate()
    ended.wait(10)


def stopped(check, s, ctl, log, com1, pid):
    """The window stopped (SIGSTOP) past its callers' wait, then let go on (SIGCONT): what they asked while it was
    stopped moves nothing, neither dravelsundctl's request nor one with a deadline from a caller that waits on."""
    base = len(requests_on(log, com1))
    os.kill(pid, signal.SIGSTOP)
    try:
        wait_for(lambda: open(f"/proc/{pid}/stat").read().rsplit(") ", 1)[1][0] in "Tt", 5)
        # Waits for its answer well past its deadline, a second from now.
        raw = subprocess.Popen(["dbus-send", "--session", "--print-reply", "--reply-timeout=120000",
                                "--dest=" + BUS_ARGS[0], BUS_ARGS[1], BUS_ARGS[2] + ".SetBefore",
                                "dict:string:boolean:Re3,true", f"uint64:{now_us(1)}"],
                               env=s.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        began = time.monotonic()
        code, out, err = ctl("on", "Re1")
        took = time.monotonic() - began
        print(f"INFO   : a stopped window: dravelsundctl gave up after {took:.1f} s")
        check.equal("stopped: dravelsundctl on Re1 fails, exit 1, saying it will not be begun later",
                    (code, out, "did not answer in 10 s" in err and "not begin" in err), (1, "", True))
    finally:
        os.kill(pid, signal.SIGCONT)
    raw_out = raw.communicate(timeout=60)[0]
    check.equal("stopped: a caller that waited on is answered TooLate", (raw.returncode, "Error.TooLate" in raw_out),
                (1, True))
    # Calls are read in order: once this one is answered, the window has read dravelsundctl's before it.
    check.equal("stopped: the relays shown off", [state(ctl).get(r) for r in ("Re1", "Re2", "Re3")], ["off"] * 3)
    check.equal("stopped: no line moved", requests_on(log, com1)[base:], [])
    check.equal("stopped: requests carried out again", (ctl("on", "Re1")[0], requests_on(log, com1)[base:]),
                (0, ["TIOCMBIS, [TIOCM_RTS]"]))
    ctl("off", "Re1")


def fields(line):
    """A watch or list line: its tab-parted key=value pairs."""
    return dict(pair.split("=", 1) for pair in line.rstrip("\n").split("\t"))


RULE_KEYS = ["Re1.name", "Re1.longest", "Re1.confirm", "Re2.name", "Re2.longest", "Re2.confirm", "Re3.name",
             "Re3.longest", "Re3.confirm", "interlock", "interlock.wait"]
NO_RULES = {key: "no" if key.endswith(".confirm") else "0ms" if key == "interlock.wait" else "" for key in RULE_KEYS}


def watch(check, s, ctl, window):
    """The whole state and the rules first, then again at a press in the window, at a script's request and at a
    change of the rules, in key=value and JSON."""
    watcher = subprocess.Popen([ctl.program, "watch"], env=ctl.env, stdout=subprocess.PIPE, text=True)
    json_watcher = subprocess.Popen([ctl.program, "--json", "watch"], env=ctl.env, stdout=subprocess.PIPE, text=True)
    first = fields(watcher.stdout.readline())
    check.equal("watch: the whole state first, then the rules",
                (list(first), first.get("Re2"), first.get("status"), {k: first.get(k) for k in RULE_KEYS}),
                (["Re1", "Re2", "Re3", "com", "device", "status", *RULE_KEYS], "off", "", NO_RULES))
    first_json = json.loads(json_watcher.stdout.readline())
    check.equal("watch --json: the whole state first, with its types, in that order",
                [(k, type(v).__name__) for k, v in first_json.items()],
                [("Re1", "bool"), ("Re2", "bool"), ("Re3", "bool"), ("com", "str"), ("device", "str"),
                 ("status", "str")] + [(k, "bool" if k.endswith(".confirm") else "str") for k in RULE_KEYS])
    s.xdotool("mousemove", "--window", window, *map(str, PRESS["Re2"]), "click", "1")
    check.equal("watch: a press in the window, with the whole state", fields(watcher.stdout.readline()),
                dict(first, Re2="on"))
    check.equal("watch --json: the press", json.loads(json_watcher.stdout.readline()), dict(first_json, Re2=True))
    ctl("off")
    check.equal("watch: a script's request", fields(watcher.stdout.readline()).get("Re2"), "off")
    json_watcher.stdout.readline()
    ctl("config", "Re2.name=Pump", "Re2.confirm=yes")
    check.equal("watch: a change of the rules, in one line", fields(watcher.stdout.readline()),
                dict(first, **{"Re2.name": "Pump", "Re2.confirm": "yes"}))
    check.equal("watch --json: the same", json.loads(json_watcher.stdout.readline()),
                dict(first_json, **{"Re2.name": "Pump", "Re2.confirm": True}))
    ctl("config", "Re2.name=", "Re2.confirm=no")
    check.equal("watch: the rules back", fields(watcher.stdout.readline()), first)
    for w in (watcher, json_watcher):
        w.terminate()
        w.wait(10)


def held(ctl, *args, stdin=""):
    """dravelsundctl hold as a script runs it: (exit status, stdout, stderr)."""
    r = subprocess.run([ctl.program, *args], env=dict(ctl.env, **ENGLISH), input=stdin, capture_output=True,
                       text=True, timeout=60)
    return r.returncode, r.stdout, r.stderr.strip()


def hold(check, s, ctl, log, com1):
    """hold RELAY... -- COMMAND: the relays on while COMMAND runs (it sees them on itself, with this process's
    standard streams), off once it ends, and COMMAND's status passed on, 128 + N for a signal; one that cannot be
    found is said (127) with nothing moved. Without a command, held until SIGTERM (exit 0); SIGTERM to a hold whose
    command runs reaches the command, whose status follows."""
    up, down = "TIOCMBIS, [TIOCM_RTS]", "TIOCMBIC, [TIOCM_RTS]"
    status = f"{ctl.program} status | head -1; cat; echo said >&2"
    rows = [
        ("the command sees Re1 on", ["Re1", "--", "sh", "-c", status], "fed\n", (0, "Re1=on\nfed\n", "said"),
         [up, down]),
        ("Re1 and Re3, its exit status", ["re1", "3", "--", "sh", "-c", "exit 7"], "", (7, "", ""),
         ["TIOCMBIS, [TIOCM_DTR|TIOCM_RTS]", "TIOCMBIC, [TIOCM_DTR|TIOCM_RTS]"]),
        ("a command its own signal ends", ["Re2", "--", "sh", "-c", "kill -TERM $$"], "", (143, "", ""),
         ["TIOCSBRK", "TIOCCBRK"]),
        ("a command that cannot be found", ["Re1", "--", "no-such-command", "x"], "",
         (127, "", 'dravelsundctl: "no-such-command": command not found'), []),
    ]
    for what, args, stdin, answer, lines in rows:
        base = len(requests_on(log, com1))
        check.equal(f"hold: {what}: exit status, stdout, stderr", held(ctl, "hold", *args, stdin=stdin), answer)
        check.equal(f"hold: {what}: the lines", requests_on(log, com1)[base:], lines)
    check.equal("hold: the relays off after", [state(ctl).get(r) for r in ("Re1", "Re2", "Re3")], ["off"] * 3)

    for what, command, relay, lines, exit in [
            ("without a command: held until SIGTERM, exit 0", [], "Re2", ["TIOCSBRK", "TIOCCBRK"], 0),
            ("SIGTERM while its command runs: passed on, the command's status",
             ["--", "sh", "-c", "trap 'exit 9' TERM; echo ready; while :; do sleep 0.05; done"], "Re3",
             ["TIOCMBIS, [TIOCM_DTR]", "TIOCMBIC, [TIOCM_DTR]"], 9)]:
        base = len(requests_on(log, com1))
        holder = subprocess.Popen([ctl.program, "hold", relay, *command], env=ctl.env, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)
        if command:
            holder.stdout.readline()  # ready: its trap is set
        check.equal(f"hold {what}: on", wait_for(lambda: state(ctl).get(relay) == "on", 10), True)
        holder.terminate()
        out, err = holder.communicate(timeout=30)
        check.equal(f"hold {what}", (holder.returncode, err), (exit, ""))
        check.equal(f"hold {what}: the lines", requests_on(log, com1)[base:], lines)


# Counts the SIGINTs it gets until the first, and a moment after, in the terminal's foreground; says whether it is.
COUNTER = r"""
n=0; trap 'n=$((n+1))' INT
[ "$(ps -o tpgid= -p $$ | tr -d ' ')" = "$(ps -o pgid= -p $$ | tr -d ' ')" ] && echo foreground
echo ready
while [ $n = 0 ]; do sleep 0.05; done; sleep 0.5; exit $n
"""


def terminal(check, s, ctl, log, com1, scratch):
    """hold in a terminal, as a shell starts it there: its command in the terminal's foreground, and Ctrl+C reaches
    the command once: hold, which has it too, sends none on (strace: two would often merge into one at the
    command); hold exits with the command's status."""
    path = s.pty()
    master = s.masters[path]
    tty = os.open(path, os.O_RDWR | os.O_NOCTTY)
    base = len(requests_on(log, com1))
    # strace blocks the terminal's signals for itself, and runs hold in its own process group.
    trace = os.path.join(scratch, "terminal.trace")
    holder = subprocess.Popen(["strace", "-f", "-qq", "-e", "trace=kill,tkill,tgkill", "-o", trace,
                               ctl.program, "hold", "Re1", "--", "sh", "-c", COUNTER], env=ctl.env, stdin=tty,
                              stdout=tty, stderr=tty, start_new_session=True,
                              preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
    os.close(tty)
    said = b""
    while b"ready" not in said and select.select([master], [], [], 30)[0]:
        said += os.read(master, 1024)
    check.equal("terminal: the command in the foreground", b"foreground" in said, True)
    check.equal("terminal: Re1 on", wait_for(lambda: state(ctl).get("Re1") == "on", 10), True)
    os.write(master, b"\x03")  # Ctrl+C
    check.equal("terminal: Ctrl+C: the command had it once, and hold exits with its status", holder.wait(30), 1)
    with open(trace) as f:
        sent = [line.strip() for line in f if "SIGINT" in line and "kill(" in line]
    check.equal("terminal: hold passed no SIGINT on", sent, [])
    check.equal("terminal: the lines", requests_on(log, com1)[base:], ["TIOCMBIS, [TIOCM_RTS]", "TIOCMBIC, [TIOCM_RTS]"])


def holder_gone(check, s, ctl, log, com1, pid):
    """A caller that holds a relay and ends before the window begins to follow it (the window stopped meanwhile):
    the window finds it gone as it begins, and releases what it held."""
    base = len(requests_on(log, com1))
    os.kill(pid, signal.SIGSTOP)
    try:
        wait_for(lambda: open(f"/proc/{pid}/stat").read().rsplit(") ", 1)[1][0] in "Tt", 5)
        # Without --print-reply, dbus-send waits for no answer: it has gone before the window reads its call.
        r = subprocess.run(["dbus-send", "--session", "--type=method_call", "--dest=" + BUS_ARGS[0], BUS_ARGS[1],
                            BUS_ARGS[2] + ".Hold",
                            "array:string:Re1"], env=s.env, capture_output=True, timeout=60)
    finally:
        os.kill(pid, signal.SIGCONT)
    check.equal("a holder gone before it is followed: sent", r.returncode, 0)
    check.equal("... the window holds Re1, then releases it",
                wait_for(lambda: len(requests_on(log, com1)) >= base + 2, 10) and requests_on(log, com1)[base:],
                ["TIOCMBIS, [TIOCM_RTS]", "TIOCMBIC, [TIOCM_RTS]"])
    check.equal("... Re1 off", state(ctl).get("Re1"), "off")


def rules(check, s, ctl, program, scratch):
    """config on a window of its own, its board behind a link: several rules in one step, printed as key=value and
    JSON, kept across a restart; the window's refusals (two of the interlock asked on at once, a pulse past the
    relay's longest on-time, an interlock two relays on now would break) said in the user's language, exit 2,
    nothing moved and the rules as they were; a hold whose window closes while its command runs."""
    board = os.path.join(scratch, "rules-board")
    os.symlink(s.pty(), board)
    env = {"DRAVELSUND_COM1": board, "XDG_CONFIG_HOME": os.path.join(scratch, "rules-config")}

    def start(run):
        log = os.path.join(scratch, f"strace-rules-{run}.log")
        window = s.start(program, log, **env)
        wait_for(lambda: os.path.exists(log) and os.path.getsize(log) > 0)
        pid = traced_pid(log)
        wait_for(lambda: state(ctl, "--pid", str(pid)).get("Re1"))
        return window, pid, log

    window, pid, _ = start(1)
    at = ["--pid", str(pid)]
    setting = ["Re1.name=Garage up", "re1.LONGEST=30s", "3.name=Garage down", "Re3.longest=30000ms",
               "interlock=re1, RE3", "interlock.wait=0.5s", "Re2.confirm=YES"]
    check.equal("config: several rules in one step", ctl(*at, "config", *setting), (0, "", ""))
    printed = ["Re1.name=Garage up", "Re1.longest=30s", "Re1.confirm=no", "Re2.name=", "Re2.longest=",
               "Re2.confirm=yes", "Re3.name=Garage down", "Re3.longest=30s", "Re3.confirm=no", "interlock=Re1,Re3",
               "interlock.wait=500ms"]
    code, out, _ = ctl(*at, "config")
    check.equal("config: printed, one key=value a line, in order", (code, out.splitlines()), (0, printed))
    code, out, _ = ctl(*at, "--json", "config")
    as_json = {k: v == "yes" if k.endswith(".confirm") else v for k, v in (line.split("=", 1) for line in printed)}
    check.equal("config --json: one object, the same keys in order, confirmations true or false",
                (code, out.count("\n"), list(json.loads(out).items())), (0, 1, list(as_json.items())))

    os.kill(pid, signal.SIGTERM)
    check.equal("config: the window closed", window.wait(30), 0)
    window, pid, log = start(2)
    at = ["--pid", str(pid)]
    check.equal("config: kept across a restart, with the board", ctl(*at, "config")[1].splitlines(), printed)

    marker = os.path.join(scratch, "rules-held")
    both = 'Re1 ("Garage up") and Re3 ("Garage down") are interlocked and never on together: nothing changed'
    rows = [
        ("two of the interlock asked on at once", [], ["set", "Re1=on", "Re3=on"], ENGLISH, both),
        ("... in Serbian", [], ["on", "Re3", "Re1"], {"LANG": "sr_RS.UTF-8"},
         "Re1 („Garage up“) i Re3 („Garage down“) su u blokadi i nikad nisu uključeni zajedno: ništa nije promenjeno"),
        ("a hold of both: its command not run", [], ["hold", "Re1", "Re3", "--", "touch", marker], ENGLISH, both),
        ("a pulse past the longest on-time", [], ["pulse", "Re1", "1m"], ENGLISH,
         'a pulse of 1m is longer than 30s, the longest Re1 ("Garage up") may stay on: nothing changed'),
        ("an interlock that two relays on now would break", [["on", "Re1"], ["on", "Re2"]],
         ["config", "interlock=Re1,Re2"], ENGLISH,
         'Re1 ("Garage up") and Re2 are both on now: switch one of them off before they are interlocked'),
    ]
    for what, steps, args, language, said in rows:
        for step in steps:
            ctl(*at, *step)
        base = len(requests_on(log, board))
        code, out, err = ctl(*at, *args, **language)
        check.equal(f"refused: {what}: exit 2, in the program's words", (code, out, err),
                    (2, "", "dravelsundctl: " + said))
        check.equal(f"refused: {what}: no line moved", requests_on(log, board)[base:], [])
    check.equal("refused: the command not run", os.path.exists(marker), False)
    check.equal("refused: the rules as they were", ctl(*at, "config")[1].splitlines(), printed)
    ctl(*at, "off")

    # A window that stops answering while a hold waits for the interlock's wait has not said the relay is on:
    # said, exit 1, the command not run; the window, going on long after the wait, does not switch it on late.
    ctl(*at, "on", "Re3")  # after the wait from Re1's off
    wait_for(lambda: state(ctl, *at).get("Re3") == "on", 10)
    ctl(*at, "config", "interlock.wait=10s")
    base = len(requests_on(log, board))
    holder = subprocess.Popen([ctl.program, *at, "hold", "Re1", "--", "touch", marker], env=ctl.env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    waiting = wait_for(lambda: requests_on(log, board)[base:] == ["TIOCMBIC, [TIOCM_DTR]"], 10)
    os.kill(pid, signal.SIGSTOP)
    try:
        out, err = holder.communicate(timeout=90)
    finally:
        os.kill(pid, signal.SIGCONT)
    check.equal("hold, the window stopped during the wait: exit 1, said, the command not run",
                (waiting, holder.returncode, out, err.startswith("dravelsundctl: ") and "interlock" not in err,
                 os.path.exists(marker)), (True, 1, "", True, False))
    check.equal("... Re1 off, once the window goes on", state(ctl, *at).get("Re1"), "off")
    check.equal("... RTS never up", [r for r in requests_on(log, board)[base:] if "RTS" in r and "BIS" in r], [])
    ctl(*at, "config", "interlock.wait=0.5s")

    # The command ends the window, waits until it has gone, and ends itself.
    ending = f"kill -TERM {pid}; while {ctl.program} --pid {pid} status >/dev/null 2>&1; do sleep 0.05; done; exit 5"
    base = len(requests_on(log, board))
    code, out, err = held(ctl, *at, "hold", "Re2", "--", "sh", "-c", ending)
    # Said as the bus tells it, while the command goes on, or at the latest once it has ended.
    check.equal("hold, the window closed meanwhile: said, the command went on, its status",
                (code, err.startswith("dravelsundctl: the window has closed, and its relays are off")), (5, True))
    check.equal("... the window's exit sequence lowered it", requests_on(log, board)[base:],
                ["TIOCSBRK"] + EXIT)
    check.equal("... the window's exit status", window.wait(30), 0)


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
    marker = os.path.join(os.path.dirname(link), "unreachable-held")
    code, out, err = ctl("hold", "Re1", "--", "touch", marker)
    check.equal("unreachable: hold exits 4 with the status, its command not run",
                (code, out, err, os.path.exists(marker)), (4, "", "dravelsundctl: " + state(ctl).get("status"), False))
    calls = strace_calls(log)[before:]
    check.equal("unreachable: no line request", [c for c in calls if re.search(r"TIOC[MS]BI[SC]|TIOC[SC]BRK", c)], [])
    check.equal("unreachable: no indicator changed", state(ctl).get("Re1"), "off")


# Makes the pseudo-terminal argv[1] its controlling terminal, under a name (anyone's to set) with a terminal's
# escape sequence, a line break and a C1 control (CSI, U+009B) in it.
FORGER = r"""
import ctypes, os, sys, time
ctypes.CDLL(None).prctl(15, "\x1b[2J\n\u009bRe1=on".encode(), 0, 0, 0)  # PR_SET_NAME, 15 bytes at most
os.setsid()
os.close(os.open(sys.argv[1], os.O_RDWR))
time.sleep(60)
"""


def controls(text):
    """The control characters in `text`, line ends aside."""
    return [c for c in text.replace("\n", "") if unicodedata.category(c) == "Cc"]


def forged_lines(check, s, ctl, link):
    """A login on the port by a process whose name holds an escape, a newline and a C1 control: none of them reaches
    stderr, key=value or JSON, and each stays the lines it should be."""
    pty = s.pty()
    forger = s.spawn([sys.executable, "-c", FORGER, pty])
    wait_for(lambda: open(f"/proc/{forger.pid}/stat").read().split(") ")[-1].split()[4] != "0", 5)
    os.symlink(pty, link)
    code, _, err = ctl("set", "Re1=on")
    check.equal("a forged name: the login refuses the request, on one line of stderr, with no control in it",
                (code, "na portu radi prijava" in err, err.count("\n"), controls(err)), (4, True, 0, []))
    code, out, _ = ctl("status")
    check.equal("a forged name: key=value, one line per key, no control",
                ([line.split("=", 1)[0] for line in out.splitlines()], controls(out)),
                (["Re1", "Re2", "Re3", "com", "device", "status"], []))
    check.equal("a forged name: the relays as they are", out.splitlines()[:3], ["Re1=off", "Re2=off", "Re3=off"])
    code, out, _ = ctl("--json", "status")
    status = json.loads(out).get("status", "") if code == 0 else ""
    check.equal("a forged name: JSON, one line, no control in it or in its status once decoded",
                (out.count("\n"), controls(out), controls(status), "\ufffdRe1=on" in status), (1, [], [], True))
    code, out, _ = ctl("list")
    check.equal("a forged name: list, one line of seven tab-parted fields, no other control",
                (out.count("\n"), len(out.split("\t")), controls(out.replace("\t", ""))), (1, 7, []))
    forger.kill()
    forger.wait()


ENGLISH = {"LC_ALL": "C.UTF-8", "LANGUAGE": ""}


def usage_errors(check, ctl, scratch):
    """Each bad command line: exit 2, the bad word named, what is wrong with it where that is not plain (a
    missing duration, a missing unit), in the program's own words ending with the line that points to its help;
    nothing sent (no connection at all)."""
    rows = [
        (["frob"], "frob"), (["status", "extra"], "extra"), (["--frob"], "--frob", "unknown option"),
        (["-x"], "-x"), (["-V"], "-V", "unknown option"), (["--json=yes", "status"], "--json", "takes no value"),
        (["set"], "set"), (["set", "Re4=on"], "Re4"), (["set", "Re1=maybe"], "Re1=maybe"), (["set", "Re1"], "Re1"),
        (["set", "Re1=on", "re1=off"], "re1"), (["on"], "on"), (["on", "Re1", "1"], "1"),
        (["off", "Re0"], "Re0"), (["toggle"], "toggle", "needs a relay"), (["toggle", "Re1", "Re2"], "Re2"),
        (["pulse"], "pulse", "a relay and a duration"), (["pulse", "Re1"], "pulse", "needs a duration"),
        (["pulse", "Re5", "1s"], "Re5"), (["pulse", "Re1", "0ms"], "0ms", "not from 1 ms to 24 h"),
        (["pulse", "Re1", "25h"], "25h", "not from 1 ms to 24 h"), (["pulse", "Re1", "500"], "500", "has no unit"),
        (["pulse", "Re1", "1.5"], "1.5", "has no unit"), (["pulse", "Re1", "-1s"], "-1s"),
        (["pulse", "Re1", "1.5ms"], "1.5ms", "no whole number of milliseconds"), (["pulse", "Re1", "2x"], "2x"),
        (["pulse", "Re1", "1,5s"], "1,5s"), (["pulse", "Re1", "86400001ms"], "86400001ms", "not from 1 ms"),
        (["pulse", "Re1", "24.001h"], "24.001h", "not from 1 ms"),
        (["port", "COM3"], "COM3"), (["port"], "port", "COM1 or COM2"), (["--com", "COM9", "status"], "COM9"),
        (["--com"], "--com", "needs a value"),
        (["--pid", "x"], "x"), (["--pid", "0", "status"], "0"), (["list", "all"], "all"), (["watch", "Re1"], "Re1"),
        (["device", "COM1"], "device"), (["device", "COM3", "ttyUSB0"], "COM3"), (["device", "COM1", "a", "b"], "b"),
        (["device", "COM2", "dev/ttyUSB0"], "dev/ttyUSB0", "is no device name: a relative path"),
        (["device", "COM2", "/dev/"], "/dev/", "ends in a slash"), (["device", "COM1", ".."], "..", "a folder's name"),
        (["device", "COM1", "/dev/" + "x" * 1100], "/dev/" + "x" * 1100, "longer than 1024 characters"),
        (["config", "Re4.name=x"], "Re4.name", "no rule"), (["config", "Re1.name"], "Re1.name", "not KEY=VALUE"),
        (["config", "Re1.name=a", "re1.NAME=b"], "re1.NAME", "given twice"),
        (["config", "Re1.name=" + "x" * 65], "Re1.name", "longer than 64 characters"),
        (["config", "Re2.name=a\tb"], "Re2.name", "control character"),
        (["config", "Re1.longest=30"], "30", "has no unit"), (["config", "Re1.longest=25h"], "25h", "not from 1ms to 24h"),
        (["config", "Re1.longest=1.5ms"], "1.5ms", "no whole number"), (["config", "Re2.longest=soon"], "soon"),
        (["config", "interlock.wait=11s"], "11s", "not from 0ms to 10s"), (["config", "interlock.wait="], "", "no duration"),
        (["config", "Re3.confirm=maybe"], "maybe", "neither yes nor no"), (["config", "interlock=Re1"], "Re1", "one relay"),
        (["config", "interlock=Re1,Re4"], "Re4", "no relay"), (["config", "interlock=1,re1"], "re1", "named twice"),
        (["hold"], "hold", "at least one relay"), (["hold", "Re4", "--", "true"], "Re4"),
        (["hold", "Re1", "1", "--", "true"], "1", "named twice"), (["hold", "Re1", "ls"], "ls", 'goes after "--"'),
        (["hold", "Re1", "ls", "-l"], "ls", 'goes after "--"'), (["hold", "Re1", "--"], "--", "missing"),
    ]
    for args, word, *says in rows:
        trace = os.path.join(scratch, "usage.trace")
        r = subprocess.run(["strace", "-f", "-qq", "-e", "trace=connect", "-o", trace, ctl.program, *args],
                           env=dict(ctl.env, **ENGLISH), capture_output=True, text=True, timeout=60)
        with open(trace) as f:
            connects = [line for line in f if "connect(" in line]
        what = " ".join(args)[:40]
        lines = r.stderr.splitlines()
        told = len(lines) == 2 and lines[0].startswith(f'dravelsundctl: ') and f'"{word}"' in lines[0] \
            and all(fragment in lines[0] for fragment in says) and lines[1] == "Help: dravelsundctl --help"
        check.equal(f"usage error: {what}", (r.returncode, told, connects), (2, True, []))
    rows = [
        ("in a Serbian locale: in Serbian", ["frob"], {"LANG": "sr_RS.UTF-8"},
         "dravelsundctl: nepoznata naredba „frob“\nUputstvo: dravelsundctl --help"),
        ("where English comes first: in English", ["frob"], {"LANGUAGE": "en:sr", "LANG": "sr_RS.UTF-8"},
         'dravelsundctl: unknown command "frob"\nHelp: dravelsundctl --help'),
        ("of a device's name, in Serbian", ["device", "COM1", "dev/ttyUSB0"], {"LANG": "sr_RS.UTF-8"},
         "dravelsundctl: „dev/ttyUSB0“ nije ime uređaja: relativna putanja; navedite celu putanju (/dev/…) ili samo "
         "ime (ttyUSB0)\nUputstvo: dravelsundctl --help"),
        ("of a device's name, in English", ["device", "COM1", "dev/ttyUSB0"], ENGLISH,
         'dravelsundctl: "dev/ttyUSB0" is no device name: a relative path; give the whole path (/dev/...) or only '
         'the name (ttyUSB0)\nHelp: dravelsundctl --help'),
        ("of an option, in Serbian", ["-V"], {"LANG": "sr_RS.UTF-8"},
         "dravelsundctl: nepoznata opcija „-V“\nUputstvo: dravelsundctl --help"),
        ("of a rule, in Serbian", ["config", "Re1.longest=25h"], {"LANG": "sr_RS.UTF-8"},
         "dravelsundctl: Re1.longest: trajanje „25h“ nije od 1ms do 24h\nUputstvo: dravelsundctl --help"),
        ("of a rule, in English", ["config", "interlock=Re1,Re4"], ENGLISH,
         'dravelsundctl: interlock: no relay "Re4": the relays are Re1, Re2 and Re3\nHelp: dravelsundctl --help'),
        ("of hold's command, in Serbian", ["hold", "Re1", "ls"], {"LANG": "sr_RS.UTF-8"},
         "dravelsundctl: „ls“ nije relej; naredba ide posle „--“: hold Re1 -- NAREDBA\nUputstvo: dravelsundctl --help"),
    ]
    for what, args, env, said in rows:
        code, _, err = ctl(*args, **env)
        check.equal(f"usage error {what}", (code, err), (2, said))


def opens_nothing(check, s, program, ctl_program, scratch):
    """--help and --version of both programs: printed, exit 0, no tty, serial device or display opened, no
    connection made; an unknown option of the window's refused the same way."""
    rows = [([program, "--help"], 0, "Usage: Dravelsund"), ([program, "--version"], 0, "Dravelsund "),
            ([ctl_program, "--help"], 0, "Usage: dravelsundctl"), ([ctl_program, "--version"], 0, "dravelsundctl "),
            ([ctl_program, "--help"], 0, "Upotreba: dravelsundctl"), ([program, "--frob"], 2, "")]
    for command, status, starts in rows:
        trace = os.path.join(scratch, "help.trace")
        env = dict(s.env, LANG="sr_RS.UTF-8") if starts.startswith("Upotreba") else s.env
        r = subprocess.run(["strace", "-f", "-qq", "-e", "trace=open,openat,connect", "-o", trace, *command],
                           env=env, capture_output=True, text=True, timeout=60)
        with open(trace) as f:
            touched = [line.strip() for line in f
                       if "connect(" in line or re.search(r'"/dev/(tty|pts|serial|ptmx)', line)]
        what = " ".join([os.path.basename(command[0]), *command[1:]]) + (" (sr)" if env is not s.env else "")
        if status == 0:
            check.equal(f"{what}: printed, exit 0, nothing opened", (r.returncode, r.stdout.startswith(starts),
                                                                     touched), (0, True, []))
        else:
            # Qt's own start makes its display's connection; no device is opened.
            devices = [t for t in touched if "connect(" not in t]
            check.equal(f"{what}: refused, exit 2, no device opened",
                        (r.returncode, "'frob'" in r.stderr, devices), (2, True, []))


def no_display(check, s, program, scratch):
    """With no display (over ssh, a unit without the offscreen platform), on X11 and on Wayland: one line saying
    so and how to run without one, exit 1, and no port opened."""
    bare = {k: v for k, v in s.env.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    rows = [("X11, no DISPLAY", {"QT_QPA_PLATFORM": "xcb"}), ("X11, a display no server has", {"DISPLAY": ":4095"}),
            ("Wayland, no compositor", {"QT_QPA_PLATFORM": "wayland"}), ("no platform asked for", {})]
    for what, env in rows:
        trace = os.path.join(scratch, "no-display.trace")
        r = subprocess.run(["strace", "-f", "-qq", "-e", "trace=open,openat", "-o", trace, program],
                           env=dict(bare, **env), capture_output=True, text=True, timeout=60)
        with open(trace) as f:
            opened = [line.strip() for line in f if re.search(r'"/dev/(tty|pts|serial|ptmx)', line)]
        lines = r.stderr.splitlines()
        check.equal(f"no display: {what}: exit 1, one line saying so and how to run without one, no port opened",
                    (r.returncode, len(lines), "nema ekrana" in r.stderr and "QT_QPA_PLATFORM=offscreen" in r.stderr,
                     opened), (1, 1, True, []))


# Makes a mount namespace where /run/user holds /run/user/<uid>/bus bound to $1 (or nothing), and runs the rest.
RUNTIME_LAYOUT = """
mount -t tmpfs none /run/user && mkdir -p /run/user/$(id -u) &&
if [ -n "$1" ]; then touch /run/user/$(id -u)/bus && mount --bind "$1" /run/user/$(id -u)/bus; fi &&
shift && exec "$@"
"""


def bus_found(check, s, ctl, scratch):
    """The window's bus from an environment as cron's, a service's or env -i's, and what is said with none."""
    runtime_bus = os.path.join(s.runtime, "bus")
    foreign = os.path.join(scratch, "foreign-bus")
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(foreign)
    os.chown(foreign, 65534, 65534)  # nobody's
    bare = {"PATH": os.environ["PATH"]}
    rows = [
        ("DBUS_SESSION_BUS_ADDRESS", dict(bare, DBUS_SESSION_BUS_ADDRESS=s.env["DBUS_SESSION_BUS_ADDRESS"]), None, 0),
        ("XDG_RUNTIME_DIR alone", dict(bare, XDG_RUNTIME_DIR=s.runtime), None, 0),
        ("neither, /run/user/<uid>/bus", bare, runtime_bus, 0),
        ("DBUS_SESSION_BUS_ADDRESS first", dict(bare, DBUS_SESSION_BUS_ADDRESS=NOWHERE), runtime_bus, 5),
        ("neither, /run/user/<uid>/bus another user's", bare, foreign, 5),
        ("no bus at all", bare, None, 5),
    ]
    for what, env, bus, status in rows:
        r = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", RUNTIME_LAYOUT, "sh",
                            bus or "", ctl.program, "status"], env=env, capture_output=True, text=True, timeout=60)
        if status == 0:
            check.equal(f"bus: {what}: the window's status", (r.returncode, r.stdout.split("\n")[0]), (0, "Re1=off"))
        else:
            named = "DBUS_SESSION_BUS_ADDRESS" in r.stderr and "XDG_RUNTIME_DIR" in r.stderr
            check.equal(f"bus: {what}: exit 5, one line naming the variables to set",
                        (r.returncode, r.stdout, named, r.stderr.count("\n")), (5, "", True, 1))
    listener.close()


def window_bus(check, s, ctl, program, scratch):
    """The window finds the user's bus as dravelsundctl does: started as cron or a system unit starts it, with
    neither variable set, scripts reach it through /run/user/<uid>/bus; with no bus at all it says so once, naming
    the variables to set, as it does where the bus's address leads nowhere."""
    bare = {"PATH": os.environ["PATH"], "QT_QPA_PLATFORM": "offscreen", "DRAVELSUND_COM1": s.pty(),
            "DRAVELSUND_COM2": s.pty(), "XDG_CONFIG_HOME": os.path.join(scratch, "window-bus-config"),
            "DBUS_SYSTEM_BUS_ADDRESS": s.env["DBUS_SYSTEM_BUS_ADDRESS"]}
    rows = [("neither variable, /run/user/<uid>/bus", os.path.join(s.runtime, "bus"), {}), ("no bus at all", None, {}),
            ("DBUS_SESSION_BUS_ADDRESS where no bus is", None, {"DBUS_SESSION_BUS_ADDRESS": NOWHERE})]
    for what, bus, env in rows:
        stderr = os.path.join(scratch, "window-bus.stderr")
        with open(stderr, "w") as err:
            # unshare and sh exec the program: its PID is the process's.
            window = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sh", "-c", RUNTIME_LAYOUT,
                                       "sh", bus or "", program], env=dict(bare, **env), stderr=err)
        said = lambda: [line for line in open(stderr).read().splitlines() if "(dravelsundctl)" in line]
        if bus:
            check.equal(f"window's bus: {what}: scripts reach it",
                        wait_for(lambda: state(ctl, "--pid", str(window.pid)).get("Re1")), "off")
            check.equal(f"window's bus: {what}: nothing said of scripts", said(), [])
        else:
            lines = wait_for(said)
            to_set = (f"XDG_RUNTIME_DIR=/run/user/{os.getuid()}", "DBUS_SESSION_BUS_ADDRESS")
            check.equal(f"window's bus: {what}: said once, naming the variables to set as dravelsundctl does",
                        (len(lines), all(v in "".join(lines) for v in to_set)), (1, True))
        window.terminate()
        check.equal(f"window's bus: {what}: closed, exit 0", window.wait(30), 0)


def device(check, s, ctl, program, scratch, first):
    """`device` on a window started with no DRAVELSUND_COMn, its devices in a settings file: COM1's choice is a port
    change to it, COM2's only kept; names the chooser refuses, and a COM the environment sets, are usage errors that
    say why, with nothing kept."""
    config = os.path.join(scratch, "device-config")
    settings = os.path.join(config, "Dravelsund", "Dravelsund.conf")
    os.makedirs(os.path.dirname(settings))
    com1, com2, chosen1, chosen2 = (s.pty() for _ in range(4))
    with open(settings, "w") as f:
        f.write(f"[devices]\nCOM1={com1}\nCOM2={com2}\n")
    log = os.path.join(scratch, "strace-device.log")
    third = s.start(program, log, DRAVELSUND_COM1="", DRAVELSUND_COM2="", XDG_CONFIG_HOME=config)
    wait_for(lambda: os.path.exists(log) and os.path.getsize(log) > 0)
    pid = str(traced_pid(log))
    check.equal("device: the window on its kept COM1", wait_for(lambda: state(ctl, "--pid", pid).get("device")), com1)
    kept = lambda: open(settings).read()

    check.equal("device COM1: exit status", ctl("--pid", pid, "device", "COM1", chosen1)[:2], (0, ""))
    check.equal("device COM1: a port change to it, lowered and reset",
                wait_for(lambda: requests_on(log, chosen1) == [LOWERED] + RESET) and requests_on(log, chosen1),
                [LOWERED] + RESET)
    check.equal("device COM1: shown and kept", (state(ctl, "--pid", pid).get("device"), f"COM1={chosen1}" in kept()),
                (chosen1, True))
    check.equal("device COM2: exit status", ctl("--pid", pid, "device", "COM2", chosen2)[:2], (0, ""))
    check.equal("device COM2: kept, not opened (COM1 is in use)", (f"COM2={chosen2}" in kept(),
                                                                   requests_on(log, chosen2)), (True, None))
    before = kept()
    rows = [(["device", "COM2", "dev/ttyUSB0"], "dev/ttyUSB0"), (["device", "COM2", "/dev/"], "/dev/"),
            (["device", "COM2", "/dev/" + "x" * 1100], "/dev/" + "x" * 1100)]
    for args, word in rows:
        code, out, err = ctl("--pid", pid, *args, **ENGLISH)
        check.equal(f"device: {args[2][:16]} refused, exit 2, the name and why",
                    (code, out, f'"{word}" is no device name' in err), (2, "", True))
    check.equal("device: nothing kept for a refused name", kept(), before)

    # An adapter not plugged in yet: the choice is what was asked for (a set-up script goes on), and said.
    later = os.path.join(scratch, "later-board")
    code, out, err = ctl("--pid", pid, "device", "COM1", later, **ENGLISH)
    check.equal("device COM1 not plugged in yet: exit 0, one line saying so", (code, out, err.count("\n"),
                f"{later} is not plugged in yet" in err), (0, "", 0, True))
    check.equal("... kept, and shown", (f"COM1={later}" in kept(), state(ctl, "--pid", pid).get("device")), (True, later))
    os.symlink(s.pty(), later)
    check.equal("... taken when it appears, lowered and reset",
                wait_for(lambda: requests_on(log, later) == [LOWERED] + RESET) and requests_on(log, later),
                [LOWERED] + RESET)
    code, _, err = ctl("--pid", str(first), "device", "COM1", chosen2)
    check.equal("device on a COM the environment sets: exit 2, naming it", (code, "DRAVELSUND_COM1=" in err), (2, True))
    os.kill(int(pid), signal.SIGTERM)
    check.equal("device: the window closed", third.wait(30), 0)


def com_path(check, ctl, scratch):
    """A request with --com goes to that COM's object, which refuses it when the window is on the other COM."""
    trace = os.path.join(scratch, "com.trace")
    subprocess.run(["strace", "-f", "-qq", "-e", "trace=sendmsg", "-s", "4096", "-o", trace, ctl.program,
                    "--com", "COM1", "off", "Re2"], env=ctl.env, capture_output=True, timeout=60)
    with open(trace) as f:
        sent = f.read()
    check.equal("--com COM1: sent to /invalid/dravelsund/Dravelsund/COM1", "/invalid/dravelsund/Dravelsund/COM1" in sent,
                True)


def traced_pid(log):
    """The PID of the program an strace log was started for."""
    with open(log) as f:
        return int(f.readline().split()[0])


def two_windows(check, s, ctl, program, scratch, link, first):
    """A second window on the same board: COM1 is held by the first. --com COM1 picks the holder, --pid either,
    `list` shows both, and a request naming neither names both PIDs. Then a script moves it to COM2, a second
    board, and --com addresses each."""
    log2 = os.path.join(scratch, "strace2.log")
    second = s.start(program, log2, DRAVELSUND_COM1=link, DRAVELSUND_COM2=s.pty())
    wait_for(lambda: os.path.exists(log2) and os.path.getsize(log2) > 0 and ctl("status")[0] == 2)
    pid = traced_pid(log2)
    held = lambda: ctl("--pid", str(pid), "status")[1]
    check.equal("two windows on COM1: the second says the port is held by the first",
                bool(wait_for(lambda: f"PID {first}" in held(), 10)), True)
    code, out, err = ctl("on", "Re1")
    check.equal("two windows, neither chosen: a usage error naming both PIDs, nothing sent",
                (code, out, f"PID {first}" in err and f"PID {pid}" in err), (2, "", True))
    code, out, _ = ctl("list")
    listed = sorted((w["pid"], w["com"], bool(w["status"])) for w in map(fields, out.splitlines()))
    check.equal("list: both windows, with PID, COM and status", (code, listed),
                (0, sorted([(str(first), "COM1", False), (str(pid), "COM1", True)])))
    code, out, _ = ctl("--json", "list")
    check.equal("list --json: one object per window, its PID a number",
                (code, sorted(json.loads(line)["pid"] for line in out.splitlines())), (0, sorted([first, pid])))
    check.equal("--com COM1: the window holding the port", ctl("--com", "COM1", "set", "Re1=on")[:2], (0, ""))
    check.equal("... its Re1 on", state(ctl, "--pid", str(first)).get("Re1"), "on")
    check.equal("... not the other's", state(ctl, "--pid", str(pid)).get("Re1"), "off")
    check.equal("--pid of no window: exit 3", ctl("--pid", "999999999", "status")[0], 3)

    check.equal("--pid: the second moved to COM2 by a script", ctl("--pid", str(pid), "port", "COM2")[0], 0)
    on = lambda com: state(ctl, "--com", com)
    wait_for(lambda: on("COM2").get("com") == "COM2", 5)
    check.equal("--com COM2 set Re3=on: exit status", ctl("--com", "COM2", "set", "Re3=on")[0], 0)
    check.equal("--com COM2: the second window's Re3 on", on("COM2").get("Re3"), "on")
    check.equal("--com COM1: the first window's, untouched", on("COM1").get("Re3"), "off")
    ctl("--com", "COM1", "off")
    os.kill(pid, signal.SIGTERM)
    check.equal("the second window closed: exit status", second.wait(30), 0)


def main():
    no_ttys.ensure()
    needs("Xvfb", "xdotool", "strace", "dbus-daemon", "dbus-send", "dbus-monitor", "busctl")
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
            older_window(check, s, ctl, scratch)
            no_display(check, s, program, scratch)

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
            opens_nothing(check, s, program, ctl_program, scratch)
            bus_found(check, s, ctl, scratch)
            window_bus(check, s, ctl, program, scratch)
            # Every request dravelsundctl makes carries its deadline: none falls back to the plain method, as
            # it would for a window older than deadlines.
            monitor = subprocess.Popen(["dbus-monitor", "--session", f"type='method_call',interface='{BUS_ARGS[2]}'"],
                                       env=s.env, stdout=subprocess.PIPE, text=True)
            monitor.stdout.readline()  # monitoring
            requests(check, s, ctl, log, link)
            pulse(check, s, ctl, log, window)
            watch(check, s, ctl, window)
            hold(check, s, ctl, log, link)
            terminal(check, s, ctl, log, link, scratch)
            two_windows(check, s, ctl, program, scratch, link, traced_pid(log))
            device(check, s, ctl, program, scratch, traced_pid(log))
            rules(check, s, ctl, program, scratch)
            com_path(check, ctl, scratch)
            monitor.terminate()
            calls = re.findall(r"^method call .* member=(\w+)$", monitor.communicate(timeout=30)[0], re.MULTILINE)
            # Release needs none: a hold's end is its connection's end too.
            check.equal("dravelsundctl's requests: each with its deadline, Release aside", sorted(set(calls)),
                        sorted([m + "Before" for m in ("Set", "AllOff", "Toggle", "Pulse", "ChoosePort", "ChooseDevice",
                                                       "Configure", "Hold")] + ["Release"]))
            holder_gone(check, s, ctl, log, link, traced_pid(log))
            deadlines(check, s, ctl, log, link)
            stopped(check, s, ctl, log, link, traced_pid(log))
            unreachable(check, s, ctl, log, link, pty)
            forged_lines(check, s, ctl, link)

            watcher = subprocess.Popen([ctl.program, "--json", "watch"], env=ctl.env, stdout=subprocess.PIPE,
                                       stderr=subprocess.DEVNULL, text=True)
            watcher.stdout.readline()
            os.kill(traced_pid(log), signal.SIGTERM)
            check.equal("closed: exit status", p.wait(30), 0)
            check.equal("closed: watch's last line, and exit 3",
                        (watcher.stdout.read().splitlines()[-1:], watcher.wait(30)), (['{"window":"closed"}'], 3))
            code, _, _ = ctl("status")
            check.equal("closed: not running", code, 3)
        finally:
            s.close()
    check.finish()


if __name__ == "__main__":
    main()
