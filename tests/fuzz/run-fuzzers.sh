#!/usr/bin/env bash
# Runs every fuzz target for FUZZ_SECONDS (default 30) over a scratch copy of its seed
# corpus, nproc targets at a time, and fails on any crash, hang, leak or sanitizer report.
#   tests/fuzz/run-fuzzers.sh <fuzz build dir> [target...]
# Prints each target's executions and coverage from libFuzzer's final statistics.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:?usage: $0 <fuzz build dir> [target...]}" && pwd)"
shift
seconds="${FUZZ_SECONDS:-30}"
jobs="${FUZZ_JOBS:-$(nproc)}"
bin="$build/tests/fuzz"

if [ "$#" -gt 0 ]; then
    targets=("$@")
else
    targets=()
    for dir in "$here"/corpus/*/; do
        targets+=("$(basename "$dir")")
    done
fi

scratch="$(mktemp -d "${TMPDIR:-/tmp}/fernwheel-fuzz.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:symbolize=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
# The targets that parse JSON need full allocation stacks for the one suppression to match
# Qt's leak; the others keep the fast unwinder, which runs them about four times faster.
full_stacks=" fuzz_packageinfo fuzz_updateindex "
# Targets whose every input is a few microseconds of work: a tighter limit catches a slow
# path that ten seconds would let through (a trace format's huge width, say).
quick=" fuzz_traces fuzz_packetreader fuzz_ostrastream "
export LSAN_OPTIONS="suppressions=$here/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export QT_QPA_PLATFORM=offscreen

run_one() {
    local target="$1"
    local work="$scratch/$target"
    mkdir -p "$work/corpus" "$work/artifacts"
    cp -r "$here/corpus/$target/." "$work/corpus/"
    local dict=()
    [ -f "$here/$target.dict" ] && dict=(-dict="$here/$target.dict")
    # -timeout: one input running past 10 s (3 s for the quick ones) is a hang;
    # -rss_limit_mb: memory blow-up.
    local asan="$ASAN_OPTIONS"
    [[ "$full_stacks" == *" $target "* ]] && asan="$asan:fast_unwind_on_malloc=0"
    local timeout=10
    [[ "$quick" == *" $target "* ]] && timeout=3
    if (cd "$work" && ASAN_OPTIONS="$asan" "$bin/$target" -max_total_time="$seconds" -timeout="$timeout" -rss_limit_mb=2048 \
            -max_len=4096 -print_final_stats=1 -artifact_prefix="$work/artifacts/" "${dict[@]}" \
            corpus >"$work/log" 2>&1); then
        echo ok >"$work/status"
    else
        echo failed >"$work/status"
    fi
}

start=$(date +%s)
running=0
for target in "${targets[@]}"; do
    if [ ! -x "$bin/$target" ]; then
        echo "fuzz: no executable for $target in $bin" >&2
        exit 1
    fi
    run_one "$target" &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
        wait -n || true
        running=$((running - 1))
    fi
done
wait

failed=0
printf '%-24s %12s %8s %8s %8s  %s\n' target execs exec/s cov ft result
for target in "${targets[@]}"; do
    work="$scratch/$target"
    log="$work/log"
    execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" 2>/dev/null | tail -n1 || true)"
    rate="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" 2>/dev/null | tail -n1 || true)"
    cov="$({ grep -Eo 'cov: [0-9]+' "$log" || true; } | tail -n1 | cut -d' ' -f2)"
    ft="$({ grep -Eo 'ft: [0-9]+' "$log" || true; } | tail -n1 | cut -d' ' -f2)"
    result="$(cat "$work/status" 2>/dev/null || echo failed)"
    # A report that did not stop the run (a leak at exit, say) still fails it.
    if grep -qE '^==[0-9]+==ERROR|runtime error:|fuzz rule broken|ERROR: libFuzzer' "$log"; then
        result=failed
    fi
    printf '%-24s %12s %8s %8s %8s  %s\n' "$target" "${execs:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}" "$result"
    if [ "$result" != ok ]; then
        failed=1
        echo "---- $target: last lines of its log" >&2
        tail -n 60 "$log" >&2
        for artifact in "$work"/artifacts/*; do
            [ -e "$artifact" ] || continue
            echo "---- $target: input $(basename "$artifact") (base64)" >&2
            base64 "$artifact" | head -c 8192 >&2
            echo >&2
        done
    fi
done
echo "fuzz: ${#targets[@]} targets, ${seconds} s each, $((($(date +%s) - start))) s in all"
exit "$failed"
