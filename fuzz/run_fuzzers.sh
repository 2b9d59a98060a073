#!/bin/sh
# Runs fuzz targets of build-fuzz/ for a time, each on its own corpus
# (fuzz/corpus/TARGET, not committed) grown from its seeds:
#   fuzz/run_fuzzers.sh SECONDS JOBS LOGDIR TARGET...
# One target runs in the foreground. Several run side by side, one process
# each, in LOGDIR/TARGET/, which holds its log (libFuzzer's fuzz-N.log with
# JOBS) and anything it found (crash-*, timeout-*, oom-*, leak-*); at the
# end each target's last lines are shown, and the status is 1 when any
# target failed or found something.
set -u
seconds=$1 jobs=$2 logdir=$3
shift 3
top=$(cd "$(dirname "$0")/.." && pwd)

run_one() {
    target=$1 dir=$2
    mkdir -p "$top/fuzz/corpus/$target" "$dir"
    cd "$dir" || return 1
    "$top/build-fuzz/$target" -max_total_time="$seconds" -jobs="$jobs" -workers="$jobs" \
        -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$dir/" \
        "$top/fuzz/corpus/$target" "$top/fuzz/seeds/$target"
}

if [ $# -eq 1 ]; then
    run_one "$1" "$logdir/$1"
    exit
fi
mkdir -p "$logdir"
pids=
for target in "$@"; do
    (run_one "$target" "$logdir/$target" >"$logdir/$target.log" 2>&1) &
    pids="$pids $!"
done
status=0
for pid in $pids; do
    wait "$pid" || status=1
done
for target in "$@"; do
    echo "== $target"
    logs=$(ls "$logdir/$target"/fuzz-*.log 2>/dev/null || echo "$logdir/$target.log")
    for log in $logs; do
        grep -E '^#[0-9]+[[:space:]]+DONE|^stat::number_of_executed_units|ERROR: |^artifact_prefix|Test unit written' "$log" | tail -4
    done
    for found in "$logdir/$target"/crash-* "$logdir/$target"/timeout-* "$logdir/$target"/oom-* "$logdir/$target"/leak-*; do
        [ -e "$found" ] && { echo "found: $found"; status=1; }
    done
done
exit $status
