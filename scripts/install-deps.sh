#!/usr/bin/env bash
# Installs what building and running the program need, or with "all" (the default)
# what the tests need as well (Debian 12, as root).
#   bash scripts/install-deps.sh run    # build and run
#   bash scripts/install-deps.sh [all]  # build, run and every test
set -euo pipefail
run=(cmake g++ make pkg-config python3
     qtbase5-dev qtmultimedia5-dev
     libusb-1.0-0-dev libssl-dev zlib1g-dev
     fonts-dejavu-core ca-certificates)
# The player's audio output, the package and LUT tools the readers are checked
# against, the X server and window manager of the end-to-end test, the emulated
# usbdevfs, the menu entry's checker, and clang for the fuzz targets.
tests=(libqt5multimedia5-plugins pulseaudio pulseaudio-utils
       openssl ffmpeg python3-pyopencolorio
       xvfb xauth openbox xdotool
       umockdev libumockdev-dev
       desktop-file-utils
       clang libclang-rt-14-dev)
case "${1:-all}" in
    run) packages=("${run[@]}") ;;
    all) packages=("${run[@]}" "${tests[@]}") ;;
    *) echo "usage: $0 [run|all]" >&2; exit 2 ;;
esac
missing=()
for p in "${packages[@]}"; do
    # A removed package whose configuration stays is known to dpkg but not installed.
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q ' installed$' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update
    apt-get install -y --no-install-recommends "${missing[@]}"
fi
