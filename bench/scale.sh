#!/bin/bash
# Scale run: 200,000 connections of which 20,000 are open at once. Checks
# every flow file against the manifest and prints the peak memory, also per
# open flow direction. Run by hand: bench/scale.sh [brisand]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
brisand="${1:-$root/build/brisand}"
cache="$here/cache"
capture="$cache/scale-200000x20000.pcap"
manifest="$cache/scale-200000x20000.manifest"
work="${BENCH_WORK:-$cache/scale-work}"
flows=200000
concurrent=20000

mkdir -p "$cache"
if [ ! -f "$capture" ]; then
    echo "making $capture (once)..."
    python3 "$root/tools/gen_flows.py" --out "$capture" --flows $flows --concurrent $concurrent \
        --bytes 2000 --request 200 --mss 500 --manifest "$manifest"
fi
rm -rf "$work" && mkdir -p "$work"
/usr/bin/time -f "%e %M" -o "$cache/scale-time.out" "$brisand" -o "$work" -r "$capture"
read -r seconds peak_kib < "$cache/scale-time.out"
python3 "$here/check_manifest.py" "$work" "$manifest"
awk -v s="$seconds" -v kb="$peak_kib" -v open=$((2 * concurrent)) 'BEGIN {
    printf "%d connections, %d open at once: %.1f s, peak %.1f MB, %.0f bytes per open flow direction\n",
           '"$flows"', open / 2, s, kb / 1024, kb * 1024 / open }'
rm -rf "$work"
