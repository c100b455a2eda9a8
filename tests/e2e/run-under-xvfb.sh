#!/usr/bin/env bash
# Runs the window on a simulated unit in a real X server, under the openbox window
# manager, and keeps its screenshots. The run has a runtime folder of its own, and
# leaves nothing in it.
set -euo pipefail
program="$1"
out="$2"
mkdir -p "$out"
unset QT_QPA_PLATFORM
for tool in openbox xdotool; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed (scripts/install-deps.sh)" >&2; exit 1; }
done
runtime="$(mktemp -d)"  # the user's alone, as a session's is
trap 'rm -rf "$runtime"' EXIT
export XDG_RUNTIME_DIR="$runtime"
# The program waits for the manager to frame its windows, so no start-up wait here.
rc=0
xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
    openbox --sm-disable >"$2/openbox.log" 2>&1 &
    wm=$!
    rc=0
    "$1" "$2" || rc=$?
    kill "$wm" 2>/dev/null || true
    wait "$wm" 2>/dev/null || true
    exit "$rc"' run-under-xvfb "$program" "$out" || rc=$?
left="$(ls -A "$runtime")"
if [ -n "$left" ]; then
    echo "FAIL: left in the runtime folder:" $left >&2
    rc=1
fi
exit "$rc"
