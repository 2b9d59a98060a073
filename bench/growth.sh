#!/bin/bash
# Growth table: whether brisand's cost grows with its input and no faster.
#  1. In bytes: captures of 256 MiB, 1 GiB and 4 GiB shaped as bench/flows.sh's
#     (500 connections open at once, 50,000 bytes from server to client each,
#     so 5,000 / 20,000 / 80,000 connections): wall, user+sys and peak memory,
#     seconds per GiB (should stay within 15% from the smallest to the
#     largest) and the ratio to the floor, split into two files per connection.
#  2. In connections: 10,000, 200,000 and 3,000,000 short connections (a
#     200-byte request, 2,000 bytes back in 500-byte segments, FINs), 500 open
#     at once: packets, wall, microseconds per packet (should stay within 25%)
#     and peak memory.
#  3. Idle flows: 100,000 and 3,000,000 lone SYNs, all open at the end of the
#     capture: peak memory, bytes per idle flow (difference of the peaks over
#     the difference of the flows) and microseconds per packet.
# brisand runs with its defaults (writer threads included), the output in an
# emptied directory. Captures are made once under bench/cache (BENCH_CACHE
# names another directory): the largest take about 9 GB and minutes to make;
# the 3,000,000-connection run writes 6 million flow files (about 26 GB).
# GROWTH_SMALL=1 scales every size down (16/32/64 MiB; 1,000/5,000/20,000
# connections; 10,000/100,000 SYNs) to try the script out. ROUNDS=N (default
# 1) interleaves N rounds of every run and takes the medians. GROWTH_CHECK=1
# also checks every flow file of the first round against the capture's
# manifest, outside the timing.
# Run by hand, on a quiet machine: bench/growth.sh [brisand]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=bench/lib.sh
. "$here/lib.sh"
brisand="$(bench_binary "${1:-$bench_root/build/brisand}")"
work="${BENCH_WORK:-$bench_cache/growth-work}"
rounds="${ROUNDS:-1}"
open_at_once=500
if [ -n "${GROWTH_SMALL:-}" ]; then
    capture_mib=(16 32 64) short_connections=(1000 5000 20000) idle_flows=(10000 100000)
else
    capture_mib=(256 1024 4096) short_connections=(10000 200000 3000000) idle_flows=(100000 3000000)
fi
# GROWTH_CONNECTIONS="10000 200000" runs the second table at those sizes only (the
# 3,000,000-connection run needs about 26 GB of free disk).
if [ -n "${GROWTH_CONNECTIONS:-}" ]; then read -r -a short_connections <<<"$GROWTH_CONNECTIONS"; fi

# Packets in a classic pcap file, counted once and kept beside it.
packets_in() {
    [ -f "$1.packets" ] || { python3 - "$1" > "$1.packets.part" && mv "$1.packets.part" "$1.packets"; } <<'PY'
import struct, sys
count = 0
with open(sys.argv[1], "rb") as capture:
    capture.seek(24)
    while len(header := capture.read(16)) == 16:
        capture.seek(struct.unpack("<I", header[8:12])[0], 1)
        count += 1
print(count)
PY
    cat "$1.packets"
}

# Every run of the table: "table size capture manifest", the tables of bytes,
# floor, short, idle; size is the connections or flows in the capture.
runs=()
for mib in "${capture_mib[@]}"; do
    # 1 GiB of this shape holds 20,000 connections (bench/flows.sh's capture).
    connections=$(( mib * 20000 / 1024 ))
    capture="$bench_cache/flows-${connections}x$open_at_once.pcap"
    make_flows "$capture" "${capture%.pcap}.manifest" --flows "$connections" \
        --concurrent $open_at_once --bytes 50000
    runs+=("bytes $connections $capture ${capture%.pcap}.manifest" "floor $connections $capture -")
done
for connections in "${short_connections[@]}"; do
    capture="$bench_cache/short-${connections}x$open_at_once.pcap"
    make_flows "$capture" "${capture%.pcap}.manifest" --flows "$connections" \
        --concurrent $open_at_once --request 200 --bytes 2000 --mss 500
    runs+=("short $connections $capture ${capture%.pcap}.manifest")
done
for flows in "${idle_flows[@]}"; do
    make_syns "$flows" "$bench_cache/syns-$flows.pcap"
    runs+=("idle $flows $bench_cache/syns-$flows.pcap -")
done

echo "machine: $(nproc) cores (default writers: $(( $(nproc) < 8 ? $(nproc) : 8 ))), $(free -g | awk '/Mem:/ {print $2}') GiB; $rounds round(s)"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
results="$bench_cache/growth-results.txt"
: > "$results"
for round in $(seq "$rounds"); do
    for i in "${!runs[@]}"; do
        read -r table size capture manifest <<<"${runs[$i]}"
        command=("$brisand" -o . -r "$capture")
        [ "$table" = floor ] && command=(split -n $(( 2 * size )) "$capture")
        # Every run starts alike: no writes of an earlier one still going to
        # the disk (removed first, so that they need not be written at all),
        # and the capture as warm in the page cache as memory allows.
        rm -rf "$work" && sync
        cat "$capture" > /dev/null
        figures="$(timed_run "$work" "%e %U %S %M" "${command[@]}")"
        echo "$i $figures" >> "$results"
        if [ -n "${GROWTH_CHECK:-}" ] && [ "$round" = 1 ] && [ "$manifest" != - ]; then
            python3 "$here/check_manifest.py" "$work" "$manifest"
        fi
    done
done
rm -rf "$work"
echo "load average after:  $(cut -d' ' -f1-3 /proc/loadavg)"

# The median (by wall time) of run $1's rounds: "wall user sys kib".
median() {
    awk -v i="$1" '$1 == i { print $2, $3, $4, $5 }' "$results" | sort -n |
        sed -n "$(( (rounds + 1) / 2 ))p"
}
# verdict LIMIT VALUE...: the largest VALUE over the first, and whether
# every VALUE lies within LIMIT (a fraction) of the first.
verdict() {
    local limit="$1"
    shift
    awk -v limit="$limit" 'BEGIN {
        worst = 0
        for (i = 2; i < ARGC; i++) {
            d = ARGV[i] / ARGV[1] - 1; if (d < 0) d = -d; if (d > worst) worst = d
        }
        printf "at the largest size / at the smallest: %.2f; every size within %d%% of the smallest: %s\n",
               ARGV[ARGC - 1] / ARGV[1], limit * 100, worst <= limit ? "yes" : "NO"
    }' "$@"
}

echo
echo "1. Linear in bytes ($open_at_once connections open at once, 50,000 bytes each)"
printf '%9s %11s %9s %9s %9s %9s %8s\n' capture connections wall user+sys peak "s/GiB" "x floor"
per_gib=()
for i in "${!runs[@]}"; do
    read -r table size capture _ <<<"${runs[$i]}"
    [ "$table" = bytes ] || continue
    read -r wall user sys kib <<<"$(median "$i")"
    floor_wall="$(median $(( i + 1 )) | cut -d' ' -f1)"
    bytes="$(stat -L -c %s "$capture")"
    per_gib+=("$(awk -v s="$wall" -v b="$bytes" 'BEGIN { print s * 2^30 / b }')")
    awk -v b="$bytes" -v n="$size" -v s="$wall" -v u="$user" -v y="$sys" -v kb="$kib" -v f="$floor_wall" \
        'BEGIN { printf "%5.0f MiB %11d %7.2f s %7.2f s %6.1f MB %9.2f %8.2f\n",
                 b / 2^20, n, s, u + y, kb / 1024, s * 2^30 / b, s / f }'
done
echo "seconds per GiB: $(verdict 0.15 "${per_gib[@]}")"

echo
echo "2. Flat in connections (short connections, $open_at_once open at once)"
printf '%11s %11s %9s %11s %9s\n' connections packets wall "us/packet" peak
per_packet=()
for i in "${!runs[@]}"; do
    read -r table size capture _ <<<"${runs[$i]}"
    [ "$table" = short ] || continue
    read -r wall _ _ kib <<<"$(median "$i")"
    packets="$(packets_in "$capture")"
    per_packet+=("$(awk -v s="$wall" -v p="$packets" 'BEGIN { print s * 1e6 / p }')")
    awk -v n="$size" -v p="$packets" -v s="$wall" -v kb="$kib" \
        'BEGIN { printf "%11d %11d %7.2f s %11.2f %6.1f MB\n", n, p, s, s * 1e6 / p, kb / 1024 }'
done
echo "time per packet: $(verdict 0.25 "${per_packet[@]}")"

echo
echo "3. Idle flows (a lone SYN each, all open at the end of the capture)"
printf '%11s %9s %11s %9s\n' flows wall "us/packet" peak
idle=()
for i in "${!runs[@]}"; do
    read -r table size _ _ <<<"${runs[$i]}"
    [ "$table" = idle ] || continue
    read -r wall _ _ kib <<<"$(median "$i")"
    idle+=("$size $kib")
    awk -v n="$size" -v s="$wall" -v kb="$kib" \
        'BEGIN { printf "%11d %7.2f s %11.2f %6.1f MB\n", n, s, s * 1e6 / n, kb / 1024 }'
done
read -r fewest fewest_kib <<<"${idle[0]}"
read -r most most_kib <<<"${idle[-1]}"
awk -v n1="$fewest" -v k1="$fewest_kib" -v n2="$most" -v k2="$most_kib" \
    'BEGIN { printf "per idle flow: %.0f bytes\n", (k2 - k1) * 1024 / (n2 - n1) }'
