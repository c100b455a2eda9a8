#!/usr/bin/env bash
# Installs a build into a fresh prefix and checks what lands where: the program in
# bin/, its data in share/, a menu entry with its icon; the installed program answers.
set -uo pipefail
cmake="$1"
build="$2"
version="$(head -n 1 "$3")"
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

"$cmake" --install "$build" --prefix "$prefix" >/dev/null || { echo "FAIL: cmake --install" >&2; exit 1; }
(cd "$prefix" && find . -mindepth 1 | sort | sed 's/^/  /')

[ -x "$prefix/bin/fernwheel" ] || fail "bin/fernwheel is not an installed program"
extra="$(find "$prefix/bin" -mindepth 1 ! -name fernwheel)"
[ -z "$extra" ] || fail "bin/ holds more than the program: $extra"
for lut in Identity Warm Contrast; do
    [ -s "$prefix/share/fernwheel/defaultLUTs/$lut.cube" ] || fail "share/fernwheel/defaultLUTs/$lut.cube missing"
done
[ -d "$prefix/share/fernwheel/utils" ] || fail "share/fernwheel/utils, where dfu-programmer goes, missing"

rules="$prefix/lib/udev/rules.d/70-fernwheel.rules"
if [ -s "$rules" ]; then
    for id in 'ATTR{idVendor}=="03eb", ATTR{idProduct}=="2fde"' 'ATTR{idVendor}=="22ca", ATTR{idProduct}=="1111"'; do
        grep -v '^#' "$rules" | grep -qF "$id" || fail "the udev rule does not name $id"
    done
    grep -v '^#' "$rules" | grep -v '^$' | grep -vq 'TAG+="uaccess"' && fail "a udev rule line gives no uaccess"
else
    fail "lib/udev/rules.d/70-fernwheel.rules missing"
fi

desktop="$prefix/share/applications/fernwheel.desktop"
if [ -f "$desktop" ]; then
    grep -qx 'Exec=fernwheel' "$desktop" || fail "the menu entry does not start fernwheel"
    icon="$(sed -n 's/^Icon=//p' "$desktop")"
    [ -n "$icon" ] || fail "the menu entry names no icon"
    [ -s "$prefix/share/icons/hicolor/64x64/apps/$icon.png" ] || fail "icon \"$icon\" is not in share/icons/hicolor"
    if command -v desktop-file-validate >/dev/null; then
        desktop-file-validate "$desktop" || fail "desktop-file-validate refused the menu entry"
    else
        fail "desktop-file-validate is not installed (scripts/install-deps.sh)"
    fi
else
    fail "share/applications/fernwheel.desktop missing"
fi

if [ -x "$prefix/bin/fernwheel" ]; then
    out="$(env -u QT_QPA_PLATFORM -u DISPLAY -u WAYLAND_DISPLAY "$prefix/bin/fernwheel" --version 2>&1)"
    [ "$out" = "Fernwheel $version" ] || fail "the installed program answered --version with: $out"
fi
[ "$failures" -eq 0 ] && echo "install layout ok"
exit $((failures > 0))
