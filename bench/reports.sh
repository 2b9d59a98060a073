#!/bin/bash
# Benchmark of the reports beside the XML one: the flows benchmark's capture
# (20,000 connections, 500 open at once) with -FM, then the same with
# --json, --html, and both, in interleaved rounds so that a change in the
# machine's load touches every candidate alike. Prints the median wall time
# and peak memory of each and its cost over the plain run (the HTML index
# should stay under 2% of it), and the sizes of the JSON report and the page.
# Run by hand: bench/reports.sh [brisand] (ROUNDS=5 by default).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
# shellcheck source=bench/lib.sh
. "$here/lib.sh"
brisand="$(bench_binary "${1:-$root/build/brisand}")"
work="${BENCH_WORK:-$bench_cache/work}"
rounds="${ROUNDS:-5}"

make_flows_capture

names=("-FM" "-FM --json" "-FM --html" "-FM --json --html")
commands=("$brisand -FM -o . -r $flows_capture"
          "$brisand -FM --json ../reports.json -o . -r $flows_capture"
          "$brisand -FM --html ../index.html -o . -r $flows_capture"
          "$brisand -FM --json ../reports.json --html ../index.html -o . -r $flows_capture")
declare -A seconds memory
for ((round = 1; round <= rounds; round++)); do
    for i in "${!commands[@]}"; do
        # shellcheck disable=SC2086
        read -r s m < <(timed_run "$work" "%e %M" ${commands[$i]})
        seconds[$i]+="$s "
        memory[$i]+="$m "
    done
done
median() { tr ' ' '\n' | grep . | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
base="$(echo "${seconds[0]}" | median)"
printf "%-22s %10s %10s %12s\n" "run" "median s" "cost" "peak KiB"
for i in "${!commands[@]}"; do
    s="$(echo "${seconds[$i]}" | median)"
    m="$(echo "${memory[$i]}" | median)"
    printf "%-22s %10s %9.1f%% %12s\n" "${names[$i]}" "$s" "$(echo "($s - $base) * 100 / $base" | bc -l)" "$m"
done
ls -l "$bench_cache/reports.json" "$bench_cache/index.html" | awk '{print $5, $9}'
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
