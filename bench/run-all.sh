#!/usr/bin/env bash
# Runs every benchmark of a build folder (default build/default). Build them first with
#   cmake --build --preset default --target benchmarks
set -euo pipefail
build=${1:-build/default}
for b in "$build"/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b"
done
for s in "$(dirname "$0")"/run-*.sh; do
  [ "$(basename "$s")" = run-all.sh ] && continue
  [ -x "$s" ] && "$s" "$build"
done
