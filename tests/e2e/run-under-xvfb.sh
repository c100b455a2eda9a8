#!/usr/bin/env bash
# Runs the window on a simulated unit in a real X server and keeps its screenshots.
set -euo pipefail
program="$1"
out="$2"
mkdir -p "$out"
unset QT_QPA_PLATFORM
exec xvfb-run -a -s "-screen 0 1024x768x24" "$program" "$out"
