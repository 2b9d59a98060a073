#!/bin/bash
# Benchmark of the reports beside the XML one, over two captures: the flows
# benchmark's (20,000 connections, 500 open at once: 40,000 flows, every one
# in the page's table) and the scale benchmark's (200,000 connections: 400,000
# flows, past the page's bound of 50,000, so the table keeps the largest and
# the damaged), each with -FM; and -a over bench/http.sh's smaller capture
# (25,000 responses on 1,000 flows: 75,000 objects, past the objects table's
# bound). Each plain, then the same with --json, --html, both, and
# --zeek-logs (the logs beside the output directory), in
# interleaved rounds so that a change in the machine's load touches every
# candidate alike. Prints the median wall time and peak memory of each and its
# cost over the plain run (the HTML index should stay under 2% of it), and
# the sizes of the JSON report and the page.
# Run by hand: bench/reports.sh [brisand] (ROUNDS=5 by default; CASES="flows
# http" for some of the three: flows, scale, http).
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
http_capture="$bench_cache/http-25000x500.pcap"
[ -f "$http_capture" ] || {
    echo "making $http_capture (once)..."
    python3 "$root/tools/make_http_heavy.py" --out "$http_capture.part" --connections 500 --exchanges 50
    mv "$http_capture.part" "$http_capture"
}

median() { tr ' ' '\n' | grep . | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

# bench_reports CAPTURE OPTIONS: the four runs over it, their figures and
# file sizes.
bench_reports() {
    local capture="$1" options="$2"
    local names=("$options" "$options --json" "$options --html" "$options --json --html" "$options --zeek-logs")
    local commands=("$brisand $options -o . -r $capture"
                    "$brisand $options --json ../reports.json -o . -r $capture"
                    "$brisand $options --html ../index.html -o . -r $capture"
                    "$brisand $options --json ../reports.json --html ../index.html -o . -r $capture"
                    "$brisand $options --zeek-logs ../zeek -o . -r $capture")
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
    ls -l "$bench_cache/reports.json" "$bench_cache/index.html" "$bench_cache"/zeek/*.log | awk '{print $5, $9}'
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for case in ${CASES:-flows scale http}; do
    case "$case" in
    flows) bench_reports "$flows_capture" -FM ;;
    scale) bench_reports "$scale_capture" -FM ;;
    http) bench_reports "$http_capture" -a ;;
    *) echo "no case $case (flows, scale, http)" >&2; exit 2 ;;
    esac
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
