#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the Debian package and checks it as Debian would: lintian (no error,
# no warning, no hardening tag for RELRO, PIE or BIND_NOW), the manual pages,
# the AppStream metadata, the desktop entry, the user service and the
# changelog; then unpacks it into a scratch root and checks that a desktop,
# systemd, bash and the README's links find everything where they look for
# it, and that each program's help leads to its manual page.
# usage: package_test.sh BUILD_DIR VERSION
set -eu
build=$1
version=$2
source=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out" >/dev/null
deb=$scratch/out/dravelsund_${version}_amd64.deb
[ -f "$deb" ] || fail "no $deb"

lintian --display-info --pedantic "$deb" >"$scratch/lintian" 2>&1 || true
cat "$scratch/lintian"
! grep -E '^(E|W): |hardening-no-(relro|pie|bindnow)' "$scratch/lintian" >/dev/null || fail "lintian"

dpkg -x "$deb" "$scratch/root"
root=$scratch/root
id=invalid.dravelsund.Dravelsund
for f in usr/bin/Dravelsund \
         usr/bin/dravelsundctl \
         usr/bin/dravelsund-mqtt \
         usr/libexec/dravelsund/dravelsund-lineguard \
         usr/share/applications/$id.desktop \
         usr/share/metainfo/$id.metainfo.xml \
         usr/share/icons/hicolor/32x32/apps/dravelsund.png \
         usr/share/icons/hicolor/scalable/apps/dravelsund.svg \
         usr/share/man/man1/Dravelsund.1.gz \
         usr/share/man/man1/dravelsundctl.1.gz \
         usr/share/man/sr/man1/dravelsundctl.1.gz \
         usr/share/man/man1/dravelsund-mqtt.1.gz \
         usr/lib/systemd/user/dravelsund.service \
         usr/lib/systemd/user/dravelsund-mqtt.service \
         usr/share/bash-completion/completions/dravelsundctl \
         usr/share/doc/dravelsund/copyright \
         usr/share/doc/dravelsund/changelog.gz \
         usr/share/doc/dravelsund/README.md; do
    [ -f "$root/$f" ] || fail "$f missing"
done
for program in Dravelsund dravelsundctl dravelsund-mqtt; do
    [ -x "$root/usr/bin/$program" ] || fail "$program not executable"
done
# The pages and pictures of docs/ are installed beside the README, as in
# the source, and whatever the installed README and its pages link to by a
# relative path is installed where the link leads. Only a link to a manual
# page's source (packaging/*.1.in), there for a reader of the repository,
# leads to no installed file: the text names the manual page beside it (man
# dravelsundctl; doc_links checks that), and that page must be installed.
doc=$root/usr/share/doc/dravelsund
for f in "$source"/docs/*; do
    [ -f "$doc/docs/${f##*/}" ] || fail "docs/${f##*/} is not installed beside the README"
done
linked=0
for page in "$doc/README.md" "$doc"/docs/*.md; do
    [ -f "$page" ] || fail "${page#"$doc"/} is not installed"
    for target in $(grep -o '](\([^)]*\))' "$page" | sed 's/^](//; s/[ )].*//; s/#.*//'); do
        case $target in ''|*:*) continue ;; esac
        path=$(realpath -m --relative-to="$doc" "$(dirname "$page")/$target")
        case $path in
            packaging/*.sr.1.in) installed=$root/usr/share/man/sr/man1/$(basename "$path" .sr.1.in).1.gz ;;
            packaging/*.1.in) installed=$root/usr/share/man/man1/$(basename "$path" .in).gz ;;
            ../*|/*) fail "${page#"$doc"/} links to $target, outside the installed documents" ;;
            *) installed=$doc/$path ;;
        esac
        [ -f "$installed" ] || fail "${page#"$doc"/} links to $target, which is not installed (${installed#"$root"})"
        linked=$((linked + 1))
    done
done
[ "$linked" -gt 0 ] || fail "the README links to nothing installed"
[ -x "$root/usr/libexec/dravelsund/dravelsund-lineguard" ] || fail "the line guard not executable"
# The line guard needs nothing but the C library.
[ "$(objdump -p "$root/usr/libexec/dravelsund/dravelsund-lineguard" | awk '/NEEDED/ {print $2}')" = libc.so.6 ] ||
    fail "the line guard needs more than libc.so.6"
# Nothing may start the window unasked: no D-Bus activation.
[ ! -e "$root/usr/share/dbus-1" ] || fail "a D-Bus service file is installed"
file "$root/usr/share/icons/hicolor/32x32/apps/dravelsund.png" | grep -q '32 x 32' || fail "icon not 32 x 32"
desktop-file-validate "$root/usr/share/applications/$id.desktop" || fail "desktop entry invalid"

for page in man1/Dravelsund man1/dravelsundctl man1/dravelsund-mqtt sr/man1/dravelsundctl; do
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$root/usr/share/man/$page.1.gz" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "manual page $page: $warnings"
done
zcat "$root/usr/share/man/sr/man1/dravelsundctl.1.gz" | grep -q '^\.SH OPIS$' || fail "the Serbian page is not Serbian"

# The ID's top-level domain, .invalid, is one no one can own: the
# validator's guess that it may be no reverse-DNS name is the one note allowed.
appstreamcli validate --no-net --pedantic "$root/usr/share/metainfo/$id.metainfo.xml" >"$scratch/appstream" 2>&1 || true
cat "$scratch/appstream"
! grep -E '^[EWI]: ' "$scratch/appstream" | grep -v 'cid-maybe-not-rdns' >/dev/null || fail "AppStream metadata"
grep -q "^I: $id:[0-9]*: cid-maybe-not-rdns" "$scratch/appstream" || fail "AppStream validator's answer changed"

# The user services, as systemd reads them, and the programs they start;
# the bridge's comes and goes with the window's.
user=$root/usr/lib/systemd/user
grep -qx 'ExecStart=/usr/bin/Dravelsund' "$user/dravelsund.service" || fail "service's ExecStart"
grep -qx 'Environment=QT_QPA_PLATFORM=offscreen' "$user/dravelsund.service" || fail "service's platform"
grep -qx 'ExecStart=/usr/bin/dravelsund-mqtt' "$user/dravelsund-mqtt.service" || fail "the bridge's ExecStart"
for line in After=dravelsund.service BindsTo=dravelsund.service WantedBy=dravelsund.service; do
    grep -qx "$line" "$user/dravelsund-mqtt.service" || fail "the bridge's service lacks $line"
done
if command -v systemd-analyze >/dev/null; then
    for service in dravelsund dravelsund-mqtt; do
        sed "s|/usr/bin/|$root/usr/bin/|" "$user/$service.service" >"$scratch/$service.service"
    done
    (cd "$scratch" && systemd-analyze verify --man=no dravelsund.service dravelsund-mqtt.service) || fail "the user services"
fi

# bash completion: commands, then relays, after either option with its value.
completed=$(bash -c '. "$1"; COMP_WORDS=(dravelsundctl p); COMP_CWORD=1; _dravelsundctl; echo "${COMPREPLY[*]}";
                     COMP_WORDS=(dravelsundctl --com COM2 pulse R); COMP_CWORD=4; _dravelsundctl; echo "${COMPREPLY[*]}";
                     COMP_WORDS=(dravelsundctl --pid 4242 l); COMP_CWORD=3; _dravelsundctl; echo "${COMPREPLY[*]}"' \
            sh "$root/usr/share/bash-completion/completions/dravelsundctl")
[ "$completed" = "$(printf 'pulse port\nRe1 Re2 Re3\nlist')" ] || fail "bash completion: $completed"
# config's keys, and a confirmation's words where bash parts KEY = VALUE; hold's relays until "--".
completed=$(bash -c '. "$1"; COMP_WORDS=(dravelsundctl config Re2.c); COMP_CWORD=2; _dravelsundctl; echo "${COMPREPLY[*]}";
                     COMP_WORDS=(dravelsundctl config Re1.name=x Re2.confirm = n); COMP_CWORD=5; _dravelsundctl;
                     echo "${COMPREPLY[*]}";
                     COMP_WORDS=(dravelsundctl hold Re1 ""); COMP_CWORD=3; _dravelsundctl; echo "${COMPREPLY[*]}"' \
            sh "$root/usr/share/bash-completion/completions/dravelsundctl")
[ "$completed" = "$(printf 'Re2.confirm=\nno\nRe1 Re2 Re3 --')" ] || fail "config and hold completion: $completed"

# A device's completion: the ports as the chooser lists them, from a sysfs and
# by-id links of the test's own (a mount namespace): a USB adapter by its name
# and its link, a UART; not a port with no chip (type 0), a console (either
# list), a tty with no device, nor a link to a port that is gone.
fake=$scratch/sysfs
mkdir -p "$fake/adapter" "$fake/uart"
printf 'ttyS0                -W- (EC p a)    4:64\n' >"$fake/consoles"
touch "$fake/null"
completed=$(unshare --mount --map-root-user --propagation private bash -c '
    set -e
    fake=$1
    mount -t tmpfs none /sys/class/tty
    mount --bind /dev/null "$fake/null"
    mount -t tmpfs none /dev && touch /dev/null && mount --bind "$fake/null" /dev/null
    mount --bind "$fake/consoles" /proc/consoles
    cd /sys/class/tty
    for tty in ttyUSB0:adapter ttyS0:uart ttyS1:uart ttyS2:uart ttyS3:uart; do
        mkdir "${tty%:*}" && ln -s "$fake/${tty#*:}" "${tty%:*}/device"
    done
    echo 4 >ttyS0/type && echo 0 >ttyS1/type && echo 4 >ttyS2/type && echo 4 >ttyS3/type
    mkdir tty0 console && echo "tty0 ttyS3" >console/active
    mkdir -p /dev/serial/by-id
    ln -s ../../ttyUSB0 /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K5XYZ-if00-port0
    ln -s ../../ttyUSB1 /dev/serial/by-id/usb-Prolific_gone-if00-port0
    . "$2"
    COMP_WORDS=(dravelsundctl device COM1 ""); COMP_CWORD=3; _dravelsundctl
    echo $(printf "%s\n" "${COMPREPLY[@]}" | LC_ALL=C sort)
    COMP_WORDS=(dravelsundctl --com COM1 device COM2 tty); COMP_CWORD=5; _dravelsundctl
    echo $(printf "%s\n" "${COMPREPLY[@]}" | LC_ALL=C sort)' \
    sh "$fake" "$root/usr/share/bash-completion/completions/dravelsundctl") || fail "device completion: no namespace"
[ "$completed" = "$(printf '/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K5XYZ-if00-port0 ttyS2 ttyUSB0\nttyS2 ttyUSB0')" ] ||
    fail "device completion: $completed"

# Each program's own short help, in one style, ending with its manual page.
for program in Dravelsund dravelsundctl dravelsund-mqtt; do
    LC_ALL=C.UTF-8 "$root/usr/bin/$program" --help >"$scratch/help" || fail "$program --help"
    head -n 1 "$scratch/help" | grep -q "^Usage: $program" || fail "$program --help: $(head -n 1 "$scratch/help")"
    grep -q '^  --help  *this text$' "$scratch/help" || fail "$program --help names no --help"
    [ "$(tail -n 1 "$scratch/help")" = "See $program(1)." ] || fail "$program --help ends: $(tail -n 1 "$scratch/help")"
    [ -f "$root/usr/share/man/man1/$program.1.gz" ] || fail "$program(1) is not in the package"
done

zcat "$root/usr/share/doc/dravelsund/changelog.gz" >"$scratch/changelog"
[ "$(dpkg-parsechangelog -l "$scratch/changelog" -S Version)" = "$version" ] || fail "changelog is not at $version"

depends=$(dpkg-deb -f "$deb" Depends)
for dep in libqt6widgets6 libqt6gui6 libqt6core6 libqt6dbus6 libmosquitto1 qt6-qpa-plugins; do
    echo "$depends" | grep -q "$dep" || fail "Depends lacks $dep: $depends"
done
# On Linux the port is driven through the program's own descriptor.
! echo "$depends" | grep -q libqt6serialport || fail "Depends names Qt Serial Port: $depends"
echo "package ok: $(basename "$deb"): $depends"
