#!/usr/bin/env bash
# The metrics endpoint under load, all on loopback, in one run:
#  - scrape throughput over 10 and 1000 resources over HTTP, and over 1000 resources over HTTPS
#    with basic auth (a self-signed certificate made here, a yescrypt user), next to
#    node_exporter's filesystem collector (Debian's prometheus-node-exporter): wrk, keep-alive,
#    2 threads, 8 connections, 10 seconds each;
#  - how long a client from 127.0.0.2 waits for a whole answer of the status page, the XML port
#    and the metrics endpoint while 256 slow clients from 127.0.0.1 hold on to each (a byte
#    every 5 s, never reading), and while 600 do;
#  - the memory (VmRSS, VmHWM) of the status-server host over 1000 resources without and with
#    the endpoint (after a wrk run).
# Usage: bench/run-metrics.sh [build folder]   (build the benchmarks target first)
set -euo pipefail
build=${1:-build/default}
host="$build/bench/serve_metrics"
[ -x "$host" ] || { echo "missing $host: cmake --build --preset default --target benchmarks" >&2; exit 1; }
for tool in wrk curl openssl python3; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (make bench installs it)" >&2; exit 1; }
done
exporter=$(command -v prometheus-node-exporter || true)

work=$(mktemp -d)
pid=""
out=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  [ -n "$out" ] && rm -f "$out"
  pid=""; out=""
}
trap 'cleanup; rm -rf "$work"' EXIT

# Starts the host: $1 resources, $2 endpoint on (1) or off (0), then the TLS and user arguments;
# sets pid, port, bytes, web, xml.
start_host() {
  out=$(mktemp)
  "$host" "$1" 120 "${@:2}" >"$out" &
  pid=$!
  local ready=""
  for _ in $(seq 1 200); do
    ready=$(grep -m1 '^READY ' "$out" || true)
    [ -n "$ready" ] && break
    sleep 0.1
  done
  [ -n "$ready" ] || { echo "host did not start" >&2; exit 1; }
  read -r _ port bytes web xml <<<"$ready"
}

load() {  # url [wrk options]
  wrk -t2 -c8 -d10s "${@:2}" "$1" | grep -E 'Latency|Requests/sec|Transfer/sec|requests in|errors|Non-2xx' || true
}

memory() {
  grep -E '^(VmRSS|VmHWM)' "/proc/$1/status" | tr -s ' \t' ' ' | paste -sd' '
}

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
auth="Authorization: Basic $(printf 'bench:scrape-pass' | base64)"

for n in 10 1000; do
  start_host "$n" 1
  echo "== metrics endpoint, $n resources ($bytes bytes a scrape), HTTP, keep-alive"
  load "http://127.0.0.1:$port/metrics"
  cleanup
done
start_host 1000 1 "$work/cert.pem" "$work/key.pem" bench:scrape-pass
echo "== metrics endpoint, 1000 resources ($bytes bytes a scrape), HTTPS with basic auth, keep-alive"
load "https://127.0.0.1:$port/metrics" -H "$auth"
echo "   401 without credentials: $(curl -sk -o /dev/null -w '%{http_code}' "https://127.0.0.1:$port/metrics")"
cleanup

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
  echo "== node_exporter filesystem collector, $fs file systems (${#page} bytes a scrape), HTTP, keep-alive"
  load "http://127.0.0.1:$eport/metrics"
  echo "   node_exporter memory after the run: $(memory "$pid")"
  cleanup
else
  echo "== node_exporter: prometheus-node-exporter is not installed, skipped"
fi

# Slow clients: N connections from 127.0.0.1 to one port, each sending a byte every 5 s and
# reading nothing, for at most 40 s; prints "held" once they are all open.
cat >"$work/slow.py" <<'PY'
import socket, sys, time
port, count = int(sys.argv[1]), int(sys.argv[2])
socks = []
for _ in range(count):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.setblocking(False)
    try:
        s.connect(("127.0.0.1", port))
    except BlockingIOError:
        pass
    socks.append(s)
print("held", flush=True)
end = time.time() + 40
while time.time() < end:
    for s in socks:
        try:
            s.send(b"G")
        except OSError:
            pass
    time.sleep(5)
PY
echo "== a client from 127.0.0.2 while slow clients from 127.0.0.1 hold on (1000 resources)"
start_host 1000 1
for slow in 256 600; do
  for target in "status page:$web:/" "XML port:$xml:" "metrics:$port:/metrics"; do
    IFS=: read -r name tport path <<<"$target"
    python3 "$work/slow.py" "$tport" "$slow" >"$work/slow.out" &
    spid=$!
    for _ in $(seq 1 50); do grep -q held "$work/slow.out" 2>/dev/null && break; sleep 0.1; done
    sleep 1
    if [ -n "$path" ]; then
      r=$(curl -s --interface 127.0.0.2 -o /dev/null -w '%{http_code} %{size_download} bytes in %{time_total} s' \
          --max-time 30 "http://127.0.0.1:$tport$path" || true)
    else
      r=$(python3 - "$tport" <<'PY'
import socket, sys, time
t = time.time()
s = socket.socket(); s.bind(("127.0.0.2", 0)); s.settimeout(30)
s.connect(("127.0.0.1", int(sys.argv[1])))
n = 0
while True:
    b = s.recv(65536)
    if not b: break
    n += len(b)
print("%d bytes in %.3f s" % (n, time.time() - t))
PY
)
    fi
    printf '   %3d slow clients, %-12s %s\n' "$slow" "$name:" "$r"
    kill "$spid" 2>/dev/null || true; wait "$spid" 2>/dev/null || true
  done
done
cleanup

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
