#!/usr/bin/env bash
# Boots a minimal Debian 12 root with systemd as PID 1 in a container (systemd-nspawn, its own
# network namespace) and checks the package and the service there: the package's files at the
# standard paths and its system user, installing and starting the shipped unit, enabled and
# active states, the status page on port 80, the lean service process running as the user
# torvalen with only its two capabilities, a tmpfs below a root-only folder measured exactly,
# reload, the sandbox's exposure in systemd-analyze security, a run by hand refused beside the
# unit, pause, continue and stop in systemctl and the journal, the watchdog restarting a frozen
# agent, removal of the service, removal and purge of the package.
#
#   systemd-check.sh <torvalen_*.deb> <torvalen_service_tool>
#
# Exit codes: 0 passed, 1 failed, 77 skipped (printed with the reason: not root, tools missing,
# no Debian root could be made or systemd did not boot on this machine). The Debian root is
# made once with debootstrap and kept in $TORVALEN_SYSTEMD_CACHE (default
# /var/cache/torvalen-systemd-check); every run works on a throw-away overlay of it. Every wait is
# bounded, and the container and the overlay are removed however the script ends.
set -uo pipefail

deb=$(realpath "$1")
tool=$(realpath "$2")
cache=${TORVALEN_SYSTEMD_CACHE:-/var/cache/torvalen-systemd-check}
mirror=${DEBIAN_MIRROR:-$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null)}
mirror=${mirror:-http://deb.debian.org/debian}
base=$cache/bookworm

work=""
nspawn=""
pid1=""

say() { echo "systemd-check: $*"; }
skip() { say "SKIPPED: $*"; exit 77; }
fail() {
    say "FAILED: $*"
    if [ -n "$pid1" ]; then
        inside systemctl status --no-pager zelkovar 2>&1 | sed 's/^/  | /' | head -30
        inside journalctl --no-pager -n 40 2>&1 | sed 's/^/  | /'
    fi
    exit 1
}
check() { say "ok: $*"; }

cleanup() {
    if [ -n "$nspawn" ] && kill -0 "$nspawn" 2>/dev/null; then
        # SIGTERM asks the container's systemd to power off; SIGKILL after 30 s.
        kill -TERM "$nspawn" 2>/dev/null
        for _ in $(seq 1 150); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.2; done
        kill -KILL "$nspawn" 2>/dev/null
        wait "$nspawn" 2>/dev/null
    fi
    if [ -n "$work" ]; then
        mountpoint -q "$work/root" && umount -l "$work/root"
        rm -rf "$work"
    fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM

inside() { nsenter -t "$pid1" -m -u -i -n -p "$@"; }

# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
    local seconds=$1
    shift
    for _ in $(seq 1 $((seconds * 5))); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.2
    done
    return 1
}

[ "$(id -u)" = 0 ] || skip "needs root"
for t in debootstrap systemd-nspawn nsenter mount; do
    command -v "$t" >/dev/null || skip "$t is not installed"
done
[ -f "$deb" ] || fail "no package at $1"

if [ ! -e "$base.complete" ]; then
    say "making the Debian 12 root in $base from $mirror (once; a few minutes)"
    mkdir -p "$cache"
    rm -rf "$base" "$base.tmp"
    if ! timeout 1200 debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus bookworm \
        "$base.tmp" "$mirror" >"$cache/debootstrap.log" 2>&1; then
        skip "debootstrap failed, see $cache/debootstrap.log: $(tail -1 "$cache/debootstrap.log")"
    fi
    mv "$base.tmp" "$base" && touch "$base.complete"
fi

work=$(mktemp -d /tmp/torvalen-systemd-check.XXXXXX)
mkdir -p "$work/upper" "$work/work" "$work/root"
if ! mount -t overlay overlay -o "lowerdir=$base,upperdir=$work/upper,workdir=$work/work" \
    "$work/root" 2>/dev/null; then
    cp -a "$base/." "$work/root/" || skip "cannot make a copy of the Debian root"
fi

say "installing $(basename "$deb") into the root"
cp "$deb" "$work/root/root/torvalen.deb"
install -m 0755 "$tool" "$work/root/usr/local/bin/torvalen_service_tool"
# Downloaded packages are kept between runs.
mkdir -p "$cache/archives/partial"
if ! timeout 900 systemd-nspawn --register=no --keep-unit -q -D "$work/root" --pipe \
    --bind="$cache/archives:/var/cache/apt/archives" -E DEBIAN_FRONTEND=noninteractive \
    sh -c 'apt-get update -qq && apt-get install -y -q /root/torvalen.deb' >"$work/apt.log" 2>&1; then
    sed 's/^/  | /' "$work/apt.log" | tail -20
    # The archive out of reach is this machine's limit; any other failure is the package's.
    if grep -qE "^(W|E): (Failed to fetch|Some index files failed)|Temporary failure resolving|Could not (resolve|connect)" \
        "$work/apt.log"; then
        skip "the container cannot reach the Debian archive to install the package's dependencies"
    fi
    fail "apt-get install of the package failed"
fi
sed 's/^/  | /' "$work/apt.log" | tail -5
cp "$work/apt.log" "$cache/last-install.log"
check "the package installs with apt (its whole output: $cache/last-install.log)"

r=$work/root
for f in usr/bin/torvalen usr/libexec/torvalen/torvalen-agent usr/libexec/torvalen/torvalen-smb; do
    [ -x "$r/$f" ] || fail "no program /$f"
done
for f in lib/systemd/system/zelkovar.service usr/share/man/man8/torvalen.8.gz \
    usr/share/doc/torvalen/copyright; do
    [ -f "$r/$f" ] || fail "no file /$f"
done
[ -z "$(ls -A "$r/opt")" ] || fail "/opt holds $(ls -A "$r/opt" | tr '\n' ' ')"
[ -z "$(chroot "$r" dpkg -L torvalen | grep -E '^/(opt|usr/local)/')" ] || fail "package files outside the standard paths"
chroot "$r" getent passwd torvalen >/dev/null || fail "no system user torvalen"
for spec in "/etc/torvalen root:torvalen 2770" "/var/lib/torvalen torvalen:torvalen 2770" \
    "/var/log/torvalen torvalen:torvalen 2770"; do
    set -- $spec
    got=$(chroot "$r" stat -c '%U:%G %a' "$1")
    [ "$got" = "$2 $3" ] || fail "$1 is $got, not $2 $3"
done
check "the files are at the standard paths (nothing in /opt), the user torvalen and its folders exist"

# The agent's settings before the service starts: the status page on port 80, a poll every
# 30 s, and a resource that is a tmpfs of 64 MB below a folder only root may enter.
mkdir -m 0700 "$r/srv/private" && mkdir "$r/srv/private/vol"
printf '%s\n' '; Torvalen registry hive (HKEY_LOCAL_MACHINE)' \
    '[HKEY_LOCAL_MACHINE\SOFTWARE\Halvor\Torvalen\3\TORVALEN]' \
    '"WebPort"="80"' '"PollInterval"="30"' >"$r/etc/torvalen/hklm.reg"
printf '"/srv/private/vol{CR}Private volume{CR}10"\r\n' >"$r/etc/torvalen/Torvalen.unc"
chroot "$r" sh -c 'chgrp torvalen /etc/torvalen/hklm.reg /etc/torvalen/Torvalen.unc &&
    chmod 0660 /etc/torvalen/hklm.reg /etc/torvalen/Torvalen.unc'

say "booting systemd in the container"
systemd-nspawn --register=no --keep-unit -D "$work/root" -b --console=pipe --private-network \
    >"$work/console.log" 2>&1 &
nspawn=$!
for _ in $(seq 1 150); do
    for p in $(pgrep -P "$nspawn"); do
        if grep -qE '^NSpid:[[:space:]]+[0-9]+[[:space:]]+1$' "/proc/$p/status" 2>/dev/null; then
            pid1=$p
        fi
    done
    [ -n "$pid1" ] && break
    kill -0 "$nspawn" 2>/dev/null || break
    sleep 0.2
done
[ -n "$pid1" ] || skip "systemd-nspawn did not start systemd: $(tail -3 "$work/console.log" | tr '\n' ' ')"
state=""
for _ in $(seq 1 300); do
    state=$(inside systemctl is-system-running 2>/dev/null)
    case "$state" in running | degraded) break ;; esac
    sleep 0.2
done
case "$state" in
    running | degraded) check "systemd runs as PID 1 of the container ($state)" ;;
    *) skip "systemd did not come up within 60 s (state '$state'): $(tail -3 "$work/console.log" | tr '\n' ' ')" ;;
esac

tool() { inside /usr/local/bin/torvalen_service_tool packaged "$@"; }
unit_state() { inside systemctl show -p "$1" --value zelkovar 2>/dev/null; }
# The PRIORITY and EVENT_ID of the newest zelkovar journal entry whose text is exactly $1.
journal_fields() {
    inside journalctl -t zelkovar -o export --no-pager 2>/dev/null | awk -v want="MESSAGE=$1" '
        /^$/ { if (hit) found = prio " " id; hit = 0; prio = ""; id = ""; next }
        $0 == want { hit = 1 }
        /^PRIORITY=/ { prio = substr($0, 10) }
        /^EVENT_ID=/ { id = substr($0, 10) }
        END { if (hit) found = prio " " id; print found }'
}
journal_has() { [ "$(journal_fields "$1")" = "$2" ]; }
status_shows() { inside systemctl status --no-pager zelkovar 2>/dev/null | grep -qF "$1"; }
page() {
    nsenter -t "$pid1" -n timeout 5 bash -c 'exec 3<>/dev/tcp/127.0.0.1/80 && cat <&3' 2>/dev/null
}
page_answers() { page | grep -q 'HTTP/1.0 200'; }
is_active() { [ "$(inside systemctl is-active zelkovar 2>/dev/null)" = "$1" ]; }
status_text_is() { [ "$(unit_state StatusText)" = "$1" ]; }
restarted_from() {
    local m
    m=$(unit_state MainPID)
    [ -n "$m" ] && [ "$m" != 0 ] && [ "$m" != "$1" ] && is_active active
}
error_entry_for_control() {
    inside journalctl -t zelkovar -p err -o cat --no-pager 2>/dev/null |
        grep -q "^ERROR Service_Control($1) "
}

out=$(inside /usr/bin/torvalen --version 2>&1) && check "torvalen --version: $out" ||
    fail "torvalen --version: $out"

out=$(inside setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/torvalen --install 2>&1)
rc=$?
[ $rc = 1 ] && grep -q "(5)" <<<"$out" || fail "install without root gave $rc: $out"
check "install without root is refused with code 5: $out"

inside mount -t tmpfs -o size=64m,mode=0700 private "/srv/private/vol" || fail "mount of the tmpfs"

out=$(inside /usr/bin/torvalen --install 2>&1) || fail "torvalen --install: $out"
[ "$out" = "The service zelkovar is installed and started." ] || fail "torvalen --install said: $out"
check "$out"
inside test ! -e /etc/systemd/system/zelkovar.service || fail "a unit was written beside the shipped one"
[ "$(inside systemctl is-enabled zelkovar)" = enabled ] || fail "the unit is not enabled"
wait_for 60 is_active active || fail "the service did not become active after the install"
[ "$(tool installed)" = 1 ] || fail "installed: $(tool installed)"
check "the shipped unit is enabled and active; the setup's view: installed"

[ "$(tool stop)" = 1 ] || fail "stop refused"
wait_for 30 is_active inactive || fail "the service did not stop"
[ "$(tool state)" = 1 ] || fail "state after stop: $(tool state)"
[ "$(tool start)" = 1 ] || fail "start refused"
wait_for 60 is_active active ||
    fail "the service did not become active"
[ "$(tool state)" = 4 ] || fail "state after start: $(tool state)"
check "started through the service operations: is-active active, state running (4)"

wait_for 30 page_answers ||
    fail "the status page does not answer on port 80"
check "the status page answers on port 80 (WebPort 80) on the container's loopback"

main=$(unit_state MainPID)
exe=$(inside readlink "/proc/$main/exe")
[ "$exe" = /usr/libexec/torvalen/torvalen-agent ] || fail "the service process runs $exe, not the lean agent"
inside grep -qE 'libQt6(DBus|Widgets|Gui)' "/proc/$main/maps" &&
    fail "the service process has D-Bus or window libraries in its memory"
check "the service process is the lean agent ($exe): no D-Bus or window libraries mapped"

uid=$(inside id -u torvalen)
read -r _ ruid euid _ < <(inside grep '^Uid:' "/proc/$main/status")
[ "$ruid" = "$uid" ] && [ "$euid" = "$uid" ] || fail "the agent runs as uid $ruid/$euid, not torvalen ($uid)"
capeff=$(inside awk '/^CapEff:/ {print $2}' "/proc/$main/status")
# CAP_DAC_READ_SEARCH (2) and CAP_NET_BIND_SERVICE (10), nothing else.
[ "$capeff" = 0000000000000404 ] || fail "the agent's CapEff is $capeff"
check "the agent runs as torvalen ($uid) with CapEff $capeff: CAP_NET_BIND_SERVICE and CAP_DAC_READ_SEARCH only"

measured() { page | grep -q '<CurrentMB><!\[CDATA\[64\]\]></CurrentMB>'; }
wait_for 90 measured || fail "the tmpfs below the root-only folder is not measured as 64 MB: $(page | grep -A3 '<UNC>' | head -8)"
check "a 64 MB tmpfs below a folder of mode 0700 is measured exactly (64 MB free)"

reload_logged() {
    journal_has "Service Reload Requested: the settings are read again at the next poll cycle" "6 1"
}
inside systemctl reload zelkovar || fail "systemctl reload"
wait_for 15 reload_logged || fail "the reload is not in the journal"
[ "$(unit_state MainPID)" = "$main" ] || fail "the reload replaced the agent"
check "systemctl reload: logged by the agent (PRIORITY 6 EVENT_ID 1), the same process goes on"

inside systemd-analyze security --no-pager zelkovar.service >"$cache/last-security.txt" 2>&1
exposure=$(sed -n 's/.*Overall exposure level for zelkovar.service: \([0-9.]*\).*/\1/p' "$cache/last-security.txt")
[ -n "$exposure" ] || fail "systemd-analyze security: $(tail -3 "$cache/last-security.txt")"
awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' ||
    fail "systemd-analyze security rates the unit at $exposure: $(grep '✗' "$cache/last-security.txt")"
check "systemd-analyze security: exposure $exposure (its whole output: $cache/last-security.txt)"

out=$(inside env -u NOTIFY_SOCKET -u INVOCATION_ID -u TORVALEN_NO_SYSTEMD \
    timeout 30 /usr/bin/torvalen --service 2>&1)
rc=$?
[ $rc = 1 ] && grep -q "(1056)" <<<"$out" || fail "a service run by hand beside the unit gave $rc: $out"
[ "$(unit_state MainPID)" = "$main" ] || fail "the run by hand disturbed the unit's process"
check "a service run by hand while the unit runs is refused: $out"

[ "$(tool pause)" = 1 ] || fail "pause refused"
wait_for 15 status_text_is Paused ||
    fail "systemd does not show the pause"
status_shows 'Status: "Paused"' || fail "systemctl status does not show Paused"
[ "$(tool state)" = 7 ] || fail "state after pause: $(tool state)"
journal_has "Service Paused" "6 1" || fail "journal: Service Paused: '$(journal_fields "Service Paused")'"
check "pause: systemctl status shows \"Paused\", state 7, journal PRIORITY 6 EVENT_ID 1"

[ "$(tool continue)" = 1 ] || fail "continue refused"
wait_for 15 status_text_is Running ||
    fail "systemd does not show the continue"
[ "$(tool state)" = 4 ] || fail "state after continue: $(tool state)"
journal_has "Service Resumed" "6 1" || fail "journal: Service Resumed: '$(journal_fields "Service Resumed")'"
check "continue: systemctl status shows \"Running\", state 4, journal PRIORITY 6 EVENT_ID 1"

[ "$(tool control 200)" = 1 ] || fail "control 200 refused"
wait_for 15 error_entry_for_control 200 ||
    fail "journal: no error entry for control 200"
check "the service's own code 200 reaches it: an error entry (PRIORITY 3) in the journal"

main=$(unit_state MainPID)
inside kill -STOP "$main" || fail "kill -STOP $main"
say "agent $main frozen; waiting for the watchdog (up to 120 s)"
wait_for 120 restarted_from "$main" ||
    fail "the frozen agent was not restarted"
inside journalctl -u zelkovar --no-pager | grep -q "Watchdog timeout" || fail "no watchdog timeout in the journal"
check "watchdog: the frozen agent was restarted (now $(unit_state MainPID), NRestarts $(unit_state NRestarts))"

[ "$(tool stop)" = 1 ] || fail "stop refused"
wait_for 30 is_active inactive ||
    fail "the service did not stop"
[ "$(tool state)" = 1 ] || fail "state after stop: $(tool state)"
journal_has "Service Stopped" "6 1" || fail "journal: Service Stopped: '$(journal_fields "Service Stopped")'"
check "stop: is-active inactive, state 1, journal PRIORITY 6 EVENT_ID 1"

out=$(inside /usr/bin/torvalen --remove 2>&1) || fail "torvalen --remove: $out"
inside test -f /lib/systemd/system/zelkovar.service || fail "the shipped unit was deleted"
inside systemctl is-enabled zelkovar >/dev/null 2>&1 && fail "the unit is still enabled"
[ "$(tool installed)" = 0 ] || fail "still installed for the setup"
check "$out (unit disabled, the shipped file kept)"

inside /usr/bin/torvalen --install >/dev/null 2>&1 || fail "second install"
wait_for 60 is_active active ||
    fail "not active after the second install"
inside env DEBIAN_FRONTEND=noninteractive apt-get remove -y -q torvalen >"$work/remove.log" 2>&1 ||
    fail "apt-get remove: $(tail -3 "$work/remove.log")"
inside test ! -e /lib/systemd/system/zelkovar.service || fail "removing the package left the unit"
[ "$(inside systemctl is-active zelkovar)" != active ] || fail "removing the package left the service running"
inside systemctl is-enabled zelkovar >/dev/null 2>&1 && fail "removing the package left the unit enabled"
inside test -f /etc/torvalen/hklm.reg || fail "removing the package deleted the settings"
inside test -f /etc/torvalen/Torvalen.unc || fail "removing the package deleted the resource list"
check "apt-get remove stops, disables and removes the service and keeps the settings"
inside env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q torvalen >"$work/purge.log" 2>&1 ||
    fail "apt-get purge: $(tail -3 "$work/purge.log")"
left=$(inside find / -xdev \( -path /proc -o -path /sys -o -path /run \) -prune -o \
    -name '*torvalen*' -print 2>/dev/null |
    grep -vxE '/root/torvalen.deb|/usr/local/bin/torvalen_service_tool')
[ -z "$left" ] || fail "purge left $(echo "$left" | tr '\n' ' ')"
inside getent passwd torvalen >/dev/null && fail "purge left the user torvalen"
inside getent group torvalen >/dev/null && fail "purge left the group torvalen"
check "apt-get purge leaves no torvalen file, no user and no group torvalen"

say "PASSED"
