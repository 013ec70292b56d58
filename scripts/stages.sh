#!/bin/bash
# Runs `make <stage>` for each stage in order, stops at the first that fails, and prints how
# long each stage took (and the total) at the end either way.
# Usage: scripts/stages.sh <make command> <stage>...
set -u
make_cmd=$1
shift
names=()
times=()
status=0
start_all=$SECONDS
for stage in "$@"; do
    start=$SECONDS
    $make_cmd "$stage"
    status=$?
    names+=("$stage")
    times+=($((SECONDS - start)))
    [ "$status" = 0 ] || break
done
echo
echo "Stage times:"
for i in "${!names[@]}"; do
    printf '  %-16s %4d min %02d s\n' "${names[$i]}" $((times[i] / 60)) $((times[i] % 60))
done
total=$((SECONDS - start_all))
printf '  %-16s %4d min %02d s\n' total $((total / 60)) $((total % 60))
[ "$status" = 0 ] || echo "stage ${names[-1]} failed (exit $status)"
exit "$status"
