#!/bin/bash
# Benchmark of the memory HTTP/2 carving holds for a connection of many
# streams: one cleartext connection (tools/gen_h2_connections.py) of 25,000,
# 50,000 and 200,000 streams carved with -a at -j 1 and -j 4, and 4
# connections of 50,000 streams carved with -AO. Each stream is a GET
# answered by a tiny gzip body, so the capture is mostly frame headers and
# header blocks: what grows with the streams is what the carver keeps of
# them. Prints the peak RSS of each run (the median of ROUNDS), and the
# cost per stream between 25,000 and 200,000 streams. The peak includes
# the flow files the carver maps (41 MB of them at 200,000 streams).
# Run by hand: bench/h2streams.sh [brisand]   (ROUNDS, default 1)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=bench/lib.sh
. "$here/lib.sh"
brisand="$(bench_binary "${1:-$bench_root/build/brisand}")"
rounds="${ROUNDS:-1}"

capture_of() {  # CONNECTIONS STREAMS: the capture's path, made once
    local capture="$bench_cache/h2-streams-$1x$2.pcap"
    if [ ! -f "$capture" ]; then
        echo "making $capture (once)..." >&2
        python3 "$bench_root/tools/gen_h2_connections.py" --out "$capture.part" --connections "$1" \
            --streams "$2" --body-bytes 33
        mv "$capture.part" "$capture"
    fi
    echo "$capture"
}

# run_peak LABEL CAPTURE OPTIONS...: one table line of peak MB and seconds.
declare -A peak_kb
run_peak() {
    local label="$1" capture="$2"
    shift 2
    local peaks="" walls=""
    for ((round = 0; round < rounds; round++)); do
        read -r e m < <(timed_run "$bench_cache/h2-streams-run" "%e %M" "$brisand" "$@" -o out -r "$capture")
        peaks+="$m "
        walls+="$e "
    done
    local kb wall
    kb="$(echo "$peaks" | median)"
    wall="$(echo "$walls" | median)"
    peak_kb[$label]="$kb"
    printf '| %-28s | %9.1f | %7ss |\n' "$label" "$(echo "$kb / 1000" | bc -l)" "$wall"
}

printf '| %-28s | %9s | %8s |\n' run "peak MB" wall
for streams in 25000 50000 200000; do
    capture="$(capture_of 1 $streams)"
    for jobs in 1 4; do run_peak "1 x $streams, -a -j $jobs" "$capture" -a -j $jobs; done
done
capture="$(capture_of 4 50000)"
for jobs in 1 4; do run_peak "4 x 50000, -AO -j $jobs" "$capture" -AO -j $jobs; done
for jobs in 1 4; do
    small="${peak_kb["1 x 25000, -a -j $jobs"]}" large="${peak_kb["1 x 200000, -a -j $jobs"]}"
    printf 'per stream, -a -j %s: %.0f bytes (25,000 to 200,000 streams)\n' "$jobs" \
        "$(echo "($large - $small) * 1000 / 175000" | bc -l)"
done
