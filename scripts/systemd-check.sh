#!/usr/bin/env bash
# Boots a minimal Debian 12 root with systemd as PID 1 in a container (systemd-nspawn, its own
# network namespace) and checks the package and the service there: the package's files at the
# standard paths and its system user, installing and starting the shipped unit, enabled and
# active states, the status page on port 80, the lean service process running as the user
# torvalen with CAP_NET_BIND_SERVICE alone and its measuring helper with CAP_DAC_READ_SEARCH
# alone, a tmpfs below a root-only folder measured exactly and a file there answered as a
# missing name is, a share of the container's own smbd measured with the credentials file, a
# mount made after the start watched through WatchMounts, the metrics endpoint
# over HTTPS through the TLS module, reload, the sandbox's exposure in systemd-analyze security, a desktop user in the group
# torvalen changing settings and resources and managing the service through polkit, root's
# commands working as torvalen and refusing a member's link of the hive, a user
# outside the group refused with the way to get access, a run by hand refused beside the
# unit, pause, continue and stop in systemctl and the journal, the watchdog restarting a frozen
# agent, removal of the service, removal and purge of the package, and the upgrade from the
# 3.5.5 package that lived in /opt/torvalen.
#
#   systemd-check.sh <torvalen_*.deb> <torvalen_service_tool>
#
# Exit codes: 0 passed, 1 failed, 77 skipped (printed with the reason: not root, tools missing,
# no Debian root could be made or systemd did not boot on this machine). The Debian root is
# made once with debootstrap and kept in $TORVALEN_SYSTEMD_CACHE (default
# /var/cache/torvalen-systemd-check); every run works on a throw-away overlay of it. The 3.5.5
# package of /opt/torvalen is built once from the commit before the standard folders
# ($old_commit, from this repository's history) and kept there too. Every wait is
# bounded, and the container and the overlay are removed however the script ends.
set -uo pipefail

deb=$(realpath "$1")
tool=$(realpath "$2")
cache=${TORVALEN_SYSTEMD_CACHE:-/var/cache/torvalen-systemd-check}
mirror=${DEBIAN_MIRROR:-$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null)}
mirror=${mirror:-http://deb.debian.org/debian}
base=$cache/bookworm
# The last commit whose package kept everything in /opt/torvalen.
old_commit=4acb7c5698911aa430cb3da5fc91e8498ff661d6
old_deb=$cache/torvalen_3.5.5_amd64.${old_commit:0:12}.deb
repo=$(git -C "$(dirname "$(realpath "$0")")" rev-parse --show-toplevel 2>/dev/null)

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
for t in debootstrap systemd-nspawn nsenter mount openssl curl; do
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

if [ ! -f "$old_deb" ]; then
    say "building the 3.5.5 package of /opt/torvalen from $old_commit (once; several minutes)"
    [ -n "$repo" ] && git -C "$repo" cat-file -e "$old_commit^{commit}" 2>/dev/null ||
        fail "the commit $old_commit of the /opt/torvalen package is not in this repository"
    mkdir -p "$work/old"
    # Only the upgrade runs it: built without optimisation (much faster to compile), through
    # the compiler cache when the machine has one.
    launcher=$(command -v ccache || true)
    if ! { git -C "$repo" archive "$old_commit" | tar -x -C "$work/old" &&
        nice cmake -S "$work/old" -B "$work/old/build" -G Ninja -DCMAKE_BUILD_TYPE= \
            -DTORVALEN_TESTS=OFF ${launcher:+-DCMAKE_CXX_COMPILER_LAUNCHER=$launcher} &&
        nice cmake --build "$work/old/build" &&
        (cd "$work/old/build" && cpack -G DEB); } >"$cache/old-build.log" 2>&1; then
        fail "building the old package failed, see $cache/old-build.log: $(tail -3 "$cache/old-build.log")"
    fi
    cp "$work/old/build/torvalen_3.5.5_amd64.deb" "$old_deb.tmp" && mv "$old_deb.tmp" "$old_deb"
    rm -rf "$work/old"
fi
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
    sh -c 'apt-get update -qq && apt-get install -y -q /root/torvalen.deb samba' >"$work/apt.log" 2>&1; then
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
for f in usr/bin/torvalen usr/libexec/torvalen/torvalen-agent usr/libexec/torvalen/torvalen-smb \
    usr/libexec/torvalen/torvalen-statfs; do
    [ -x "$r/$f" ] || fail "no program /$f"
done
got=$(chroot "$r" stat -c '%U:%G %a' /usr/libexec/torvalen/torvalen-statfs)
[ "$got" = "root:torvalen 750" ] || fail "the measuring helper is $got, not root:torvalen 750"
for f in lib/systemd/system/zelkovar.service usr/share/man/man8/torvalen.8.gz \
    usr/share/doc/torvalen/copyright usr/libexec/torvalen/torvalen-tls.so; do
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
# 30 s, a resource that is a tmpfs of 64 MB below a folder only root may enter, and the metrics
# endpoint on port 9732 over HTTPS (a self-signed certificate made here; the key readable by
# the group torvalen), so the sandboxed agent loads its TLS module.
mkdir -m 0700 "$r/srv/private" && mkdir "$r/srv/private/vol"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1 -keyout "$r/etc/torvalen/metrics.key" \
    -out "$r/etc/torvalen/metrics.pem" >"$work/openssl.log" 2>&1 ||
    fail "openssl could not make the metrics certificate: $(tail -3 "$work/openssl.log")"
chroot "$r" sh -c 'chgrp torvalen /etc/torvalen/metrics.key /etc/torvalen/metrics.pem &&
    chmod 0640 /etc/torvalen/metrics.key /etc/torvalen/metrics.pem'
printf '%s\n' '; Torvalen registry hive (HKEY_LOCAL_MACHINE)' \
    '[HKEY_LOCAL_MACHINE\SOFTWARE\Halvor\Torvalen\3\TORVALEN]' \
    '"WebPort"="80"' '"PollInterval"="30"' '"MetricsPort"="9732"' \
    '"MetricsTLSCert"="/etc/torvalen/metrics.pem"' '"MetricsTLSKey"="/etc/torvalen/metrics.key"' \
    '"WatchMounts"="True"' '"WatchMountsInclude"="/srv/late"' >"$r/etc/torvalen/hklm.reg"
printf '"/srv/private/vol{CR}Private volume{CR}10"\r\n"\\\\127.0.0.1\\vol{CR}Share{CR}10"\r\n"/srv/private/secret{CR}A file{CR}10"\r\n"/srv/private/none{CR}Nothing{CR}10"\r\n' \
    >"$r/etc/torvalen/Torvalen.unc"
# A root-only file beside the tmpfs: a resource path must not tell it from a missing name.
echo secret >"$r/srv/private/secret" && chmod 0600 "$r/srv/private/secret"
chroot "$r" sh -c 'chgrp torvalen /etc/torvalen/hklm.reg /etc/torvalen/Torvalen.unc &&
    chmod 0660 /etc/torvalen/hklm.reg /etc/torvalen/Torvalen.unc'
# A share of the container's own smbd (loopback only), a tmpfs of 32 MB that only the user
# monitor may use; the agent logs on with the credentials file the package's group may read.
mkdir -p "$r/srv/share"
cat >"$r/etc/samba/smb.conf" <<'SMBCONF'
[global]
   interfaces = lo
   bind interfaces only = yes
   server min protocol = SMB2
   disable netbios = yes
   smb ports = 445
   map to guest = never
[vol]
   path = /srv/share
   valid users = monitor
   read only = no
SMBCONF
chroot "$r" useradd --no-create-home --shell /usr/sbin/nologin monitor ||
    fail "useradd monitor"
printf 'Share-pass-7\nShare-pass-7\n' | chroot "$r" smbpasswd -s -a monitor >/dev/null ||
    fail "smbpasswd -a monitor"
printf 'username=monitor\npassword=Share-pass-7\n' >"$r/etc/torvalen/smb-credentials"
chroot "$r" sh -c 'chgrp torvalen /etc/torvalen/smb-credentials && chmod 0640 /etc/torvalen/smb-credentials'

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
inside mount -t tmpfs -o size=32m,mode=0700,uid="$(inside id -u monitor)" share /srv/share ||
    fail "mount of the share's tmpfs"
inside systemctl restart smbd || fail "smbd did not start"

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

metrics_https() {
    nsenter -t "$pid1" -n curl -s -k --max-time 5 https://127.0.0.1:9732/metrics 2>/dev/null |
        grep -q '^torvalen_build_info{'
}
wait_for 30 metrics_https ||
    fail "the metrics endpoint does not answer over HTTPS on port 9732: $(inside journalctl -t zelkovar --no-pager -n 5 2>&1)"
inside grep -q ' /usr/libexec/torvalen/torvalen-tls\.so$' "/proc/$main/maps" ||
    fail "the service process does not map its TLS module"
check "the metrics endpoint answers over HTTPS: the sandboxed agent loaded /usr/libexec/torvalen/torvalen-tls.so"

uid=$(inside id -u torvalen)
read -r _ ruid euid _ < <(inside grep '^Uid:' "/proc/$main/status")
[ "$ruid" = "$uid" ] && [ "$euid" = "$uid" ] || fail "the agent runs as uid $ruid/$euid, not torvalen ($uid)"
capeff=$(inside awk '/^CapEff:/ {print $2}' "/proc/$main/status")
# CAP_NET_BIND_SERVICE (10), nothing else: CAP_DAC_READ_SEARCH went to the measuring helper.
[ "$capeff" = 0000000000000400 ] || fail "the agent's CapEff is $capeff"
helper=""
for p in $(inside pgrep -P "$main"); do
    [ "$(inside readlink "/proc/$p/exe")" = /usr/libexec/torvalen/torvalen-statfs ] && helper=$p
done
[ -n "$helper" ] || fail "the agent has no measuring helper"
hcap=$(inside awk '/^CapEff:/ {print $2}' "/proc/$helper/status")
# CAP_DAC_READ_SEARCH (2) alone.
[ "$hcap" = 0000000000000004 ] || fail "the measuring helper's CapEff is $hcap"
read -r _ ruid euid _ < <(inside grep '^Uid:' "/proc/$helper/status")
[ "$ruid" = "$uid" ] && [ "$euid" = "$uid" ] || fail "the measuring helper runs as uid $ruid/$euid"
check "the agent runs as torvalen ($uid) with CapEff $capeff (CAP_NET_BIND_SERVICE only); its measuring helper $helper with CapEff $hcap (CAP_DAC_READ_SEARCH only)"

measured() { page | grep -q '<CurrentMB><!\[CDATA\[64\]\]></CurrentMB>'; }
wait_for 90 measured || fail "the tmpfs below the root-only folder is not measured as 64 MB: $(page | grep -A3 '<UNC>' | head -8)"
check "a 64 MB tmpfs below a folder of mode 0700 is measured exactly (64 MB free) through the measuring helper"

# What the page says of a resource, without its path and description.
entry() {
    page | tr -d '\r' | awk -v unc="<UNC><![CDATA[$1]]></UNC>" '
        $0 == unc { on = 1; next }
        on && /<\/resource>/ { exit }
        on && !/<Description>/ { print }'
}
secret_entry=$(entry /srv/private/secret)
[ -n "$secret_entry" ] || fail "the status page has no entry for /srv/private/secret"
[ "$secret_entry" = "$(entry /srv/private/none)" ] ||
    fail "a root-only file reads differently from a missing name: $(entry /srv/private/secret | tr '\n' ' ') against $(entry /srv/private/none | tr '\n' ' ')"
check "a root-only file and a missing name below the 0700 folder read the same: $(echo "$secret_entry" | tr -d ' \n')"

# WatchMounts (on in the hive above, the tmpfs of /srv/late asked for): a tmpfs mounted now, long
# after the start, reaches the sandboxed agent's view of the mounts and is measured on its page
# within 5 s; unmounted, it goes from the page, and both are information lines.
late_on_page() {
    page | grep -A2 -F '<UNC><![CDATA[/srv/late]]></UNC>' | grep -q '<CurrentMB><!\[CDATA\[24\]\]></CurrentMB>'
}
late_gone() { ! page | grep -qF '/srv/late'; }
inside mkdir -p /srv/late
inside mount -t tmpfs -o size=24m late /srv/late || fail "mount of the late tmpfs"
wait_for 5 late_on_page ||
    fail "the tmpfs mounted after the start is not on the page within 5 s: $(page | grep -c '<UNC>') resources; $(inside journalctl -t zelkovar --no-pager -n 8 2>&1)"
journal_has "WatchMounts: /srv/late (tmpfs on late) is mounted and watched" "6 1" ||
    fail "journal: no information line for the new mount"
inside umount /srv/late || fail "umount /srv/late"
wait_for 10 late_gone || fail "the unmounted tmpfs stays on the page"
journal_has "WatchMounts: /srv/late (tmpfs on late) was unmounted; it is no longer watched" "6 1" ||
    fail "journal: no information line for the unmounted tmpfs"
check "WatchMounts: a tmpfs mounted after the start is measured on the page within 5 s (sandbox: ProtectSystem=strict, ProtectHome, PrivateMounts), and dropped when unmounted; both in the journal as information"

# The share's entry in the status document: its UNC line, then description and CurrentMB.
share_measured() {
    page | grep -A2 -F '<UNC><![CDATA[\\127.0.0.1\vol]]></UNC>' |
        grep -q '<CurrentMB><!\[CDATA\[32\]\]></CurrentMB>'
}
wait_for 90 share_measured ||
    fail "the share is not measured as 32 MB: $(page | grep -A3 -F '127.0.0.1' | head -8; inside journalctl -t zelkovar --no-pager -n 5 2>&1)"
check "a share of the container's smbd, with the credentials of smb-credentials, is measured exactly (32 MB free) by the sandboxed agent"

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

# Administrators on a desktop: ada is in the group torvalen, bob is not. Each runs the programs
# as a desktop user would, with their own groups and the system bus.
inside useradd -m -G torvalen ada && inside useradd -m -G torvalen cy &&
    inside useradd -m bob || fail "useradd"
as_user() {
    local user=$1
    shift
    inside setpriv --reuid="$user" --regid="$user" --init-groups \
        env HOME="/home/$user" USER="$user" LOGNAME="$user" "$@"
}
inside test -f /usr/share/polkit-1/rules.d/torvalen.rules || fail "no polkit rule"
inside mkdir -p /srv/data
main=$(unit_state MainPID)
out=$(as_user ada /usr/bin/torvalen settings set PollInterval 31 2>&1) || fail "ada: settings set: $out"
wait_for 60 restarted_from "$main" || fail "ada's change did not restart the service: $out"
inside grep -qiE '^"PollInterval"=("31"|dword:0000001f)$' /etc/torvalen/hklm.reg || fail "the hive does not hold ada's PollInterval"
[ "$(inside stat -c '%a %G' /etc/torvalen/hklm.reg)" = "660 torvalen" ] ||
    fail "the hive ada wrote is $(inside stat -c '%a %U:%G' /etc/torvalen/hklm.reg)"
out=$(as_user ada /usr/bin/torvalen resources add /srv/data --alert 5 --description Data 2>&1) ||
    fail "ada: resources add: $out"
has_data() { page | grep -qF '<UNC><![CDATA[/srv/data]]></UNC>'; }
wait_for 90 has_data || fail "the agent did not pick up the resource ada added"
check "ada (group torvalen) changes PollInterval and adds a resource without root; the service restarts (polkit) and measures it"

# The setup program of a group member beside the unit, which runs as torvalen: it opens its
# window and stays (ended here by timeout's SIGTERM, exit code 124), never taking the service's
# part and ending at once.
is_active active || fail "the service does not run before ada's setup program"
out=$(as_user ada env QT_QPA_PLATFORM=offscreen timeout 8 /usr/bin/torvalen 2>&1)
rc=$?
[ $rc = 124 ] || fail "ada's setup program ended by itself with $rc while the unit runs: $out"
check "ada's setup program (offscreen) stays open while the unit runs as torvalen"

list_mode() { inside stat -c '%a %G' /etc/torvalen/Torvalen.unc; }
inside mkdir -p /srv/root-added /srv/ada-after-root /srv/by-ada /srv/by-cy
out=$(inside /usr/bin/torvalen resources add /srv/root-added 2>&1) || fail "root: resources add: $out"
[ "$(list_mode)" = "660 torvalen" ] || fail "the list root saved is $(list_mode)"
out=$(as_user ada /usr/bin/torvalen resources add /srv/ada-after-root 2>&1) ||
    fail "ada cannot add a resource after root's: $out"
inside grep -qF '"/srv/root-added{CR}' /etc/torvalen/Torvalen.unc &&
    inside grep -qF '"/srv/ada-after-root{CR}' /etc/torvalen/Torvalen.unc ||
    fail "the list lost root's or ada's entry"
check "after root's resources add the list is $(list_mode), and ada still adds a resource"

as_user ada /usr/bin/torvalen resources add /srv/by-ada >"$work/ada.out" 2>&1 &
ada_pid=$!
as_user cy /usr/bin/torvalen resources add /srv/by-cy >"$work/cy.out" 2>&1 &
cy_pid=$!
wait "$ada_pid" || fail "ada's add beside cy's failed: $(cat "$work/ada.out")"
wait "$cy_pid" || fail "cy's add beside ada's failed: $(cat "$work/cy.out")"
inside grep -qF '"/srv/by-ada{CR}' /etc/torvalen/Torvalen.unc &&
    inside grep -qF '"/srv/by-cy{CR}' /etc/torvalen/Torvalen.unc ||
    fail "two members added at once and an entry was lost: $(inside cat /etc/torvalen/Torvalen.unc)"
[ "$(list_mode)" = "660 torvalen" ] || fail "the list is $(list_mode) after the members' adds"
check "ada and cy add at the same time: both entries are kept, the list stays 660 torvalen"

tool_as() { as_user "$1" /usr/local/bin/torvalen_service_tool packaged "${@:2}"; }
main=$(unit_state MainPID)
out=$(as_user ada systemctl --no-ask-password restart zelkovar 2>&1) || fail "ada: systemctl restart: $out"
wait_for 60 restarted_from "$main" || fail "ada's restart did not give a new agent"
[ "$(tool_as ada pause)" = 1 ] && wait_for 15 status_text_is Paused || fail "ada cannot pause the service"
[ "$(tool_as ada continue)" = 1 ] && wait_for 15 status_text_is Running || fail "ada cannot continue the service"
[ "$(tool_as ada stop)" = 1 ] && wait_for 30 is_active inactive || fail "ada cannot stop the service"
[ "$(tool_as ada start)" = 1 ] && wait_for 60 is_active active || fail "ada cannot start the service"
as_user ada systemctl --no-ask-password start systemd-tmpfiles-clean.service >/dev/null 2>&1 &&
    fail "polkit lets ada start another unit"
as_user ada systemctl --no-ask-password disable zelkovar >/dev/null 2>&1 &&
    fail "polkit lets ada disable the unit"
as_user ada systemctl --no-ask-password kill --signal=SIGKILL zelkovar >/dev/null 2>&1 &&
    fail "polkit lets ada send any signal to the unit"
is_active active || fail "the service does not run after ada's kill"
check "ada restarts, pauses, continues (zelkovar-pause/-continue), stops and starts the service over D-Bus (polkit); no other unit, no kill, no disabling"

out=$(as_user bob /usr/bin/torvalen settings 2>&1)
rc=$?
[ $rc = 1 ] && grep -qF "the user bob is not in the group torvalen" <<<"$out" &&
    grep -qF "sudo adduser bob torvalen, then log out and log in again" <<<"$out" ||
    fail "bob (outside the group) got $rc: $out"
as_user bob cat /etc/torvalen/hklm.reg >/dev/null 2>&1 && fail "bob can read the hive"
as_user bob systemctl --no-ask-password stop zelkovar >/dev/null 2>&1 && fail "polkit lets bob stop the service"
is_active active || fail "the service does not run after bob's attempts"
check "bob (outside the group) is refused with: $out"
main=$(unit_state MainPID)

# Root's commands work as the agent's user: a change restarts the service through the polkit
# rule, and what they write is torvalen's. A member links the hive to a file only root may
# read: root's listing neither reads, renames nor writes it, and says so once.
out=$(inside /usr/bin/torvalen settings set PollInterval 32 2>&1) || fail "root: settings set: $out"
wait_for 60 restarted_from "$main" || fail "root's change did not restart the service: $out"
[ "$(inside stat -c '%U:%G %a' /etc/torvalen/hklm.reg)" = "torvalen:torvalen 660" ] ||
    fail "the hive root's command wrote is $(inside stat -c '%a %U:%G' /etc/torvalen/hklm.reg)"
inside sh -c 'printf "root only\n" >/root/private.reg && chmod 0600 /root/private.reg &&
    cp -a /etc/torvalen/hklm.reg /root/hklm.reg.saved' || fail "saving the hive"
as_user ada sh -c 'rm /etc/torvalen/hklm.reg && ln -s /root/private.reg /etc/torvalen/hklm.reg' ||
    fail "ada could not link the hive"
out=$(inside /usr/bin/torvalen settings 2>&1)
[ "$(grep -c '/etc/torvalen/hklm.reg was refused: it is a symbolic link' <<<"$out")" = 1 ] ||
    fail "root's listing of the linked hive said: $out"
inside test -L /etc/torvalen/hklm.reg || fail "root's listing replaced the link"
[ "$(inside stat -c '%U %a %s' /root/private.reg)" = "root 600 10" ] ||
    fail "root's listing changed the link's target: $(inside stat -c '%U %a %s' /root/private.reg)"
left=$(inside sh -c 'ls -d /root/*corrupt* /etc/torvalen/*corrupt* 2>/dev/null')
[ -z "$left" ] || fail "a copy was made: $left"
inside sh -c 'rm /etc/torvalen/hklm.reg && mv /root/hklm.reg.saved /etc/torvalen/hklm.reg &&
    rm /root/private.reg' || fail "restoring the hive"
check "root's settings set works as torvalen (hive torvalen:torvalen 660, restart through polkit); root's listing of a member's link to a root-only file: $(grep -F 'was refused' <<<"$out")"
main=$(unit_state MainPID)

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
check "apt-get remove stops the service through systemctl (prerm runs no program of the package) and keeps the settings"
inside env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q torvalen >"$work/purge.log" 2>&1 ||
    fail "apt-get purge: $(tail -3 "$work/purge.log")"
left=$(inside find / -xdev \( -path /proc -o -path /sys -o -path /run \) -prune -o \
    -name '*torvalen*' -print 2>/dev/null |
    grep -vxE '/root/torvalen.deb|/usr/local/bin/torvalen_service_tool')
[ -z "$left" ] || fail "purge left $(echo "$left" | tr '\n' ' ')"
inside getent passwd torvalen >/dev/null && fail "purge left the user torvalen"
inside getent group torvalen >/dev/null && fail "purge left the group torvalen"
check "apt-get purge leaves no torvalen file, no user and no group torvalen"

# The upgrade from the 3.5.5 package, which kept everything in /opt/torvalen and ran the agent
# as root from a unit the program wrote: its settings, list, smb-credentials, event log and
# alert state move to the standard folders, and the agent runs again from the shipped unit.
cp "$old_deb" "$r/root/old.deb"
inside env DEBIAN_FRONTEND=noninteractive apt-get install -y -q /root/old.deb >"$work/old.log" 2>&1 ||
    fail "apt-get install of the 3.5.5 package: $(tail -3 "$work/old.log")"
inside test -x /opt/torvalen/torvalen-agent || fail "the 3.5.5 package is not in /opt/torvalen"
o=$r/opt/torvalen
printf '%s\n' '; Torvalen registry hive (HKEY_LOCAL_MACHINE)' \
    '[HKEY_LOCAL_MACHINE\SOFTWARE\Halvor\Torvalen\3\TORVALEN]' \
    '"WebPort"="80"' '"NetPort"="8111"' '"PollInterval"="30"' \
    '[HKEY_LOCAL_MACHINE\SOFTWARE\Halvor\Torvalen\3\SMTP]' \
    '"MailServer"="mail.example.org"' >"$o/hklm.reg"
chmod 0600 "$o/hklm.reg"
printf '"/{CR}Root{CR}10"\r\n"/srv/private/vol{CR}Private volume{CR}10"\r\n' >"$o/Torvalen.unc"
printf 'username=monitor\npassword=secret\n' >"$o/smb-credentials"
chmod 0600 "$o/smb-credentials"
out=$(inside /usr/bin/torvalen --install 2>&1) || fail "3.5.5: torvalen --install: $out"
inside systemctl start zelkovar || fail "3.5.5: systemctl start"
wait_for 60 is_active active || fail "3.5.5: the service did not start"
wait_for 30 page_answers || fail "3.5.5: the status page does not answer"
oldpid=$(unit_state MainPID)
had_alert_state=
[ "$(inside readlink "/proc/$oldpid/exe")" = /opt/torvalen/torvalen-agent ] ||
    fail "3.5.5: the service runs $(inside readlink "/proc/$oldpid/exe")"
wait_for 15 test -s "$o/eventlog.jsonl" || fail "3.5.5: no event log"
first_entry=$(head -n 1 "$o/eventlog.jsonl")
sums=$(cd "$o" && sha256sum Torvalen.unc smb-credentials)
[ -f "$o/alert.state" ] && had_alert_state=yes
check "3.5.5 runs from /opt/torvalen (agent $oldpid, as root) with its settings, list, smb-credentials and event log"

inside env DEBIAN_FRONTEND=noninteractive apt-get install -y -q /root/torvalen.deb >"$work/upgrade.log" 2>&1 ||
    fail "the upgrade: $(tail -5 "$work/upgrade.log")"
cp "$work/upgrade.log" "$cache/last-upgrade.log"
[ "$(inside dpkg-query -W -f '${Version}' torvalen)" = "$(dpkg-deb -f "$deb" Version)" ] ||
    fail "the upgrade left version $(inside dpkg-query -W -f '${Version}' torvalen)"
inside test ! -e /opt/torvalen || fail "the upgrade left /opt/torvalen: $(inside ls -A /opt/torvalen | tr '\n' ' ')"
(cd "$r/etc/torvalen" && sha256sum --quiet -c <(echo "$sums")) ||
    fail "the list or smb-credentials changed in the move"
if [ -n "$had_alert_state" ]; then
    inside test -f /var/lib/torvalen/alert.state || fail "the alert state was not moved"
fi
for line in '"WebPort"="80"' '"NetPort"="8111"' '"MailServer"="mail.example.org"' \
    '"ImagePath"="/usr/bin/torvalen --service"'; do
    grep -qxF "$line" "$r/etc/torvalen/hklm.reg" || fail "the moved hive lacks $line"
done
grep -qxF "$first_entry" "$r/var/log/torvalen/eventlog.jsonl" || fail "the moved event log lacks its first entry"
[ "$(inside stat -c '%a %U:%G' /etc/torvalen/smb-credentials)" = "640 root:torvalen" ] ||
    fail "smb-credentials is $(inside stat -c '%a %U:%G' /etc/torvalen/smb-credentials)"
inside test ! -e /etc/systemd/system/zelkovar.service || fail "the old written unit is still there"
[ "$(inside systemctl is-enabled zelkovar)" = enabled ] || fail "the shipped unit is not enabled after the upgrade"
wait_for 60 restarted_from "$oldpid" || fail "the agent does not run again after the upgrade"
main=$(unit_state MainPID)
[ "$(inside readlink "/proc/$main/exe")" = /usr/libexec/torvalen/torvalen-agent ] ||
    fail "after the upgrade the service runs $(inside readlink "/proc/$main/exe")"
read -r _ ruid _ < <(inside grep '^Uid:' "/proc/$main/status")
[ "$ruid" = "$(inside id -u torvalen)" ] || fail "after the upgrade the agent runs as uid $ruid"
wait_for 30 page_answers || fail "after the upgrade the status page does not answer on port 80"
[ "$(tool installed)" = 1 ] || fail "after the upgrade the service is not installed for the setup"
check "upgrade to $(dpkg-deb -f "$deb" Version): settings, list, smb-credentials, event log${had_alert_state:+ and alert state} moved; the agent runs again (pid $oldpid -> $main, as torvalen)"

inside env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q torvalen >"$work/purge.log" 2>&1 ||
    fail "apt-get purge after the upgrade: $(tail -3 "$work/purge.log")"
left=$(inside find / -xdev \( -path /proc -o -path /sys -o -path /run \) -prune -o \
    -name '*torvalen*' -print 2>/dev/null |
    grep -vxE '/root/(torvalen|old).deb|/usr/local/bin/torvalen_service_tool')
[ -z "$left" ] || fail "purge after the upgrade left $(echo "$left" | tr '\n' ' ')"
inside getent passwd torvalen >/dev/null && fail "purge after the upgrade left the user torvalen"
inside test ! -e /opt/torvalen || fail "purge after the upgrade left /opt/torvalen"
check "apt-get purge after the upgrade leaves no torvalen file and no user torvalen"

say "PASSED"
