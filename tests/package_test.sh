#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the Debian package and checks it as Debian would: lintian (no error,
# no warning, no hardening tag for RELRO, PIE or BIND_NOW), the manual page, the
# AppStream metadata, the desktop entry and the changelog; then unpacks it
# into a scratch root and checks that a desktop finds everything where it
# looks for it.
# usage: package_test.sh BUILD_DIR VERSION
set -eu
build=$1
version=$2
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
for f in usr/bin/Dravelsund \
         usr/share/applications/dravelsund.desktop \
         usr/share/metainfo/dravelsund.metainfo.xml \
         usr/share/icons/hicolor/32x32/apps/dravelsund.png \
         usr/share/icons/hicolor/scalable/apps/dravelsund.svg \
         usr/share/man/man1/Dravelsund.1.gz \
         usr/share/doc/dravelsund/copyright \
         usr/share/doc/dravelsund/changelog.gz \
         usr/share/doc/dravelsund/README.md; do
    [ -f "$root/$f" ] || fail "$f missing"
done
[ -x "$root/usr/bin/Dravelsund" ] || fail "program not executable"
file "$root/usr/share/icons/hicolor/32x32/apps/dravelsund.png" | grep -q '32 x 32' || fail "icon not 32 x 32"
desktop-file-validate "$root/usr/share/applications/dravelsund.desktop" || fail "desktop entry invalid"

warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$root/usr/share/man/man1/Dravelsund.1.gz" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "manual page: $warnings"

# A plain id is the project's choice (it owns no domain), so that warning is
# the one allowed.
appstreamcli validate --no-net --pedantic "$root/usr/share/metainfo/dravelsund.metainfo.xml" >"$scratch/appstream" 2>&1 || true
cat "$scratch/appstream"
! grep -E '^[EWI]: ' "$scratch/appstream" | grep -v 'cid-desktopapp-is-not-rdns' >/dev/null || fail "AppStream metadata"
grep -q '^W: dravelsund:[0-9]*: cid-desktopapp-is-not-rdns' "$scratch/appstream" || fail "AppStream validator's answer changed"

zcat "$root/usr/share/doc/dravelsund/changelog.gz" >"$scratch/changelog"
[ "$(dpkg-parsechangelog -l "$scratch/changelog" -S Version)" = "$version" ] || fail "changelog is not at $version"

depends=$(dpkg-deb -f "$deb" Depends)
for dep in libqt6widgets6 libqt6gui6 libqt6core6 qt6-qpa-plugins; do
    echo "$depends" | grep -q "$dep" || fail "Depends lacks $dep: $depends"
done
# On Linux the port is driven through the program's own descriptor.
! echo "$depends" | grep -q libqt6serialport || fail "Depends names Qt Serial Port: $depends"
echo "package ok: $(basename "$deb"): $depends"
