#!/bin/bash
# Scale run: 200,000 connections of which 20,000 are open at once, against
# the same shape at 20,000 connections (2,000 open). Checks every flow file
# of both against their manifests and prints the peak memory per open flow
# direction; then times the default writers, --fanout 64 and -j 1 on both in
# interleaved rounds and prints min, median and max of wall time, the cost
# per packet, and the ratio of the large capture's cost per packet to the
# small one's (flat in connections: at most 1.3), with the load average.
# Run by hand: bench/scale.sh [brisand] (ROUNDS=5 by default). SCALE_OPEN=N
# keeps N of the 200,000 connections open at once instead of 20,000 (e.g.
# 2000, as many as the small capture keeps: then the two differ only in the
# number of files, not in the number of flows open at once).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
# shellcheck source=bench/lib.sh
. "$here/lib.sh"
brisand="$(bench_binary "${1:-$root/build/brisand}")"
work="${BENCH_WORK:-$bench_cache/scale-work}"
rounds="${ROUNDS:-5}"

large_open="${SCALE_OPEN:-20000}"
if [ "$large_open" = 20000 ]; then
    make_scale_capture
else
    scale_capture="$bench_cache/scale-200000x$large_open.pcap"
    scale_manifest="$bench_cache/scale-200000x$large_open.manifest"
    make_flows "$scale_capture" "$scale_manifest" --flows 200000 --concurrent "$large_open" \
        --bytes 2000 --request 200 --mss 500
fi
make_scale_small_capture
captures=("$scale_small_capture" "$scale_capture")
manifests=("$scale_small_manifest" "$scale_manifest")
labels=("20,000 connections (2,000 open)" "200,000 connections ($large_open open)")
open_directions=(4000 $((2 * large_open)))
for c in 0 1; do
    figures="$(timed_run "$work" "%e %M" "$brisand" -o . -r "${captures[$c]}")"
    read -r seconds peak_kib <<<"$figures"
    python3 "$here/check_manifest.py" "$work" "${manifests[$c]}"
    awk -v l="${labels[$c]}" -v s="$seconds" -v kb="$peak_kib" -v open="${open_directions[$c]}" 'BEGIN {
        printf "%s: %.1f s, peak %.1f MB, %.0f bytes per open flow direction\n",
               l, s, kb / 1024, kb * 1024 / open }'
done

variants=("default -j" "--fanout 64" "-j 1")
options=("" "--fanout 64" "-j 1")
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
results="$bench_cache/scale-results.txt"
: > "$results"
for _ in $(seq "$rounds"); do
    for c in 0 1; do
        for v in "${!variants[@]}"; do
            # shellcheck disable=SC2086
            echo "$c $v $(timed_run "$work" "%e %U %S" "$brisand" ${options[$v]} -o . -r "${captures[$c]}")" >> "$results"
        done
    done
done
echo "load average after:  $(cut -d' ' -f1-3 /proc/loadavg)"

# "min median max" wall seconds of variant $2 on capture $1.
spread() {
    awk -v c="$1" -v v="$2" '$1 == c && $2 == v { print $3 }' "$results" | sort -n |
        awk '{ v[NR] = $1 } END { print v[1], v[int((NR + 1) / 2)], v[NR] }'
}
printf '%-36s %-12s %-22s %12s\n' "capture ($rounds rounds)" "run" "wall min/med/max" "per packet"
declare -A per_packet
for c in 0 1; do
    packets="$(capture_packets "${captures[$c]}")"
    for v in "${!variants[@]}"; do
        read -r w1 w2 w3 <<<"$(spread "$c" "$v")"
        per_packet[$c.$v]="$(awk -v w="$w2" -v p="$packets" 'BEGIN { printf "%.3f", w * 1e6 / p }')"
        awk -v l="${labels[$c]}" -v n="${variants[$v]}" -v w1="$w1" -v w2="$w2" -v w3="$w3" \
            -v u="${per_packet[$c.$v]}" \
            'BEGIN { printf "%-36s %-12s %5.2f/%5.2f/%5.2f s %9.2f us\n", l, n, w1, w2, w3, u }'
    done
done
for v in "${!variants[@]}"; do
    awk -v n="${variants[$v]}" -v a="${per_packet[0.$v]}" -v b="${per_packet[1.$v]}" \
        'BEGIN { printf "%s: cost per packet at 200,000 / at 20,000 connections: %.2f (target <= 1.3)\n", n, b / a }'
done
rm -rf "$work"
