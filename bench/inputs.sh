#!/usr/bin/env bash
# The cost of the input's format: one generated capture as pcap, as pcapng,
# and compressed with gzip and zstd, each read by the default run and by
# the reader alone (-FX -j 1: decoding and the flow table, no flow files),
# in interleaved rounds so that a change in the machine's load touches every
# candidate alike. Prints min, median and max of wall time per candidate,
# the ratios of the medians to the plain capture's, and the load average.
# Run by hand: bench/inputs.sh [brisand] (ROUNDS=5 by default; INPUTS_FLOWS,
# INPUTS_BYTES size the capture).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

brisand="$(bench_binary "${1:-$bench_root/build/brisand}")"
rounds="${ROUNDS:-5}"
flows="${INPUTS_FLOWS:-8000}"
bytes="${INPUTS_BYTES:-50000}"
base="$bench_cache/inputs-${flows}x${bytes}"
make_flows "$base.pcap" "$base.manifest" --flows "$flows" --concurrent 500 --bytes "$bytes"
[ -f "$base.pcapng" ] || editcap -F pcapng "$base.pcap" "$base.pcapng"
[ -f "$base.pcap.gz" ] || gzip -6 -c "$base.pcap" >"$base.pcap.gz"
[ -f "$base.pcap.zst" ] || zstd -q -3 -c "$base.pcap" >"$base.pcap.zst"
ls -l "$base".pcap* | awk '{ printf "%12d %s\n", $5, $9 }'

inputs=(pcap pcapng pcap.gz pcap.zst)
names=() commands=()
for input in "${inputs[@]}"; do
    names+=("$input, default") commands+=("-o out -r $base.$input")
done
for input in "${inputs[@]}"; do
    names+=("$input, reader alone") commands+=("-FX -j 1 -o out -r $base.$input")
done

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
declare -A times
for ((round = 0; round < rounds; round++)); do
    for i in "${!commands[@]}"; do
        # shellcheck disable=SC2086
        times[$i]+="$(timed_run "$bench_cache/inputs-work" "%e" "$brisand" ${commands[$i]}) "
    done
done
echo "load average after:  $(cut -d' ' -f1-3 /proc/loadavg)"

stats() {  # min median max of the times of candidate $1
    tr ' ' '\n' <<<"${times[$1]}" | grep . | sort -g |
        awk '{ v[NR] = $1 } END { printf "%s %s %s", v[1], v[int((NR + 1) / 2)], v[NR] }'
}
printf '%-26s %8s %8s %8s  %s\n' "run ($rounds rounds)" "min" "median" "max" "x plain"
for i in "${!commands[@]}"; do
    read -r low mid high <<<"$(stats "$i")"
    plain=$((i < ${#inputs[@]} ? 0 : ${#inputs[@]}))
    read -r _ plain_mid _ <<<"$(stats "$plain")"
    awk -v n="${names[$i]}" -v l="$low" -v m="$mid" -v h="$high" -v p="$plain_mid" \
        'BEGIN { printf "%-26s %7.2fs %7.2fs %7.2fs  %.2f\n", n, l, m, h, m / p }'
done
