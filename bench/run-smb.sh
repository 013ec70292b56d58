#!/usr/bin/env bash
# Share measurements over many shares on few servers: 10 Samba servers (one smbd each, in a
# network namespace of its own, its shares folders of one tmpfs) reached from a client
# namespace over veth pairs; smb_cycle runs in the client namespace and measures every
# share in one poll cycle, cold and warm, next to a plain libsmbclient process's floor.
# Namespaces, servers, mounts and the temporary folder are removed at the end, also on failure.
# Usage: bench/run-smb.sh [build folder] [servers] [shares per server]   (needs root)
set -euo pipefail
build=${1:-build/default}
servers=${2:-10}
shares=${3:-100}
bench="$build/bench/smb_cycle"
[ -x "$bench" ] || { echo "missing $bench: cmake --build --preset default --target benchmarks" >&2; exit 1; }
if [ "$(id -u)" != 0 ]; then echo "run-smb.sh: skipped (needs root)"; exit 0; fi
smbd=$(command -v smbd || echo /usr/sbin/smbd)
[ -x "$smbd" ] || { echo "run-smb.sh: skipped (smbd is not installed)"; exit 0; }

tag="tvsb$$"
client="$tag-c"
work=$(mktemp -d)
chmod 755 "$work"
namespaces=()
mounts=()
pids=()
# Each smbd leads a process group of its own (setsid), which holds its children too: only
# those groups are signalled.
cleanup() {
  set +e
  for p in "${pids[@]}"; do [ "$p" -gt 1 ] && kill -KILL -- "-$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  for m in "${mounts[@]}"; do umount "$m" 2>/dev/null; done
  for ns in "${namespaces[@]}"; do ip netns del "$ns" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ip netns add "$client"
namespaces+=("$client")
ip -n "$client" link set lo up
printf '127.0.0.1 localhost\n::1 localhost\n' >"$work/hosts"
addresses=()
for i in $(seq 1 "$servers"); do
  ns="$tag-s$i"
  ip netns add "$ns"
  namespaces+=("$ns")
  ip -n "$ns" link set lo up
  ip -n "$client" link add "c$i" type veth peer name "s$i" netns "$ns"
  ip -n "$client" addr add "10.99.$i.2/24" dev "c$i"
  ip -n "$ns" addr add "10.99.$i.1/24" dev "s$i"
  ip -n "$client" link set "c$i" up
  ip -n "$ns" link set "s$i" up
  addresses+=("10.99.$i.1")
  echo "10.99.$i.1 BENCH$i" >>"$work/hosts"

  d="$work/s$i"
  mkdir -p "$d/vol" "$d"/{private,lock,state,cache,pid,ncalrpc,binddns}
  mount -t tmpfs -o size=$((32 + i))m tmpfs "$d/vol"
  mounts+=("$d/vol")
  {
    echo "[global]"
    echo "server role = standalone server"
    echo "workgroup = BENCH"
    echo "netbios name = BENCH$i"
    echo "interfaces = 10.99.$i.1/24"
    echo "bind interfaces only = yes"
    echo "smb ports = 445"
    echo "disable netbios = yes"
    echo "server min protocol = SMB2"
    for sub in private lock state cache pid ncalrpc binddns; do
      case $sub in
        lock) key="lock directory" ;; state) key="state directory" ;;
        cache) key="cache directory" ;; pid) key="pid directory" ;;
        *) key="$sub dir" ;;
      esac
      echo "$key = $d/$sub"
    done
    echo "log file = $d/log.smbd"
    echo "log level = 0"
    echo "passdb backend = tdbsam:$d/private/passdb.tdb"
    echo "guest account = nobody"
    echo "load printers = no"
    echo "printing = bsd"
    echo "printcap name = /dev/null"
    echo "disable spoolss = yes"
    echo "usershare path ="
    for k in $(seq -f '%03g' 1 "$shares"); do
      mkdir -p "$d/vol/s$k"
      printf '[s%s]\npath = %s\nread only = yes\nguest ok = yes\n' "$k" "$d/vol/s$k"
    done
  } >"$d/smb.conf"
done

# Each server looks host names up in the bench's own hosts file (a mount namespace of its own),
# never in the machine's resolver.
for i in $(seq 1 "$servers"); do
  d="$work/s$i"
  setsid ip netns exec "$tag-s$i" unshare -m sh -c \
    'mount --make-rprivate / && mount --bind "$1" /etc/hosts && exec "$2" --foreground --no-process-group --configfile="$3"' \
    sh "$work/hosts" "$smbd" "$d/smb.conf" >"$d/smbd.out" 2>&1 &
  pids+=("$!")
done
for i in $(seq 1 "$servers"); do
  ok=0
  for _ in $(seq 1 100); do
    if ip netns exec "$client" bash -c "exec 3<>/dev/tcp/10.99.$i.1/445" 2>/dev/null; then ok=1; break; fi
    sleep 0.1
  done
  [ "$ok" = 1 ] || { echo "server $i does not listen; its log:" >&2; tail -20 "$work/s$i/log.smbd" >&2; exit 1; }
done

echo "== smb_cycle: $((servers * shares)) shares on $servers Samba servers (network namespaces, tmpfs)"
ip netns exec "$client" "$bench" "$shares" "${addresses[@]}"
