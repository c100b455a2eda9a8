#!/usr/bin/env bash
# Installs what building, running and testing need (Debian 12, as root).
set -euo pipefail
packages=(cmake g++ make pkg-config
          qtbase5-dev qtmultimedia5-dev libqt5multimedia5-plugins
          libusb-1.0-0-dev libssl-dev zlib1g-dev openssl python3 xvfb xauth fonts-dejavu-core
          openbox xdotool
          clang libclang-rt-14-dev
          ffmpeg python3-pyopencolorio
          pulseaudio pulseaudio-utils
          umockdev libumockdev-dev)
missing=()
for p in "${packages[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update
    apt-get install -y --no-install-recommends "${missing[@]}"
fi
