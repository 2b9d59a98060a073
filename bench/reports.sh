#!/bin/bash
# Benchmark of the reports beside the XML one, over two captures: the flows
# benchmark's (20,000 connections, 500 open at once: 40,000 flows, every one
# in the page's table) and the scale benchmark's (200,000 connections: 400,000
# flows, past the page's bound of 50,000, so the table keeps the largest and
# the damaged). Each with -FM, then the same with --json, --html, and both, in
# interleaved rounds so that a change in the machine's load touches every
# candidate alike. Prints the median wall time and peak memory of each and its
# cost over the plain run (the HTML index should stay under 2% of it), and
# the sizes of the JSON report and the page.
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
make_scale_capture

median() { tr ' ' '\n' | grep . | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

# bench_reports CAPTURE: the four runs over it, their figures and file sizes.
bench_reports() {
    local capture="$1"
    local names=("-FM" "-FM --json" "-FM --html" "-FM --json --html")
    local commands=("$brisand -FM -o . -r $capture"
                    "$brisand -FM --json ../reports.json -o . -r $capture"
                    "$brisand -FM --html ../index.html -o . -r $capture"
                    "$brisand -FM --json ../reports.json --html ../index.html -o . -r $capture")
    local -A seconds memory
    for ((round = 1; round <= rounds; round++)); do
        for i in "${!commands[@]}"; do
            # shellcheck disable=SC2086
            read -r s m < <(timed_run "$work" "%e %M" ${commands[$i]})
            seconds[$i]+="$s "
            memory[$i]+="$m "
        done
    done
    local base
    base="$(echo "${seconds[0]}" | median)"
    echo "$(basename "$capture"):"
    printf "%-22s %10s %10s %12s\n" "run" "median s" "cost" "peak KiB"
    for i in "${!commands[@]}"; do
        s="$(echo "${seconds[$i]}" | median)"
        m="$(echo "${memory[$i]}" | median)"
        printf "%-22s %10s %9.1f%% %12s\n" "${names[$i]}" "$s" "$(echo "($s - $base) * 100 / $base" | bc -l)" "$m"
    done
    ls -l "$bench_cache/reports.json" "$bench_cache/index.html" | awk '{print $5, $9}'
}

bench_reports "$flows_capture"
bench_reports "$scale_capture"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
