#!/usr/bin/env bash
# Compares the package reader with the tools: openssl enc -d piped into a streaming zlib
# decompressor, on the same 32 MiB AES+zlib package; the reader's own lines also give its
# ratio to the in-process floor (EVP and inflate alone), and, when valgrind is there, the
# same ratio by instruction count, which load does not move. Builds nothing.
#   tests/bench/bench-package.sh build/pkg/tests/bench_package
set -euo pipefail
bench=${1:?usage: $0 PATH/TO/bench_package}
for tool in openssl python3 tail; do
    command -v "$tool" >/dev/null || { echo "$tool is needed" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
package=$work/bench.vqfp
"$bench" --write "$package" >/dev/null
# Kept off the command line, where other users could read it.
export BENCH_PACKAGE_PASSPHRASE=mulbero

inflate='
import sys, zlib
d = zlib.decompressobj()
out = open("/dev/null", "wb")
while True:
    chunk = sys.stdin.buffer.read(1 << 16)
    if not chunk:
        break
    out.write(d.decompress(chunk))
out.write(d.flush())
sys.exit(0 if d.eof else "zlib stream cut short")
'
tools() {
    tail -c +7 "$package" \
        | openssl enc -d -aes-256-cbc -md sha1 -nosalt -pass env:BENCH_PACKAGE_PASSPHRASE 2>/dev/null \
        | python3 -c "$inflate"
}

best_tools=
for _ in 1 2 3; do
    start=$(date +%s%N)
    tools
    end=$(date +%s%N)
    elapsed=$((end - start))
    if [ -z "$best_tools" ] || [ "$elapsed" -lt "$best_tools" ]; then best_tools=$elapsed; fi
done

ours_report=$("$bench" "$package")
best_ours=$(sed -n 's/^best_seconds=//p' <<<"$ours_report")

echo "package: $(stat -c %s "$package") bytes"
echo "--- our reader (in process, best of 3)"
grep -v '^best_seconds=' <<<"$ours_report"
awk -v tools_ns="$best_tools" -v ours_s="$best_ours" 'BEGIN {
    tools_s = tools_ns / 1e9
    printf "--- openssl enc -d | python3 zlib (best of 3, processes included): %.1f ms\n", tools_s * 1e3
    printf "--- ours: %.1f ms; ours / tools = %.2f (below 1 is faster)\n", ours_s * 1e3, ours_s / tools_s
}'

command -v valgrind >/dev/null || { echo "--- valgrind not found: no instruction counts"; exit 0; }
# Instructions inside the open and inside the floor, each counted alone over one run.
count() {
    valgrind --tool=callgrind --callgrind-out-file="$work/$1.out" --toggle-collect="$2" \
        "$bench" --once "$package" >/dev/null 2>&1
    sed -n 's/^totals: //p' "$work/$1.out"
}
open_ir=$(count open 'openFirmwarePackage*')
floor_ir=$(count floor '*decryptAndInflate*')
awk -v open="$open_ir" -v floor="$floor_ir" 'BEGIN {
    printf "--- instructions (callgrind): open %.1f M, floor %.1f M; open / floor = %.3f (goal at most 1.05)\n",
        open / 1e6, floor / 1e6, open / floor
}'
