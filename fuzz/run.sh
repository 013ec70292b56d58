#!/bin/bash
# Runs every fuzz target for a few seconds on its seed corpus (fuzz/corpus/<target>).
# New inputs and any crash go to a temporary folder; the repository's corpus is only read.
# Usage: fuzz/run.sh <build folder> [seconds per target]
set -u
build=${1:?build folder}
seconds=${2:-5}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS=abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$here/../tests/lsan.supp TORVALEN_NO_SYSLOG=1
status=0
for target in hive listfile smtp text status statfs; do
    mkdir -p "$work/$target"
    if ! "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
            -artifact_prefix="$work/$target/" "$work/$target" "$here/corpus/$target" \
            >"$work/$target.log" 2>&1; then
        echo "fuzz_$target FAILED:"
        tail -n 60 "$work/$target.log"
        for a in "$work/$target"/crash-* "$work/$target"/leak-* "$work/$target"/timeout-*; do
            [ -e "$a" ] && { echo "input $a:"; od -c "$a" | head -n 20; }
        done
        status=1
    else
        echo "fuzz_$target: $(grep -o 'Done [0-9]* runs' "$work/$target.log" | tail -n 1)"
    fi
done
exit $status
