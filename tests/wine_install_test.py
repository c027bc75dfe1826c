#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The Windows installer and zip, made by CPack and used under Wine.

Builds both packages from the build's install rules, checks what the zip
holds, the README's pages and pictures beside it, installs silently (/S)
into a Wine prefix of this test's own, checks the installed files, the
Start-menu shortcut and its target, and the entry under Apps and Features;
runs the installed dravelsundctl (a console program), also by its bare name,
which the installer's PATH entry finds;
starts the installed program with COM1 and COM2 on
pseudo-terminals and checks at Wine's boundary that its start and exit
sequences reach the port; installs again over it (one entry stays); then
uninstalls silently and checks that nothing of it is left, under Program
Files, in the registry or on the system's PATH. Wine runs only through wine-run, inside no-ttyS.

usage: wine_install_test.py WINE_RUN BUILD_DIR VERSION
"""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile

import no_ttys
from checks import Check
from wine_serial_test import CLOSED, EXIT, OPENED, START, Session, on

UNINSTALL_KEY = r"Software\Microsoft\Windows\CurrentVersion\Uninstall\Dravelsund"
VENDOR_KEY = r"Software\Dravelsund developers\Dravelsund"
INSTALLED = ["CHANGELOG.txt", "Dravelsund.exe", "LICENSE.txt", "README.txt", "Uninstall.exe", "docs",
             "dravelsundctl.exe"]
DOCS = sorted(os.listdir(os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "docs")))


def linked(readme):
    """What a README links to by a relative path (its pages and pictures), as paths beside it. A manual page's
    source (packaging/*.1.in) is linked for the repository's reader, beside `man ...`: Windows has no manual
    pages."""
    return [t for t in re.findall(r"\]\(([^)\s#]+)", readme)
            if ":" not in t and not re.fullmatch(r"packaging/[^/]+\.1\.in", t)]


def tree(folder):
    """Every path under `folder`, relative to it."""
    return sorted(os.path.relpath(os.path.join(top, name), folder)
                  for top, dirs, names in os.walk(folder) for name in dirs + names)


def registry(prefix, hive="system.reg"):
    """HKEY_LOCAL_MACHINE (or HKEY_CURRENT_USER, user.reg) as Wine stored it: {key: {name: text}} for string
    values."""
    unescape = lambda text: re.sub(r"\\(.)", r"\1", text)
    keys, key = {}, None
    with open(os.path.join(prefix, hive), errors="replace") as f:
        for line in f:
            if line.startswith("["):
                key = unescape(line[1:line.index("]")])
                keys[key] = {}
            elif key is not None:
                m = re.match(r'"((?:[^"\\]|\\.)*)"=(?:str\(\d\):)?"((?:[^"\\]|\\.)*)"$', line.rstrip("\n"))
                if m:
                    keys[key][unescape(m.group(1))] = unescape(m.group(2))
    return keys


def link_target(path):
    """The local path a Windows shortcut (.lnk) leads to, from its link information."""
    with open(path, "rb") as f:
        data = f.read()
    flags = struct.unpack_from("<I", data, 0x14)[0]
    at = 0x4C
    if flags & 0x01:  # an item ID list comes first
        at += 2 + struct.unpack_from("<H", data, at)[0]
    if not flags & 0x02:
        return None
    _, _, info_flags, _, base = struct.unpack_from("<5I", data, at)
    if not info_flags & 0x01:
        return None
    start = at + base
    return data[start:data.index(b"\0", start)].decode("latin-1")


def subsystem(path):
    """The Windows subsystem a PE program asks for: 2 GUI, 3 console."""
    with open(path, "rb") as f:
        data = f.read(4096)
    header = struct.unpack_from("<I", data, 0x3C)[0]
    return struct.unpack_from("<H", data, header + 24 + 68)[0]


def user_path(prefix):
    """The entries of the user's own PATH (HKEY_CURRENT_USER\\Environment)."""
    path = registry(prefix, "user.reg").get("Environment", {}).get("PATH", "")
    return [entry for entry in path.split(";") if entry]


SYSTEM_ENVIRONMENT = r"System\CurrentControlSet\Control\Session Manager\Environment"


def system_path(prefix):
    """The entries of the system's PATH, which every user's processes get."""
    path = registry(prefix).get(SYSTEM_ENVIRONMENT, {}).get("PATH", "")
    return [entry for entry in path.split(";") if entry]


def bare_ctl(session):
    """`dravelsundctl.exe --version` by its bare name in a new console: its exit status and the version it says."""
    run = subprocess.run([session.wine_run, "cmd", "/c", "dravelsundctl.exe --version"],
                         env=dict(session.env, WINEDEBUG="-all"), capture_output=True, timeout=900)
    words = run.stdout.decode(errors="replace").split()
    return run.returncode, words[-1] if words else None


def wine(session, *args):
    """A Windows program through wine-run, to its end and Wine's."""
    return subprocess.run([session.wine_run, *args], env=dict(session.env, WINEDEBUG="-all"),
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=900).returncode


def main():
    no_ttys.ensure()
    wine_run, build, version = sys.argv[1:4]
    check = Check()
    scratch = tempfile.mkdtemp(prefix="wine-install.")
    session = None
    try:
        out = os.path.join(scratch, "out")
        subprocess.run(["cpack", "--config", os.path.join(build, "CPackConfig.cmake"), "-B", out],
                       check=True, stdout=subprocess.DEVNULL)
        name = f"Dravelsund-{version}-win64"
        check.equal("package: the installer and the zip",
                    sorted(f for f in os.listdir(out) if os.path.isfile(os.path.join(out, f))),
                    [name + ".exe", name + ".zip"])
        with zipfile.ZipFile(os.path.join(out, name + ".zip")) as z:
            names = z.namelist()
            check.equal("zip: the program and its documents", sorted(names),
                        sorted([f"{name}/{f}" for f in INSTALLED if f not in ("Uninstall.exe", "docs")]
                               + [f"{name}/docs/"] + [f"{name}/docs/{f}" for f in DOCS]))
            pictures = linked(z.read(f"{name}/README.txt").decode()) if f"{name}/README.txt" in names else []
            check.equal("zip: the README's pages and pictures beside it",
                        [p for p in pictures if f"{name}/{p}" not in names] if pictures else None, [])

        # A fresh prefix; no menu entries for the machine's own desktop.
        prefix = os.path.join(scratch, "prefix")
        os.environ.update(WINEPREFIX=prefix, WINEDLLOVERRIDES="winemenubuilder.exe=d")
        session = Session(wine_run)
        check.equal("prefix made", wine(session, "cmd", "/c", "exit"), 0)
        program_files = os.path.join(prefix, "drive_c", "Program Files")
        before = tree(program_files)
        path_before = system_path(prefix)

        setup = os.path.join(out, name + ".exe")
        check.equal("silent install: exit status", wine(session, setup, "/S"), 0)
        folder = os.path.join(program_files, "Dravelsund")
        check.equal("installed files", sorted(os.listdir(folder)) if os.path.isdir(folder) else None, INSTALLED)
        pictures = []
        if os.path.isfile(os.path.join(folder, "README.txt")):
            with open(os.path.join(folder, "README.txt"), encoding="utf-8") as f:
                pictures = linked(f.read())
        check.equal("installed: the README's pages and pictures beside it",
                    [p for p in pictures if not os.path.isfile(os.path.join(folder, p))] if pictures else None, [])
        menu = os.path.join(prefix, "drive_c", "ProgramData", "Microsoft", "Windows", "Start Menu", "Programs",
                            "Dravelsund interfejs")
        check.equal("Start menu: the program and the uninstaller",
                    sorted(os.listdir(menu)) if os.path.isdir(menu) else None,
                    ["Dravelsund interfejs.lnk", "Uninstall.lnk"])
        exe = r"C:\Program Files\Dravelsund\Dravelsund.exe"
        if os.path.isdir(menu):
            check.equal("Start menu: the shortcut starts the installed program",
                        link_target(os.path.join(menu, "Dravelsund interfejs.lnk")), exe)
        entry = registry(prefix).get(UNINSTALL_KEY, {})
        check.equal("Apps and Features: the entry",
                    {k: entry.get(k) for k in ("DisplayName", "DisplayVersion", "Publisher", "DisplayIcon",
                                               "UninstallString")},
                    {"DisplayName": "Dravelsund interfejs", "DisplayVersion": version,
                     "Publisher": "Dravelsund developers", "DisplayIcon": exe,
                     "UninstallString": r'"C:\Program Files\Dravelsund\Uninstall.exe"'})

        # dravelsundctl beside it, from a console.
        ctl = os.path.join(folder, "dravelsundctl.exe")
        check.equal("dravelsundctl: a console program", subsystem(ctl) if os.path.isfile(ctl) else None, 3)
        run = subprocess.run([session.wine_run, r"C:\Program Files\Dravelsund\dravelsundctl.exe", "--version"],
                             env=dict(session.env, WINEDEBUG="-all"), capture_output=True, timeout=900)
        check.equal("dravelsundctl --version, from where it is installed",
                    (run.returncode, run.stdout.decode().split()), (0, ["dravelsundctl", version]))
        # An install for all users: on the system's PATH, for every user, not the installing account's.
        check.equal("the folder on the system's PATH, last", system_path(prefix),
                    path_before + [r"C:\Program Files\Dravelsund"])
        check.equal("the user's own PATH untouched", user_path(prefix), [])
        check.equal("dravelsundctl.exe by its bare name, from a new console", bare_ctl(session), (0, version))

        # The installed program, on pseudo-terminals: start, then close.
        session.start(exe)
        session.window()
        session.wine("taskkill", "/im", "Dravelsund.exe")  # WM_CLOSE, as the close box sends
        status, _, (sent, opened, _) = session.finish()
        check.equal("installed program: exit status", status, 0)
        check.equal("installed program: COM1 opened", opened, ["COM1"])
        check.equal("installed program: its line requests", sent, on("COM1", OPENED + START + EXIT + CLOSED))

        # Installed again over itself: the old one goes first, one entry stays.
        check.equal("install again: exit status", wine(session, setup, "/S"), 0)
        check.equal("install again: the files", sorted(os.listdir(folder)) if os.path.isdir(folder) else None,
                    INSTALLED)
        entries = [k for k in registry(prefix) if "Dravelsund" in k and "\\Uninstall\\" in k]
        check.equal("install again: one entry under Apps and Features", entries, [UNINSTALL_KEY])
        # The uninstall before it took the folder off the PATH; the install puts it back, once.
        check.equal("install again: the folder on the system's PATH, once", system_path(prefix),
                    path_before + [r"C:\Program Files\Dravelsund"])
        check.equal("install again: dravelsundctl.exe by its bare name", bare_ctl(session), (0, version))

        check.equal("silent uninstall: exit status",
                    wine(session, os.path.join(folder, "Uninstall.exe"), "/S"), 0)
        check.equal("uninstalled: Program Files as before", tree(program_files), before)
        check.equal("uninstalled: no Start-menu folder", os.path.exists(menu), False)
        keys = registry(prefix)
        check.equal("uninstalled: no registry entries", [k for k in (UNINSTALL_KEY, VENDOR_KEY) if k in keys], [])
        check.equal("uninstalled: the system's PATH as before", system_path(prefix), path_before)
        check.equal("uninstalled: the user's PATH as before", user_path(prefix), [])
        check.equal("uninstalled: no bare dravelsundctl.exe", bare_ctl(session)[0] != 0, True)
    finally:
        if session:
            session.close()
        shutil.rmtree(scratch, ignore_errors=True)
    check.finish()


if __name__ == "__main__":
    main()
