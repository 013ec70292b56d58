#!/usr/bin/env bash
# Runs every benchmark built under <build>/bench (make bench builds them first).
set -euo pipefail
build=${1:-build/default}
status=0
for b in "$build"/bench/bench_*; do
  [ -f "$b" ] && [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" || status=1
done
exit $status
