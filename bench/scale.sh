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
capture="$scale_capture"
manifest="$scale_manifest"
work="${BENCH_WORK:-$cache/scale-work}"
flows=200000
concurrent=20000

make_scale_capture
figures="$(timed_run "$work" "%e %M" "$brisand" -o "$work" -r "$capture")"
read -r seconds peak_kib <<<"$figures"
python3 "$here/check_manifest.py" "$work" "$manifest"
awk -v s="$seconds" -v kb="$peak_kib" -v open=$((2 * concurrent)) 'BEGIN {
    printf "%d connections, %d open at once: %.1f s, peak %.1f MB, %.0f bytes per open flow direction\n",
           '"$flows"', open / 2, s, kb / 1024, kb * 1024 / open }'
rm -rf "$work"
