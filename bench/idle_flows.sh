#!/bin/bash
# Memory and time per idle flow: captures of only SYNs (each a flow that
# never writes a byte), at two sizes; the peak memory difference divided by
# the flow difference is the cost of one idle flow, and the time difference
# per packet shows whether the cost per packet stays flat as the table
# grows. Run by hand: bench/idle_flows.sh [brisand] [small] [large]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=bench/lib.sh
. "$here/lib.sh"
brisand="$(bench_binary "${1:-$bench_root/build/brisand}")"
small="${2:-100000}"
large="${3:-1000000}"
cache="$bench_cache"
declare -A seconds kib
for n in "$small" "$large"; do
    capture="$cache/syns-$n.pcap"
    make_syns "$n" "$capture"
    figures="$(timed_run "$cache/syns-work" "%e %M" "$brisand" -o . -r "$capture")"
    read -r "seconds[$n]" "kib[$n]" <<<"$figures"
    printf '%8d SYN-only flows: %6.2f s, peak %7.1f MB\n' "$n" "${seconds[$n]}" "$(awk -v k="${kib[$n]}" 'BEGIN { print k / 1024 }')"
done
awk -v n1="$small" -v n2="$large" -v k1="${kib[$small]}" -v k2="${kib[$large]}" \
    -v s1="${seconds[$small]}" -v s2="${seconds[$large]}" 'BEGIN {
    printf "per idle flow: %.0f bytes; per packet: %.2f us at %d flows, %.2f us at %d\n",
           (k2 - k1) * 1024 / (n2 - n1), s1 * 1e6 / n1, n1, s2 * 1e6 / n2, n2 }'
rm -rf "$cache/syns-work"
