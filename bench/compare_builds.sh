#!/bin/bash
# Two builds side by side on the flows benchmark (bench/flows.sh's capture:
# 20,000 connections, 500 open at once) and the scale benchmark
# (bench/scale.sh's: 200,000 connections, 20,000 open), each with the default
# writer threads and with -j 1. Every round runs every candidate once with
# each build, the two builds next to each other and the first of the two
# alternating from round to round, so a change in the machine's load touches
# both alike. Prints each run's wall time, user+sys time and peak memory, then
# min/median/max per candidate and build and the ratio new/old of the medians.
# The flow files of every run of the first round are checked against the
# capture's manifest, outside the timing: a figure of a wrong output would be
# no figure. CANDIDATES="1 3" runs only those of the four (0 flows, 1 flows
# -j 1, 2 scale, 3 scale -j 1), to add rounds where a ratio is in doubt;
# RESULTS_FROM=FILE prints the tables of a kept results file again.
# Run by hand:
#   bench/compare_builds.sh OLD_BINARY NEW_BINARY [ROUNDS]   (ROUNDS=6, made even)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=bench/lib.sh
. "$here/lib.sh"
[ $# -ge 2 ] || { echo "usage: $0 OLD_BINARY NEW_BINARY [ROUNDS]" >&2; exit 2; }
old="$(bench_binary "$1")"
new="$(bench_binary "$2")"
rounds="${3:-6}"
# The second run of a pair is often the slower (it starts on the file
# system the first run's 40,000 or 400,000 deletions left behind), so each
# build must run first in as many rounds as the other.
if [ $((rounds % 2)) -eq 1 ]; then
    rounds=$((rounds + 1))
    echo "rounds: $rounds, so that each build runs first in half of them"
fi
work="${BENCH_WORK:-$bench_cache/compare-work}"
make_flows_capture
make_scale_capture

names=("flows" "flows -j 1" "scale" "scale -j 1")
captures=("$flows_capture" "$flows_capture" "$scale_capture" "$scale_capture")
manifests=("$flows_manifest" "$flows_manifest" "$scale_manifest" "$scale_manifest")
variants=("" "-j 1" "" "-j 1")
read -r -a candidates <<<"${CANDIDATES:-${!names[*]}}"
declare -A binary=([old]="$old" [new]="$new")

# run CANDIDATE BUILD: one timed run; prints "wall user+sys peak_kib".
run() {
    local i="$1" build="$2"
    # shellcheck disable=SC2086
    timed_run "$work" "%e %U %S %M" "${binary[$build]}" ${variants[$i]} -o . -r "${captures[$i]}" |
        awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }'
}

echo "old: $old"
echo "new: $new"
echo "machine: $(nproc) cores, $(free -g | awk '/Mem:/ {print $2}') GiB; $rounds rounds"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

results="$bench_cache/compare-results.txt"
# RESULTS_FROM=FILE prints the tables of an earlier run's figures (a copy of
# $results) without running anything.
if [ -n "${RESULTS_FROM:-}" ]; then
    results="$RESULTS_FROM"
    rounds=0
else
    : > "$results"
fi
for round in $(seq "$rounds"); do
    order=(old new)
    [ $((round % 2)) -eq 0 ] && order=(new old)
    for i in "${candidates[@]}"; do
        for build in "${order[@]}"; do
            figures="$(run "$i" "$build")"
            read -r wall cpu kib <<<"$figures"
            echo "$i $build $wall $cpu $kib" >> "$results"
            if [ "$round" -eq 1 ]; then
                python3 "$here/check_manifest.py" "$work" "${manifests[$i]}" >/dev/null ||
                    { echo "$build build, ${names[$i]}: flow files do not match the manifest" >&2; exit 1; }
            fi
            awk -v r="$round" -v n="${names[$i]}" -v b="$build" -v w="$wall" -v c="$cpu" -v k="$kib" \
                'BEGIN { printf "round %d  %-11s %-3s  wall %6.2f s  user+sys %7.2f s  peak %6.1f MB\n", r, n, b, w, c, k / 1024 }'
        done
    done
    echo "  load average: $(cut -d' ' -f1-3 /proc/loadavg)"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

# stats CANDIDATE BUILD COLUMN: "min median max" of one figure over the rounds
# (column 3 wall, 4 user+sys, 5 peak KiB).
stats() {
    awk -v i="$1" -v b="$2" -v c="$3" '$1 == i && $2 == b { print $c }' "$results" | sort -g |
        awk '{ v[NR] = $1 } END { printf "%s %s %s\n", v[1], (v[int((NR + 1) / 2)] + v[int(NR / 2) + 1]) / 2, v[NR] }'
}

echo
echo "| benchmark | build | wall min / median / max | user+sys min / median / max | peak memory min / median / max |"
echo "|---|---|---|---|---|"
for i in "${candidates[@]}"; do
    for build in old new; do
        read -r w1 w2 w3 <<<"$(stats "$i" "$build" 3)"
        read -r c1 c2 c3 <<<"$(stats "$i" "$build" 4)"
        read -r k1 k2 k3 <<<"$(stats "$i" "$build" 5)"
        awk -v n="${names[$i]}" -v b="$build" -v w1="$w1" -v w2="$w2" -v w3="$w3" \
            -v c1="$c1" -v c2="$c2" -v c3="$c3" -v k1="$k1" -v k2="$k2" -v k3="$k3" 'BEGIN {
            printf "| %s | %s | %.2f / %.2f / %.2f s | %.2f / %.2f / %.2f s | %.1f / %.1f / %.1f MB |\n",
                   n, b, w1, w2, w3, c1, c2, c3, k1 / 1024, k2 / 1024, k3 / 1024 }'
    done
done
echo
echo "| benchmark | new/old wall | new/old user+sys | new/old peak memory |"
echo "|---|---|---|---|"
for i in "${candidates[@]}"; do
    ratios=()
    for column in 3 4 5; do
        old_median="$(stats "$i" old "$column" | cut -d' ' -f2)"
        new_median="$(stats "$i" new "$column" | cut -d' ' -f2)"
        ratios+=("$(awk -v a="$new_median" -v b="$old_median" 'BEGIN { printf "%.3f", a / b }')")
    done
    echo "| ${names[$i]} | ${ratios[0]} | ${ratios[1]} | ${ratios[2]} |"
done
rm -rf "$work"
