#!/bin/bash
# Hash flooding: a capture of flows whose keys all fall into one bucket of a
# table bucketing on flow_addr::hash() (found by brute force against the
# project's own hash, as an attacker would), against a control of as many
# flows with random keys. Prints the median wall time of three runs of each
# and their ratio (target: the colliding capture within 2x its control).
# Run by hand: bench/hashflood.sh [brisand] [flows]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=bench/lib.sh
. "$here/lib.sh"
root="$bench_root"
brisand="$(bench_binary "${1:-$root/build/brisand}")"
flows="${2:-20000}"
cache="$bench_cache"
work="${BENCH_WORK:-$cache/hashflood-work}"
runs=3

[ -f "$root/build/CMakeCache.txt" ] || { echo "needs $root/build (make build first)" >&2; exit 1; }
keys="$cache/hashflood-keys-$flows.txt"
if [ ! -f "$keys" ]; then
    echo "finding $flows colliding keys (once, a few seconds per 10,000)..."
    cmake --build "$root/build" --target colliding_keys >/dev/null
    "$root/build/colliding_keys" "$flows" > "$keys.tmp" && mv "$keys.tmp" "$keys"
fi
[ -f "$cache/hashflood-control-$flows.pcap" ] ||
    python3 "$here/colliding_flows.py" --out "$cache/hashflood-control-$flows.pcap" --flows "$flows"
[ -f "$cache/hashflood-colliding-$flows.pcap" ] ||
    python3 "$here/colliding_flows.py" --out "$cache/hashflood-colliding-$flows.pcap" --keys "$keys"

# Median wall seconds of $runs runs on capture $1.
median_seconds() {
    local results=()
    for _ in $(seq $runs); do
        results+=("$(timed_run "$work" "%e" "$brisand" -o . -r "$1")")
    done
    printf '%s\n' "${results[@]}" | sort -n | sed -n "$(( (runs + 1) / 2 ))p"
}

control=$(median_seconds "$cache/hashflood-control-$flows.pcap")
colliding=$(median_seconds "$cache/hashflood-colliding-$flows.pcap")
echo "$flows flows open at once, 10 segments each; capture $(du -h "$cache/hashflood-colliding-$flows.pcap" | cut -f1)"
printf '%-30s %8.2f s\n' "control (random keys)" "$control" "colliding (one bucket)" "$colliding"
awk -v a="$colliding" -v c="$control" 'BEGIN { printf "colliding/control: %.2f (target <= 2)\n", a / c }'
rm -rf "$work"
