#!/usr/bin/env bash
# Runs every benchmark of a build folder (default build/default). Build them first with
#   cmake --build --preset default --target benchmarks
set -euo pipefail
build=${1:-build/default}
status=0
for b in "$build"/bench/bench_*; do
  [ -f "$b" ] && [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" || status=1
done
for s in "$(dirname "$0")"/run-*.sh; do
  [ "$(basename "$s")" = run-all.sh ] && continue
  if [ -x "$s" ]; then "$s" "$build" || status=1; fi
done
exit $status
