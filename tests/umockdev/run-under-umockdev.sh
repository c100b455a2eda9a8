#!/bin/sh
# Starts a test program under libumockdev-preload, as umockdev-wrapper does. A
# sanitizer build needs the AddressSanitizer runtime ahead of it in LD_PRELOAD.
set -e
program="$1"
shift
asan=$(ldd "$program" | awk '/libasan\.so/ { print $3; exit }')
preload="libumockdev-preload.so.0"
[ -n "$asan" ] && preload="$asan:$preload"
LD_PRELOAD="$preload${LD_PRELOAD:+:$LD_PRELOAD}" exec "$program" "$@"
