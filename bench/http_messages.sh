#!/bin/bash
# Memory and time of carving (-AO) one flow of many small messages: N "204"
# responses, and N pipelined request/response pairs, at two sizes each. The
# peak memory should not grow with the messages (beyond the mapping of the
# flow file) and the time should grow linearly with them.
# Run by hand: bench/http_messages.sh [brisand] [small] [large]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=bench/lib.sh
. "$here/lib.sh"
brisand="$(bench_binary "${1:-$bench_root/build/brisand}")"
small="${2:-40000}"
large="${3:-200000}"
cache="$bench_cache"
for kind in responses pairs; do
    for n in "$small" "$large"; do
        [ "$kind" = pairs ] && n=$((n / 2))
        capture="$cache/http-$kind-$n.pcap"
        [ -f "$capture" ] || python3 "$bench_root/tools/gen_http_messages.py" --out "$capture" --"$kind" "$n"
        read -r seconds kib <<<"$(timed_run "$cache/http-messages-work" "%e %M" "$brisand" -AO -o . -r "$capture")"
        printf '%8d %-9s %6.2f s, peak %7.1f MB\n' "$n" "$kind" "$seconds" "$(awk -v k="$kib" 'BEGIN { print k / 1024 }')"
    done
done
rm -rf "$cache/http-messages-work"
