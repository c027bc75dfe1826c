# SPDX-License-Identifier: MIT
"""A desktop session of a test's own for the real program.

A display (an Xvfb, or weston's headless Wayland compositor), COM1 and COM2
on pseudo-terminals, a system bus of its own with a stand-in for logind
(python3-dbusmock's template), and on request a session bus with the AT-SPI
bus. The program's side (the buses and the program) may run as another
user, as a user who may not open the ports would: the test itself stays
root and reads the accessibility tree through the AT-SPI bus, which lets
root in.
"""
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import time

BUS_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
NOWHERE = "unix:path=/nonexistent/bus"


def wait_for(condition, timeout=15):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    return condition()


def needs(*programs):
    """Ends the test, saying what is missing, unless every program is there."""
    for needed in programs:
        if not (os.path.exists(needed) or shutil.which(needed)):
            sys.exit(f"{needed} is needed for this test (scripts/install-deps tests)")


class Session:
    def __init__(self, scratch, user=None, wayland=False):
        self.scratch = scratch
        self.user = pwd.getpwnam(user) if user else None
        self.children = []  # (process, whole group)
        self.masters, self.com = {}, []  # masters by their slave's path
        self.runtime = os.path.join(scratch, "runtime")
        os.makedirs(self.runtime, mode=0o700, exist_ok=True)
        if self.user:
            os.chown(self.runtime, self.user.pw_uid, self.user.pw_gid)
        for _ in range(2):
            self.com.append(self.pty())
        self.env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        self.env.update(DRAVELSUND_COM1=self.com[0], DRAVELSUND_COM2=self.com[1], XDG_RUNTIME_DIR=self.runtime,
                        DBUS_SESSION_BUS_ADDRESS=NOWHERE, XDG_CONFIG_HOME=os.path.join(self.runtime, "config"))
        if self.user:
            self.env.update(HOME=self.runtime, USER=self.user.pw_name, LOGNAME=self.user.pw_name)
        self.start_logind()
        if wayland:
            self.start_weston()
        else:
            xvfb = self.spawn(["Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x768x24"],
                              stdout=subprocess.PIPE)
            self.env["DISPLAY"] = ":" + xvfb.stdout.readline().decode().strip()
            self.env["QT_QPA_PLATFORM"] = "xcb"

    def pty(self):
        """A pseudo-terminal whose master this session holds: its slave's path, open to the session's user."""
        master, slave = os.openpty()
        path = os.ttyname(slave)
        self.masters[path] = master
        os.close(slave)
        if self.user:
            os.chown(path, self.user.pw_uid, self.user.pw_gid)
        return path

    def hang_up(self, path):
        """Closes the master of a pseudo-terminal of this session's, as pulling a USB adapter does."""
        os.close(self.masters.pop(path))

    def as_user(self, args):
        if not self.user:
            return args
        return ["setpriv", f"--reuid={self.user.pw_uid}", f"--regid={self.user.pw_gid}", "--clear-groups", *args]

    def runnable(self, program):
        """`program` where the session's user may run it and what it starts: a copy in this session's scratch
        folder, its line guard beside it. setpriv starts the program with root's reach, but the program starts
        the guard as the user, who may not reach the build tree (a clone under /root, or under a folder from
        mktemp -d)."""
        if not self.user:
            return program
        folder = os.path.join(self.scratch, "bin")
        os.makedirs(folder, exist_ok=True)
        os.chmod(self.scratch, os.stat(self.scratch).st_mode | 0o111)
        os.chmod(folder, 0o755)
        copies = []
        for path in (program, os.path.join(os.path.dirname(program), "dravelsund-lineguard")):
            if os.path.exists(path):
                copies.append(shutil.copy2(path, folder))
        for copy in copies:
            if subprocess.run(self.as_user(["/bin/sh", "-c", 'test -x "$1"', "sh", copy])).returncode != 0:
                sys.exit(f"{self.user.pw_name} cannot run {copy}: the scratch folder ({self.scratch}) must lie "
                         "where others may enter (TMPDIR)")
        return copies[0]

    def spawn(self, args, group=False, **kwargs):
        kwargs.setdefault("stderr", subprocess.DEVNULL)
        p = subprocess.Popen(args, start_new_session=group, **kwargs)
        self.children.append((p, group))
        return p

    def start_weston(self):
        """weston's headless compositor, in a group of its own with its helpers, ready once it says so."""
        notify = os.path.join(self.scratch, "weston-notify")
        ready = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        ready.bind(notify)
        ready.settimeout(30)
        name = "wayland-test"
        env = dict(self.env, NOTIFY_SOCKET=notify)
        self.weston = self.spawn(self.as_user(["weston", "--backend=headless-backend.so", "--socket=" + name,
                                               "--no-config", "--idle-time=0", "--modules=systemd-notify.so",
                                               "--log=" + os.path.join(self.scratch, "weston.log")]),
                                 group=True, env=env, stdout=subprocess.DEVNULL)
        if self.user:
            os.chown(notify, self.user.pw_uid, self.user.pw_gid)
        try:
            message = ready.recv(4096)
        except socket.timeout:
            message = b""
        ready.close()
        if b"READY=1" not in message:
            sys.exit("weston did not start")
        self.env.update(WAYLAND_DISPLAY=name, QT_QPA_PLATFORM="wayland")

    def start_logind(self):
        """A system bus of the session's own, as the session's user, and logind's stand-in on it."""
        daemon = self.spawn(self.as_user(["dbus-daemon", "--session", "--nofork", "--print-address=1"]),
                            env=self.env, stdout=subprocess.PIPE)
        self.env["DBUS_SYSTEM_BUS_ADDRESS"] = daemon.stdout.readline().decode().strip()
        self.start_logind_standin()

    def start_logind_standin(self):
        """logind's stand-in on the session's system bus."""
        self.logind_process = self.spawn(self.as_user(
            ["/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind"]),
            env=self.env, stdout=subprocess.DEVNULL)
        if not wait_for(lambda: b"true" in subprocess.run(self.as_user(
                ["dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                 "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.login1"]), env=self.env,
                capture_output=True).stdout):
            sys.exit("logind's stand-in never came up")

    def restart_logind(self):
        """logind's stand-in ended and started anew, as logind restarting does."""
        self.logind_process.terminate()
        self.logind_process.wait(10)
        self.start_logind_standin()

    def logind(self):
        """logind's stand-in, through dbus-python."""
        import dbus
        bus = dbus.bus.BusConnection(self.env["DBUS_SYSTEM_BUS_ADDRESS"])
        return bus.get_object("org.freedesktop.login1", "/org/freedesktop/login1")

    def start_buses(self):
        """A session bus, at $XDG_RUNTIME_DIR/bus as systemd's user manager has it, and the AT-SPI bus, as the
        session's user; this process reads the latter directly."""
        daemon = self.spawn(self.as_user(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                                          "--address=unix:path=" + os.path.join(self.runtime, "bus")]),
                            env=self.env, stdout=subprocess.PIPE)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = daemon.stdout.readline().decode().strip()
        # The launcher starts the AT-SPI bus and its registry: a group of its own, ended as one.
        self.spawn(self.as_user([BUS_LAUNCHER, "--launch-immediately"]), group=True, env=self.env,
                   stdout=subprocess.DEVNULL)
        # Asking org.a11y.Bus before the launcher owns it would start a second launcher.
        owned = wait_for(lambda: b"true" in subprocess.run(self.as_user(
            ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
             "org.freedesktop.DBus.NameHasOwner", "string:org.a11y.Bus"]), env=self.env,
            capture_output=True).stdout)
        reply = subprocess.run(self.as_user(
            ["dbus-send", "--session", "--print-reply=literal", "--dest=org.a11y.Bus", "/org/a11y/bus",
             "org.a11y.Bus.GetAddress"]), env=self.env, capture_output=True, text=True)
        if not owned or reply.returncode != 0:
            sys.exit("the AT-SPI bus never came up")
        os.environ.update(AT_SPI_BUS_ADDRESS=reply.stdout.strip(),
                          DBUS_SESSION_BUS_ADDRESS=self.env["DBUS_SESSION_BUS_ADDRESS"])

    def start(self, program, log, timestamps=False, seccomp=False, **env):
        """The program as the session's user, under strace (ioctl and opens, with the time of each where asked)
        writing to `log`; its stderr is kept. With `seccomp`, only the calls traced stop the program, so that
        the others are not slowed, for timings."""
        self.stderr_path = os.path.join(self.scratch, os.path.basename(log) + ".stderr")
        stderr = open(self.stderr_path, "w")
        p = self.spawn(["strace", "-f", "-qq", *(["-ttt"] if timestamps else []), *(["--seccomp-bpf"] if seccomp else []),
                        "-e", "trace=ioctl,openat,close",
                        "-o", log, *self.as_user([program])], env=dict(self.env, **env), stderr=stderr)
        stderr.close()
        return p

    def stderr_lines(self):
        with open(self.stderr_path) as f:
            return f.read().splitlines()

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True, timeout=60).stdout

    def window(self):
        return self.xdotool("search", "--sync", "--onlyvisible", "--name", "^Dravelsund interfejs$").split()[0]

    def picture(self, window):
        """The window's pixels, once two grabs a moment apart agree."""
        grab = lambda: subprocess.run(["import", "-window", window, "-depth", "8", "rgb:-"], env=self.env,
                                      capture_output=True, timeout=60).stdout
        previous = grab()
        for _ in range(20):
            time.sleep(0.2)
            current = grab()
            if current == previous:
                return current
            previous = current
        return previous

    def close(self):
        for p, group in reversed(self.children):
            if p.poll() is None:
                if group:
                    os.killpg(p.pid, signal.SIGTERM)
                else:
                    p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL) if group else p.kill()
                p.wait()
        for master in self.masters.values():
            os.close(master)
        self.masters = {}


def strace_calls(log):
    """The calls in an strace -f log, each on one line: a call that another thread interrupted is logged
    in two parts, "<unfinished ...>" and "<... resumed>", which are joined."""
    calls, unfinished = [], {}
    with open(log) as f:
        for line in f:
            line = line.rstrip("\n")
            thread = line.split(" ", 1)[0]
            if line.endswith(" <unfinished ...>"):
                unfinished[thread] = line[:-len(" <unfinished ...>")]
                continue
            m = re.match(r"^(\d+)\s+(?:[\d.]+\s+)?<\.\.\. \w+ resumed>(.*)$", line)
            if m:
                line = unfinished.pop(thread, "") + m.group(2)
            calls.append(line)
    return calls


def by_device(log, after=0, devices=()):
    """Opens of devices (those under /dev, and `devices`) and the line requests on each, in order:
    [(path, [requests])]."""
    opened, fds = [], {}
    for line in strace_calls(log)[after:]:
        m = re.search(r'openat\(AT_FDCWD, "([^"]*)", [^)]*\)\s+= (\d+)', line)
        if m and (re.match(r"/dev/(?:tty|pts|serial)", m.group(1)) or m.group(1) in devices):
            opened.append((m.group(1), []))
            fds[m.group(2)] = opened[-1][1]
            continue
        m = re.search(r"close\((\d+)\)", line)
        if m:
            fds.pop(m.group(1), None)
            continue
        m = re.search(r"ioctl\((\d+), (TIOC[MS]BI[SC]|TIOC[SC]BRK)(.*)\)\s+=", line)
        if m and m.group(1) in fds:
            fds[m.group(1)].append(m.group(2) + m.group(3))
    return opened


def requests_on(log, device):
    """The line requests on the last descriptor `device` was opened with, or None where it never was."""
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


def line_requests(log):
    """Line requests in an strace log, as "TIOCMBIS, [TIOCM_RTS]"."""
    calls = [re.search(r"ioctl\(\d+, (.*)\)\s+=", line) for line in strace_calls(log)]
    return [c.group(1) for c in calls if c and c.group(1).startswith(("TIOCMBIS", "TIOCMBIC", "TIOCSBRK", "TIOCCBRK"))]


def application(name="Dravelsund"):
    """The program on the AT-SPI bus, once it is there, or None."""
    import pyatspi
    desktop = pyatspi.Registry.getDesktop(0)
    return wait_for(lambda: next((a for a in desktop if a is not None and a.name == name), None))


def toggle(node):
    """An indicator's toggle action, as a screen reader calls it."""
    action = node.queryAction()
    action.doAction([action.getName(i) for i in range(action.nActions)].index("Toggle"))


def accessible_tree(app):
    """Every accessible under `app`, depth first."""
    found, stack = [], [app]
    while stack:
        node = stack.pop()
        found.append(node)
        stack.extend(node[i] for i in reversed(range(node.childCount)))
    return found
