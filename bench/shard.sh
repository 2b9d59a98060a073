#!/bin/bash
# Benchmark of --shard: one run with the default writer threads against N =
# 1, 2, 4 and 8 shards started together under GNU parallel, each reading
# the whole capture, then --merge of their reports; on the flows
# benchmark's capture (1 GiB, random payload: per-flow work is writing) and
# on an HTTP-heavy capture with -a (64 copies of tests/data/http4.pcap and
# http-codings.pcap: carving and decoding at every flow's end). Checks once
# that the shards' files are the single run's, then prints the medians of
# wall time, CPU time (user+sys of every process) and the largest process's
# peak memory, with the ratio to the single run. Run by hand:
# bench/shard.sh [brisand] (ROUNDS=3 by default, SHARDS="1 2 4 8").
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
# shellcheck source=bench/lib.sh
. "$here/lib.sh"
brisand="$(bench_binary "${1:-$root/build/brisand}")"
command -v parallel >/dev/null || { echo "needs GNU parallel (apt-get install parallel)" >&2; exit 1; }
cache="$bench_cache"
work="${BENCH_WORK:-$cache/work}"
rounds="${ROUNDS:-3}"
shard_counts="${SHARDS:-1 2 4 8}"

make_flows_capture
http_capture="$cache/http-bulk-64.pcap"
if [ ! -f "$http_capture" ]; then
    echo "making $http_capture (once)..."
    python3 "$here/make_http_bulk.py" "$http_capture.part" 64 \
        "$root/tests/data/http4.pcap" "$root/tests/data/http-codings.pcap"
    mv "$http_capture.part" "$http_capture"
fi

# shards N OPTIONS...: the N shards under GNU parallel, then the merge.
shards() {
    local n="$1"
    shift
    parallel --halt now,fail=1 "$brisand" --shard "{}/$n" "$@" ::: $(seq 0 $((n - 1)))
    "$brisand" --merge merged.xml report.*-of-"$n".xml
}
export -f shards
export brisand

# The shards' files are the single run's (reports apart).
check_equal() {
    local capture="$1" options="$2"
    rm -rf "$work" && mkdir -p "$work/one" "$work/four"
    # shellcheck disable=SC2086
    (cd "$work/one" && "$brisand" $options -o . -r "$capture")
    # shellcheck disable=SC2086
    (cd "$work/four" && shards 4 $options -o . -r "$capture")
    diff -r -q -x 'report*.xml' -x merged.xml "$work/one" "$work/four" >/dev/null ||
        { echo "shards differ from one run on $capture" >&2; exit 1; }
}

names=()
commands=()
for set in "flows||$flows_capture" "http|-a|$http_capture"; do
    IFS='|' read -r label options capture <<<"$set"
    names+=("$label${options:+ $options}: one run")
    commands+=("$brisand $options -o . -r $capture")
    for n in $shard_counts; do
        names+=("$label${options:+ $options}: $n shards")
        commands+=("bash -c 'shards $n $options -o . -r $capture'")
    done
done

echo "machine: $(nproc) cores, $(free -g | awk '/Mem:/ {print $2}') GiB; captures" \
     "$(du -h "$flows_capture" | cut -f1) and $(du -h "$http_capture" | cut -f1)"
check_equal "$flows_capture" ""
check_equal "$http_capture" "-a"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
results="$cache/shard-results.txt"
: > "$results"
for _ in $(seq "$rounds"); do
    for i in "${!commands[@]}"; do
        echo "$i $(eval "timed_run \"$work\" '%e %U %S %M' ${commands[$i]}")" >> "$results"
    done
done
echo "load average after:  $(cut -d' ' -f1-3 /proc/loadavg)"

# Median of one candidate's rounds by wall time: "wall user sys kilobytes".
median() {
    awk -v i="$1" '$1 == i { print $2, $3, $4, $5 }' "$results" | sort -n |
        sed -n "$(( (rounds + 1) / 2 ))p"
}
printf '%-24s %9s %11s %10s %9s\n' "run (median of $rounds)" "wall" "user+sys" "peak" "x one run"
for i in "${!commands[@]}"; do
    case "${names[$i]}" in *"one run") base="$(median "$i" | cut -d' ' -f1)" ;; esac
    read -r sec user sys kb <<<"$(median "$i")"
    awk -v n="${names[$i]}" -v s="$sec" -v c="$(echo "$user + $sys" | bc)" -v kb="$kb" -v b="$base" \
        'BEGIN { printf "%-24s %7.2f s %9.2f s %7.1f MB %9.2f\n", n, s, c, kb / 1024, s / b }'
done
rm -rf "$work"
