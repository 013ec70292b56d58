#!/usr/bin/env bash
# Drives the status page with wrk: the agent's status servers over 10 and over 1000 resources,
# on loopback, 2 threads, 32 connections, 10 seconds each, every request with "Connection: close".
# Usage: bench/run-servers.sh [build folder]   (build the benchmarks target first)
set -euo pipefail
build=${1:-build/default}
host="$build/bench/serve_status"
[ -x "$host" ] || { echo "missing $host: cmake --build --preset default --target benchmarks" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)" >&2; exit 1; }

pid=""
out=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  [ -n "$out" ] && rm -f "$out"
  pid=""
}
trap cleanup EXIT

for n in 10 1000; do
  out=$(mktemp)
  "$host" "$n" 40 >"$out" &
  pid=$!
  ready=""
  for _ in $(seq 1 100); do
    ready=$(grep -m1 '^READY ' "$out" || true)
    [ -n "$ready" ] && break
    sleep 0.1
  done
  [ -n "$ready" ] || { echo "status servers did not start" >&2; exit 1; }
  read -r _ web net bytes <<<"$ready"
  echo "== status page, $n resources ($bytes bytes), port $web"
  wrk -t2 -c32 -d10s -H "Connection: close" "http://127.0.0.1:$web/" |
    grep -E 'Latency|Req/Sec|Requests/sec|Transfer/sec|requests in|errors|Non-2xx'
  cleanup
  rm -f "$out"; out=""
done
