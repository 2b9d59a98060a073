#!/bin/bash
# Benchmark of the main job: writing every flow of a 1 GiB capture of 20,000
# connections (500 open at once) to its own file. Runs brisand with the
# default writer threads, with -j 1, -FM and -f 100, the floor (split writing
# the same number of files and bytes with no decoding), cp of the capture,
# brisand with HTTP carving (-a against -FM, -AH -AO against the plain run),
# a peer (tcptrace -e), and the build with the built-in capture reader
# (build-own/, or OWN_READER_BRISAND) beside this one, in interleaved
# rounds so that a change in the machine's load touches every candidate alike; prints the median wall time
# and peak memory of each, the ratios to the floor and the targets, and the
# load average. Run by hand: bench/flows.sh [brisand] (ROUNDS=5 by default).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
# shellcheck source=bench/lib.sh
. "$here/lib.sh"
brisand="$(bench_binary "${1:-$root/build/brisand}")"
cache="$bench_cache"
work="${BENCH_WORK:-$cache/work}"
capture="$flows_capture"
manifest="$flows_manifest"
rounds="${ROUNDS:-5}"

make_flows_capture

# Runs "$@" in an empty directory; prints "seconds kilobytes".
measure() {
    timed_run "$work" "%e %M" "$@"
}

names=("brisand (default -j)" "brisand -j 1" "brisand -FM" "brisand -f 100 (ring 95)"
       "floor: split -n 40000" "cp of the capture" "brisand -a" "brisand -AH -AO"
       "brisand --fanout 64")
commands=("$brisand -o . -r $capture" "$brisand -j 1 -o . -r $capture"
          "$brisand -FM -o . -r $capture" "$brisand -f 100 -o . -r $capture"
          "split -n 40000 $capture" "cp $capture copy"
          "$brisand -a -o . -r $capture" "$brisand -AH -AO -o . -r $capture"
          "$brisand --fanout 64 -o . -r $capture")
peer=""
if command -v tcptrace >/dev/null; then
    peer="${#commands[@]}"
    names+=("peer: tcptrace -e -n")
    commands+=("tcptrace -e -n $capture")
else
    echo "peer: tcptrace not installed (apt-get install tcptrace)"
fi
# The capture reader's cost: this build (libpcap) beside the build with the
# built-in reader (make build-own), with and without flow files (-FX leaves
# decoding and the flow table, where the reader's share is largest).
own="${OWN_READER_BRISAND:-$root/build-own/brisand}"
own_index=""
if [ -x "$own" ]; then
    own_index="${#commands[@]}"
    names+=("built-in reader (default -j)" "built-in reader -j 1" "brisand -FX -j 1"
            "built-in reader -FX -j 1")
    commands+=("$own -o . -r $capture" "$own -j 1 -o . -r $capture"
               "$brisand -FX -j 1 -o . -r $capture" "$own -FX -j 1 -o . -r $capture")
else
    echo "built-in reader: no binary at $own (make build-own)"
fi

# The pwrite floor (bench/pwrite_floor.c): the same files and bytes in
# per-segment pwrites with no capture read and nothing decoded, from one
# thread, from eight, and from eight over 64 subdirectories; then the same
# in 32 KiB writes, the size brisand gathers a flow's segments to; and the
# machine's buffered write bandwidth (dd of as many bytes in 1 MiB writes
# to one file).
floor_index=""
if command -v cc >/dev/null; then
    floor_program="$cache/pwrite_floor"
    cc -O2 -pthread -o "$floor_program" "$here/pwrite_floor.c"
    floor_index="${#commands[@]}"
    names+=("pwrite floor, 1 thread" "pwrite floor, 8 threads" "pwrite floor, 8 thr, 64 dirs"
            "32 KiB floor, 1 thread" "32 KiB floor, 8 threads" "32 KiB floor, 8 thr, 64 dirs")
    commands+=("$floor_program $manifest 500 1448 1" "$floor_program $manifest 500 1448 8"
               "$floor_program $manifest 500 1448 8 64"
               "$floor_program $manifest 500 32768 1" "$floor_program $manifest 500 32768 8"
               "$floor_program $manifest 500 32768 8 64")
else
    echo "pwrite floor: no C compiler (cc)"
fi

bandwidth_index="${#commands[@]}"
names+=("dd, buffered bandwidth")
commands+=("dd if=/dev/zero of=bandwidth bs=1M count=$(( $(stat -c %s "$capture") >> 20 ))")

cores="$(nproc)"
echo "machine: $cores cores, $(free -g | awk '/Mem:/ {print $2}') GiB; capture $(du -h "$capture" | cut -f1);" \
     "default writers: $(( cores < 8 ? cores : 8 ))"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for variant in "" "-j 1"; do
    # shellcheck disable=SC2086
    measure $brisand $variant -o . -r "$capture" >/dev/null
    python3 "$here/check_manifest.py" "$work" "$manifest"
done

results="$cache/results.txt"
: > "$results"
for _ in $(seq "$rounds"); do
    for i in "${!commands[@]}"; do
        # shellcheck disable=SC2086
        figures="$(measure ${commands[$i]})"
        echo "$i $figures" >> "$results"
    done
done
echo "load average after:  $(cut -d' ' -f1-3 /proc/loadavg)"

# Median of one candidate's rounds: "seconds kilobytes".
median() {
    awk -v i="$1" '$1 == i { print $2, $3 }' "$results" | sort -n |
        sed -n "$(( (rounds + 1) / 2 ))p"
}
# "min max" wall seconds of one candidate's rounds.
wall_range() {
    awk -v i="$1" '$1 == i { print $2 }' "$results" | sort -n | awk 'NR == 1 { lo = $1 } { hi = $1 } END { print lo, hi }'
}
floor_sec="$(median 4 | cut -d' ' -f1)"
declare -A targets=([0]="<= 0.30" [1]="<= 0.6" [2]="<= 0.6" [3]="<= 1.2" [8]="<= 0.15")
printf '%-28s %9s %15s %10s %9s  %s\n' "run (median of $rounds)" "wall" "min-max" "peak" "x floor" "target"
for i in "${!commands[@]}"; do
    read -r sec kb <<<"$(median "$i")"
    read -r lo hi <<<"$(wall_range "$i")"
    target="${targets[$i]:-}"
    [ "$i" = "$peer" ] && target=">= 5 x default brisand"
    awk -v n="${names[$i]}" -v s="$sec" -v lo="$lo" -v hi="$hi" -v kb="$kb" -v f="$floor_sec" -v t="$target" \
        'BEGIN { printf "%-28s %7.2f s %6.2f-%6.2f s %7.1f MB %9.2f  %s\n", n, s, lo, hi, kb / 1024, s / f, t }'
done
if [ -n "$peer" ]; then
    awk -v p="$(median "$peer" | cut -d' ' -f1)" -v b="$(median 0 | cut -d' ' -f1)" \
        'BEGIN { printf "peer / default brisand: %.2f (target >= 5)\n", p / b }'
fi
if [ -n "$own_index" ]; then
    for pair in "0 $own_index" "1 $((own_index + 1))" "$((own_index + 2)) $((own_index + 3))"; do
        read -r mine theirs <<<"$pair"
        awk -v a="$(median "$mine" | cut -d' ' -f1)" -v b="$(median "$theirs" | cut -d' ' -f1)" \
            -v n="${names[$mine]}" 'BEGIN { printf "%s, libpcap / built-in reader: %.3f (target <= 1.05)\n", n, a / b }'
    done
fi
if [ -n "$floor_index" ]; then
    awk -v j="$(median 1 | cut -d' ' -f1)" -v f="$(median "$floor_index" | cut -d' ' -f1)" \
        'BEGIN { printf "brisand -j 1 / pwrite floor (1 thread): %.2f (target <= 1.15)\n", j / f }'
fi
awk -v a="$(median 6 | cut -d' ' -f1)" -v m="$(median 2 | cut -d' ' -f1)" \
    'BEGIN { printf "-a / -FM: %.2f (target < 1.2)\n", a / m }'
awk -v a="$(median 6 | cut -d' ' -f1)" -v b="$(median 0 | cut -d' ' -f1)" \
    'BEGIN { printf "-a / plain: %.2f (target < 1.2)\n", a / b }'
awk -v c="$(median 7 | cut -d' ' -f1)" -v b="$(median 0 | cut -d' ' -f1)" \
    'BEGIN { printf "-AH -AO / plain: %.2f (target < 1.2)\n", c / b }'
awk -v d="$(median "$bandwidth_index" | cut -d' ' -f1)" -v b="$(median 0 | cut -d' ' -f1)" \
    -v j="$(median 1 | cut -d' ' -f1)" -v f="$(median 8 | cut -d' ' -f1)" 'BEGIN {
    printf "share of the buffered write bandwidth (dd / run): default %.2f, -j 1 %.2f, --fanout 64 %.2f\n",
           d / b, d / j, d / f }'
echo "memory target: every brisand run < 200 MB"
rm -rf "$work"
