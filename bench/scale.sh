#!/bin/bash
# Scale run: 200,000 connections of which 20,000 are open at once. Checks
# every flow file against the manifest and prints the peak memory, also per
# open flow direction. Run by hand: bench/scale.sh [brisand]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
# shellcheck source=bench/lib.sh
. "$here/lib.sh"
brisand="$(bench_binary "${1:-$root/build/brisand}")"
cache="$bench_cache"
capture="$cache/scale-200000x20000.pcap"
manifest="$cache/scale-200000x20000.manifest"
work="${BENCH_WORK:-$cache/scale-work}"
flows=200000
concurrent=20000

make_flows "$capture" "$manifest" --flows $flows --concurrent $concurrent \
    --bytes 2000 --request 200 --mss 500
figures="$(timed_run "$work" "%e %M" "$brisand" -o "$work" -r "$capture")"
read -r seconds peak_kib <<<"$figures"
python3 "$here/check_manifest.py" "$work" "$manifest"
awk -v s="$seconds" -v kb="$peak_kib" -v open=$((2 * concurrent)) 'BEGIN {
    printf "%d connections, %d open at once: %.1f s, peak %.1f MB, %.0f bytes per open flow direction\n",
           '"$flows"', open / 2, s, kb / 1024, kb * 1024 / open }'
rm -rf "$work"
