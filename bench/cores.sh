#!/bin/bash
# The flows job on 2, 4 and 8 cores: brisand with its default writers (which
# follow the CPUs the process may use), with -j 1, with --fanout 64, and the
# floor (split writing the same number of files and bytes), each pinned with
# taskset to the first N CPUs, in interleaved rounds so that a change in the
# machine's load touches every candidate alike. Prints min, median and max
# of wall time per core count and the ratio of each median to split's on
# the same cores, and the load average before and after.
# Run by hand: bench/cores.sh [brisand] (ROUNDS=5, CORES="2 4 8" by default).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
# shellcheck source=bench/lib.sh
. "$here/lib.sh"
brisand="$(bench_binary "${1:-$root/build/brisand}")"
work="${BENCH_WORK:-$bench_cache/work}"
capture="$flows_capture"
rounds="${ROUNDS:-5}"
core_counts="${CORES:-2 4 8}"
command -v taskset >/dev/null || { echo "needs taskset (util-linux)" >&2; exit 1; }

make_flows_capture

names=("brisand (default -j)" "brisand -j 1" "brisand --fanout 64" "floor: split -n 40000")
commands=("$brisand -o . -r $capture" "$brisand -j 1 -o . -r $capture"
          "$brisand --fanout 64 -o . -r $capture" "split -n 40000 $capture")
split_index=3

echo "machine: $(nproc) cores, $(free -g | awk '/Mem:/ {print $2}') GiB; capture $(du -h "$capture" | cut -f1)"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
results="$bench_cache/cores-results.txt"
: > "$results"
for _ in $(seq "$rounds"); do
    for cores in $core_counts; do
        for i in "${!commands[@]}"; do
            # shellcheck disable=SC2086
            echo "$cores $i $(timed_run "$work" "%e" taskset -c "0-$((cores - 1))" ${commands[$i]})" >> "$results"
        done
    done
done
echo "load average after:  $(cut -d' ' -f1-3 /proc/loadavg)"

# "min median max" wall seconds of candidate $2 on $1 cores.
spread() {
    awk -v c="$1" -v i="$2" '$1 == c && $2 == i { print $3 }' "$results" | sort -n |
        awk '{ v[NR] = $1 } END { print v[1], v[int((NR + 1) / 2)], v[NR] }'
}
printf '%-6s %-24s %-22s %9s\n' "cores" "run ($rounds rounds)" "wall min/med/max" "x split"
for cores in $core_counts; do
    floor="$(spread "$cores" "$split_index" | cut -d' ' -f2)"
    for i in "${!commands[@]}"; do
        read -r w1 w2 w3 <<<"$(spread "$cores" "$i")"
        awk -v c="$cores" -v n="${names[$i]}" -v w1="$w1" -v w2="$w2" -v w3="$w3" -v f="$floor" \
            'BEGIN { printf "%-6s %-24s %5.2f/%5.2f/%5.2f s %9.2f\n", c, n, w1, w2, w3, w2 / f }'
    done
done
rm -rf "$work"
