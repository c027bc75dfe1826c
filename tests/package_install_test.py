#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The Debian package installed for real, in a throwaway Debian 12 root.

mmdebstrap makes a minimal root; apt installs the package there with its
dependencies from Debian; the installed program starts on an X display with
COM1 and COM2 on pseudo-terminals of this test's own, shows its window, holds
COM1 and closes on SIGTERM with status 0; then the package is purged, and of
all the root's files exactly its own must be gone, and nothing new be left.

Needs root (for the chroot) and Debian's mirror. Runs inside no-ttyS, in a
private mount namespace, so that no mount outlives it.

usage: package_install_test.py BUILD_DIR VERSION
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import no_ttys

SKIP = 77



def run(*command, **kwargs):
    print("+", " ".join(command), flush=True)
    return subprocess.run(command, check=True, **kwargs)


def files(root):
    """Every path under `root` but the parts that change by themselves, and
    the icon cache that another package's trigger rebuilds."""
    skip = {"var", "tmp", "dev", "proc", "sys", "run", "root"}
    paths = set()
    for top in set(os.listdir(root)) - skip:
        if os.path.islink(os.path.join(root, top)):  # /bin -> usr/bin and the like
            continue
        for folder, dirs, names in os.walk(os.path.join(root, top)):
            for name in dirs + names:
                if name != "icon-theme.cache":
                    paths.add(os.path.relpath(os.path.join(folder, name), root))
    return paths


def holds(pid, device):
    """Process `pid` has `device` open (seen from its chroot, by device number)."""
    want = os.stat(device).st_rdev
    try:
        return any(os.stat(f"/proc/{pid}/fd/{fd}").st_rdev == want for fd in os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return False


def main():
    if os.geteuid() != 0:
        print("SKIP: the throwaway root needs root (chroot)")
        sys.exit(SKIP)
    no_ttys.ensure()
    build, version = sys.argv[1:3]
    failures = []

    def check(what, ok, detail=""):
        print(("PASS   : " if ok else "FAIL!  : ") + what + ("" if ok else f"\n   {detail}"), flush=True)
        if not ok:
            failures.append(what)

    scratch = tempfile.mkdtemp(prefix="dravelsund-install-")
    root = os.path.join(scratch, "root")
    mounts = []
    xvfb = None
    try:
        run("cpack", "--config", os.path.join(build, "CPackConfig.cmake"), "-G", "DEB", "-B", scratch,
            stdout=subprocess.DEVNULL)
        deb = f"dravelsund_{version}_amd64.deb"
        run("mmdebstrap", "--quiet", "--variant=apt", "--mode=root", "bookworm", root)
        shutil.copy(os.path.join(scratch, deb), os.path.join(root, "tmp", deb))
        shutil.copy("/etc/resolv.conf", os.path.join(root, "etc", "resolv.conf"))

        # The host's devices (its serial ports covered by no-ttyS, its
        # pseudo-terminals), processes and X sockets.
        os.makedirs(os.path.join(root, "tmp", ".X11-unix"), exist_ok=True)
        for source, target, how in (("/dev", "dev", "--rbind"), ("/proc", "proc", "--rbind"),
                                    ("/tmp/.X11-unix", "tmp/.X11-unix", "--bind")):
            run("mount", how, "--make-rprivate", source, os.path.join(root, target))
            mounts.append(os.path.join(root, target))

        chroot = ["chroot", root, "env", "DEBIAN_FRONTEND=noninteractive"]
        run(*chroot, "apt-get", "update", "-qq")
        run(*chroot, "apt-get", "install", "-y", "-qq", f"/tmp/{deb}", stdout=subprocess.DEVNULL)
        listed = subprocess.run([*chroot, "dpkg", "-L", "dravelsund"], capture_output=True, text=True).stdout.split()
        check("installed: the program is in place", "/usr/bin/Dravelsund" in listed, listed)
        ours = {path.lstrip("/") for path in listed if path != "/."}
        installed = files(root)

        ports = []
        masters = []
        for _ in range(2):
            master, slave = os.openpty()
            masters.append(master)
            ports.append(os.ttyname(slave))
            os.close(slave)
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x768x24"],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        display = ":" + xvfb.stdout.readline().decode().strip()
        # A session bus on an abstract socket, which the chroot reaches as well.
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                                f"--address=unix:abstract=/dravelsund-install-{os.getpid()}"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        session = "DBUS_SESSION_BUS_ADDRESS=" + bus.stdout.readline().decode().strip()
        program = subprocess.Popen(["chroot", root, "env", f"DISPLAY={display}", f"DRAVELSUND_COM1={ports[0]}",
                                    f"DRAVELSUND_COM2={ports[1]}", session, "/usr/bin/Dravelsund"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            window = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", "^Dravelsund interfejs$"],
                                    env=dict(os.environ, DISPLAY=display), capture_output=True, text=True,
                                    timeout=60).stdout.split()
        except subprocess.TimeoutExpired:
            window = []
        check("installed: the window shows", len(window) == 1, window)
        check("installed: COM1 is open", holds(program.pid, ports[0]), ports[0])
        ctl = lambda *args: subprocess.run([*chroot, session, "/usr/bin/dravelsundctl", *args], capture_output=True,
                                           text=True, timeout=60)
        wait = time.time() + 10
        while ctl("status").returncode != 0 and time.time() < wait:
            time.sleep(0.2)
        switched = ctl("on", "Re1")
        check("installed: dravelsundctl switches Re1", switched.returncode == 0, switched.stderr)
        status = ctl("status")
        check("installed: dravelsundctl reads it back", (status.returncode, status.stdout.splitlines()[:1]) ==
              (0, ["Re1=on"]), status.stdout + status.stderr)
        bridge = subprocess.run([*chroot, "/usr/bin/dravelsund-mqtt", "--version"], capture_output=True, text=True,
                                timeout=60)
        check("installed: dravelsund-mqtt runs, its libmosquitto installed with it",
              bridge.stdout.startswith("dravelsund-mqtt "), bridge.stdout + bridge.stderr)
        program.send_signal(signal.SIGTERM)
        out, err = program.communicate(timeout=30)
        bus.terminate()
        bus.wait()
        check("installed: SIGTERM closes it with status 0", program.returncode == 0, program.returncode)
        # The throwaway root has no system bus, so no logind, which it says once.
        check("installed: nothing printed but that there is no logind",
              (out, err.decode().split(" (")[0]) == (b"", "Dravelsund: logind nije dostupan"), out + err)
        for master in masters:
            os.close(master)

        # Its dependencies stay: what they leave is theirs.
        run(*chroot, "apt-get", "purge", "-y", "-qq", "dravelsund", stdout=subprocess.DEVNULL)
        status = subprocess.run([*chroot, "dpkg", "-s", "dravelsund"], capture_output=True)
        check("purged: dpkg knows it no more", status.returncode != 0, status.stdout)
        left = files(root)
        check("purged: its files are gone", not {p for p in ours & left if not os.path.isdir(os.path.join(root, p))},
              sorted(ours & left))
        check("purged: nothing else was taken", (installed - left) <= ours, sorted((installed - left) - ours))
        check("purged: nothing new was left behind", left <= installed, sorted(left - installed))
    finally:
        if xvfb:
            xvfb.terminate()
            xvfb.wait()
        for target in reversed(mounts):
            subprocess.run(["umount", "--recursive", "--lazy", target])
        subprocess.run(["rm", "-rf", "--one-file-system", scratch])
    print(f"Totals: {len(failures)} failed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
