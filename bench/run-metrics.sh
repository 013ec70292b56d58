#!/usr/bin/env bash
# Scrape throughput of the metrics endpoint over 10 and 1000 resources, next to node_exporter's
# filesystem collector (Debian's prometheus-node-exporter) in the same run: wrk on loopback,
# keep-alive, 2 threads, 8 connections, 10 seconds each. Then the memory (VmRSS, VmHWM) of the
# status-server host over 1000 resources without and with the endpoint (after a wrk run).
# Usage: bench/run-metrics.sh [build folder]   (build the benchmarks target first)
set -euo pipefail
build=${1:-build/default}
host="$build/bench/serve_metrics"
[ -x "$host" ] || { echo "missing $host: cmake --build --preset default --target benchmarks" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)" >&2; exit 1; }
exporter=$(command -v prometheus-node-exporter || true)

pid=""
out=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  [ -n "$out" ] && rm -f "$out"
  pid=""; out=""
}
trap cleanup EXIT

# Starts the host: $1 resources, $2 endpoint on (1) or off (0); sets pid, port, bytes.
start_host() {
  out=$(mktemp)
  "$host" "$1" 120 "$2" >"$out" &
  pid=$!
  local ready=""
  for _ in $(seq 1 200); do
    ready=$(grep -m1 '^READY ' "$out" || true)
    [ -n "$ready" ] && break
    sleep 0.1
  done
  [ -n "$ready" ] || { echo "host did not start" >&2; exit 1; }
  read -r _ port bytes <<<"$ready"
}

load() {
  wrk -t2 -c8 -d10s "$1" | grep -E 'Latency|Requests/sec|Transfer/sec|requests in|errors|Non-2xx' || true
}

memory() {
  grep -E '^(VmRSS|VmHWM)' "/proc/$1/status" | tr -s ' \t' ' ' | paste -sd' '
}

for n in 10 1000; do
  start_host "$n" 1
  echo "== metrics endpoint, $n resources ($bytes bytes a scrape), keep-alive"
  load "http://127.0.0.1:$port/metrics"
  cleanup
done

if [ -n "$exporter" ]; then
  eport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  "$exporter" --web.listen-address="127.0.0.1:$eport" --collector.disable-defaults \
    --collector.filesystem >/dev/null 2>&1 &
  pid=$!
  for _ in $(seq 1 100); do
    curl -sf "http://127.0.0.1:$eport/metrics" >/dev/null 2>&1 && break
    sleep 0.1
  done
  page=$(curl -sf "http://127.0.0.1:$eport/metrics" || true)
  fs=$(grep -c '^node_filesystem_size_bytes{' <<<"$page" || true)
  echo "== node_exporter filesystem collector, $fs file systems (${#page} bytes a scrape), keep-alive"
  load "http://127.0.0.1:$eport/metrics"
  echo "   node_exporter memory after the run: $(memory "$pid")"
  cleanup
else
  echo "== node_exporter: prometheus-node-exporter is not installed, skipped"
fi

echo "== memory, 1000 resources, one poll cycle done"
start_host 1000 0
sleep 1
echo "   without the endpoint: $(memory "$pid")"
cleanup
start_host 1000 1
sleep 1
echo "   with the endpoint, idle: $(memory "$pid")"
wrk -t2 -c8 -d5s "http://127.0.0.1:$port/metrics" >/dev/null
echo "   with the endpoint, after 5 s of scraping: $(memory "$pid")"
cleanup
