#!/usr/bin/env bash
# Runs every benchmark built in <build>/bench (cmake --build --preset default --target benchmarks).
set -euo pipefail
build=${1:-build/default}
status=0
for b in "$build"/bench/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" || status=1
done
exit $status
