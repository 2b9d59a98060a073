#!/bin/bash
# Benchmark of HTTP carving on HTTP-heavy captures: 500 keep-alive
# connections with 25,000 and 100,000 small responses
# (tools/make_http_heavy.py), where every header and body is a file of its
# own. Runs brisand -a in the default layout and with --fanout 64, brisand
# without carving (the flows alone) and tshark --export-objects http (the
# peer) in interleaved rounds, so that a change in the machine's load
# touches every candidate alike; prints min, median and max of wall time,
# user+sys and peak memory, the ratios of the medians to tshark's in the
# same run, and the load average before and after.
# Run by hand: bench/http.sh [brisand] (ROUNDS=5 by default;
# HTTP_CAPTURES="25000" for the smaller capture alone).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
# shellcheck source=bench/lib.sh
. "$here/lib.sh"
brisand="$(bench_binary "${1:-$root/build/brisand}")"
work="${BENCH_WORK:-$bench_cache/work}"
rounds="${ROUNDS:-5}"
command -v tshark >/dev/null || { echo "needs tshark (apt-get install tshark)" >&2; exit 1; }

# make_http_capture RESPONSES: the capture's path, made once.
make_http_capture() {
    local capture="$bench_cache/http-$1x500.pcap"
    if [ ! -f "$capture" ]; then
        echo "making $capture (once)..." >&2
        python3 "$root/tools/make_http_heavy.py" --out "$capture.part" --connections 500 \
            --exchanges "$(( $1 / 500 ))"
        mv "$capture.part" "$capture"
    fi
    echo "$capture"
}

names=("brisand -a" "brisand -a --fanout 64" "brisand (flows only)" "tshark --export-objects http")
echo "machine: $(nproc) cores, $(free -g | awk '/Mem:/ {print $2}') GiB"
for responses in ${HTTP_CAPTURES:-25000 100000}; do
    capture="$(make_http_capture "$responses")"
    commands=("$brisand -a -o . -r $capture" "$brisand -a --fanout 64 -o . -r $capture"
              "$brisand -o . -r $capture" "tshark -q -r $capture --export-objects http,objects")
    echo
    echo "capture: $responses responses over 500 connections, $(du -h "$capture" | cut -f1)"
    echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
    results="$bench_cache/http-results.txt"
    : > "$results"
    for _ in $(seq "$rounds"); do
        for i in "${!commands[@]}"; do
            # shellcheck disable=SC2086
            echo "$i $(timed_run "$work" "%e %U %S %M" ${commands[$i]})" >> "$results"
        done
    done
    echo "load average after:  $(cut -d' ' -f1-3 /proc/loadavg)"
    # "min median max" of column $2 (2 wall, 3 user+sys, 4 peak KiB) of candidate $1.
    spread() {
        awk -v i="$1" -v c="$2" '$1 == i { print (c == 3 ? $3 + $4 : (c == 4 ? $5 : $2)) }' "$results" |
            sort -n | awk '{ v[NR] = $1 } END { print v[1], v[int((NR + 1) / 2)], v[NR] }'
    }
    peer="$(spread 3 2 | cut -d' ' -f2)"
    printf '%-30s %-22s %-22s %10s %9s\n' "run ($rounds rounds)" "wall min/med/max" \
        "user+sys min/med/max" "peak med" "x tshark"
    for i in "${!commands[@]}"; do
        read -r w1 w2 w3 <<<"$(spread "$i" 2)"
        read -r c1 c2 c3 <<<"$(spread "$i" 3)"
        read -r _ kb _ <<<"$(spread "$i" 4)"
        awk -v n="${names[$i]}" -v w1="$w1" -v w2="$w2" -v w3="$w3" -v c1="$c1" -v c2="$c2" \
            -v c3="$c3" -v kb="$kb" -v p="$peer" \
            'BEGIN { printf "%-30s %5.2f/%5.2f/%5.2f s    %5.2f/%5.2f/%5.2f s   %7.1f MB %9.2f\n",
                     n, w1, w2, w3, c1, c2, c3, kb / 1024, w2 / p }'
    done
    echo "targets: -a <= 1.0 x tshark, -a --fanout 64 <= 0.5 x tshark"
done
rm -rf "$work"
