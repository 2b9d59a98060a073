#!/bin/bash
# Benchmark of HTTP/2 carving: a capture of many cleartext h2 connections
# (tools/gen_h2_connections.py: CONNECTIONS connections of STREAMS streams,
# each answered with a gzip body), and the same bytes with the preface and
# the server's first frame changed so that nothing in it is HTTP/2. Prints
# the medians of ROUNDS interleaved rounds of: no carving, -a on the
# capture without HTTP/2, -a on the HTTP/2 capture; the difference of the
# last two is what carving the streams costs (the objects, their digests,
# decoding every body).
# Run by hand: bench/http2.sh [brisand]   (CONNECTIONS, STREAMS, ROUNDS)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=bench/lib.sh
. "$here/lib.sh"
brisand="$(bench_binary "${1:-$bench_root/build/brisand}")"
connections="${CONNECTIONS:-1000}"
streams="${STREAMS:-8}"
rounds="${ROUNDS:-3}"
h2="$bench_cache/h2-${connections}x${streams}.pcap"
plain="$bench_cache/h2-${connections}x${streams}-not-h2.pcap"
for capture in "$h2" "$plain"; do
    [ -f "$capture" ] && continue
    echo "making $capture (once)..."
    flag=""
    [ "$capture" = "$plain" ] && flag="--not-h2"
    python3 "$bench_root/tools/gen_h2_connections.py" --out "$capture.part" --connections "$connections" \
        --streams "$streams" $flag
    mv "$capture.part" "$capture"
done
echo "capture: $(du -h "$h2" | cut -f1), $connections connections of $streams streams"

declare -A wall cpu peak
names=("no carving (h2 capture)" "-a, no HTTP/2 in the capture" "-a, HTTP/2 capture")
for ((round = 0; round < rounds; round++)); do
    for i in 0 1 2; do
        case $i in
        0) set -- "$brisand" -o out -r "$h2" ;;
        1) set -- "$brisand" -a -o out -r "$plain" ;;
        2) set -- "$brisand" -a -o out -r "$h2" ;;
        esac
        read -r e u s m < <(timed_run "$bench_cache/h2-run" "%e %U %S %M" "$@")
        wall[$i]+="$e "
        cpu[$i]+="$(echo "$u + $s" | bc) "
        peak[$i]+="$m "
    done
done
median() { tr ' ' '\n' | grep . | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
printf '| %-30s | %8s | %9s | %9s |\n' run wall user+sys "peak MB"
for i in 0 1 2; do
    printf '| %-30s | %7ss | %8ss | %9.1f |\n' "${names[$i]}" "$(echo "${wall[$i]}" | median)" \
        "$(echo "${cpu[$i]}" | median)" "$(echo "$(echo "${peak[$i]}" | median) / 1000" | bc -l)"
done
objects=$(ls "$bench_cache/h2-run/out" | grep -c -- '-H2-' || true)
echo "objects carved in the last -a run: $objects"
