#!/bin/sh
# Builds the Debian package, unpacks it into a scratch root and checks that a
# desktop finds everything where it looks for it.
# usage: package_test.sh BUILD_DIR
set -eu
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out" >/dev/null
deb=$(ls "$scratch"/out/dravelsund_*.deb)
dpkg -x "$deb" "$scratch/root"
fail() { echo "FAIL: $*"; exit 1; }
for f in usr/bin/Dravelsund \
         usr/share/applications/dravelsund.desktop \
         usr/share/icons/hicolor/32x32/apps/dravelsund.png \
         usr/share/icons/hicolor/scalable/apps/dravelsund.svg \
         usr/share/doc/Dravelsund/README.md; do
    [ -f "$scratch/root/$f" ] || fail "$f missing"
done
[ -x "$scratch/root/usr/bin/Dravelsund" ] || fail "program not executable"
desktop-file-validate "$scratch/root/usr/share/applications/dravelsund.desktop" || fail "desktop entry invalid"
file "$scratch/root/usr/share/icons/hicolor/32x32/apps/dravelsund.png" | grep -q '32 x 32' || fail "icon not 32 x 32"
depends=$(dpkg-deb -f "$deb" Depends)
for dep in libqt6widgets6 libqt6serialport6 libqt6gui6 libqt6core6 qt6-qpa-plugins; do
    echo "$depends" | grep -q "$dep" || fail "Depends lacks $dep: $depends"
done
echo "package ok: $(basename "$deb"): $depends"
