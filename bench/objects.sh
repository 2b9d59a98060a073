#!/bin/bash
# Benchmark of what the object options cost on bench/http.sh's capture of
# 25,000 small responses over 500 keep-alive connections
# (tools/make_http_heavy.py), where every header and body is an object: -a
# alone, then with --identify (libmagic), --hash md5,sha1,sha256, a
# --hash-list of 100,000 SHA-256 digests, --yara with a set of 300 rules of
# the usual shapes (bench/make_yara_rules.py), --objects-by-name, and all of
# them, each with the default writer threads, in interleaved rounds; prints
# min, median and max of wall time, user+sys and peak memory, and each
# median's ratio to -a alone.
# Run by hand: bench/objects.sh [brisand] (ROUNDS=3 by default;
# RESPONSES=100000 for http.sh's larger capture).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
# shellcheck source=bench/lib.sh
. "$here/lib.sh"
brisand="$(bench_binary "${1:-$root/build/brisand}")"
work="${BENCH_WORK:-$bench_cache/work}"
rounds="${ROUNDS:-3}"
responses="${RESPONSES:-25000}"

capture="$bench_cache/http-${responses}x500.pcap"
if [ ! -f "$capture" ]; then
    echo "making $capture (once)..." >&2
    python3 "$root/tools/make_http_heavy.py" --out "$capture.part" --connections 500 --exchanges "$((responses / 500))"
    mv "$capture.part" "$capture"
fi
rules="$bench_cache/bench-300.yar"
[ -f "$rules" ] || python3 "$here/make_yara_rules.py" "$rules" --rules 300
hashes="$bench_cache/bench-100000.sha256"
[ -f "$hashes" ] || python3 -c '
import hashlib, sys
with open(sys.argv[1], "w") as f:
    for i in range(100000):
        f.write("%s known-%d\n" % (hashlib.sha256(b"%d" % i).hexdigest(), i))' "$hashes"

names=("-a" "-a --identify" "-a --hash md5,sha1,sha256" "-a --hash-list (100,000 SHA-256)"
       "-a --yara (300 rules)" "-a --objects-by-name" "-a and all of them")
all="--identify --hash md5,sha1,sha256 --hash-list $hashes --yara $rules --objects-by-name tree"
options=("" "--identify" "--hash md5,sha1,sha256" "--hash-list $hashes" "--yara $rules" "--objects-by-name tree"
         "$all")
echo "machine: $(nproc) cores, $(free -g | awk '/Mem:/ {print $2}') GiB"
echo "capture: $responses responses over 500 connections, $(du -h "$capture" | cut -f1)"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
results="$bench_cache/objects-results.txt"
: > "$results"
for _ in $(seq "$rounds"); do
    for i in "${!options[@]}"; do
        # The tree is made in the run's own directory, which timed_run empties.
        # shellcheck disable=SC2086
        echo "$i $(timed_run "$work" "%e %U %S %M" "$brisand" -a -o out ${options[$i]} -r "$capture")" >> "$results"
    done
done
echo "load average after:  $(cut -d' ' -f1-3 /proc/loadavg)"
spread() {
    awk -v i="$1" -v c="$2" '$1 == i { print (c == 3 ? $3 + $4 : (c == 4 ? $5 : $2)) }' "$results" |
        sort -n | awk '{ v[NR] = $1 } END { print v[1], v[int((NR + 1) / 2)], v[NR] }'
}
base="$(spread 0 2 | cut -d' ' -f2)"
printf '%-36s %-22s %-22s %10s %8s\n' "run ($rounds rounds)" "wall min/med/max" "user+sys min/med/max" "peak med" "x -a"
for i in "${!options[@]}"; do
    read -r w1 w2 w3 <<<"$(spread "$i" 2)"
    read -r c1 c2 c3 <<<"$(spread "$i" 3)"
    read -r _ kb _ <<<"$(spread "$i" 4)"
    awk -v n="${names[$i]}" -v w1="$w1" -v w2="$w2" -v w3="$w3" -v c1="$c1" -v c2="$c2" -v c3="$c3" -v kb="$kb" \
        -v b="$base" 'BEGIN { printf "%-36s %5.2f/%5.2f/%5.2f s    %5.2f/%5.2f/%5.2f s   %7.1f MB %8.2f\n",
                              n, w1, w2, w3, c1, c2, c3, kb / 1024, w2 / b }'
done
rm -rf "$work"
