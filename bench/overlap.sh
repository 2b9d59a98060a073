#!/bin/bash
# What coverage and overlap detection cost on the segment path: on the flows
# benchmark's capture (20,000 connections, every segment in order), the build
# before coverage tracking, the build before overlap detection and this one,
# with the default writer threads and with -j 1; then this build on the same
# capture with the first data segment of every direction sent twice, once
# identically and once with its last byte changed (every flow overlaps once:
# the check's open, read and compare), under --overlap last and first, and
# with --overlap-bytes. Interleaved rounds, the order of the builds turning
# from round to round; prints the median wall time, user+sys time and peak
# memory of each and the ratios to the build before coverage.
# Run by hand: bench/overlap.sh BEFORE_COVERAGE BEFORE_OVERLAP [brisand]
# (ROUNDS=9 by default).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
# shellcheck source=bench/lib.sh
. "$here/lib.sh"
[ $# -ge 2 ] || { echo "usage: $0 BEFORE_COVERAGE BEFORE_OVERLAP [brisand]" >&2; exit 2; }
before_coverage="$(bench_binary "$1")"
before_overlap="$(bench_binary "$2")"
brisand="$(bench_binary "${3:-$root/build/brisand}")"
cache="$bench_cache"
work="${BENCH_WORK:-$cache/work}"
rounds="${ROUNDS:-9}"

make_flows_capture
# Ethernet, IPv4 without options, TCP of 20 bytes, as tools/gen_flows.py
# writes them: each direction's first data record followed by its copy.
retransmitted() {
    local target="$1" change="$2"
    [ -s "$target" ] && return 0
    python3 - "$flows_capture" "$target.part" "$change" <<'PY'
import struct, sys
source, target, change = open(sys.argv[1], "rb"), open(sys.argv[2], "wb"), sys.argv[3] == "differing"
target.write(source.read(24))
seen = set()
while True:
    header = source.read(16)
    if len(header) < 16:
        break
    record = header + source.read(struct.unpack_from("<I", header, 8)[0])
    target.write(record)
    key = record[16 + 26:16 + 38]
    if len(record) > 16 + 54 and key not in seen:
        seen.add(key)
        copy = bytearray(record)
        if change:
            copy[-1] ^= 0xFF
        target.write(bytes(copy))
PY
    mv "$target.part" "$target"
}
identical="$cache/flows-20000x500-retransmitted.pcap"
differing="$cache/flows-20000x500-conflicting.pcap"
retransmitted "$identical" identical
retransmitted "$differing" differing

names=("before coverage" "before overlap" "this build"
       "before coverage -j 1" "before overlap -j 1" "this build -j 1"
       "identical copies, last" "identical copies, first"
       "differing copies, last" "differing copies, first" "differing copies, --overlap-bytes"
       "differing copies, last -j 1")
commands=("$before_coverage -o . -r $flows_capture" "$before_overlap -o . -r $flows_capture"
          "$brisand -o . -r $flows_capture"
          "$before_coverage -j 1 -o . -r $flows_capture" "$before_overlap -j 1 -o . -r $flows_capture"
          "$brisand -j 1 -o . -r $flows_capture"
          "$brisand -o . -r $identical" "$brisand --overlap first -o . -r $identical"
          "$brisand -o . -r $differing" "$brisand --overlap first -o . -r $differing"
          "$brisand --overlap-bytes -o . -r $differing" "$brisand -j 1 -o . -r $differing")
# Each run's ratios are to the build before coverage with its thread count.
bases=(0 0 0 3 3 3 0 0 0 0 0 3)

echo "machine: $(nproc) cores; $rounds rounds; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
declare -A walls cpus peaks
count=${#commands[@]}
for ((round = 0; round < rounds; round++)); do
    for ((k = 0; k < count; k++)); do
        i=$(((k + round) % count))
        # shellcheck disable=SC2086
        read -r wall user sys peak < <(timed_run "$work" "%e %U %S %M" ${commands[$i]})
        walls[$i]+="$wall "
        cpus[$i]+="$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }') "
        peaks[$i]+="$peak "
    done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

printf "| run | wall s | user+sys s | peak MiB | wall / before coverage | user+sys / before coverage |\n"
printf "|---|---|---|---|---|---|\n"
for ((i = 0; i < count; i++)); do
    base="${bases[$i]}"
    wall="$(median <<<"${walls[$i]}")" cpu="$(median <<<"${cpus[$i]}")" peak="$(median <<<"${peaks[$i]}")"
    base_wall="$(median <<<"${walls[$base]}")" base_cpu="$(median <<<"${cpus[$base]}")"
    awk -v n="${names[$i]}" -v w="$wall" -v c="$cpu" -v p="$peak" -v bw="$base_wall" -v bc="$base_cpu" \
        'BEGIN { printf "| %s | %.2f | %.2f | %d | %.3f | %.3f |\n", n, w, c, p / 1024, w / bw, c / bc }'
done
