#!/usr/bin/env bash
# Runs Torvalen as its own installation in <build>/agent: the executable is copied there, so
# its hive, list file and event log live beside it. The agent runs as the service in the
# foreground; Ctrl-C stops it.
set -euo pipefail
build=${1:-build/default}
home="$build/agent"
mkdir -p "$home"
cp -f "$build/torvalen" "$home/torvalen"
cp -f "$build/torvalen-agent" "$home/torvalen-agent"  # what `torvalen --service` runs
cp -f "$build/torvalen-smb" "$home/torvalen-smb"  # the SMB helper lives beside the executable
cp -f "$build/torvalen-tls.so" "$home/torvalen-tls.so"  # so does the TLS module (metrics HTTPS)
if [ ! -f "$home/Torvalen.unc" ]; then
  # A small demonstration configuration: the root file system, alert at 1024 MB.
  printf '"/{CR}Root file system{CR}1024"\r\n' > "$home/Torvalen.unc"
fi
if [ ! -f "$home/hklm.reg" ]; then
  # Ports that need no special rights: the status page on 8080, the XML status port on 8111.
  (umask 077 && printf '%s\n' \
    '; Torvalen registry hive (HKEY_LOCAL_MACHINE)' \
    '[HKEY_LOCAL_MACHINE\SOFTWARE\Halvor\Torvalen\3\TORVALEN]' \
    '"WebPort"="8080"' \
    '"NetPort"="8111"' > "$home/hklm.reg")
fi
port=$(sed -n 's/^"WebPort"="\([0-9]*\)".*/\1/Ip' "$home/hklm.reg" | head -n 1)
echo "Torvalen runs from $home."
echo "Status page: http://127.0.0.1:${port:-80}/ (it answers a few seconds after the start)"
exec "$home/torvalen" --service
