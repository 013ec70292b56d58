#!/usr/bin/env bash
# Runs Torvalen as its own installation in <build>/agent: the executable is copied there, so
# its hive, list file and event log live beside it.
set -euo pipefail
build=${1:-build/default}
home="$build/agent"
mkdir -p "$home"
cp -f "$build/torvalen" "$home/torvalen"
cp -f "$build/torvalen-smb" "$home/torvalen-smb"  # the SMB helper lives beside the executable
if [ ! -f "$home/Torvalen.unc" ]; then
  # A small demonstration configuration: the root file system, alert at 1024 MB.
  printf '"/{CR}Root file system{CR}1024"\r\n' > "$home/Torvalen.unc"
fi
exec "$home/torvalen" "${@:2}"
