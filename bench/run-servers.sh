#!/usr/bin/env bash
# The status servers under load next to their peers, all on loopback, in one go:
#  - the status page with 10 and with 1000 resources, nginx (one worker, sendfile off,
#    keepalive_timeout 0) serving the same bytes as a static file, and monit's own status page
#    with 10 filesystem checks: wrk -t2 -c16 -d8s (wrk connects from one address, and the agent
#    takes at most 16 connections from one), every request with "Connection: close", every
#    response checked for its full length; tcp_load (32 at once, 8 s); and a browser-like load
#    in 8 rounds of 8 s (32 connections, each connecting, sending a browser's request, reading
#    to the close), agent and nginx in turn, each round printed next to nginx's round that
#    followed it, so a drop over time shows;
#  - memory with a large page: 32767 resources while 64 slow clients, one arriving each second,
#    read the page, against twice the page plus 12 MB;
#  - the XML port with 1000 resources next to nginx serving the same document (tcp_load, 32
#    connections at once, every response checked);
#  - resident and private memory (/proc/PID/smaps_rollup) of the agent (torvalen --service)
#    with 100 resources: idle, after 10 poll cycles and right after a wrk run; monit's from the
#    same run, and a bare Qt Core+Network program that only listens (the libraries' floor).
# Usage: bench/run-servers.sh [build folder]   (build the benchmarks target first)
set -euo pipefail
build=${1:-build/default}
host="$build/bench/serve_status"
load="$build/bench/tcp_load"
for exe in "$host" "$load"; do
  [ -x "$exe" ] || { echo "missing $exe: cmake --build --preset default --target benchmarks" >&2; exit 1; }
done
for tool in wrk nginx monit curl python3; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (make bench installs it)" >&2; exit 1; }
done

work=$(mktemp -d)
# nginx's worker runs as an unprivileged user and must be able to read the pages.
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_for_port() {  # port
  for _ in $(seq 1 100); do
    curl -s -o /dev/null "http://127.0.0.1:$1/" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing answers on port $1" >&2
  return 1
}

memory() {  # pid -> "RSS x MB, private y MB, memory files z MB"
  # Memory files (the sealed pieces the agent sends with sendfile) are memory too, though not
  # in the RSS: their sizes are added, each file once.
  local files
  files=$(for f in /proc/"$1"/fd/*; do
            case $(readlink "$f" 2>/dev/null) in /memfd:*) stat -L -c '%i %s' "$f" 2>/dev/null ;; esac
          done | sort -u | awk '{s += $2} END {print s + 0}')
  awk -v files="$files" '/^Rss:/ {r=$2} /^Private_Clean:/ {p+=$2} /^Private_Dirty:/ {p+=$2}
       END {printf "RSS %.1f MB, private %.1f MB, memory files %.1f MB", r/1024, p/1024, files/1048576}' \
    "/proc/$1/smaps_rollup"
}

# Counts the responses whose body has the expected length.
cat >"$work/check.lua" <<'EOF'
-- With EXPECT_BODY=0 any non-empty 200 response counts (monit's page changes with its clock).
local expected = tonumber(os.getenv("EXPECT_BODY"))
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) good = 0; bad = 0 end
function response(status, headers, body)
  if status == 200 and (#body == expected or (expected == 0 and #body > 0)) then
    good = good + 1
  else
    bad = bad + 1
  end
end
function done(summary, latency, requests)
  local g, b = 0, 0
  for _, t in ipairs(threads) do g = g + t:get("good"); b = b + t:get("bad") end
  io.write(string.format("  complete responses %d, incomplete %d\n", g, b))
end
EOF

run_wrk() {  # label url body-bytes
  local out
  out=$(EXPECT_BODY=$3 wrk -t2 -c16 -d8s -H "Connection: close" -s "$work/check.lua" "$2")
  local rate
  rate=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  printf '  %-44s %9s requests/s' "$1" "$rate"
  grep -E 'complete responses|Socket errors|Non-2xx' <<<"$out" | tr -s ' ' | tr '\n' ' '
  echo
  echo "$rate" >"$work/rate"
}

start_agent() {  # resources -> sets agent_pid web net page_bytes
  local out="$work/agent-$1.out"
  "$host" "$1" 400 >"$out" &
  agent_pid=$!
  pids+=("$agent_pid")
  local ready=""
  for _ in $(seq 1 1200); do
    ready=$(grep -m1 '^READY ' "$out" || true)
    [ -n "$ready" ] && break
    sleep 0.1
  done
  [ -n "$ready" ] || { echo "status servers did not start" >&2; exit 1; }
  read -r _ web net page_bytes <<<"$ready"
}

# A browser's request for the page.
browser_request() {  # port path
  printf 'GET %s HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0\r\nAccept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\nAccept-Language: en-US,en;q=0.5\r\nAccept-Encoding: gzip, deflate\r\nConnection: keep-alive\r\nUpgrade-Insecure-Requests: 1\r\n\r\n' "$2" "$1"
}

# The browser-like load, 8 rounds of 8 s against the agent and against nginx in turn, each
# round printed with the ratio of the agent's round to nginx's. The two alternate round by
# round, so that each ratio compares the same minute of the machine; the agent keeps running
# between its rounds, so a drop over its time shows as before.
# A response counts as complete when it ends as the page does and has at least 98% of its
# bytes (its numbers may change while the load runs). A round in which a poll cycle ran counts
# a few dozen of the agent's responses incomplete: while a cycle measures, the page shows
# "Polling..." in place of the table.
browser_rounds() {  # resources agent-port agent-path nginx-port nginx-path page-file
  local rounds=8 secs=8 min i
  min=$(($(wc -c <"$6") * 98 / 100))
  tail -c 16 "$6" >"$work/end-$1"
  echo "== browser-like load, $1 resources: 32 connections, each connect, one request, read to the close; $rounds rounds of ${secs} s each, agent and nginx in turn"
  : >"$work/rounds-agent"
  : >"$work/rounds-nginx"
  for i in $(seq 1 "$rounds"); do
    # (the command substitution drops the request's last LF: it is put back)
    "$load" "$2" "$secs" 32 "$work/end-$1" "$(browser_request "$2" "$3")"$'\n' "$secs" "$min" |
      sed -n "s/^  round 1:/  round $i:/p" >>"$work/rounds-agent"
    "$load" "$4" "$secs" 32 "$work/end-$1" "$(browser_request "$4" "$5")"$'\n' "$secs" "$min" |
      sed -n "s/^  round 1:/  round $i:/p" >>"$work/rounds-nginx"
  done
  awk '/^  round / {n = $2; sub(":", "", n); split($0, f, ": "); r = $3;
         if (FILENAME ~ /agent$/) {a[n] = r; ad[n] = f[3]} else {g[n] = r; gd[n] = f[3]}}
       END {for (i = 1; i in a; i++)
              printf "  round %d: agent %6d/s, nginx %6d/s, agent / nginx %.2fx   (agent: %s; nginx: %s)\n",
                     i, a[i], g[i], (g[i] > 0 ? a[i] / g[i] : 0), ad[i], gd[i]}' \
    "$work/rounds-agent" "$work/rounds-nginx"
}

stop_pid() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  local keep=()
  for p in "${pids[@]}"; do [ "$p" = "$1" ] || keep+=("$p"); done
  pids=("${keep[@]+"${keep[@]}"}")
}

# nginx: one worker, no keep-alive, serving $work/www.
nginx_port=$(free_port)
mkdir -p "$work/www" "$work/nginx/logs"
chmod 755 "$work/www"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_timeout 0;
  sendfile off;
  default_type text/html;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
  }
}
EOF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
pids+=("$nginx_pid")
wait_for_port "$nginx_port" || true

# monit with 10 filesystem checks and its web interface on loopback.
monit_port=$(free_port)
mkdir -p "$work/monit"
{
  echo "set daemon 30"
  echo "set pidfile $work/monit/monit.pid"
  echo "set idfile $work/monit/monit.id"
  echo "set statefile $work/monit/monit.state"
  echo "set httpd port $monit_port and use address 127.0.0.1"
  echo "    allow 127.0.0.1"
  for i in $(seq 1 10); do
    echo "check filesystem fs$i with path /"
    echo "    if space usage > 99% then alert"
  done
} >"$work/monit/monitrc"
chmod 600 "$work/monit/monitrc"
monit -I -c "$work/monit/monitrc" >"$work/monit/out.log" 2>&1 &
monit_pid=$!
pids+=("$monit_pid")
wait_for_port "$monit_port"

echo "== status page next to nginx and monit (wrk -t2 -c16 -d8s, Connection: close)"
echo "   (the agent's page has no Content-Length and ends with the close, which wrk counts as a"
echo "   read error; the complete-responses count checks every body's length. wrk also opens a"
echo "   second connection for every such response and drops it unused, so against the agent it"
echo "   makes twice the connections it counts; tcp_load below makes one per response for both)"
for n in 10 1000; do
  start_agent "$n"
  curl -s "http://127.0.0.1:$web/" -o "$work/www/page-$n.html"
  body=$(wc -c <"$work/www/page-$n.html")
  run_wrk "agent, $n resources ($body bytes of body)" "http://127.0.0.1:$web/" "$body"
  agent_rate=$(cat "$work/rate")
  run_wrk "nginx, the same bytes as a file" "http://127.0.0.1:$nginx_port/page-$n.html" "$body"
  nginx_rate=$(cat "$work/rate")
  awk -v a="$agent_rate" -v n="$nginx_rate" 'BEGIN {printf "  agent / nginx: %.2fx\n", a / n}'
  # One connection per response for both (the page's countdown is near its top: the last
  # three quarters of the body are compared).
  tail -c $((body * 3 / 4)) "$work/www/page-$n.html" >"$work/tail-$n"
  agent_load=$("$load" "$web" 8 32 "$work/tail-$n" $'GET / HTTP/1.0\r\n\r\n')
  nginx_load=$("$load" "$nginx_port" 8 32 "$work/tail-$n" "GET /page-$n.html HTTP/1.0"$'\r\n\r\n')
  printf '  %-44s%s\n' "agent, tcp_load (32 at once, 8 s)" "$agent_load"
  printf '  %-44s%s\n' "nginx, tcp_load (32 at once, 8 s)" "$nginx_load"
  awk -v a="${agent_load%% responses*}" -v n="${nginx_load%% responses*}" \
    'BEGIN {printf "  agent / nginx (tcp_load): %.2fx\n", a / n}'
  browser_rounds "$n" "$web" "/" "$nginx_port" "/page-$n.html" "$work/www/page-$n.html"
  if [ "$n" = 1000 ]; then
    python3 - "$net" "$work/www/status-1000.xml" <<'EOF'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
data = b""
while True:
    chunk = s.recv(65536)
    if not chunk:
        break
    data += chunk
open(sys.argv[2], "wb").write(data)
EOF
    doc=$(wc -c <"$work/www/status-1000.xml")
    echo "== XML port, 1000 resources ($doc bytes), next to nginx serving the document (32 at once, 8 s)"
    printf '  %-44s' "agent XML port"
    "$load" "$net" 8 32 "$work/www/status-1000.xml"
    printf '  %-44s' "nginx, the document as a file"
    "$load" "$nginx_port" 8 32 "$work/www/status-1000.xml" $'GET /status-1000.xml HTTP/1.0\r\n\r\n'
  fi
  stop_pid "$agent_pid"
done
run_wrk "monit status page, 10 filesystem checks" "http://127.0.0.1:$monit_port/" 0

# A large page and slow clients (bench/slow_clients.py): the page's countdown changes every
# second and a poll cycle runs every 30 s meanwhile.
echo "== memory with a large page: 32767 resources, 64 slow clients, one arriving each second"
start_agent 32767
echo "  page of $page_bytes bytes; agent at the start: $(memory "$agent_pid")"
python3 "$(dirname "$0")/slow_clients.py" "$web" "$agent_pid" "$page_bytes"
stop_pid "$agent_pid"

# The agent itself, as a service runs it: torvalen --service in a temporary installation with
# 100 resources, each a folder of its own. Its shortest poll interval is 30 s: one cycle runs at
# the start, ten more take five minutes (TORVALEN_BENCH_CYCLES=0 skips that wait).
echo "== memory (smaps_rollup), the agent (torvalen --service) with 100 resources"
inst="$work/agent"
mkdir -p "$inst"
for exe in torvalen torvalen-agent torvalen-smb torvalen-tls.so; do cp "$build/$exe" "$inst/"; done
for i in $(seq 1 100); do
  mkdir -p "$inst/r$i"
  printf '"%s{CR}Volume %d{CR}0"\r\n' "$inst/r$i" "$i"
done >"$inst/Torvalen.unc"
# The port settings are 16-bit signed numbers: free ports below 32768.
read -r web net < <(python3 -c 'import random, socket
ports = []
for _ in range(500):
    p = random.randint(20000, 32000)
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", p))
    except OSError:
        continue
    finally:
        s.close()
    if p not in ports:
        ports.append(p)
    if len(ports) == 2:
        break
print(*ports)')
printf '%s\n' '[HKEY_LOCAL_MACHINE\SOFTWARE\Halvor\Torvalen\3\TORVALEN]' \
  "\"WebPort\"=\"$web\"" "\"NetPort\"=\"$net\"" '"PollInterval"="30"' >"$inst/hklm.reg"
TORVALEN_NO_SYSLOG=1 "$inst/torvalen" --service >"$work/agent-service.out" 2>&1 &
service_pid=$!
pids+=("$service_pid")
wait_for_port "$web"
sleep 2
echo "  idle, after its first cycle: $(memory "$service_pid")"
cycles=${TORVALEN_BENCH_CYCLES:-10}
if [ "$cycles" -gt 0 ]; then
  sleep $((cycles * 30 + 2))
  echo "  after $cycles more cycles:     $(memory "$service_pid")"
fi
body=$(curl -s "http://127.0.0.1:$web/" | wc -c)
wrk -t2 -c16 -d8s -H "Connection: close" "http://127.0.0.1:$web/" >/dev/null
echo "  right after wrk:             $(memory "$service_pid")  (page of $body bytes)"
stop_pid "$service_pid"
echo "  monit (same run):            $(memory "$monit_pid")"
"$build/bench/bare_qt" 30 >"$work/bare.out" &
bare_pid=$!
pids+=("$bare_pid")
for _ in $(seq 1 100); do grep -q '^READY' "$work/bare.out" && break; sleep 0.1; done
echo "  bare Qt Core+Network program (the libraries' floor): $(memory "$bare_pid")"
stop_pid "$bare_pid"
