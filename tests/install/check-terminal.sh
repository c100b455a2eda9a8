#!/usr/bin/env bash
# --help and --version answer on the terminal and exit 0, with no display at all.
set -uo pipefail
program="$1"
version="$(head -n 1 "$2")"
unset QT_QPA_PLATFORM DISPLAY WAYLAND_DISPLAY
failures=0
err="$(mktemp)"
trap 'rm -f "$err"' EXIT

# expect <what it must print, as a grep -x pattern> <arguments...>
expect() {
    local pattern="$1"
    shift
    local out rc=0
    out="$("$program" "$@" 2>"$err")" || rc=$?
    if [ "$rc" -ne 0 ] || ! grep -qx -e "$pattern" <<<"$out"; then
        echo "FAIL: $* exited $rc; wanted a line \"$pattern\", printed:" >&2
        printf '%s\n' "$out" | sed 's/^/  | /' >&2
        sed 's/^/  ! /' "$err" >&2
        failures=$((failures + 1))
    else
        echo "ok: $*"
    fi
}

for help in --help -h; do
    expect 'Usage: .*fernwheel \[options\]' "$help"
    expect ' *-v, --version .*' "$help"
done
for ask in --version -v; do
    expect "Fernwheel $version" "$ask"
done
# The toolkit's own options before ours change nothing.
expect "Fernwheel $version" -style fusion --version
exit $((failures > 0))
